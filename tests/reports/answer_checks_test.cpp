#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "digest/work_time.h"
#include "reports/daily.h"
#include "support.h"
#include "test_paths.h"

using namespace kelto;
using json::Json;

namespace {

// A day whose requests t1..tN took the given milliseconds, spread over two
// projects.
DayDigest day_of(const std::vector<uint64_t>& ms) {
  DayDigest d;
  d.date = "2025-09-22";
  d.projects.resize(2);
  d.projects[0].sessions.resize(1);
  d.projects[1].sessions.resize(1);
  for (size_t i = 0; i < ms.size(); ++i) {
    Turn t;
    t.id = "t" + std::to_string(i + 1);
    t.active_ms = ms[i];
    d.projects[i % 2].sessions[0].turns.push_back(t);
  }
  return d;
}

Json parse(std::string_view text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? *v : Json();
}

Summary checked(std::string_view answer, const DayDigest& d) {
  auto s = read_day_answer(parse(answer), d);
  EXPECT_TRUE(s.ok()) << s.error();
  return s.ok() ? *s : Summary{};
}

// "name minutes [ids]" of each time block (named by its label) or blocker
// (by its title).
template <class T>
std::vector<std::string> rows(const std::vector<T>& list, std::string T::*name) {
  std::vector<std::string> out;
  for (const T& b : list) {
    std::string ids;
    for (const std::string& id : b.turns) ids += (ids.empty() ? "" : ",") + id;
    out.push_back(b.*name + " " + std::to_string(b.minutes) + " [" + ids + "]");
  }
  return out;
}

std::vector<std::string> blocks(const Summary& s) { return rows(s.time, &TimeBlock::label); }
std::vector<std::string> blocker_rows(const Summary& s) { return rows(s.blockers, &Blocker::title); }

constexpr uint64_t kMin = 60000;

}  // namespace

TEST(AnswerChecks, TimeBlockMinutesComeFromTheRequestsTheyList) {
  DayDigest d = day_of({10 * kMin, 5 * kMin, 20 * kMin, 3 * kMin, 29000, 1000});
  struct Case {
    const char* name;
    const char* time;
    std::vector<std::string> want;
  } cases[] = {
      {"an id listed twice stays with its first block, and the agent's minutes are replaced",
       R"([{"label":"A","turns":["t1","t2"],"minutes":999},{"label":"B","turns":["t2","t3"]},
           {"label":"C","turns":["t4","t4","t5","t6"]}])",
       {"B 20 [t3]", "A 15 [t1,t2]", "C 3 [t4,t5,t6]"}},
      {"invented ids drop out, and a block left with nothing disappears",
       R"([{"label":"A","turns":["t1","t9","09-22.T1"]},{"label":"B","turns":["t99"]},
           {"label":"C","turns":["t2","t3","t4","t5","t6"]}])",
       {"C 28 [t2,t3,t4,t5,t6]", "A 10 [t1]"}},
      {"nothing listed: one block of every request, in id order",
       R"([])",
       {"묶이지 않은 요청 38 [t1,t2,t3,t4,t5,t6]"}},
      {"the unlisted requests gather after the listed ones and sort with them",
       R"([{"label":"A","turns":["t4"]}])",
       {"묶이지 않은 요청 35 [t1,t2,t3,t5,t6]", "A 3 [t4]"}},
      {"unlisted requests of a second make no block",
       R"([{"label":"A","turns":["t1","t2","t3","t4","t5"]}])",
       {"A 38 [t1,t2,t3,t4,t5]"}},
      {"unlisted requests of half a minute make no block either: minutes are whole ones",
       R"([{"label":"A","turns":["t1","t2","t3","t4"]}])",
       {"A 38 [t1,t2,t3,t4]"}},
      {"a block whose requests make no whole minute disappears",
       R"([{"label":"A","turns":["t6"]},{"label":"B","turns":["t2"]},{"label":"C","turns":["t1"]},
           {"label":"D","turns":["t3","t4","t5"]},{"label":"E","turns":[]}])",
       {"D 23 [t3,t4,t5]", "C 10 [t1]", "B 5 [t2]"}},

  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Summary s = checked(std::string(R"({"headline":"h","time":)") + c.time + "}", d);
    EXPECT_EQ(blocks(s), c.want);
  }
}

// A day of one request: its one block, listed or not, and its one blocker
// say the minutes the day says, whatever the seconds over a whole minute.
TEST(AnswerChecks, ALoneBlockSaysWhatTheDaySays) {
  struct Case {
    uint64_t ms, minutes;
  } cases[] = {{59999, 0}, {60000, 1}, {100000, 1}, {119999, 1}, {120000, 2}, {30 * kMin + 59999, 30}, {kWorkGapMs, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    SessionDigest session;
    // Something every five minutes at most, so all of it is work time.
    for (uint64_t at = 0; at < c.ms; at += 5 * kMin) session.activity.push_back(1741597200000 + at);
    session.activity.push_back(1741597200000 + c.ms);
    Metrics day = build_metrics(std::span<const SessionDigest>(&session, 1), std::span<const Commit>(), 0);
    EXPECT_EQ(day.active_minutes, c.minutes);
    EXPECT_EQ(work_minutes(c.ms), c.minutes);
    DayDigest d = day_of({c.ms});
    std::string some = std::to_string(c.minutes);
    Summary listed = checked(R"({"headline":"h","time":[{"label":"A","turns":["t1"]}],"blockers":[{"title":"B","turns":["t1"]}]})", d);
    Summary unlisted = checked(R"({"headline":"h"})", d);
    if (c.minutes == 0) {
      EXPECT_TRUE(listed.time.empty());
      EXPECT_TRUE(unlisted.time.empty());
      continue;
    }
    EXPECT_EQ(blocks(listed), (std::vector<std::string>{"A " + some + " [t1]"}));
    EXPECT_EQ(blocker_rows(listed), (std::vector<std::string>{"B " + some + " [t1]"}));
    EXPECT_EQ(blocks(unlisted), (std::vector<std::string>{"묶이지 않은 요청 " + some + " [t1]"}));
  }
}

TEST(AnswerChecks, EqualMinutesKeepTheAnswersOrder) {
  Summary s = checked(R"({"headline":"h","time":[{"label":"B","turns":["t2"]},{"label":"A","turns":["t1"]},
      {"label":"C","turns":["t3"]}],"blockers":[{"title":"Y","turns":["t3"]},{"title":"X","turns":["t1"]}]})",
                      day_of({5 * kMin, 5 * kMin, 5 * kMin}));
  EXPECT_EQ(blocks(s), (std::vector<std::string>{"B 5 [t2]", "A 5 [t1]", "C 5 [t3]"}));
  EXPECT_EQ(blocker_rows(s), (std::vector<std::string>{"Y 5 [t3]", "X 5 [t1]"}));
}

TEST(AnswerChecks, UnlistedBlockOfAWholeDay) {
  // Requests of 40 minutes in all, none listed.
  Summary s = checked(R"({"headline":"h"})", day_of({25 * kMin, 15 * kMin}));
  EXPECT_EQ(blocks(s), (std::vector<std::string>{"묶이지 않은 요청 40 [t1,t2]"}));
  EXPECT_EQ(s.time[0].project, "");
  EXPECT_EQ(s.time[0].note, "");
  // 29 seconds in all: nothing.
  EXPECT_TRUE(checked(R"({"headline":"h"})", day_of({20000, 9000})).time.empty());
}

TEST(AnswerChecks, BlockerMinutesKeepRepeatsThatAreNotNeighbours) {
  DayDigest d = day_of({kMin, kMin, kMin, 4 * kMin, 2 * kMin});
  Summary s = checked(R"({"headline":"h","blockers":[
      {"title":"A","turns":["t4","t4"],"minutes":50},
      {"title":"B","turns":["t4","t5","t4"]},
      {"title":"C","turns":["t77"],"kind":"Env"},
      {"title":"D","turns":["t1","x","t1","t2"]}]})",
                      d);
  EXPECT_EQ(blocker_rows(s), (std::vector<std::string>{"B 10 [t4,t5,t4]", "A 4 [t4]", "D 2 [t1,t2]", "C 0 []"}));
  EXPECT_EQ(s.blockers[3].kind, "Env");  // as the agent wrote it
}

TEST(AnswerChecks, TextsLoseTheIdsWrittenIntoThem) {
  DayDigest d = day_of({kMin, kMin});
  Summary s = checked(R"J({"headline":"t1 그대로","time":[{"label":"t1 라벨","project":"t1","turns":["t1"],
      "note":"t1에서 시작함"}],"blockers":[{"title":"t1 막힘","signal":"오류 3번 (t1)","cause":"B2의 원인",
      "fix":"t1과 t2를 나눔","turns":["t1"]}],"projects":[{"name":"p","summary":"t1 요약"}]})J",
                      d);
  EXPECT_EQ(s.time[0].note, "시작함");
  EXPECT_EQ(s.time[0].label, "t1 라벨");  // labels and projects stay
  EXPECT_EQ(s.time[0].project, "t1");
  EXPECT_EQ(s.blockers[0].title, "막힘");
  EXPECT_EQ(s.blockers[0].signal, "오류 3번");
  EXPECT_EQ(s.blockers[0].cause, "B2의 원인");  // the day's input gave no B2
  EXPECT_EQ(s.blockers[0].fix, "나눔");
  EXPECT_EQ(s.headline, "t1 그대로");
  EXPECT_EQ(s.projects[0].summary, "t1 요약");
}

TEST(AnswerChecks, StripIdRefs) {
  const IdSet ids{"t1", "t2", "t3", "t4", "t5", "t9", "T7", "B12", "09-22.T1", "W09-21.T1", "W09-21.B2",
                  "09-22.P3", "09-22.B1", "09-23.T2"};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"t3에서 빌드가 실패함 (t3, t5)", "빌드가 실패함"},
      {"B12 해결", "해결"},
      {"09-22.T1 작업", "작업"},
      {"ht3", "ht3"},
      {"t3a", "t3a"},
      {"T7", ""},
      {"t", "t"},
      {"tt3", "tt3"},
      {"3t3", "3t3"},
      {"(t1)", ""},
      {"원인은 t2, t4와 t9", "원인은"},
      {"a, t1 ,b", "a,,b"},
      {"작업 (t1, t2, t3) 끝", "작업 끝"},
      {"t1,", ""},
      // Week and month ids.
      {"W09-21.T1 정리", "정리"},
      {"W09-21.B2에서 막힘", "막힘"},
      {"09-22.P3 작업", "작업"},
      {"09-22.B1, 09-23.T2", ""},
      {"P3 그대로", "P3 그대로"},
      {"W1 그대로", "W1 그대로"},
      {"W09-21.X1", "W09-21.X1"},
      {"t3é", "é"},  // é is no ASCII letter
      {"é t3", "é"},
      {"t3😀", "😀"},
      // Only ids the input gave, as whole tokens; the rest byte for byte.
      {"--instance-type t3.large 가 3번 실패", "--instance-type t3.large 가 3번 실패"},
      {"T4 GPU에서 CUDA 오류", "T4 GPU에서 CUDA 오류"},
      {"B2 버킷 업로드가 403으로 실패", "B2 버킷 업로드가 403으로 실패"},
      {"git  commit  -m 'x' 가 실패 (t3)", "git  commit  -m 'x' 가 실패"},
      {"끝 , ,", "끝 , ,"},
      {"  그대로  ", "  그대로  "},
      {"x-t3", "x-t3"},
      {"t3/t5 비교", "t3/t5 비교"},
      {"9-22.T1", "9-22.T1"},
      {"t3: 빌드 실패", ": 빌드 실패"},
      {"실패했다 (t3).", "실패했다 ."},
      // What the cut leaves at the end goes, whatever order the commas and
      // white space come in.
      {"실패 t3\t,", "실패"},
      {"실패 t3,\u2028", "실패"},
      {"실패 (t3), \t, ", "실패"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_id_refs(c.in, ids), c.out) << c.in;
}

// The tidy step as it was first written: the nine replacements over the
// whole text, again until nothing changes. The tidy step must give what this
// gives on every text.
std::string tidy_by_rounds(std::string s) {
  static constexpr std::pair<std::string_view, std::string_view> kTidy[] = {
      {"(, ", "("}, {", )", ")"}, {"(,", "("}, {",)", ")"}, {", ,", ","},
      {"()", ""},   {"( )", ""},  {"  ", " "}, {" ,", ","}};
  for (;;) {
    std::string before = s;
    for (const auto& [find, with] : kTidy)
      for (size_t pos = 0; (pos = s.find(find, pos)) != std::string::npos; pos += with.size())
        s.replace(pos, find.size(), with);
    if (s == before) return s;
  }
}

TEST(AnswerChecks, TidyGivesWhatTheRoundsGive) {
  // Places where the order of the replacements decides: " ,)" keeps its
  // space, " ,())" loses it; ",  ," keeps both commas, ",   ," one.
  for (const char* run : {" ,)", " , )", " ,())", ",  ,", ",   ,", ", ,", "((((,))))", "( ( ( , ) ) )", "(\t,)",
                          "   ", ", ,)", "(, ,", "(  )", " ( , ) ,"})
    EXPECT_EQ(tidy_after_cut(run), tidy_by_rounds(run)) << '"' << run << '"';
  EXPECT_EQ(tidy_after_cut(" ,)"), " )");
  EXPECT_EQ(tidy_after_cut(" ,())"), ")");

  // Every text of up to seven characters over the characters the rules
  // read, with a tab standing for the white space they do not.
  constexpr std::string_view kChars = "(), \t";
  for (size_t len = 0, total = 1; len <= 7; ++len, total *= kChars.size()) {
    std::string run(len, ' ');
    for (size_t n = 0; n < total; ++n) {
      for (size_t i = 0, v = n; i < len; ++i, v /= kChars.size()) run[i] = kChars[v % kChars.size()];
      ASSERT_EQ(tidy_after_cut(run), tidy_by_rounds(run)) << '"' << run << '"';
    }
  }
  // Longer ones, drawn at random, and nests deep enough that the rounds
  // would take one per level.
  std::mt19937 rng(42);
  for (int k = 0; k < 20000; ++k) {
    std::string run(rng() % 80, ' ');
    for (char& c : run) c = "(),  \t"[rng() % 6];
    ASSERT_EQ(tidy_after_cut(run), tidy_by_rounds(run)) << '"' << run << '"';
  }
  for (size_t depth : {1, 2, 30, 300}) {
    for (const char* middle : {",", " , ", ", ,", "  "}) {
      std::string run = std::string(depth, '(') + middle + std::string(depth, ')');
      EXPECT_EQ(tidy_after_cut(run), tidy_by_rounds(run)) << depth << middle;
      std::string spaced;
      for (size_t i = 0; i < depth; ++i) spaced += i % 3 ? "( " : "(, ";
      spaced += middle;
      for (size_t i = 0; i < depth; ++i) spaced += i % 2 ? " )" : ",)";
      EXPECT_EQ(tidy_after_cut(spaced), tidy_by_rounds(spaced)) << spaced;
    }
  }
}

// An agent's answer of megabytes made of nested brackets around an id: the
// tidy step used to take a round per level, minutes for one answer.
TEST(AnswerChecks, DeeplyNestedIdsAreTidiedInOneGo) {
  const IdSet ids{"t1"};
  const size_t depth = 100000;
  std::string nested = "작업 " + std::string(depth, '(') + "t1" + std::string(depth, ')') + " 끝";
  EXPECT_EQ(strip_id_refs(nested, ids), "작업 끝");
  std::string listed = "작업 " + std::string(depth, '(');
  for (size_t i = 0; i < depth; ++i) listed += "t1, ";
  listed += std::string(depth, ')');
  EXPECT_EQ(strip_id_refs(listed, ids), "작업");
}

// Whatever the agent writes is cut to a sane length before it is checked;
// a diagram's source is refused whole instead, never cut into another one.
TEST(AnswerChecks, LongAgentTextsAreCutAtACharacterBoundary) {
  DayDigest d = day_of({12 * kMin});
  const std::string huge(3 << 20, 'a');
  std::string hangul;
  for (size_t i = 0; i < kAgentTextChars + 10; ++i) hangul += "가";
  Json answer = parse(R"({"headline":"h","time":[{"label":"a","turns":["t1"]}],"blockers":[{"title":"b"}],
      "visuals":[{"title":"v","mermaid":"flowchart LR\n  A --> B"}],"open_updates":[{"id":"o1"}],
      "projects":[{"name":"web","done":[""]}],"analysis":{"observations":[""],"suggestions":[""]}})");
  answer["headline"] = hangul;
  answer["time"][0]["note"] = "(" + huge + " t1)";
  answer["blockers"][0]["cause"] = huge;
  answer["visuals"][0]["caption"] = huge;
  answer["visuals"].push_back(Json{{"title", "w"}, {"mermaid", "flowchart LR\n  A --> B" + huge}});
  answer["open_updates"][0]["status"] = huge;
  answer["projects"][0]["summary"] = huge;
  answer["projects"][0]["done"][0] = huge;
  answer["analysis"]["suggestions"][0] = huge;
  auto read = read_day_answer(answer, d);
  ASSERT_TRUE(read.ok()) << read.error();
  const Summary& s = *read;
  const std::string cut = std::string(kAgentTextChars, 'a') + "…";
  std::string hangul_cut;
  for (size_t i = 0; i < kAgentTextChars; ++i) hangul_cut += "가";
  EXPECT_EQ(s.headline, hangul_cut + "…");
  // The id lay beyond the cut: nothing of the note's end is read.
  EXPECT_EQ(s.time[0].note, "(" + std::string(kAgentTextChars - 1, 'a') + "…");
  EXPECT_EQ(s.blockers[0].cause, cut);
  ASSERT_EQ(s.visuals.size(), 1u);
  EXPECT_EQ(s.visuals[0].caption, cut);
  EXPECT_EQ(s.open_updates[0].status, cut);
  EXPECT_EQ(s.projects[0].summary, cut);
  EXPECT_EQ(s.projects[0].done[0], cut);
  EXPECT_EQ(s.analysis.suggestions[0], cut);
  EXPECT_EQ(s.analysis.observations[0], "");

  WeekSummary w;
  w.headline = huge;
  w.projects = {WeekProject{"web", huge, {huge}, {}, {}}};
  w.time = {TimeBlock{"a", "web", {}, huge, 0}};
  clip_agent_texts(w);
  EXPECT_EQ(w.headline, cut);
  EXPECT_EQ(w.projects[0].summary, cut);
  EXPECT_EQ(w.projects[0].shipped[0], cut);
  EXPECT_EQ(w.time[0].note, cut);
}

// The cut never splits what a reader sees as one character: it falls at
// the last grapheme-cluster boundary within the allowance of scalar values.
TEST(AnswerChecks, AgentTextCutKeepsWholeGraphemeClusters) {
  auto times = [](std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  auto as = [&](size_t n) { return std::string(n, 'a'); };
  const std::string acute = "e\u0301";                                           // é as e + combining accent
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 5 scalars, one picture
  const std::string korea = "\U0001F1F0\U0001F1F7", japan = "\U0001F1EF\U0001F1F5";
  const std::string gak = "\u1100\u1161\u11A8";  // 각 as three jamo
  const std::string ksha = "\u0915\u094D\u0937";             // क्ष: ka, virama, ssa
  const std::string ksha_joined = "\u0915\u094D\u200D\u0937";  // क्‍ष: the same with a joiner
  const size_t n = kAgentTextChars;
  struct Case {
    const char* what;
    std::string text, kept;
  } cases[] = {
      {"plain text", as(n + 1), as(n) + "…"},
      {"plain text that fits", as(n), as(n)},
      {"precomposed Hangul", times("가", n + 1), times("가", n) + "…"},
      {"accent across the limit", as(n - 1) + acute + "bc", as(n - 1) + "…"},
      {"accent ending at the limit", as(n - 2) + acute + "bc", as(n - 2) + acute + "…"},
      {"a whole text ending in an accent", as(n - 2) + acute, as(n - 2) + acute},
      {"family emoji across the limit", as(n - 3) + family + "b", as(n - 3) + "…"},
      {"flag across the limit", as(n - 1) + korea + "b", as(n - 1) + "…"},
      {"second of two flags across the limit", as(n - 3) + korea + japan, as(n - 3) + korea + "…"},
      {"decomposed Hangul across the limit", as(n - 2) + gak + "b", as(n - 2) + "…"},
      {"Indic conjunct across the limit", as(n - 2) + ksha + "b", as(n - 2) + "…"},
      {"Indic conjunct ending at the limit", as(n - 3) + ksha + "b", as(n - 3) + ksha + "…"},
      {"Indic conjunct with a joiner across the limit", as(n - 3) + ksha_joined + "b", as(n - 3) + "…"},
      {"Indic conjunct after a letter", as(n - 3) + "b" + ksha, as(n - 3) + "b" + "…"},
      // Nothing would be left at a boundary: cut where the count ends.
      {"one cluster longer than the allowance", "e" + times("\u0301", n + 5), "e" + times("\u0301", n - 1) + "…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clip_agent_chars(c.text), c.kept) << c.what;
    Summary s;
    s.headline = c.text;
    clip_agent_texts(s);
    EXPECT_EQ(s.headline, c.kept) << c.what << " (through the answer checks)";
  }
}

// Random texts of the characters whose clusters differ between rule sets
// (conjuncts of several scripts, joiners, marks, jamo, emoji, flags, line
// ends), each cut where ICU's own character iterator, reading the text as
// UTF-16, finds the last boundary within the allowance.
TEST(AnswerChecks, AgentTextCutAgreesWithIcu) {
  const std::vector<std::string> pieces = {
      "a", "b", " ", "\r", "\n", "\u0301", "\u200D", "\u200C",
      "\u0915", "\u0937", "\u0924", "\u0930", "\u094D", "\u093C", "\u093F", "\u0902",  // Devanagari
      "\u0995", "\u09B7", "\u09CD",                                                          // Bengali
      "\u0A95", "\u0ACD", "\u0B15", "\u0B4D", "\u0C15", "\u0C4D", "\u0D15", "\u0D4D",  // Gujarati to Malayalam
      "\u0E01", "\u0E31", "\u1780", "\u17D2",                                              // Thai, Khmer
      "\u1100", "\u1161", "\u11A8", "\uAC00",                                              // Hangul
      "\U0001F468", "\U0001F469", "\u2764", "\uFE0F", "\U0001F3FD", "\U0001F1F0", "\U0001F1F7"};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  const size_t n = kAgentTextChars;
  std::mt19937 rng(54);
  size_t conjuncts_kept = 0;
  for (int round = 0; round < 3000; ++round) {
    // The allowance ends somewhere in the random part.
    std::string text(n - 1 - rng() % 16, 'a');
    for (int k = 0; k < 40; ++k) text += pieces[rng() % pieces.size()];
    SCOPED_TRACE(text.substr(n - 20));

    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    breaks->setText(u);
    const int32_t at = u.moveIndex32(0, static_cast<int32_t>(n));
    int32_t boundary = breaks->isBoundary(at) ? at : breaks->preceding(at);
    if (boundary <= 0) boundary = at;
    std::string want;
    u.tempSubString(0, boundary).toUTF8String(want);
    want += "…";
    EXPECT_EQ(clip_agent_chars(text), want);
    for (int32_t i = boundary; i < at; ++i)
      if (u.charAt(i) == 0x094D || u.charAt(i) == 0x09CD || u.charAt(i) == 0x0ACD) ++conjuncts_kept;
  }
  // Many of the texts put a virama's cluster across the limit.
  EXPECT_GT(conjuncts_kept, 0u);
}

TEST(AnswerChecks, ValidateVisual) {
  auto v = [](std::string mermaid, std::string title = "제목") { return Visual{title, mermaid, ""}; };
  struct Case {
    Visual visual;
    bool valid;
  } cases[] = {
      {v("flowchart LR\n  A[\"가\"] --> B[\"나\"]"), true},
      {v("  flowchart TD\r\n  A --> B  "), true},
      {v("flowchart LR;"), true},
      {v("flowchart LR"), true},
      {v("graph LR\n A --> B"), false},
      {v("flowchart"), false},
      {v("flowchart lr\n A --> B"), false},
      {v("flowchart LR\n A[\"줄<br>바꿈\"] --> B"), false},
      {v("flowchart LR\n click A call x()"), false},
      {v("flowchart LR\n classDef red fill:#f00"), false},
      {v("flowchart LR\n class A red"), false},
      {v("flowchart LR\n style A fill:#f00"), false},
      {v("flowchart LR\n linkStyle 0 stroke:red"), false},
      {v("%%{init: {}}%%\nflowchart LR"), false},
      {v("flowchart LR\n A --> B[\"javascript:alert(1)\"]"), false},
      {v("flowchart LR\n A --> B[\"href\"]"), false},
      {v("flowchart LR\n" + std::string(1987, 'a')), true},   // 2000 bytes
      {v("flowchart LR\n" + std::string(1988, 'a')), false},  // 2001 bytes
      {v("flowchart LR", "  "), false},
      {v("flowchart LR", ""), false},
      // What the instructions ask for, and what stored reports and their
      // fixtures hold.
      {v("flowchart LR\n  A[\"재현\"] --> B{고침}"), true},
      {v("flowchart LR\n  A[\"재현\"] --> B{\"원인?\"}\n  B -->|픽스처| C[\"픽스처 추가\"]\n  C --> D"), true},
      {v("flowchart TD\n  A[\"장바구니\"] --> B[\"결제\"]\n  B -->|\"성공\"| C[\"주문 완료\"]\n\n  B -->|\"실패\"| D"), true},
      {v("flowchart LR; A-->B; B --- C;"), true},
      {v("flowchart LR\n A((\"가\")) -.-> B{{\"나\"}} ==> C([다]) ~~~ D[(라)]\n E>\"마\"] ---> F[[바]] === G(사)"), true},
      {v("flowchart LR\n A[/\"가\"/] --> B[\\나\\]"), true},
      {v("flowchart LR\n A[\"a, b; c & d #quot;e#quot;\"] --> B"), true},
      // Anything else mermaid reads: images, icons, classes, links,
      // styles, directives, comments, nesting, keywords as ids.
      {v("flowchart LR\n A@{ img: \"https://example.invalid/i.png\" }"), false},
      {v("flowchart LR\n A@{ shape: rect }"), false},
      {v("flowchart LR\n A:::red --> B"), false},
      {v("flowchart LR\n click\tA \"https://example.invalid\""), false},
      {v("flowchart LR\n A --> B\n click\nA"), false},
      {v("flowchart LR\n click\u00a0A \"https://example.invalid\""), false},
      {v("flowchart LR\n style\tA fill:#f00"), false},
      {v("flowchart LR\n class\tA red"), false},
      {v("flowchart LR\n classDef\tred fill:#f00"), false},
      {v("flowchart LR\n linkStyle\t0 stroke:red"), false},
      {v("flowchart LR\n %% 설명\n A --> B"), false},
      {v("flowchart LR\n A --> B %%{init: {\"htmlLabels\": true}}%%"), false},
      {v("flowchart LR\n subgraph S\n A --> B\n end"), false},
      {v("flowchart LR\n A --> end"), false},
      {v("flowchart LRX\n A --> B"), false},
      {v("flowchart LR\n A -- 글 --> B"), false},
      {v("flowchart LR\n A & B --> C"), false},
      {v("flowchart LR\n A[\"가\" --> B"), false},
      {v("flowchart LR\n A[가\"나] --> B"), false},
      {v("flowchart LR\n A -->|a|b| B"), false},
      {v("flowchart LR\n A -->"), false},
      {v("flowchart LR\n A -> B"), false},
      {v("flowchart LR\n A[\"`**굵게**`\"] --> B"), false},
      {v("flowchart LR\n A e1@--> B"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_visual(c.visual), c.valid) << c.visual.mermaid.substr(0, 60);

  std::vector<Visual> three{v("flowchart LR", "1"), v("graph LR", "x"), v("flowchart TD", "2"),
                            v("flowchart LR", "3")};
  keep_valid_visuals(three);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].title, "1");
  EXPECT_EQ(three[1].title, "2");
}

// Ids as mermaid reads them, in a table the page's browser test draws with
// the page's own mermaid: every source kept here draws there, and every
// one refused for making mermaid throw does throw there.
TEST(AnswerChecks, DiagramIdsAreCheckedAsMermaidReadsThem) {
  auto table = json::parse_strict(test::read_file(std::filesystem::path(KELTO_TEST_DATA) / "reports" / "diagram-cases.json"));
  ASSERT_TRUE(table.ok()) << table.error();
  const Json& cases = table->at("cases");
  ASSERT_GT(cases.size(), 30u);
  for (const Json& c : cases) {
    Visual v{"제목", c["mermaid"].get<std::string>(), ""};
    EXPECT_EQ(validate_visual(v), c["accepted"].get<bool>()) << c["what"].get<std::string>() << "\n" << v.mermaid;
  }
}

TEST(AnswerChecks, TheAgentsMinutesNeverCostTheSummaryWhateverTheirType) {
  DayDigest d = day_of({12 * kMin, 3 * kMin});
  for (std::string minutes : {"12.5", "-3", "\"10\"", "null", "[1]", "{}", "true"}) {
    std::string answer = R"({"headline":"h","time":[{"label":"a","turns":["t1"],"minutes":)" + minutes +
                         R"(}],"blockers":[{"title":"b","turns":["t2"],"minutes":)" + minutes + "}]}";
    auto s = read_day_answer(parse(answer), d);
    ASSERT_TRUE(s.ok()) << minutes << ": " << s.error();
    EXPECT_EQ(blocks(*s), (std::vector<std::string>{"a 12 [t1]", "묶이지 않은 요청 3 [t2]"})) << minutes;
    EXPECT_EQ(blocker_rows(*s), (std::vector<std::string>{"b 3 [t2]"})) << minutes;
  }
  // The rest of the answer is still read strictly.
  EXPECT_FALSE(read_day_answer(parse(R"({"headline":"h","time":[{"label":1,"minutes":"x"}]})"), d).ok());
}

TEST(AnswerChecks, AnswerOfTheWrongShapeFailsWithTheShapeMessage) {
  DayDigest d = day_of({kMin});
  auto obj_time = read_day_answer(parse(R"({"headline":"h","time":{"label":"a"}})"), d);
  ASSERT_FALSE(obj_time.ok());
  EXPECT_EQ(obj_time.error().rfind("요약 모양이 다릅니다: ", 0), 0u) << obj_time.error();
  EXPECT_NE(obj_time.error().find("time"), std::string::npos) << obj_time.error();

  auto no_headline = read_day_answer(parse(R"({"time":[]})"), d);
  ASSERT_FALSE(no_headline.ok());
  EXPECT_NE(no_headline.error().find("headline"), std::string::npos) << no_headline.error();

  EXPECT_FALSE(read_day_answer(parse("[]"), d).ok());
}

TEST(AnswerChecks, AFakeAgentsAnswerBecomesASoundSummary) {
  DayDigest d = day_of({12 * kMin, 3 * kMin, 40 * kMin, 20000});
  Summary s = checked(R"({"headline":"로그인 고침, 배포 막힘","time":[
      {"label":"로그인 고침","project":"web","turns":["t1","t2"],"note":"t1에서 오래 걸림","minutes":120}],
    "blockers":[{"title":"배포 막힘","kind":"env","project":"web","turns":["t3"],"signal":"t3에서 3번 실패",
      "cause":"기록으로는 원인을 알 수 없음","resolved":false,"fix":"배포 전에 키를 확인"}],
    "visuals":[{"title":"흐름","mermaid":"flowchart LR\n  A[\"고침\"] --> B[\"배포\"]","caption":""},
      {"title":"위험","mermaid":"flowchart LR\n  A[\"<img src=x>\"]","caption":""}],
    "open_updates":[{"id":"o1","status":"done"}],
    "projects":[{"name":"web","summary":"로그인을 고쳤다.","done":["로그인"],"in_progress":[],"next":["배포"]}],
    "extra":1})",
                      d);
  EXPECT_EQ(blocks(s), (std::vector<std::string>{"묶이지 않은 요청 40 [t3,t4]", "로그인 고침 15 [t1,t2]"}));
  EXPECT_EQ(s.time[1].note, "오래 걸림");
  EXPECT_EQ(blocker_rows(s), (std::vector<std::string>{"배포 막힘 40 [t3]"}));
  EXPECT_EQ(s.blockers[0].signal, "3번 실패");
  ASSERT_EQ(s.visuals.size(), 1u);
  EXPECT_EQ(s.visuals[0].title, "흐름");
  EXPECT_EQ(s.open_updates, (std::vector<OpenUpdate>{{"o1", "done"}}));
  EXPECT_TRUE(s.analysis.observations.empty());
  // Stored and read back unchanged.
  auto again = summary_from_value(write_summary(s));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, s);
}
