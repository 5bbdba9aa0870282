// The Markdown bodies of day, week and month notes. Each is a pure function
// of the stored report (and, for a day, the open items): the same report
// always gives the same bytes, which the mirror's hashes rely on.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "notes/writer.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

namespace {

constexpr std::string_view kSep = " · ";

void append_joined(std::string& out, const std::vector<std::string>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += kSep;
    out += items[i];
  }
}

// The summary writer as the footer names it.
std::string writer_name(const std::string& model, std::optional<Agent> provider) {
  std::string_view agent = provider == Agent::codex ? "Codex" : "Claude Code";
  std::string_view shown = model == "default" ? std::string_view("기본 모델") : std::string_view(model);
  return fmt::format("{}({})", agent, shown);
}

// The cache-read share of the input side, in whole percent (halves away
// from zero); none when nothing went in.
std::optional<uint64_t> cache_share(const Tokens& t) {
  double in = static_cast<double>(t.input) + static_cast<double>(t.cache_read) +
              static_cast<double>(t.cache_write_5m) + static_cast<double>(t.cache_write_1h);
  if (!(in > 0)) return std::nullopt;
  return static_cast<uint64_t>(std::round(100.0 * static_cast<double>(t.cache_read) / in));
}

void render_projects_of_period(std::string& out, const std::vector<WeekProject>& projects) {
  for (const WeekProject& p : projects) {
    out += fmt::format("\n## {}\n\n{}\n", markdown_text(p.name), markdown_text(p.summary));
    render_bullet_list(out, "끝낸 일", p.shipped);
    render_bullet_list(out, "아직 못 끝낸 일", p.ongoing);
    render_bullet_list(out, "다음 할 일", p.next);
  }
}

// The stats line of a week or month note, from its day lines.
void render_period_stats(std::string& out, const std::vector<DayLine>& days) {
  uint64_t minutes = 0, commits = 0, mine = 0;
  bool all_mine = true;
  std::set<std::string_view> projects;
  for (const DayLine& d : days) {
    minutes = saturating_add(minutes, d.minutes);
    commits = saturating_add(commits, d.commits);
    if (d.my_commits)
      mine = saturating_add(mine, *d.my_commits);
    else
      all_mine = false;
    for (const auto& [name, _] : d.projects) projects.insert(name);
  }
  // One day without the user's count hides the share for the whole period:
  // a partial sum would understate it.
  std::optional<uint64_t> my_total = all_mine ? std::optional<uint64_t>(mine) : std::nullopt;
  out += fmt::format("\n{} · 기록된 날 {} · 프로젝트 {} · {}\n", format_minutes(minutes), days.size(), projects.size(),
                     format_commit_count(commits, my_total));
}

void render_analysis(std::string& out, const Analysis& a) {
  render_bullet_list(out, "작업 특징", a.observations);
  render_bullet_list(out, "개선 제안", a.suggestions);
}

bool has_analysis(const Analysis& a) { return !a.observations.empty() || !a.suggestions.empty(); }

void render_open_items_of_day(std::string& out, const std::string& date, const std::vector<OpenItem>& items) {
  std::vector<const OpenItem*> closed, fresh;
  for (const OpenItem& i : items) {
    // The user's own closes are not the day's work.
    if (i.closed_on == date && i.closed_how != std::optional<std::string>(kClosedByHand)) closed.push_back(&i);
    if (i.since == date) fresh.push_back(&i);
  }
  if (closed.empty() && fresh.empty()) return;
  out += "\n## 이날 처음 기록된 일과 닫힌 일\n\n";
  for (const OpenItem* i : closed)
    out += fmt::format("- [x] {} ({}, 첫 기록 {} · {})\n", markdown_text(i->text), markdown_text(i->project),
                       markdown_text(i->since), markdown_text(i->closed_how ? *i->closed_how : std::string(kClosedDone)));
  for (const OpenItem* i : fresh)
    out += fmt::format("- [{}] {}: {} ({})\n", i->closed_on ? "x" : " ", i->kind == OpenKind::issue ? "막힘" : "남은 일",
                       markdown_text(i->text), markdown_text(i->project));
}

void render_commit_lines(std::string& out, const std::vector<Commit>& commits) {
  if (commits.empty()) return;
  out += "\n**커밋**\n\n";
  for (const Commit& c : commits) {
    // A repository is named after its folder, which may hold anything: the
    // span's fence outgrows any backtick run inside it.
    out += "- ";
    out += code_span(c.repo ? fmt::format("{} {}", *c.repo, c.hash) : c.hash);
    // Subjects and authors of commits are anyone's words.
    out += fmt::format(" {} (+{} −{})", markdown_text(c.subject), c.insertions, c.deletions);
    if (c.author && c.mine == false) out += fmt::format(" · {}", markdown_text(*c.author));
    out += '\n';
  }
}

bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Characters that start or end Markdown or Obsidian markup wherever they
// stand. A backslash before any ASCII punctuation shows that character.
bool always_escaped(char32_t c) {
  switch (c) {
    case '\\':
    case '`':
    case '*':
    case '_':
    case '[':
    case ']':
    case '<':
    case '>':
    case '#':
    case '|':
    case '~':
    case '$':
    case '&':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string markdown_text(std::string_view input) {
  // One line, as the front matter makes it: each line trimmed, empty ones
  // dropped, the rest joined by single spaces.
  std::vector<char32_t> cs;
  cs.reserve(input.size());
  std::vector<char32_t> line;
  auto end_line = [&] {
    size_t a = 0, b = line.size();
    while (a < b && text::is_whitespace(line[a])) ++a;
    while (b > a && text::is_whitespace(line[b - 1])) --b;
    if (a == b) return;
    if (!cs.empty()) cs.push_back(U' ');
    cs.insert(cs.end(), line.begin() + static_cast<std::ptrdiff_t>(a), line.begin() + static_cast<std::ptrdiff_t>(b));
  };
  for (size_t i = 0; i < input.size();) {
    size_t len = 1;
    char32_t c = text::decode_at(input, i, &len);
    i += len;
    if (is_line_break(c)) {
      end_line();
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  end_line();
  const size_t from = 0, to = cs.size();

  // at(i - 1) at the first character wraps past `to` and reads as nothing.
  auto at = [&](size_t k) -> char32_t { return k < to ? cs[k] : 0; };
  std::string out;
  out.reserve(input.size() + 8);
  // A list marker at the start: "-", "+", or digits then "." or ")".
  size_t digits = from;
  while (digits < to && cs[digits] >= '0' && cs[digits] <= '9') ++digits;
  for (size_t i = from; i < to; ++i) {
    char32_t c = cs[i];
    bool escape = always_escaped(c);
    if (i == from && (c == '-' || c == '+')) escape = true;
    if (i == digits && digits > from && (c == '.' || c == ')') && (i + 1 == to || text::is_whitespace(cs[i + 1])))
      escape = true;
    // Highlight "==", comment "%%" and a bare address's "://" (which Obsidian
    // would make a link of).
    if ((c == '=' || c == '%') && (at(i - 1) == c || at(i + 1) == c)) escape = true;
    if (c == ':' && at(i + 1) == '/' && at(i + 2) == '/') escape = true;
    if (escape) out += '\\';
    text::append_utf8(out, c);
  }
  return out;
}

std::string code_fence(std::string_view body) {
  size_t longest = 0, run = 0;
  for (char c : body) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

std::string code_span(std::string_view text) {
  // One line, as markdown_text makes it: a line break inside a span would
  // let the next line start a heading or end the list item.
  std::string line;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = i;
    while (end < text.size()) {
      size_t len = 1;
      if (is_line_break(text::decode_at(text, end, &len))) break;
      end += len;
    }
    std::string_view part = text::trim(text.substr(i, end - i));
    if (!part.empty()) {
      if (!line.empty()) line += ' ';
      line += part;
    }
    if (end >= text.size()) break;
    size_t len = 1;
    text::decode_at(text, end, &len);
    i = end + len;
  }
  size_t longest = 0, run = 0;
  for (char c : line) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string fence(longest + 1, '`');
  // A backtick at an end would join the fence; a reader drops the one
  // space inside each fence again (the line itself is trimmed).
  bool pad = !line.empty() && (line.front() == '`' || line.back() == '`');
  std::string_view space = pad ? " " : "";
  return fmt::format("{}{}{}{}{}", fence, space, line, space, fence);
}

std::string format_minutes(uint64_t minutes) {
  if (minutes < 60) return fmt::format("{}분", minutes);
  if (minutes % 60 == 0) return fmt::format("{}시간", minutes / 60);
  return fmt::format("{}시간 {}분", minutes / 60, minutes % 60);
}

std::string format_commit_count(uint64_t commits, std::optional<uint64_t> mine) {
  if (!mine || *mine == commits) return fmt::format("커밋 {}", commits);
  return fmt::format("커밋 {} · 내 커밋 {}", commits, *mine);
}

std::string format_cost(double dollars) {
  if (dollars < 100) return fmt::format("${:.2f}", dollars);
  return fmt::format("${:.0f}", dollars);
}

std::string format_token_total(uint64_t total) {
  // The app's rounding, figure for figure: a note or an export must not say
  // 161K of a day the screen calls 162K. Thousands round halves up (as
  // Math.round); millions and billions take the quotient as a double and
  // round its exact value to the places shown (as toFixed: no quotient of
  // these falls exactly on a half), then drop a fraction of only zeros.
  if (total < 1000) return fmt::format("{}", total);
  if (total < 1000000) return fmt::format("{}K", (total + 500) / 1000);
  auto places = [](double value, int digits) {
    std::string s = fmt::format("{:.{}f}", value, digits);
    size_t dot = s.find('.');
    if (dot != std::string::npos && s.find_first_not_of('0', dot + 1) == std::string::npos) s.erase(dot);
    return s;
  };
  const double n = static_cast<double>(total);
  if (total < 1000000000) return places(n / 1e6, total < 10000000 ? 2 : 1) + "M";
  return places(n / 1e9, 2) + "B";
}

void render_bullet_list(std::string& out, std::string_view heading, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += fmt::format("\n**{}**\n\n", heading);
  for (const std::string& item : items) out += fmt::format("- {}\n", markdown_text(item));
}

uint64_t block_share(uint64_t minutes, uint64_t total) {
  if (total == 0) total = 1;
  // Whole percent, halves up, as the screen rounds it; in 128 bits, so no
  // stored count wraps.
  __extension__ typedef unsigned __int128 u128;
  const u128 t = total;
  return static_cast<uint64_t>((static_cast<u128>(minutes) * 200 + t) / (2 * t));
}

void render_time_and_blockers(std::string& out, const std::vector<TimeBlock>& time,
                              const std::vector<Blocker>& blockers, const std::vector<Visual>& visuals) {
  if (!time.empty()) {
    uint64_t total = 0;
    for (const TimeBlock& b : time) total = saturating_add(total, b.minutes);
    if (total == 0) total = 1;
    out += "\n## 작업별 시간\n\n| 일 | 프로젝트 | 시간 | 비율 |\n| --- | --- | ---: | ---: |\n";
    for (const TimeBlock& b : time)
      out += fmt::format("| {} | {} | {} | {}% |\n", markdown_text(b.label), markdown_text(b.project),
                         format_minutes(b.minutes), block_share(b.minutes, total));
    for (const TimeBlock& b : time)
      if (!b.note.empty()) out += fmt::format("\n- **{}**: {}\n", markdown_text(b.label), markdown_text(b.note));
  }
  if (!blockers.empty()) {
    out += "\n## 막힌 작업\n";
    for (const Blocker& b : blockers) {
      out += fmt::format("\n### {}\n\n{} · {}{}\n\n", markdown_text(b.title), b.resolved ? "풀림" : "안 풀림",
                         format_minutes(b.minutes),
                         b.project.empty() ? std::string() : fmt::format(" · {}", markdown_text(b.project)));
      if (!b.signal.empty()) out += fmt::format("- 근거: {}\n", markdown_text(b.signal));
      if (!b.cause.empty()) out += fmt::format("- 원인: {}\n", markdown_text(b.cause));
      if (!b.fix.empty()) out += fmt::format("- 예방법: {}\n", markdown_text(b.fix));
    }
  }
  for (const Visual& v : visuals) {
    // The fence outgrows any backtick run of the diagram: a line of three
    // backticks inside it must not end the block and let the rest be Markdown.
    std::string_view body = text::trim(v.mermaid);
    std::string fence = code_fence(body);
    out += fmt::format("\n### {}\n\n{}mermaid\n{}\n{}\n", markdown_text(v.title), fence, body, fence);
    if (!v.caption.empty()) out += fmt::format("\n{}\n", markdown_text(v.caption));
  }
}

void render_note_footer(std::string& out, const std::optional<std::string>& model, std::optional<Agent> provider) {
  out += "\n---\n\n";
  if (!model) {
    out +=
        "kelto · 작업 시간은 기록으로 계산한 추정치입니다. 10분 넘게 쉰 구간은 빼고, 동시에 돌린 작업은 두 번 세지 "
        "않습니다.\n";
    return;
  }
  out += fmt::format(
      "kelto · 요약은 {}가 작업 기록을 읽고 썼습니다. 작업 시간은 기록으로 계산한 추정치입니다. 10분 넘게 쉰 구간은 "
      "빼고, 동시에 돌린 작업은 두 번 세지 않습니다.\n",
      writer_name(*model, provider));
}

std::string render_day_note(const Report& r, const std::vector<OpenItem>& open_items) {
  const Metrics& m = r.digest.metrics;
  std::string out = fmt::format("# {}\n", format_date_label(r.date));
  if (r.summary) out += fmt::format("\n{}\n", markdown_text(r.summary->headline));

  std::vector<std::string> stats{
      format_minutes(m.active_minutes),
      fmt::format("프로젝트 {}", r.digest.projects.size()),
      fmt::format("세션 {}", m.sessions),
      fmt::format("요청 {}", m.prompts),
      format_commit_count(m.commits, m.my_commits),
  };
  if (m.commits > 0) {
    // A colleague's commits (a fetched branch) are counted apart: the
    // user's own lines stand beside the whole when the two differ.
    const LineCounts own = own_line_counts(r.digest);
    stats.push_back(own == LineCounts{m.insertions, m.deletions}
                        ? fmt::format("+{} −{}", m.insertions, m.deletions)
                        : fmt::format("+{} −{} (내 커밋 +{} −{})", m.insertions, m.deletions, own.insertions,
                                      own.deletions));
  }
  if (r.usual_minutes) stats.push_back(fmt::format("최근 평균 {}", format_minutes(*r.usual_minutes)));
  if (m.usage) {
    // The note shows the cost whatever show_cost says; only the front
    // matter, which other tools index, honours that setting.
    if (m.usage->cost > 0) stats.push_back(fmt::format("환산 비용 {}", format_cost(m.usage->cost)));
    stats.push_back(fmt::format("토큰 {}", format_token_total(m.usage->tokens.total())));
    if (auto share = cache_share(m.usage->tokens)) stats.push_back(fmt::format("캐시 적중률 {}%", *share));
  }
  out += '\n';
  append_joined(out, stats);
  out += '\n';

  if (r.summary) {
    render_time_and_blockers(out, r.summary->time, r.summary->blockers, r.summary->visuals);
    render_open_items_of_day(out, r.date, open_items);
  }

  for (const ProjectDigest& p : r.digest.projects) {
    // A project is named after its folder: outside input like any text.
    out += fmt::format("\n## {}\n\n", markdown_text(p.name));
    out += fmt::format("{} · 세션 {} · {}\n", format_minutes(p.metrics.active_minutes), p.metrics.sessions,
                       format_commit_count(p.metrics.commits, p.metrics.my_commits));
    if (r.summary) {
      for (const ProjectSummary& s : r.summary->projects) {
        if (s.name != p.name) continue;
        out += fmt::format("\n{}\n", markdown_text(s.summary));
        render_bullet_list(out, "끝낸 일", s.done);
        render_bullet_list(out, "아직 못 끝낸 일", s.in_progress);
        render_bullet_list(out, "다음 할 일", s.next);
        break;
      }
    }
    render_commit_lines(out, p.commits);
  }

  if (r.summary && has_analysis(r.summary->analysis)) {
    out += "\n## 작업 특징·개선점\n\n";
    out += fmt::format("도구 호출 {} · 오류 {} · 권한 거절 {}\n", m.tool_calls, m.tool_errors, m.denials);
    render_analysis(out, r.summary->analysis);
  }

  render_note_footer(out, r.model, r.provider);
  return out;
}

std::string render_week_note(const WeekReport& r, std::string_view links) {
  std::string out = fmt::format("# {} 주\n", format_date_label(r.week_start));
  if (r.summary) out += fmt::format("\n{}\n", markdown_text(r.summary->headline));
  render_period_stats(out, r.days);

  // Every recorded day, as the stats line counts them: a day of a few
  // seconds' work or of tokens alone is a day of the week too.
  out += "\n## 날마다\n\n";
  for (const DayLine& d : r.days) {
    // A day of neither work time nor commits says what it recorded.
    const bool tokens_only = d.minutes == 0 && d.commits == 0 && d.tokens.value_or(0) > 0;
    out += fmt::format("- {} · {} · {}{}{}\n", format_date_label(d.date), format_minutes(d.minutes),
                       format_commit_count(d.commits, d.my_commits),
                       tokens_only ? fmt::format(" · 토큰 {}", format_token_total(*d.tokens)) : std::string(),
                       d.headline ? fmt::format(" · {}", markdown_text(*d.headline)) : std::string());
  }

  if (r.summary) {
    render_time_and_blockers(out, r.summary->time, r.summary->blockers, r.summary->visuals);
    render_projects_of_period(out, r.summary->projects);
    if (has_analysis(r.summary->analysis)) {
      out += "\n## 작업 특징·개선점\n";
      render_analysis(out, r.summary->analysis);
    }
  }
  out += links;
  render_note_footer(out, r.model, r.provider);
  return out;
}

std::string render_month_note(const MonthReport& r, std::string_view links) {
  std::string_view month = r.month;
  std::string_view year = month, number;
  if (size_t dash = month.find('-'); dash != std::string_view::npos) {
    year = month.substr(0, dash);
    number = month.substr(dash + 1);
    while (!number.empty() && number.front() == '0') number.remove_prefix(1);
  }
  std::string out = fmt::format("# {}년 {}월\n", year, number);
  if (r.summary) out += fmt::format("\n{}\n", markdown_text(r.summary->headline));
  render_period_stats(out, r.days);
  if (r.summary) {
    render_time_and_blockers(out, r.summary->time, r.summary->blockers, r.summary->visuals);
    render_projects_of_period(out, r.summary->projects);
  }
  out += links;
  render_note_footer(out, r.model, r.provider);
  return out;
}

}  // namespace kelto
