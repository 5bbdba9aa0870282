// Project health over the 30-day windows, target counts and effects.

#include <gtest/gtest.h>

#include <random>

#include "shared/time.h"
#include "summary/health.h"
#include "summary/report_builders.h"

namespace kelto {
namespace {

using test::make_blocker;
using test::make_project;
using test::make_report;
using test::refs;

// Fixed "today" for the health() helper. The current window is today-29 through today
// (2026-06-01..2026-06-30) and the previous window is today-59 through today-30
// (2026-05-02..2026-05-31).
constexpr const char* kToday = "2026-06-30";

// Linear search by root. It throws rather than returning a dangling reference, so a missing
// project fails the test with the root in the message.
const ProjectHealth& find(const std::vector<ProjectHealth>& list, const std::string& root) {
  for (const ProjectHealth& h : list)
    if (h.root == root) return h;
  throw std::runtime_error("no health for " + root);
}

// Builds project health for kToday with no issues and a zero offset by default; `offset` is passed
// through unchanged to build_project_health.
std::vector<ProjectHealth> health(const std::vector<Report>& reports, const std::vector<IssueEntry>& issues = {},
                                  int64_t offset = 0) {
  return build_project_health(refs(reports), issues, kToday, offset);
}

TEST(HealthDates, ShiftDaysBetweenAndPreviousSuffix) {
  // shift_date steps back the given number of days: 30 June minus 29 days is 1 June.
  EXPECT_EQ(shift_date("2026-06-30", 29, 0), "2026-06-01");
  // Stepping back across a month boundary in a non-leap year lands on 28 February.
  EXPECT_EQ(shift_date("2026-03-01", 1, 0), "2026-02-28");
  // Offsets of whole hours, positive or negative, leave a plain date's shift unchanged.
  EXPECT_EQ(shift_date("2026-06-30", 29, 9 * 3600), "2026-06-01");
  EXPECT_EQ(shift_date("2026-06-30", 29, -5 * 3600), "2026-06-01");
  EXPECT_EQ(shift_date("1970-01-03", 10, 0), "1970-01-01");  // floored at the epoch
  // An unparsable date is returned as given, not replaced by a default.
  EXPECT_EQ(shift_date("garbage", 3, 0), "garbage");
  // A day count far past the epoch saturates at 1970-01-01 instead of wrapping.
  EXPECT_EQ(shift_date("2026-06-30", UINT64_MAX, 0), "1970-01-01");
  EXPECT_EQ(days_between("2026-06-01", "2026-06-30", 0), 29u);
  // A `to` earlier than `from` yields 0, never a wrapped unsigned value.
  EXPECT_EQ(days_between("2026-06-30", "2026-06-01", 0), 0u);
  EXPECT_EQ(days_between("x", "2026-06-01", 0), 0u);
  // 2024 is a leap year, so 28 February to 1 March spans two days (the 29th counts).
  EXPECT_EQ(days_between("2024-02-28", "2024-03-01", 3600), 2u);
  // With no previous value the title is returned unchanged; otherwise the window length and unit
  // are appended in parentheses.
  EXPECT_EQ(append_previous("t", std::nullopt, "일", 30), "t");
  EXPECT_EQ(append_previous("t", 4, "일", 30), "t (이전 30일 4일)");
  EXPECT_EQ(append_previous("t", 12, "%", 30), "t (이전 30일 12%)");
}

// Covers each window edge: today-60 is dropped, today-59 and today-30 fall in the previous window,
// today-29 and today in the current one, and a date after today is ignored.
TEST(ProjectHealthWindows, EdgesOfTheCurrentAndPreviousWindow) {
  std::vector<Report> reports = {
      make_report("2026-05-01", {make_project("app", "/w/app", {{"t1", 60000}})}),  // today-60: outside
      make_report("2026-05-02", {make_project("app", "/w/app", {{"t1", 120000}})}),  // today-59: previous
      make_report("2026-05-31", {make_project("app", "/w/app", {{"t1", 240000}})}),  // today-30: previous
      make_report("2026-06-01", {make_project("app", "/w/app", {{"t1", 480000}})}),  // today-29: current
      make_report("2026-06-30", {make_project("app", "/w/app", {{"t1", 60000}})}),   // today
      make_report("2026-07-01", {make_project("app", "/w/app", {{"t1", 9600000}})}),  // after today: nowhere
  };
  // Current window: 480000 + 60000 ms = 9 minutes over 2 days. Previous: 120000 + 240000 ms = 6
  // minutes. The 9600000 ms on 2026-07-01 must not appear in either.
  auto list = health(reports);
  ASSERT_EQ(list.size(), 1u);
  const ProjectHealth& h = list[0];
  EXPECT_EQ(h.days, 2u);
  EXPECT_EQ(h.active_minutes, 9u);
  ASSERT_TRUE(h.previous);
  EXPECT_EQ(h.previous->active_minutes, 6u);
  EXPECT_EQ(h.session_attributed_days, 0u);
  // With no issue entries there is no tracking start date.
  EXPECT_EQ(h.issues_tracked_since, std::nullopt);
}

// The previous window's reports leave turn_files_read unset while the current window's set it to
// true. Because the windows were read differently, no comparison is made.
TEST(ProjectHealthWindows, PreviousWindowReadOtherwiseIsNotCompared) {
  auto blockers = [](const std::string& id) { return std::vector<Blocker>{make_blocker("red", "test_fail", {id})}; };
  std::vector<Report> reports;
  for (const char* d : {"2026-05-20", "2026-05-21", "2026-05-22"})
    reports.push_back(make_report(d, {make_project("app", "/w/app", {{"t1", 60000}})}, blockers("t1"), std::nullopt));
  for (const char* d : {"2026-06-20", "2026-06-21", "2026-06-22"})
    reports.push_back(make_report(d, {make_project("app", "/w/app", {{"t1", 60000}})}, blockers("t1"), true));
  auto list = health(reports);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].previous, std::nullopt);
  ASSERT_EQ(list[0].checks.size(), 1u);
  // Three blocked days of one 60000 ms request each give "3일" and "3분" in the title.
  EXPECT_EQ(list[0].checks[0].title, "테스트 실패: 3일 막힘, 3분");
  EXPECT_EQ(list[0].checks[0].before, std::nullopt);

  // Both windows read the same way: compared.
  for (Report& r : reports) r.turn_files_read = true;
  list = health(reports);
  ASSERT_TRUE(list[0].previous);
  EXPECT_EQ(list[0].previous->blockers, 3u);
  // The previous window's 3 blockers are appended through append_previous, and `before` carries
  // the same 3.
  EXPECT_EQ(list[0].checks[0].title, "테스트 실패: 3일 막힘, 3분 (이전 30일 3일)");
  EXPECT_EQ(list[0].checks[0].before, 3u);
}

// One project with work on one day, `blocked` of `active` ms lost to a
// blocker.
std::vector<Report> share_day(uint64_t active, uint64_t blocked) {
  // `active` and `blocked` are unsigned, so callers keep blocked <= active. t2 carries the
  // unblocked remainder.
  return {make_report("2026-06-10", {make_project("app", "/w/app", {{"t1", blocked}, {"t2", active - blocked}})},
                      {make_blocker("stuck", "env", {"t1"})})};
}

TEST(ProjectHealthChecks, BlockedShareThresholds) {
  // 7170000 ms rounds to 120 active minutes and 1500000 ms to 25 blocked minutes. The share
  // 1500000/7170000 = 20.92% gives the title "20.9%" and `now` 21.
  auto with = health(share_day(7170000, 1500000));
  ASSERT_EQ(with[0].checks.size(), 1u);
  const Check& c = with[0].checks[0];
  EXPECT_EQ(c.kind, "blocked_share");
  EXPECT_EQ(c.title, "작업 시간의 20.9%가 막힘에 걸린 요청");
  EXPECT_EQ(c.now, 21u);
  EXPECT_EQ(c.before, std::nullopt);
  ASSERT_EQ(c.evidence.size(), 1u);
  EXPECT_EQ(with[0].active_minutes, 120u);
  EXPECT_EQ(with[0].blocked_minutes, 25u);

  // One millisecond less active time and the check disappears, so the minimum active time sits
  // exactly where ms_to_minutes first yields 120.
  EXPECT_TRUE(health(share_day(7169999, 1500000))[0].checks.empty());  // 119.99... minutes
  // A share of exactly one fifth does not fire, while one extra blocked millisecond does: the
  // share must be strictly above 20%.
  EXPECT_TRUE(health(share_day(7200000, 1440000))[0].checks.empty());  // exactly one fifth
  EXPECT_EQ(health(share_day(7200000, 1440001))[0].checks.size(), 1u);
}

// Three days each carry an unknown-kind blocker and an empty-kind one. An env blocker and two `npm
// test` failures appear on only the first two days.
TEST(ProjectHealthChecks, RepeatedKindsAndErrorsByDayCount) {
  std::vector<Report> reports;
  const char* days[] = {"2026-06-01", "2026-06-02", "2026-06-03"};
  for (int i = 0; i < 3; ++i) {
    // "Something" normalises to unknown and "" to unclassified.
    std::vector<Blocker> b = {make_blocker("weird", "Something", {"t1"}), make_blocker("blank", "", {"t1"})};
    if (i < 2) b.push_back(make_blocker("env twice", "env", {"t1"}));
    std::vector<std::string> errors;
    if (i < 2) errors = {"Bash `npm test`", "Bash `npm test`"};
    reports.push_back(make_report(days[i], {make_project("app", "/w/app", {{"t1", 60000, {}, errors}})}, b));
  }
  auto list = health(reports);
  const ProjectHealth& h = list[0];
  std::vector<std::string> kinds;
  for (const Check& c : h.checks) kinds.push_back(c.kind + ":" + c.title);
  // Only unknown gets a repeat_kind check. Unclassified also spans 3 days and gets none, and env
  // over 2 days gets none. The repeat_error check fires at 2 days.
  EXPECT_EQ(kinds, (std::vector<std::string>{"repeat_kind:모르는 유형: 3일 막힘, 3분", "repeat_error:npm test 2일 실패"}));
  EXPECT_EQ(h.checks[1].now, 2u);
  // Two failures on each of two days give four evidence entries, one per failure.
  EXPECT_EQ(h.checks[1].evidence.size(), 4u);
  ASSERT_EQ(h.repeated_errors.size(), 1u);
  EXPECT_EQ(h.repeated_errors[0].failures, 4u);
  // Kinds by minutes, then blockers, then kind order.
  std::vector<std::string> order;
  for (const KindHealth& k : h.kinds) order.push_back(k.kind);
  // unclassified and unknown tie on minutes (3) and blockers (3), so kind order decides between
  // them. env, with 2 minutes, comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"unclassified", "unknown", "env"}));
  EXPECT_EQ(h.kinds[2].label, "작업 환경");
  EXPECT_EQ(h.kinds[2].days, 2u);
}

// Issues are tied to roots through project names, including names seen only in the previous
// window. An unknown project name falls under the empty root.
TEST(ProjectHealthIssues, OpenIssuesAgeRootsAndTrackedSince) {
  std::vector<Report> reports = {
      make_report("2026-05-10", {make_project("old-name", "/w/app", {{"t1", 1}})}),
      make_report("2026-06-20", {make_project("app", "/w/app", {{"t1", 60000}})}),
  };
  std::vector<IssueEntry> items = {
      {"o1", "app", "seven days", "2026-06-23", true},
      {"o2", "app", "eight days", "2026-06-22", true},
      {"o3", "old-name", "from the previous window", "2026-05-10", true},
      {"o4", "gone", "nobody knows", "2026-06-29", true},
      {"o5", "app", "closed", "2026-01-01", false},  // closed or waiting: only its date counts
  };
  // o3's "old-name" resolves to /w/app through the 2026-05-10 report, so three open issues land on
  // /w/app.
  auto list = health(reports, items);
  ASSERT_EQ(list.size(), 2u);
  const ProjectHealth& app = find(list, "/w/app");
  std::vector<std::string> ids;
  for (const OpenIssue& i : app.open_issues) ids.push_back(i.id + "/" + std::to_string(i.days_open));
  // Open issues run oldest first. 2026-05-10 to 2026-06-30 is 21 + 30 = 51 days.
  EXPECT_EQ(ids, (std::vector<std::string>{"o3/51", "o2/8", "o1/7"}));
  std::vector<std::string> titles;
  for (const Check& c : app.checks) titles.push_back(c.title);
  // At 8 days open an issue gets a check, at 7 it does not. o1 is listed but has no check.
  EXPECT_EQ(titles, (std::vector<std::string>{"from the previous window: 풀렸다는 기록이 없음 (2026-05-10부터, 51일)",
                                              "eight days: 풀렸다는 기록이 없음 (2026-06-22부터, 8일)"}));
  // An issue's evidence is its opening date, no turns, and its title as the label.
  EXPECT_EQ(app.checks[1].evidence, (std::vector<Evidence>{{"2026-06-22", {}, "eight days"}}));
  EXPECT_EQ(app.checks[1].before, std::nullopt);

  // Only open issues: listed with zero time under the empty root.
  const ProjectHealth& unknown = find(list, "");
  EXPECT_EQ(unknown.name, "프로젝트 모름");
  EXPECT_EQ(unknown.active_minutes, 0u);
  EXPECT_TRUE(unknown.kinds.empty());
  EXPECT_TRUE(unknown.checks.empty());
  EXPECT_EQ(unknown.open_issues.size(), 1u);

  // issues_tracked_since is the earliest date among all entries, including closed o5. The same
  // value is set on every project.
  for (const ProjectHealth& h : list) EXPECT_EQ(h.issues_tracked_since, "2026-01-01");
  // More checks first.
  EXPECT_EQ(list[0].root, "/w/app");
}

TEST(ProjectHealthIssues, IssueOfAProjectSeenOnlyBeforeTheWindow) {
  // The name map also reads the previous window; a root created for an
  // issue alone is named after its last component.
  std::vector<Report> reports = {make_report("2026-05-05", {make_project("renamed", "/w/xroot", {}, 3)})};
  auto list = health(reports, {{"o1", "renamed", "down", "2026-06-01", true}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].root, "/w/xroot");
  EXPECT_EQ(list[0].name, "xroot");
  EXPECT_EQ(list[0].days, 0u);
  // The single check comes from the issue opened 2026-06-01, 29 days before today.
  EXPECT_EQ(list[0].checks.size(), 1u);
  ASSERT_TRUE(list[0].previous);
  EXPECT_EQ(list[0].previous->active_minutes, 3u);
}

TEST(ProjectHealthOrder, ChecksThenMinutesThenRoot) {
  std::vector<Report> reports = {make_report(
      "2026-06-20", {make_project("c", "/c", {{"t1", 60000}}), make_project("b", "/b", {{"t2", 120000}}),
                     make_project("a", "/a", {{"t3", 60000}})})};
  std::vector<IssueEntry> items = {{"o1", "c", "old", "2026-01-01", true}};
  auto list = health(reports, items);
  std::vector<std::string> roots;
  for (const ProjectHealth& h : list) roots.push_back(h.root);
  // /c sorts first on its issue check. /b (2 minutes) then beats /a (1 minute).
  EXPECT_EQ(roots, (std::vector<std::string>{"/c", "/b", "/a"}));
}

// A generated year: one project worked 10 minutes every day, blocked by a
// failing test every 4th day and failing `npm test` every 7th day.
TEST(ProjectHealthYear, MatchesHandComputedFigures) {
  std::vector<Report> reports;
  const std::string first = "2025-07-01";
  for (int d = 0; d < 365; ++d) {
    // add_days yields an optional; every date here is valid, so dereferencing is safe for this
    // loop.
    std::string date = *add_days(first, d);
    std::vector<std::string> errors;
    if (d % 7 == 0) errors.push_back("Bash `cd web && npm test -- --ci`: exit 1");
    std::vector<Blocker> blockers;
    // The fifth make_blocker argument marks the blocker resolved that day, here on every 8th day.
    // "Test_Fail" normalises to test_fail.
    if (d % 4 == 0) blockers.push_back(make_blocker("red " + date, "Test_Fail", {"t1"}, "app", d % 8 == 0));
    reports.push_back(make_report(date, {make_project("app", "/w/app", {{"t1", 600000, {}, errors}})}, blockers));
  }
  const std::string today = *add_days(first, 364);
  auto list = build_project_health(refs(reports), {}, today, 0);
  ASSERT_EQ(list.size(), 1u);
  const ProjectHealth& h = list[0];
  // Current window: days 335..364; previous: 305..334.
  EXPECT_EQ(h.days, 30u);
  EXPECT_EQ(h.active_minutes, 300u);
  // Multiples of 4 in 335..364 run 336..364, (364-336)/4 + 1 = 8 days of 10 minutes. In 305..334
  // they run 308..332, 7 days, giving 70 minutes and 7 blockers.
  EXPECT_EQ(h.blocked_minutes, 80u);  // days 336, 340, ..., 364
  ASSERT_TRUE(h.previous);
  EXPECT_EQ(*h.previous, (PreviousWindow{300, 70, 7}));  // days 308, ..., 332
  ASSERT_EQ(h.kinds.size(), 1u);
  EXPECT_EQ(h.kinds[0].blockers, 8u);
  // Of the 8 blocker days, those divisible by 8 (336, 344, 352, 360) are resolved, leaving 4
  // unresolved.
  EXPECT_EQ(h.kinds[0].unresolved_that_day, 4u);  // 336, 344, 352, 360 are resolved
  ASSERT_EQ(h.repeated_errors.size(), 1u);
  // The failure "cd web && npm test -- --ci" reduces to the key "npm test". The previous window
  // has 308, 315, 322, 329: 4 days.
  EXPECT_EQ(h.repeated_errors[0].command, "npm test");
  EXPECT_EQ(h.repeated_errors[0].days, 5u);  // 336, 343, 350, 357, 364
  std::vector<std::string> titles;
  for (const Check& c : h.checks) titles.push_back(c.title);
  // Share 80/300 = 26.67% shows as 26.7% with `now` 27. The previous share 70/300 = 23.3% shows as
  // 23. Checks are ordered kind, error, share here.
  EXPECT_EQ(titles, (std::vector<std::string>{"테스트 실패: 8일 막힘, 80분 (이전 30일 7일)", "npm test 5일 실패 (이전 30일 4일)",
                                              "작업 시간의 26.7%가 막힘에 걸린 요청 (이전 30일 23%)"}));
  EXPECT_EQ(h.checks[2].now, 27u);
  EXPECT_EQ(h.checks[2].before, 23u);
  EXPECT_EQ(h.checks[2].evidence.size(), 8u);
}

TEST(TargetCounts, KindsCommandsAndScopes) {
  std::vector<Report> reports = {
      make_report("2026-06-01", {make_project("a", "/a", {{"t1", 1, {}, {"Bash `make test`", "Bash `make test`"}}}),
                                 make_project("b", "/b", {{"t2", 1}})},
                  {make_blocker("x", "test_fail", {"t1", "t2"}), make_blocker("y", "", {"t2"})}),
      make_report("2026-06-02", {make_project("b", "/b", {{"t1", 1}})}, {make_blocker("z", "TEST_FAIL", {"t1"})}),
      make_report("2026-06-03", {make_project("a", "/a", {{"t1", 1}})}, {make_blocker("late", "test_fail", {"t1"})}),
  };
  auto r = refs(reports);
  // One blocker over two roots counts once per root.
  EXPECT_EQ(count_target(r, "common", "kind:test_fail", "2026-06-01", "2026-06-02"), (Count{3, 2}));
  // The kind in the target is normalised, so TEST_FAIL matches. Extending to 2026-06-03 adds
  // "late": 4 items over 3 days.
  EXPECT_EQ(count_target(r, "common", "kind:TEST_FAIL", "2026-06-01", "2026-06-03"), (Count{4, 3}));
  EXPECT_EQ(count_target(r, "/a", "kind:test_fail", "2026-06-01", "2026-06-03"), (Count{2, 2}));
  // "kind:" names the empty kind, which normalises to unclassified; only y in /b has it.
  EXPECT_EQ(count_target(r, "/b", "kind:", "2026-06-01", "2026-06-03"), (Count{1, 1}));
  // Two failures in one request on one day give 2 items but 1 day.
  EXPECT_EQ(count_target(r, "/a", "command:make test", "2026-06-01", "2026-06-03"), (Count{2, 1}));
  // Command keys match whole, so "make" does not match "make test".
  EXPECT_EQ(count_target(r, "/a", "command:make", "2026-06-01", "2026-06-03"), (Count{0, 0}));
  EXPECT_EQ(count_target(r, "/nowhere", "kind:test_fail", "2026-06-01", "2026-06-03"), (Count{0, 0}));
  // A target without the kind: or command: prefix counts nothing.
  EXPECT_EQ(count_target(r, "common", "test_fail", "2026-06-01", "2026-06-03"), (Count{0, 0}));
}

// count_target counts one target without the whole statistics; it must give
// what the statistics give.
Count count_from_stats(const std::vector<Report>& reports, const std::string& scope, const std::string& target,
                       const std::string& from, const std::string& to) {
  // Inclusive bounds, with plain string comparison, which orders ISO dates correctly.
  std::vector<const Report*> window;
  for (const Report& r : reports)
    if (from <= r.date && r.date <= to) window.push_back(&r);
  ProjectStatsMap stats = collect_project_stats(window);
  Count c;
  std::set<std::string> days;
  for (const auto& [root, p] : stats) {
    // "common" takes every root; any other scope must equal a root exactly.
    if (scope != "common" && root != scope) continue;
    if (target.rfind("kind:", 0) == 0) {
      // Normalises the target kind the same way the statistics key their kinds.
      auto it = p.kinds.find(normalize_blocker_kind(target.substr(5)));
      if (it == p.kinds.end()) continue;
      c.items += it->second.blockers;
      // Items are summed across roots, but days go into one set, so a day seen under two roots
      // counts once.
      days.insert(it->second.days.begin(), it->second.days.end());
    } else if (target.rfind("command:", 0) == 0) {
      auto it = p.commands.find(target.substr(8));
      if (it == p.commands.end()) continue;
      c.items += it->second.failures;
      days.insert(it->second.days.begin(), it->second.days.end());
    }
  }
  c.days = days.size();
  return c;
}

TEST(TargetCounts, AgreeWithTheStatisticsOnRandomReports) {
  // Fixed seed, so every run builds the same reports and a failure can be reproduced.
  std::mt19937 rng(7);
  // Kinds include padding, case, empty and unrecognised values to exercise normalisation.
  const char* kinds[] = {"test_fail", " ENV", "", "slow", "bogus"};
  // The errors cover the Bash and 명령 prefixes, a Read error with no key, and a bare `make`.
  const char* errors[] = {"Bash `npm test`", "명령 `cd x && npm test -- -u`", "Bash `pnpm --package=web lint`",
                          "Bash `npm run build | tail`", "Read `x`: gone", "Bash `make`"};
  const char* names[] = {"a", "b", "c"};
  std::vector<Report> reports;
  for (int d = 0; d < 40; ++d) {
    std::vector<ProjectDigest> projects;
    int turn = 0;
    for (int p = 0; p < 3; ++p) {
      std::vector<test::TurnSpec> turns;
      int n = static_cast<int>(rng() % 4);
      for (int t = 0; t < n; ++t) {
        test::TurnSpec spec{"t" + std::to_string(++turn), rng() % 100000};
        // About one request in five moves to another root, so blockers split across roots.
        if (rng() % 5 == 0) spec.root = std::string("/") + names[rng() % 3];
        // Repeated "t1" ids test which project a shared id resolves to.
        if (rng() % 7 == 0) spec.id = "t1";  // a repeated id
        for (int e = static_cast<int>(rng() % 3); e > 0; --e) spec.errors.push_back(errors[rng() % 6]);
        turns.push_back(spec);
      }
      projects.push_back(make_project(names[p], std::string("/") + names[p], turns, rng() % 30));
    }
    std::vector<Blocker> blockers;
    for (int b = static_cast<int>(rng() % 4); b > 0; --b) {
      std::vector<std::string> ids;
      // Blocker ids range over t1..t12; some match no request on that day.
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) ids.push_back("t" + std::to_string(1 + rng() % 12));
      // The project name is either a real one or "zzz", which matches nothing.
      blockers.push_back(make_blocker("b", kinds[rng() % 5], ids, rng() % 2 ? names[rng() % 3] : "zzz"));
    }
    reports.push_back(make_report(*add_days("2026-05-01", d), projects, blockers, true, rng() % 6 != 0));
  }
  auto r = refs(reports);
  // Scopes include the empty root and an absent one. "command:pnpm -p web lint" matches the key
  // formed from --package=web.
  for (std::string scope : {"common", "/a", "/b", "/c", "", "/none"})
    for (std::string target : {"kind:test_fail", "kind:env", "kind:", "kind:unknown", "kind:slow", "command:npm test",
                               "command:pnpm -p web lint", "command:npm run", "command:make", "command:npm", "other"})
      for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{{"2026-05-01", "2026-06-30"},
                                                                               {"2026-05-10", "2026-05-20"}})
        EXPECT_EQ(count_target(r, scope, target, from, to), count_from_stats(reports, scope, target, from, to))
            << scope << " " << target << " " << from;
}

TEST(MeasureEffect, WindowsAndStates) {
  std::vector<Report> reports;
  // Forty-six daily reports from 2026-05-16 to today. Blockers are env through d = -21
  // (2026-06-09) and slow after.
  for (int d = -45; d <= 0; ++d) {
    std::string date = *add_days(kToday, d);
    reports.push_back(make_report(date, {make_project("a", "/a", {{"t1", 1}})},
                                  {make_blocker("b", d < -20 ? "env" : "slow", {"t1"})}));
  }
  auto r = refs(reports);
  struct Case {
    std::string applied_on;
    Effect want;
  } cases[] = {
      // Applied today: one day each side.
      {kToday, {1, {0, 0}, {0, 0}, EffectState::early}},
      {"2026-06-25", {6, {0, 0}, {0, 0}, EffectState::early}},
      {"2026-06-24", {7, {0, 0}, {0, 0}, EffectState::measured}},
      // 40 days ago: 30 days after, up to 29 days later; 30 before.
      {"2026-05-21", {30, {9, 9}, {0, 0}, EffectState::measured}},
      {"not a date", {1, {0, 0}, {0, 0}, EffectState::early}},
  };
  for (const Case& c : cases) {
    Effect got = measure_effect(r, "/a", "kind:env", c.applied_on, kToday, 0);
    EXPECT_EQ(got.days, c.want.days) << c.applied_on;
    EXPECT_EQ(got.state, c.want.state) << c.applied_on;
  }
  Effect today = measure_effect(r, "/a", "kind:slow", kToday, kToday, 0);
  // Applied today, before and after are one day each: 2026-06-29 and 2026-06-30, both slow.
  EXPECT_EQ(today.before, (Count{1, 1}));
  EXPECT_EQ(today.after, (Count{1, 1}));
  Effect forty = measure_effect(r, "/a", "kind:env", "2026-05-21", kToday, 0);
  // Before: 2026-04-21..2026-05-20, of which 2026-05-16..20 exist (env to d = -21 = 2026-06-09).
  EXPECT_EQ(forty.before, (Count{5, 5}));
  // The after window is 2026-05-21..2026-06-19, and its env days end at 2026-06-09, giving 20.
  EXPECT_EQ(forty.after, (Count{20, 20}));  // 2026-05-21..2026-06-09 are env

  // No report after applying.
  std::vector<Report> early_only(reports.begin(), reports.begin() + 10);
  EXPECT_EQ(measure_effect(refs(early_only), "/a", "kind:env", "2026-06-01", kToday, 0).state, EffectState::no_records);

  // Read differently before and after.
  for (Report& x : reports)
    if (x.date < "2026-06-01") x.turn_files_read = false;
  // Applied 2026-06-01, the before window is entirely turn_files_read false and the after window
  // true.
  EXPECT_EQ(measure_effect(r, "/a", "kind:env", "2026-06-01", kToday, 0).state, EffectState::uncomparable);
  // Applied 2026-06-15 (16 days), the before window 2026-05-30..2026-06-14 mixes both readings.
  EXPECT_EQ(measure_effect(r, "/a", "kind:env", "2026-06-15", kToday, 0).state, EffectState::uncomparable);
  // Applied 2026-06-20 (11 days), the before window 2026-06-09..2026-06-19 lies wholly after the
  // edit.
  EXPECT_EQ(measure_effect(r, "/a", "kind:env", "2026-06-20", kToday, 0).state, EffectState::measured);
}

TEST(HealthJson, MembersInOrderWithNulls) {
  ProjectHealth h;
  h.root = "/a";
  h.name = "a";
  h.checks.push_back(Check{"old_issue", "t", 9, std::nullopt, {Evidence{"2026-06-01", {}, "x"}}});
  // Members appear in a fixed order. Empty vectors become [] and an absent optional becomes null
  // rather than being omitted.
  EXPECT_EQ(json::dump_compact(write_project_health(h)),
            R"({"root":"/a","name":"a","days":0,"active_minutes":0,"blocked_minutes":0,"kinds":[],)"
            R"("repeated_errors":[],"interrupted":0,"denials":0,"open_issues":[],"checks":[{"kind":"old_issue",)"
            R"("title":"t","now":9,"before":null,"evidence":[{"date":"2026-06-01","turns":[],"label":"x"}]}],)"
            R"("previous":null,"session_attributed_days":0,"issues_tracked_since":null})");
  Effect e{30, {2, 1}, {0, 0}, EffectState::no_records};
  // The state is written as its enumerator name.
  EXPECT_EQ(json::dump_compact(write_effect(e)),
            R"({"days":30,"before":{"items":2,"days":1},"after":{"items":0,"days":0},"state":"no_records"})");
}

}  // namespace
}  // namespace kelto
