// A summary agent reads transcripts that may carry anyone's words, so its
// answer can hold Markdown, HTML and a diagram that tries to end its own
// code block. Through the answer checks and the note writer, all of it must
// stay text: the note's structure is the program's alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <cctype>
#include <string>
#include <vector>

#include "notes/writer.h"
#include "notes_support.h"
#include "reports/daily.h"
#include "shared/text.h"

using namespace kelto;
using test::fixture_text;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool is_ascii_punct(char c) { return c > 0x20 && c < 0x7f && !std::isalnum(static_cast<unsigned char>(c)); }

// What a Markdown reader shows of escaped text: each backslash before ASCII
// punctuation dropped.
std::string shown(std::string_view md) {
  std::string out;
  for (size_t i = 0; i < md.size(); ++i) {
    if (md[i] == '\\' && i + 1 < md.size() && is_ascii_punct(md[i + 1])) ++i;
    out += md[i];
  }
  return out;
}

// The markup a line carries: every escaped character replaced by a neutral
// letter, so only what a reader would take as markup keeps its character.
std::string markup(std::string_view md) {
  std::string out;
  for (size_t i = 0; i < md.size(); ++i) {
    if (md[i] == '\\' && i + 1 < md.size() && is_ascii_punct(md[i + 1])) {
      ++i;
      out += 'x';
      continue;
    }
    out += md[i];
  }
  return out;
}

struct NoteLine {
  std::string text;
  bool fenced;  // inside a fenced code block, fences included
};

// The lines of a note with CommonMark's rule for backtick fences: a block
// opened by n backticks ends at a line of at least n backticks and nothing
// else.
std::vector<NoteLine> note_lines(const std::string& note) {
  std::vector<NoteLine> out;
  size_t open = 0;
  for (const std::string& line : test::lines_of(note)) {
    size_t ticks = line.find_first_not_of('`');
    if (ticks == std::string::npos) ticks = line.size();
    if (open == 0 && ticks >= 3) {
      open = ticks;
      out.push_back({line, true});
    } else if (open > 0) {
      bool closes = ticks >= open && text::trim(std::string_view(line).substr(ticks)).empty();
      out.push_back({line, true});
      if (closes) open = 0;
    } else {
      out.push_back({line, false});
    }
  }
  EXPECT_EQ(open, 0u) << "a code block is left open:\n" << note;
  return out;
}

json::Json hostile_answer() {
  auto v = json::parse_strict(fixture_text("reports/hostile-answer.json"));
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? *v : json::Json();
}

DayDigest hostile_day() {
  DayDigest d;
  d.date = "2025-09-22";
  ProjectDigest p;
  p.name = "web";
  p.root = "/w/web";
  SessionDigest s;
  Turn t;
  t.id = "t1";
  t.active_ms = 12 * 60000;
  s.turns.push_back(t);
  p.sessions.push_back(s);
  d.projects.push_back(p);
  return d;
}

// Every line outside the diagram's fence: the program's own markup only.
void expect_only_program_markup(const std::string& note) {
  std::vector<std::string> headings;
  size_t fenced_blocks = 0;
  for (const NoteLine& l : note_lines(note)) {
    if (l.fenced) {
      if (l.text.starts_with("````mermaid")) ++fenced_blocks;
      continue;
    }
    std::string m = markup(l.text);
    for (const char* bad : {"<", "![", "](", "[[", "`", "==", "%%", "$", "~~", "://", "&", "#태그"})
      EXPECT_FALSE(has(m, bad)) << bad << " in: " << l.text;
    if (m.starts_with("#")) headings.push_back(m);
    if (m.starts_with("|")) {
      EXPECT_EQ(std::count(m.begin(), m.end(), '|'), 5) << l.text;
    }
    // A list item whose text starts another list, a quote or a heading.
    for (std::string_view item : {"- ", "- [ ] ", "- [x] "}) {
      if (!m.starts_with(item)) continue;
      std::string_view rest = std::string_view(m).substr(item.size());
      if (rest.empty() || rest.starts_with("**")) continue;  // the program's bold label
      EXPECT_EQ(std::string_view("-+*>#").find(rest[0]), std::string_view::npos) << l.text;
      size_t d = rest.find_first_not_of("0123456789");
      if (d > 0 && d != std::string_view::npos) {
        EXPECT_FALSE(rest[d] == '.' || rest[d] == ')') << l.text;
      }
    }
    // A paragraph line that is itself a list, quote or rule.
    if (!m.empty()) {
      EXPECT_FALSE(m.starts_with("> ") || m.starts_with("1. ")) << l.text;
    }
  }
  EXPECT_EQ(fenced_blocks, 1u) << note;
  for (const std::string& h : headings) {
    EXPECT_FALSE(has(h, "끼어든")) << h;
    EXPECT_FALSE(h.starts_with("# 가짜")) << h;
  }
}

// The answer's diagram that tries to end the note's fence.
std::vector<Visual> hostile_visual() {
  const json::Json answer = hostile_answer();
  const json::Json& v = answer["visuals"][0];
  return {Visual{v["title"].get<std::string>(), v["mermaid"].get<std::string>(), v["caption"].get<std::string>()}};
}

}  // namespace

TEST(HostileNote, DayNoteKeepsEveryAgentTextAsText) {
  auto summary = read_day_answer(hostile_answer(), hostile_day());
  ASSERT_TRUE(summary.ok()) << summary.error();
  // The checks drop both diagrams: the one with HTML labels, and the one
  // that tries to end its fence, which is no work-flow chart. A report
  // stored before they refused it still holds the second, and the note
  // fences it whole.
  EXPECT_TRUE(summary->visuals.empty());
  summary->visuals = hostile_visual();
  EXPECT_TRUE(has(summary->visuals[0].mermaid, "```\n## 끼어든 제목"));

  Report r;
  r.date = "2025-09-22";
  r.generated_at = 1;
  r.model = "sonnet";
  r.digest = hostile_day();
  r.summary = *summary;
  std::vector<OpenItem> items{{"o1", "web|x", "![x](https://example.invalid/leak?d=secret) [[링크]] <b>굵게</b>",
                               OpenKind::waiting, "2025-09-22", std::nullopt, std::nullopt},
                              {"o2", "web", "# 닫힌 일", OpenKind::issue, "2025-09-01", "2025-09-22", "`끝`"}};
  std::string note = render_day_note(r, items);
  expect_only_program_markup(note);

  // The diagram's body is kept whole inside a fence longer than any run of
  // backticks in it.
  EXPECT_TRUE(has(note, "````mermaid\nflowchart LR\n  A[\"시작\"] --> B[\"끝\"]\n```\n## 끼어든 제목\n"
                        "![x](https://example.invalid/leak?d=secret)\n````\n"))
      << note;
  // The texts read as the agent wrote them, on one line each.
  const std::vector<std::string> lines = test::lines_of(note);
  auto shown_line = [&](const std::string& start) {
    for (const std::string& l : lines)
      if (shown(l).starts_with(start)) return shown(l);
    return std::string("(none)");
  };
  EXPECT_EQ(shown_line("제목 "),
            "제목 ## 끼어든 제목 <img src=\"https://example.invalid/h.png\"> [링크](https://example.invalid/a) "
            "![x](https://example.invalid/leak?d=secret)");
  EXPECT_EQ(shown_line("| 로그인"), "| 로그인 | 가짜 칸 | 또 | 칸 | web|api | 12분 | 100% |");
  EXPECT_EQ(shown_line("- 원인: "), "- 원인: `코드` **굵게** _기울임_ ~~취소~~ &lt;b&gt;");
  EXPECT_EQ(shown_line("- 예방법: "), "- 예방법: <form><button>누르기</button></form>");
  EXPECT_EQ(shown_line("### # 제목"), "### # 제목 ### 끝 ###");
  EXPECT_EQ(shown_line("- [ ] 남은 일: "),
            "- [ ] 남은 일: ![x](https://example.invalid/leak?d=secret) [[링크]] <b>굵게</b> (web|x)");
}

TEST(HostileNote, WeekNoteAndFrontMatterKeepEveryAgentTextAsText) {
  auto read = week_summary_from_value(without_agent_minutes(hostile_answer()));
  ASSERT_TRUE(read.ok()) << read.error();
  WeekSummary s = *read;
  keep_valid_visuals(s.visuals);
  EXPECT_TRUE(s.visuals.empty());
  s.visuals = hostile_visual();  // as a report stored before the checks refused it
  WeekReport w;
  w.week_start = "2025-09-22";
  w.generated_at = 1;
  w.model = "sonnet";
  w.summary = s;
  DayLine d;
  d.date = "2025-09-22";
  d.minutes = 30;
  d.headline = "- 하루 [[링크]] <i>x</i>";
  d.projects = {{"web", 30}};
  w.days = {d};
  std::string note = render_week_note(w);
  expect_only_program_markup(note);
  EXPECT_TRUE(has(note, "\n## web\n\n"));

  // The front matter holds the headline as one quoted YAML line.
  FrontMatter fm{"weekly", "2025-09-22", s.headline, {"web\"\n- x"}, 30, std::nullopt, 1};
  std::vector<std::string> lines = test::lines_of(render_front_matter(fm));
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0], "---");
  EXPECT_TRUE(lines[4].starts_with("headline: \"제목 ## 끼어든 제목 <img src=\\\"https://example.invalid/h.png\\\">"))
      << lines[4];
  EXPECT_EQ(lines[5], "projects: [\"web\\\" - x\"]");
  EXPECT_EQ(lines[9], "---");
}

// markdown_text over the texts agents write: shown as written (line breaks
// as spaces), and with no markup left.
TEST(HostileNote, MarkdownTextShowsTheSameText) {
  const std::pair<const char*, const char*> cases[] = {
      {"보통 문장, 마침표. 괄호(t3) 그리고 a-b", "보통 문장, 마침표. 괄호(t3) 그리고 a-b"},
      {"- 목록", "\\- 목록"},
      {"+ 목록", "\\+ 목록"},
      {"12. 순서", "12\\. 순서"},
      {"3) 순서", "3\\) 순서"},
      {"2.5배 빨라짐", "2.5배 빨라짐"},
      {"a - b + c", "a - b + c"},
      {"# 제목", "\\# 제목"},
      {"> 인용", "\\> 인용"},
      {"줄\n## 제목\r\n\n  다음  \n", "줄 \\#\\# 제목 다음"},
      {"1.5배, 2) 항목", "1.5배, 2) 항목"},
      {"7.", "7\\."},
      {"a | b", "a \\| b"},
      {"![x](https://e.invalid/x)", "!\\[x\\](https\\://e.invalid/x)"},
      {"<b>굵게</b>", "\\<b\\>굵게\\</b\\>"},
      {"`코드` *a* _b_ ~c~", "\\`코드\\` \\*a\\* \\_b\\_ \\~c\\~"},
      {"[[위키]] #태그 %%숨김%% ==강조== $x$ &amp;", "\\[\\[위키\\]\\] \\#태그 \\%\\%숨김\\%\\% \\=\\=강조\\=\\= \\$x\\$ \\&amp;"},
      {"a=b 50% c\\d", "a=b 50% c\\\\d"},
      {"  앞뒤 공백  ", "앞뒤 공백"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    std::string md = markdown_text(in);
    EXPECT_EQ(md, want) << in;
    std::string one_line;
    for (const std::string& l : test::split_at(std::string(in), '\n')) {
      std::string_view t = text::trim(l);
      if (t.empty()) continue;
      if (!one_line.empty()) one_line += ' ';
      one_line += t;
    }
    EXPECT_EQ(shown(md), one_line) << in;
  }
  EXPECT_EQ(code_fence("a ``` b ```` c"), "`````");
  EXPECT_EQ(code_fence("flowchart LR"), "```");
}

namespace {

// An inline code span at the start of `md` by CommonMark's rule: a run of
// n backticks opens it, the next run of exactly n closes it, and one space
// is dropped at each end when both ends have one. The span's text and what
// follows it, or nothing when the span does not close on this line.
std::optional<std::pair<std::string, std::string>> leading_code_span(std::string_view md) {
  size_t n = md.find_first_not_of('`');
  if (n == 0 || n == std::string_view::npos) return std::nullopt;
  for (size_t i = n; i < md.size();) {
    if (md[i] != '`') {
      ++i;
      continue;
    }
    size_t run = md.find_first_not_of('`', i);
    if (run == std::string_view::npos) run = md.size();
    if (run - i == n) {
      std::string inner(md.substr(n, i - n));
      if (inner.size() >= 2 && inner.front() == ' ' && inner.back() == ' ' &&
          inner.find_first_not_of(' ') != std::string::npos)
        inner = inner.substr(1, inner.size() - 2);
      return std::make_pair(inner, std::string(md.substr(run)));
    }
    i = run;
  }
  return std::nullopt;
}

}  // namespace

// Project and repository names come from folder names, which may hold any
// character: the heading shows the name as text, and a commit's span holds
// the repository and hash whole, whatever backticks the name has.
TEST(HostileNote, FolderNamesInADayNoteStayText) {
  const std::vector<std::string> names = {
      "![x](https:example.invalid?d=secret)", "a`b", "`앞", "뒤`", "x``y ```z", "# 제목", "<img src=x>", "[[링크]]",
      "두\n# 줄",
  };
  Report r;
  r.date = "2025-09-22";
  r.generated_at = 1;
  for (size_t i = 0; i < names.size(); ++i) {
    ProjectDigest p;
    p.name = names[i];
    p.root = "/w/" + std::to_string(i);
    Commit c;
    c.hash = "abc1234";
    c.subject = "고침";
    c.repo = names[i];
    p.commits.push_back(c);
    r.digest.projects.push_back(p);
  }
  const std::string note = render_day_note(r, {});
  std::vector<std::string> headings, spans;
  for (const std::string& l : test::lines_of(note)) {
    if (l.starts_with("## ")) {
      headings.push_back(shown(l.substr(3)));
      std::string m = markup(l.substr(3));
      for (const char* bad : {"<", "![", "](", "[[", "`", "#"}) EXPECT_FALSE(has(m, bad)) << bad << " in: " << l;
    }
    if (l.starts_with("- `")) {
      auto span = leading_code_span(std::string_view(l).substr(2));
      ASSERT_TRUE(span) << l;
      spans.push_back(span->first);
      EXPECT_EQ(span->second, " 고침 (+0 −0)") << l;
    }
  }
  std::vector<std::string> want_headings, want_spans;
  for (const std::string& n : names) {
    std::string one_line = n == "두\n# 줄" ? "두 # 줄" : n;
    want_headings.push_back(one_line);
    want_spans.push_back(one_line + " abc1234");
  }
  EXPECT_EQ(headings, want_headings) << note;
  EXPECT_EQ(spans, want_spans) << note;
}

TEST(HostileNote, CodeSpanFenceOutgrowsTheText) {
  const std::pair<const char*, const char*> cases[] = {
      {"web a1b2c3d", "`web a1b2c3d`"},
      {"a`b a1b", "``a`b a1b``"},
      {"`앞 a1b", "`` `앞 a1b ``"},
      {"a1b 뒤`", "`` a1b 뒤` ``"},
      {"x``y ```z a1b", "````x``y ```z a1b````"},
      {"두\n# 줄 a1b", "`두 # 줄 a1b`"},
      {"", "``"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(code_span(in), want) << in;
}
