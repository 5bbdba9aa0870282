// Blocker kinds, failing-command keys and the per-project statistics.

#include <gtest/gtest.h>

#include "summary/health.h"
#include "summary/report_builders.h"

namespace kelto {
namespace {

using test::make_blocker;
using test::make_project;
using test::make_report;
using test::refs;

// Trimming covers ASCII and Unicode white space such as U+3000 and U+00A0, and only ASCII letters
// are lowered. Blank input becomes unclassified. Anything outside the known set, including the
// literal "unclassified", becomes unknown.
TEST(BlockerKinds, NormaliseFoldsOnlyAsciiAndTrimsUnicodeSpace) {
  struct Case {
    std::string stored, kind;
  } cases[] = {
      {"test_fail", "test_fail"},
      {"  Test_Fail \t", "test_fail"},
      {"\u3000ENV\u3000", "env"},  // ideographic space is white space
      {"\u00a0Review_Loop\n", "review_loop"},
      {"", "unclassified"},
      {" \t\u3000 ", "unclassified"},
      {"unclassified", "unknown"},
      {"unknown", "unknown"},
      {"test-fail", "unknown"},
      {"\uff34\uff25\uff33\uff34_FAIL", "unknown"},  // full-width letters are not folded
      {"test_fail2", "unknown"},
      {"OTHER", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_blocker_kind(c.stored), c.kind) << c.stored;
}

// Labels take the kind as stored, without normalising. Any text that is not an exact known kind,
// even with different case or a trailing space, gets the unclassified label.
TEST(BlockerKinds, LabelsMatchExactly) {
  struct Case {
    std::string kind, label;
  } cases[] = {
      {"test_fail", "테스트 실패"},   {"auth_external", "인증·외부 서비스"}, {"env", "작업 환경"},
      {"misread", "요구 전달 어긋남"}, {"review_loop", "검토 반복"},          {"slow", "오래 도는 작업"},
      {"other", "기타"},              {"unknown", "모르는 유형"},            {"unclassified", "미분류"},
      {"Test_Fail", "미분류"},        {"", "미분류"},                       {"slow ", "미분류"},
  };
  for (const Case& c : cases) EXPECT_EQ(blocker_kind_label(c.kind), c.label) << c.kind;
}

// The error must begin exactly with "Bash `" or "명령 `". Text runs to the closing backtick or the
// end. The last command after && or ; is used, and a pipe or redirection ends it.
TEST(CommandKey, NormalisesTheFailedCommand) {
  struct Case {
    std::string error;
    std::optional<std::string> key;
  } cases[] = {
      {"Bash `cd web && npm test -- --watch`: exit 1", "npm test"},
      {"Bash `npm run build 2>&1 | tail -5`", "npm run"},
      {"Bash `pnpm --package=web lint src`", "pnpm -p web lint"},
      {"Bash `python -m pytest -q tests`", "python pytest"},
      {"명령 `cargo test -p core --lib` (종료 코드 101): failed", "cargo test -p core"},
      {"명령 `make check; ./run.sh --fast` (종료 코드 2)", "./run.sh"},
      {"Bash `pnpm --filter web build`", "pnpm --filter web build"},
      {"Bash `pnpm --filter=web test unit`", "pnpm --filter web test"},
      {"Bash `npm --package web`", "npm -p web"},
      {"Bash `npm -p`", "npm"},  // an option without its value ends the walk
      {"Bash `cargo build > out.log`", "cargo build"},
      {"Bash `FOO=1 npm test`", "FOO=1 npm"},
      {"Bash `npm --flag= test`", "npm test"},
      {"Bash `go test ./...…`", "go test"},
      {"Bash `cargo\u3000test\u00a0--all`", "cargo test"},
      {"Bash `--help`", std::nullopt},
      {"Bash `   `", std::nullopt},
      {"Bash `a | b`", "a"},
      {"Bash `ls", "ls"},  // no closing backtick: the whole rest
      {"Read `src/main.rs`: not found", std::nullopt},
      {"Bash`npm test`", std::nullopt},
      {"명령`npm test`", std::nullopt},
      {"bash `npm test`", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(command_key(c.error), c.key) << c.error;
}

TEST(ProjectStats, TimeDaysInterruptionsDenialsAndCommandFailures) {
  // Each failure of the same key counts, so two plain failures plus "npm test -- -u" give 3.
  std::string fail = "Bash `npm test`: exit 1";
  std::vector<Report> reports = {
      make_report("2026-03-01",
                  {make_project("web", "/w/web",
                                {{"t1", 60000, {}, {fail, "Bash `npm test -- -u`", fail}, true, 2},
                                 {"t2", 30000, {}, {"Read `x`: missing"}, false, 1}}),
                   make_project("idle", "/w/idle", {}, 7)}),
      make_report("2026-03-02", {make_project("web", "/w/web", {{"t1", 5000}})}, {}, std::nullopt, false),
  };
  ProjectStatsMap stats = collect_project_stats(refs(reports));
  ASSERT_EQ(stats.size(), 2u);

  const ProjectStats& web = stats.at("/w/web");
  EXPECT_EQ(web.name, "web");
  EXPECT_EQ(web.days, (std::set<std::string>{"2026-03-01", "2026-03-02"}));
  // 60000 + 30000 + 5000 ms, with t1 interrupted once and denials 2 + 1.
  EXPECT_EQ(web.active_ms, 95000u);
  EXPECT_EQ(web.interrupted, 1u);
  EXPECT_EQ(web.denials, 3u);
  EXPECT_EQ(web.blockers, 0u);
  // turn_files_read absent on the second day.
  EXPECT_EQ(web.session_attributed_days, (std::set<std::string>{"2026-03-02"}));
  ASSERT_EQ(web.commands.size(), 1u);
  const CommandStats& npm = web.commands.at("npm test");
  EXPECT_EQ(npm.failures, 3u);
  EXPECT_EQ(npm.days, (std::set<std::string>{"2026-03-01"}));
  ASSERT_EQ(npm.evidence.size(), 3u);
  for (const Evidence& e : npm.evidence) EXPECT_EQ(e.turns, (std::vector<std::string>{"t1"}));
  EXPECT_EQ(npm.evidence[1].label, "Bash `npm test -- -u`");

  // A project without requests: its metrics' minutes, marked even though the
  // report read every request's files.
  const ProjectStats& idle = stats.at("/w/idle");
  // Without requests, the metric minutes (7) are converted to milliseconds.
  EXPECT_EQ(idle.active_ms, 7u * 60000);
  EXPECT_EQ(idle.session_attributed_days, (std::set<std::string>{"2026-03-01"}));
  EXPECT_TRUE(idle.commands.empty());
}

TEST(ProjectStats, RequestsUnderOtherRootsAndNames) {
  std::vector<Report> reports = {
      // The first name of a root stays, unless a request-less project names it.
      make_report("2026-03-01", {make_project("app", "/w/app", {{"t1", 1000}, {"t2", 2000, "/w/lib/"}, {"t3", 10, "/w/tools"}})}),
      make_report("2026-03-02", {make_project("tools-renamed", "/w/tools", {{"t1", 1}})}),
      make_report("2026-03-03", {make_project("tools-idle", "/w/tools", {}, 1)}),
  };
  ProjectStatsMap stats = collect_project_stats(refs(reports));
  EXPECT_EQ(stats.at("/w/app").name, "app");
  // "/w/lib/" comes from t2's own root; its last component is empty.
  EXPECT_EQ(stats.at("/w/lib/").name, "");  // a root ending in "/" has no last component
  EXPECT_EQ(stats.at("/w/lib/").active_ms, 2000u);
  // A request-less project's name replaces the root's name; "tools-renamed", which has requests,
  // does not.
  EXPECT_EQ(stats.at("/w/tools").name, "tools-idle");
}

TEST(ProjectStats, BlockersSplitByRootAndCountRequestsOncePerKind) {
  std::vector<Report> reports = {make_report(
      "2026-03-04",
      {make_project("app", "/w/app", {{"t1", 60000}, {"t2", 120000}, {"t3", 1000, "/w/lib"}}),
       make_project("other", "/w/other", {{"t1", 999999}})},  // a repeated id keeps its first place
      {
          make_blocker("tests red", "test_fail", {"t1", "t1", "t3", "t1", "t9"}, "app", false),
          make_blocker("ci slow", " SLOW ", {"t1", "t2"}, "app", true),
          make_blocker("nothing known", "", {"t42"}, "nope"),
          make_blocker("by project name", "env", {}, "other"),
      })};
  ProjectStatsMap stats = collect_project_stats(refs(reports));

  const ProjectStats& app = stats.at("/w/app");
  EXPECT_EQ(app.blockers, 2u);
  // t1 is shared by both kinds but its 60000 ms counts once for the root.
  EXPECT_EQ(app.blocked_ms, 180000u);  // t1 once, t2
  const KindStats& tf = app.kinds.at("test_fail");
  EXPECT_EQ(tf.blockers, 1u);
  // The fifth argument false leaves this blocker unresolved; " SLOW " is resolved and normalised
  // to slow.
  EXPECT_EQ(tf.unresolved_that_day, 1u);
  EXPECT_EQ(tf.blocked_ms, 60000u);
  ASSERT_EQ(tf.evidence.size(), 1u);
  // The root's ids in the blocker's order, repeats next to each other once.
  EXPECT_EQ(tf.evidence[0].turns, std::vector<std::string>{"t1"});
  const KindStats& slow = app.kinds.at("slow");
  EXPECT_EQ(slow.blocked_ms, 180000u);
  EXPECT_EQ(slow.unresolved_that_day, 0u);

  const ProjectStats& lib = stats.at("/w/lib");
  EXPECT_EQ(lib.name, "lib");
  EXPECT_EQ(lib.blockers, 1u);
  EXPECT_EQ(lib.blocked_ms, 1000u);
  EXPECT_EQ(lib.kinds.at("test_fail").evidence[0].turns, std::vector<std::string>{"t3"});

  // No id matched and the project name "nope" is unknown, so the blocker falls to the empty root
  // with the blocker's title as its evidence label.
  const ProjectStats& unknown = stats.at("");
  EXPECT_EQ(unknown.name, "프로젝트 모름");
  EXPECT_EQ(unknown.blockers, 1u);
  EXPECT_EQ(unknown.blocked_ms, 0u);
  EXPECT_TRUE(unknown.days.empty());  // days come from work only
  const KindStats& unc = unknown.kinds.at("unclassified");
  ASSERT_EQ(unc.evidence.size(), 1u);
  EXPECT_TRUE(unc.evidence[0].turns.empty());
  EXPECT_EQ(unc.evidence[0].label, "nothing known");

  // No known id: the project named by the blocker.
  const ProjectStats& other = stats.at("/w/other");
  EXPECT_EQ(other.blockers, 1u);
  EXPECT_EQ(other.blocked_ms, 0u);
  EXPECT_EQ(other.kinds.at("env").days, (std::set<std::string>{"2026-03-04"}));
}

TEST(ProjectStats, EvidenceDropsOnlyConsecutiveRepeats) {
  std::vector<Report> reports = {make_report("2026-03-05", {make_project("app", "/w/app", {{"t1", 1}, {"t2", 1}})},
                                             {make_blocker("b", "env", {"t1", "t1", "t2", "t1"})})};
  ProjectStatsMap stats = collect_project_stats(refs(reports));
  EXPECT_EQ(stats.at("/w/app").kinds.at("env").evidence[0].turns, (std::vector<std::string>{"t1", "t2", "t1"}));
  // t1 appears twice non-consecutively in the evidence, yet its 1 ms counts once: t1 + t2 = 2.
  EXPECT_EQ(stats.at("/w/app").kinds.at("env").blocked_ms, 2u);
}

TEST(ProjectStats, ReportWithoutSummaryCountsWorkButNoBlockers) {
  std::vector<Report> reports = {make_report("2026-03-06",
                                             {make_project("app", "/w/app", {{"t1", 5, {}, {"Bash `make`"}}})}, {},
                                             false, false)};
  ProjectStatsMap stats = collect_project_stats(refs(reports));
  const ProjectStats& app = stats.at("/w/app");
  EXPECT_EQ(app.active_ms, 5u);
  EXPECT_EQ(app.commands.at("make").failures, 1u);
  EXPECT_TRUE(app.kinds.empty());
  EXPECT_EQ(app.session_attributed_days.size(), 1u);
}

TEST(ProjectStats, HugeCountsSaturate) {
  std::vector<Report> reports = {
      make_report("2026-03-07", {make_project("a", "/a", {}, UINT64_MAX / 1000)}),
      make_report("2026-03-08", {make_project("a", "/a", {{"t1", UINT64_MAX}})}),
  };
  EXPECT_EQ(collect_project_stats(refs(reports)).at("/a").active_ms, UINT64_MAX);
  // The remainder is at least 30000, so rounding half up gives quotient + 1 without overflow.
  EXPECT_EQ(ms_to_minutes(UINT64_MAX), UINT64_MAX / 60000 + 1);  // 0x...FFFF % 60000 = 51615
  EXPECT_EQ(ms_to_minutes(29999), 0u);
  // Half a minute or more rounds up; 29999 ms rounds down to 0.
  EXPECT_EQ(ms_to_minutes(30000), 1u);
}

}  // namespace
}  // namespace kelto
