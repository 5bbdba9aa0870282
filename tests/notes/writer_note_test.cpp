/*
 * Tests the note writer. Whole day, week, month and mirrored notes are compared byte for byte with
 * golden files. Tables pin the number formatters for minutes, token totals, costs, commit counts
 * and block shares. Other tests build small reports and check which sections, lines and suffixes
 * the day and week notes render. Golden reports, open items and the file helpers come from the
 * shared notes test support.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notes/writer.h"
#include "notes_support.h"

using namespace kelto;
using test::fixture_text;

namespace {

// True when `part` occurs anywhere in `text`; used where a test cares only that a fragment is
// present or absent, not where it sits.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A report with only its date and generation time set, so every other field keeps its default and
// rendered stats lines show bare zero counts.
Report small_day() {
  Report r;
  r.date = "2026-09-21";
  r.generated_at = 1;
  return r;
}

// Builds one day of a week or month report; passing std::nullopt for `mine` marks the user's own
// commit count as unknown, and `projects` maps a project name to its minutes that day.
DayLine day_line(std::string date, uint64_t minutes, uint64_t commits, std::optional<uint64_t> mine,
                 std::map<std::string, uint64_t> projects = {}) {
  DayLine d;
  d.date = std::move(date);
  d.minutes = minutes;
  d.commits = commits;
  d.my_commits = mine;
  d.projects = std::move(projects);
  return d;
}

// Compares with the golden file; a mismatch leaves the text as rendered
// beside the scratch folders, to be read and diffed.
void expect_golden(const std::string& rendered, const std::string& name) {
  std::string want = fixture_text("notes/golden/" + name);
  EXPECT_EQ(rendered, want) << name;
  // The actual text is written only on a mismatch, to golden-actual/<name> under the test scratch
  // folder, so a passing run leaves nothing behind.
  if (rendered != want) test::write_file(fs::path(KELTO_TEST_SCRATCH) / "golden-actual" / name, rendered);
}

}  // namespace

// The three golden notes: every template, separator and minus sign, byte
// for byte.
TEST(NoteGolden, DayNoteMatches) {
  expect_golden(render_day_note(test::golden_day_report(), test::golden_open_items()), "day-2025-09-22.md");
}

TEST(NoteGolden, WeekNoteMatches) {
  expect_golden(render_week_note(test::golden_week_report()), "week-2025-09-22.md");
}

TEST(NoteGolden, MonthNoteMatches) {
  expect_golden(render_month_note(test::golden_month_report()), "month-2025-09.md");
}

TEST(NoteGolden, MirroredNotesCarryFrontMatterBodyAndLinks) {
  expect_golden(mirror_day_note_text(test::golden_day_report(), test::golden_open_items(), true),
                "mirror-day-2025-09-22.md");
  expect_golden(mirror_week_note_text(test::golden_week_report(), true), "mirror-week-2025-09-22.md");
  // The month mirror is given the week identifiers it links to, unlike the day and week mirrors.
  expect_golden(mirror_month_note_text(test::golden_month_report(), {"2025-W38", "2025-W39"}, false),
                "mirror-month-2025-09.md");
}

TEST(NoteFormats, Minutes) {
  // Under an hour only minutes show; whole hours drop the minute part (120 gives 2시간), and 135
  // splits into 2시간 15분.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0분"}, {45, "45분"}, {59, "59분"}, {60, "1시간"}, {120, "2시간"}, {135, "2시간 15분"}, {61, "1시간 1분"},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(format_minutes(m), want) << m;
}

// The same table pins the app's formatter (ui/src/lib/format.test.ts): a
// figure reads the same in the app, its notes and its exports.
TEST(NoteFormats, TokenTotals) {
  // Below 1000 the count is exact; thousands round halves up to whole K and stay in K up to 1000K
  // (999500); millions show two decimals unless they round to a whole number (1005000 is 1M,
  // 1005001 is 1.01M, 1500000 keeps 1.50M); from 10M one decimal (10050000 is 10.1M); 999999999
  // stays 1000M; billions show two decimals (2345000000 is 2.35B).
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1K"},
      {1499, "1K"},
      {1500, "2K"},
      {1999, "2K"},
      {161499, "161K"},
      {161500, "162K"},
      {310499, "310K"},
      {310500, "311K"},
      {999499, "999K"},
      {999500, "1000K"},
      {999999, "1000K"},
      {1000000, "1M"},
      {1004999, "1M"},
      {1005000, "1M"},
      {1005001, "1.01M"},
      {1049999, "1.05M"},
      {1234567, "1.23M"},
      {1250000, "1.25M"},
      {1500000, "1.50M"},
      {9995000, "9.99M"},
      {9995001, "10M"},
      {9999999, "10M"},
      {10049999, "10M"},
      {10050000, "10.1M"},
      {12345678, "12.3M"},
      {999949999, "999.9M"},
      {999999999, "1000M"},
      {1000000000, "1B"},
      {1005000000, "1B"},
      {1250000000, "1.25B"},
      {2345000000, "2.35B"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(format_token_total(t), want) << t;
}

TEST(NoteFormats, Costs) {
  // Below $100 two decimals show (1.555 gives $1.55); from $100 whole dollars, where 100.5 gives
  // $100 but 101.5 gives $102.
  const std::pair<double, const char*> cases[] = {
      {0.004, "$0.00"}, {1.555, "$1.55"}, {99.994, "$99.99"}, {100, "$100"}, {100.5, "$100"}, {101.5, "$102"},
      {1234.49, "$1234"},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(format_cost(c), want) << c;
}

TEST(NoteFormats, CommitCounts) {
  // The user's count is appended only when it is known and differs from the total; equal counts,
  // including 0 of 0, show the total alone.
  EXPECT_EQ(format_commit_count(3, std::nullopt), "커밋 3");
  EXPECT_EQ(format_commit_count(3, 3), "커밋 3");
  EXPECT_EQ(format_commit_count(3, 2), "커밋 3 · 내 커밋 2");
  EXPECT_EQ(format_commit_count(0, 0), "커밋 0");
}

// The usage items of the stats line: cost only above 0, tokens always,
// the cache share only with input-side tokens, rounded halves up.
TEST(DayNote, UsageItemsOfTheStatsLine) {
  struct Case {
    double cost;
    Tokens tokens;
    const char* want;
  };
  // Worked from the cases: the second field alone (500) adds no cache share; 5 of 995+5 is 0.5 %,
  // shown as 1 %; 1 of 199+1 is 0.5 %, shown as 1 %; 1 of 201+1 is about 0.495 %, shown as 0 %;
  // 300 of 100+300+50+50 is 60 %; a cost of 150.25 shows as $150.
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0}, "0분 · 프로젝트 0 · 세션 0 · 요청 0 · 커밋 0 · 토큰 0"},
      {0, {0, 500, 0, 0, 0}, "0분 · 프로젝트 0 · 세션 0 · 요청 0 · 커밋 0 · 토큰 500"},
      {2.5, {995, 10, 5, 0, 0}, "0분 · 프로젝트 0 · 세션 0 · 요청 0 · 커밋 0 · 환산 비용 $2.50 · 토큰 1K · 캐시 적중률 1%"},
      {150.25, {100, 0, 300, 50, 50}, "0분 · 프로젝트 0 · 세션 0 · 요청 0 · 커밋 0 · 환산 비용 $150 · 토큰 500 · 캐시 적중률 60%"},
      {0, {199, 0, 1, 0, 0}, "0분 · 프로젝트 0 · 세션 0 · 요청 0 · 커밋 0 · 토큰 200 · 캐시 적중률 1%"},
      {0, {201, 0, 1, 0, 0}, "0분 · 프로젝트 0 · 세션 0 · 요청 0 · 커밋 0 · 토큰 202 · 캐시 적중률 0%"},
  };
  for (const Case& c : cases) {
    Report r = small_day();
    r.digest.metrics.usage = Usage{};
    r.digest.metrics.usage->cost = c.cost;
    r.digest.metrics.usage->tokens = c.tokens;
    EXPECT_EQ(test::lines_of(render_day_note(r, {}))[2], c.want);
  }
}

TEST(DayNote, WithoutSummaryOnlyTitleStatsProjectsAndFooter) {
  Report r = test::golden_day_report();
  // With summary, model, usual minutes and usage removed, the footer falls back to the sentence
  // about estimated work time.
  r.summary.reset();
  r.model.reset();
  r.usual_minutes.reset();
  r.digest.metrics.usage.reset();
  std::string note = render_day_note(r, test::golden_open_items());
  EXPECT_EQ(note,
            "# 2025년 9월 22일 (월)\n"
            "\n47분 · 프로젝트 1 · 세션 2 · 요청 3 · 커밋 2 · 내 커밋 1 · +120 −33 (내 커밋 +100 −30)\n"
            "\n## web\n\n47분 · 세션 2 · 커밋 2 · 내 커밋 1\n"
            "\n**커밋**\n\n"
            "- `a1b2c3d` Fix login redirect (+100 −30)\n"
            "- `shared e4f5a6b` Bump\tversion (+20 −3) · Kim\n"
            "\n---\n\n"
            "kelto · 작업 시간은 기록으로 계산한 추정치입니다. 10분 넘게 쉰 구간은 빼고, 동시에 돌린 작업은 두 번 세지 "
            "않습니다.\n");
}

TEST(DayNote, NoCommitsGivesShortCountAndNoCommitBlock) {
  Report r = small_day();
  ProjectDigest p;
  p.name = "web";
  p.metrics.my_commits = 0;
  r.digest.projects.push_back(p);
  std::string note = render_day_note(r, {});
  EXPECT_EQ(test::lines_of(note)[2], "0분 · 프로젝트 1 · 세션 0 · 요청 0 · 커밋 0");
  EXPECT_FALSE(has(note, "**커밋**"));
  // No minus sign anywhere means no insertion and deletion counts are printed when there are no
  // commits.
  EXPECT_FALSE(has(note, "−"));
}

// Commits: a related repository's commit by someone else carries the
// repository inside the backticks and the author after the counts; the
// user's own and author-less commits carry no suffix, also when `mine` is
// unknown.
TEST(DayNote, CommitLines) {
  Report r = small_day();
  ProjectDigest p;
  p.name = "web";
  p.metrics.commits = 3;
  auto commit = [](std::optional<std::string> repo, std::optional<bool> mine, std::optional<std::string> author) {
    Commit c;
    c.repo = std::move(repo);
    c.hash = "abc1234";
    c.subject = "s";
    c.insertions = 1;
    c.deletions = 2;
    c.mine = mine;
    c.author = std::move(author);
    return c;
  };
  // One commit each: someone else's in a related repository, the user's own, one with `mine`
  // unknown, and one with no author.
  p.commits = {commit("lib", false, "Lee"), commit(std::nullopt, true, "Me"), commit(std::nullopt, std::nullopt, "X"),
               commit(std::nullopt, false, std::nullopt)};
  r.digest.projects.push_back(p);
  std::string note = render_day_note(r, {});
  EXPECT_TRUE(has(note,
                  "\n**커밋**\n\n- `lib abc1234` s (+1 −2) · Lee\n- `abc1234` s (+1 −2)\n- `abc1234` s (+1 −2)\n"
                  "- `abc1234` s (+1 −2)\n"));
}

TEST(DayNote, SummaryProjectsWithoutDigestProjectAreLeftOutAndFirstMatchWins) {
  Report r = test::golden_day_report();
  // "ghost" names no project in the digest, and "second" repeats "web", so only the first summary
  // for "web" may render.
  ProjectSummary ghost{"ghost", "없는 프로젝트", {"x"}, {}, {}};
  ProjectSummary second{"web", "두 번째", {}, {}, {}};
  r.summary->projects.push_back(ghost);
  r.summary->projects.push_back(second);
  std::string note = render_day_note(r, {});
  EXPECT_FALSE(has(note, "없는 프로젝트"));
  EXPECT_FALSE(has(note, "두 번째"));
  EXPECT_TRUE(has(note, "로그인 리다이렉트를 고쳤다"));
}

TEST(DayNote, OpenItemsSectionOnlyWithItemsOfTheDay) {
  Report r = test::golden_day_report();
  // Both items were opened before the report day, and one was closed on that day; neither belongs
  // in the section for items first recorded that day.
  std::vector<OpenItem> old{{"o1", "web", "옛 일", OpenKind::waiting, "2025-09-01", std::nullopt, std::nullopt},
                            {"o2", "web", "직접", OpenKind::waiting, "2025-09-01", "2025-09-22", "직접 닫음"}};
  EXPECT_FALSE(has(render_day_note(r, old), "이날 처음 기록된"));
}

TEST(DayNote, TimeBlocksSummingToZeroGiveZeroPercent) {
  std::string out;
  // Two blocks totalling zero minutes each get 0 %; a block with an empty project renders an empty
  // cell, and a block with a note adds a bold line under the table.
  render_time_and_blockers(out, {{"a", "p", {}, "", 0}, {"b", "", {}, "메모", 0}}, {}, {});
  EXPECT_EQ(out,
            "\n## 작업별 시간\n\n| 일 | 프로젝트 | 시간 | 비율 |\n| --- | --- | ---: | ---: |\n"
            "| a | p | 0분 | 0% |\n| b |  | 0분 | 0% |\n\n- **b**: 메모\n");
}

// The screen rounds a block's share to whole percent, halves up; the note
// must show the same figure for the same block (23 of 40 minutes is 57.5 %,
// 58 on both; 23 of 200 is 11.5 %, 12 on both).
TEST(DayNote, SharesRoundHalvesUpAsOnScreen) {
  struct Case {
    uint64_t minutes, total, percent;
  } cases[] = {{23, 40, 58}, {17, 40, 43}, {23, 200, 12}, {1, 8, 13}, {1, 3, 33}, {2, 3, 67}, {0, 0, 0},
               {UINT64_MAX, UINT64_MAX, 100}, {UINT64_MAX / 2, UINT64_MAX, 50}};
  for (const Case& c : cases) EXPECT_EQ(block_share(c.minutes, c.total), c.percent) << c.minutes << "/" << c.total;
  std::string out;
  render_time_and_blockers(out, {{"a", "p", {}, "", 23}, {"b", "p", {}, "", 17}}, {}, {});
  EXPECT_NE(out.find("| a | p | 23분 | 58% |\n| b | p | 17분 | 43% |\n"), std::string::npos) << out;
}

TEST(DayNote, FooterNamesTheWriter) {
  // The model "default" reads as 기본 모델, and a missing provider names Claude Code.
  const std::tuple<std::optional<std::string>, std::optional<Agent>, const char*> cases[] = {
      {"default", Agent::codex, "Codex(기본 모델)"},
      {"sonnet", Agent::claude, "Claude Code(sonnet)"},
      {"opus", std::nullopt, "Claude Code(opus)"},
      {"gpt-5", Agent::codex, "Codex(gpt-5)"},
  };
  for (const auto& [model, provider, who] : cases) {
    std::string out;
    render_note_footer(out, model, provider);
    EXPECT_TRUE(has(out, std::string("kelto · 요약은 ") + who + "가 작업 기록을 읽고 썼습니다.")) << out;
  }
}

TEST(WeekNote, NoDaysStillHasTheDayHeading) {
  WeekReport w;
  w.week_start = "2026-09-21";
  // An empty week still prints the day heading, followed by an empty list and the footer.
  EXPECT_EQ(render_week_note(w),
            "# 2026년 9월 21일 (월) 주\n\n0분 · 기록된 날 0 · 프로젝트 0 · 커밋 0\n\n## 날마다\n\n\n---\n\n"
            "kelto · 작업 시간은 기록으로 계산한 추정치입니다. 10분 넘게 쉰 구간은 빼고, 동시에 돌린 작업은 두 번 세지 "
            "않습니다.\n");
}

// One day without the user's count hides the period's share; every
// recorded day gets its line, one of a few seconds' work or of tokens alone
// too (else the list says fewer days than the stats line counts); a project
// on several days counts once.
TEST(WeekNote, TotalsAndDayLines) {
  WeekReport w;
  w.week_start = "2026-09-21";
  // Expected totals: minutes 30, four recorded days, projects a and b counted once each, commits
  // 3+0+1+0=4; days 2 to 4 lack the user's count, so the stats line has no 내 커밋 part. The fourth
  // day has no minutes, commits or projects yet gets a line from its tokens alone (431699 shows as
  // 432K).
  w.days = {day_line("2026-09-21", 30, 3, 2, {{"a", 30}}), day_line("2026-09-22", 0, 0, std::nullopt, {{"a", 0}}),
            day_line("2026-09-23", 0, 1, std::nullopt, {{"b", 0}, {"a", 1}}),
            day_line("2026-09-24", 0, 0, std::nullopt)};
  w.days[0].headline = "첫날";
  w.days[3].tokens = 431699;
  std::string note = render_week_note(w);
  EXPECT_TRUE(has(note, "\n30분 · 기록된 날 4 · 프로젝트 2 · 커밋 4\n")) << note;
  EXPECT_TRUE(has(note, "\n## 날마다\n\n- 2026년 9월 21일 (월) · 30분 · 커밋 3 · 내 커밋 2 · 첫날\n"
                        "- 2026년 9월 22일 (화) · 0분 · 커밋 0\n"
                        "- 2026년 9월 23일 (수) · 0분 · 커밋 1\n"
                        "- 2026년 9월 24일 (목) · 0분 · 커밋 0 · 토큰 432K\n\n---"))
      << note;
}

// The links to the period's notes are part of the note: they stand before
// its footer, which ends every note.
TEST(WeekNote, LinksStandBeforeTheFooter) {
  WeekReport w;
  w.week_start = "2026-09-21";
  w.days = {day_line("2026-09-21", 30, 3, 2, {{"a", 30}}), day_line("2026-09-22", 5, 0, 0, {{"a", 5}})};
  w.days[0].headline = "첫날";
  w.days[1].headline = "둘째 날";
  w.model = "sonnet";
  const std::string week = mirror_week_note_text(w, false);
  const size_t links = week.find("\n## 일별 기록\n\n[[2026-09-21]] · [[2026-09-22]]\n");
  ASSERT_NE(links, std::string::npos) << week;
  // The footer's separator must start right where the link block ends, with nothing in between.
  EXPECT_EQ(week.find("\n---\n\nkelto · "), links + std::string("\n## 일별 기록\n\n[[2026-09-21]] · [[2026-09-22]]\n").size())
      << week;

  MonthReport m;
  m.month = "2026-09";
  m.days = w.days;
  // The month note links to the week identifiers it is given, placed before its footer.
  const std::string month = mirror_month_note_text(m, {"2026-W39"}, false);
  const std::string month_links = "\n## 주별 기록\n\n[[2026-W39]]\n\n---\n\nkelto · ";
  EXPECT_NE(month.find(month_links), std::string::npos) << month;
}

TEST(MonthNote, TitleCutsTheMonthText) {
  // Only months 01 to 12 give a number, without a leading zero; a bare year or month 00 leaves the
  // month number empty.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-01", "# 2026년 1월\n"}, {"2026-10", "# 2026년 10월\n"}, {"2026-03", "# 2026년 3월\n"},
      {"2026", "# 2026년 월\n"},     {"2026-00", "# 2026년 월\n"},
  };
  for (const auto& [month, want] : cases) {
    MonthReport m;
    m.month = month;
    EXPECT_EQ(test::lines_of(render_month_note(m))[0] + "\n", want);
  }
}
