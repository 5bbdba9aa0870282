#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "digest/usage.h"
#include "git_support.h"
#include "reports/report_upgrade.h"
#include "reports/reprice.h"
#include "reports/stored_day.h"
#include "reports/usage_recount.h"
#include "shared/text.h"
#include "transcripts.h"

using namespace kelto;

namespace {

using json::Json;
using test::at;
using test::Transcript;

uint64_t secs(const char* hhmmss) { return test::ms(hhmmss) / 1000; }

// As the day job reuses a stored report: upgraded, and saved through the
// store when a step changed it.
bool upgrade_and_save(Report& r, int64_t offset, const DayDigestBuilder& build) {
  const bool changed = upgrade_stored_report(r, offset, build);
  if (changed) {
    EXPECT_TRUE(save_day_report(r).ok());
  }
  return changed;
}

// A data folder of the test's own.
fs::path use_home(const fs::path& dir) {
  test::set_env("KELTO_HOME", (dir / "data").string());
  clear_report_cache();
  return dir / "data";
}

struct Counted {
  int calls = 0;
  DayDigestBuilder builder(std::function<Result<DayDigest>(std::string_view, int64_t)> f) {
    return [this, f](std::string_view date, int64_t offset) {
      ++calls;
      return f(date, offset);
    };
  }
};

uint64_t inode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

Usage priced_usage(const std::string& model, uint64_t input, uint64_t output) {
  Usage u;
  ModelUsage m;
  m.tokens.input = input;
  m.tokens.output = output;
  m.cost = model_cost(model, m.tokens);
  u.tokens = m.tokens;
  if (m.cost)
    u.cost = *m.cost;
  else
    u.unpriced = m.tokens.total();
  u.by_model[model] = m;
  u.by_hour.assign(24, 0);
  return u;
}

// A day's records as the current version stores them, written at
// `generated_at`.
Report stored_records(const DayDigest& d, uint64_t generated_at) {
  Report r;
  r.date = d.date;
  r.generated_at = generated_at;
  r.digest = d;
  r.usage_checked = true;
  r.turn_files_read = true;
  return r;
}

// One day of Claude Code work in a repository with commits by the user
// and by a co-worker, as the digest sees it today.
struct Day {
  fs::path dir, app;
  DigestSources sources;

  Day() {
    dir = fs::canonical(test::scratch_dir());
    test::isolate_git(dir / "home");
    test::set_env("CODEX_HOME", (dir / "codex").string());
    test::git_in(dir, {"config", "--global", "user.email", "me@example.com"});
    app = dir / "app";
    test::git_init(app);
    test::commit_file(app, "main.cc", "int main() {}\n", "main", secs("10:00:00"));
    test::commit_file(app, "README", "a\nb\n", "readme", secs("12:00:00"), {"Kim", "kim@example.com"});

    Transcript t;
    t.cwd = app.string();
    t.prompt(at("09:00:00"), "fix main");
    t.tool_done(at("09:02:00"), "u1", "Edit",
           {{"file_path", (app / "main.cc").string()}, {"old_string", "a"}, {"new_string", "b"}});
    t.assistant(at("09:04:00"), Json::array({{{"type", "text"}, {"text", "Fixed."}}}), "msg_1",
                "claude-sonnet-4-5-20250929", {{"input_tokens", 1000}, {"output_tokens", 200}}, "end_turn");
    t.write(dir / "claude" / "projects" / "app" / "s1.jsonl");
    sources.claude_dirs = {dir / "claude"};
  }

  Result<DayDigest> build(std::string_view date, int64_t offset) const {
    auto d = compute_day_digest(date, offset, sources);
    if (!d) return err("날짜 형식은 YYYY-MM-DD입니다");
    return *d;
  }
};

// A report as an older version wrote it: no commit attribution, usage by
// the old rule, no request files.
Report old_report(const DayDigest& fresh) {
  Report r;
  r.date = fresh.date;
  r.generated_at = 1741600000000;
  r.digest = fresh;
  r.digest.usage_counting = 0;
  r.digest.metrics.my_commits.reset();
  for (ProjectDigest& p : r.digest.projects) {
    p.metrics.my_commits.reset();
    p.metrics.commits = 0;
    p.commits.clear();
    p.metrics.usage = priced_usage("claude-sonnet-4-5", 5, 5);
    for (SessionDigest& s : p.sessions) {
      s.usage = priced_usage("claude-sonnet-4-5", 5, 5);
      for (Turn& t : s.turns) {
        t.files.clear();
        t.root.reset();
        t.tokens = Tokens{};
        t.cost = 0;
        t.model.reset();
      }
    }
  }
  r.digest.metrics.usage = priced_usage("claude-sonnet-4-5", 5, 5);
  r.digest.agent_usage.clear();
  r.digest.project_usage.clear();
  Summary s;
  s.headline = "오래된 요약";
  r.summary = s;
  return r;
}

}  // namespace

TEST(ReportUpgrade, OldReportUpgradesOnceAndIsNotRewrittenOnTheNextLoad) {
  Day day;
  fs::path data = use_home(day.dir);
  auto fresh = day.build("2025-03-10", 0);
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(fresh->projects.size(), 1u);
  ASSERT_EQ(fresh->projects[0].commits.size(), 2u);
  ASSERT_TRUE(save_day_report(old_report(*fresh)).ok());

  auto stored = load_day_report("2025-03-10");
  ASSERT_TRUE(stored);
  Report r = *stored;
  Counted counted;
  EXPECT_TRUE(upgrade_and_save(r, 0, counted.builder([&](auto d, auto o) { return day.build(d, o); })));
  EXPECT_EQ(counted.calls, 1);  // one digest for the recount and the files

  const ProjectDigest& p = r.digest.projects[0];
  EXPECT_EQ(p.commits, fresh->projects[0].commits);
  EXPECT_EQ(p.metrics.commits, 2u);
  EXPECT_EQ(p.metrics.my_commits, 1u);
  EXPECT_EQ(r.digest.metrics.my_commits, 1u);
  EXPECT_EQ(r.digest.metrics.insertions, fresh->metrics.insertions);
  EXPECT_EQ(r.digest.usage_counting, kUsageCountingRule);
  EXPECT_TRUE(r.usage_checked);
  EXPECT_EQ(r.turn_files_read, true);
  EXPECT_EQ(r.digest.metrics.usage, fresh->metrics.usage);
  EXPECT_EQ(p.metrics.usage, fresh->projects[0].metrics.usage);
  EXPECT_EQ(r.digest.agent_usage, fresh->agent_usage);
  const Turn& t = p.sessions[0].turns[0];
  const Turn& ft = fresh->projects[0].sessions[0].turns[0];
  EXPECT_EQ(t.files, ft.files);
  EXPECT_EQ(t.root, ft.root);
  EXPECT_EQ(t.tokens, ft.tokens);
  EXPECT_EQ(t.model, ft.model);
  EXPECT_EQ(r.summary->headline, "오래된 요약");
  EXPECT_EQ(r.generated_at, 1741600000000u);

  fs::path file = data / "reports" / "2025-03-10.json";
  EXPECT_EQ(test::read_file(file), serialize_report(r));

  // The next reuse reads the file and finds nothing to do.
  uint64_t ino = inode_of(file);
  auto again = load_day_report("2025-03-10");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, r);
  Report second = *again;
  Counted none;
  EXPECT_FALSE(upgrade_and_save(second, 0, none.builder([&](auto d, auto o) { return day.build(d, o); })));
  EXPECT_EQ(none.calls, 0);
  EXPECT_EQ(second, r);
  EXPECT_EQ(inode_of(file), ino);
}

TEST(ReportUpgrade, WhenAndWhatIsRecounted) {
  use_home(test::scratch_dir());
  DayDigest fresh;
  fresh.date = "2025-03-10";
  fresh.usage_counting = kUsageCountingRule;
  fresh.projects.resize(1);
  fresh.projects[0].name = "app";
  fresh.projects[0].root = "/nowhere/app";
  fresh.projects[0].sessions.resize(1);
  fresh.projects[0].sessions[0].session = "s1";
  fresh.projects[0].metrics.my_commits = 0;
  fresh.metrics.my_commits = 0;
  fresh.metrics.usage = priced_usage("gpt-5", 100, 10);

  auto stored_with = [&](uint32_t counting, bool day_usage, bool checked, std::optional<bool> files_read) {
    Report r;
    r.date = "2025-03-10";
    r.digest = fresh;
    r.digest.usage_counting = counting;
    if (day_usage)
      r.digest.metrics.usage = priced_usage("gpt-5", 1, 1);
    else
      r.digest.metrics.usage.reset();
    r.usage_checked = checked;
    r.turn_files_read = files_read;
    return r;
  };
  struct Case {
    const char* name;
    Report before;
    bool changed;
    int builds;
    bool usage_merged;
  } cases[] = {
      {"up to date", stored_with(kUsageCountingRule, true, true, true), false, 0, false},
      {"current rule, no usage, never checked: written back every time, nothing rebuilt",
       stored_with(kUsageCountingRule, false, false, true), true, 0, false},
      {"old rule with usage: recounted", stored_with(0, true, true, true), true, 1, true},
      {"sessions found by their own files only, already checked: recounted", stored_with(1, true, true, true), true,
       1, true},
      {"old rule, no usage, not checked: recounted", stored_with(0, false, false, true), true, 1, true},
      {"old rule, no usage, already checked: not recounted", stored_with(0, false, true, true), false, 0, false},
      {"files never read: filled", stored_with(kUsageCountingRule, true, true, std::nullopt), true, 1, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counted counted;
    Report r = c.before;
    EXPECT_EQ(upgrade_and_save(r, 0, counted.builder([&](auto, auto) { return Result<DayDigest>(fresh); })),
              c.changed);
    EXPECT_EQ(counted.calls, c.builds);
    EXPECT_EQ(r.digest.metrics.usage == fresh.metrics.usage, c.usage_merged);
    if (c.builds) {
      EXPECT_TRUE(r.usage_checked);
    }
  }
}

// A session's stored figures stay where its recount holds less of them,
// in a day counted once per message; a day of the first rule was not, so
// there a session the recount still lists takes it whatever it holds.
TEST(ReportUpgrade, ASessionRecountedBelowItsStoredUseKeepsItUnlessTheDayWasOfTheFirstRule) {
  use_home(test::scratch_dir());
  DayDigest fresh;
  fresh.date = "2025-03-10";
  fresh.usage_counting = kUsageCountingRule;
  fresh.metrics.my_commits = 0;
  fresh.projects.resize(1);
  fresh.projects[0].name = "app";
  fresh.projects[0].metrics.my_commits = 0;
  fresh.projects[0].sessions.resize(1);
  fresh.projects[0].sessions[0].agent = "codex";
  fresh.projects[0].sessions[0].session = "s1";
  fresh.projects[0].sessions[0].usage = priced_usage("gpt-5", 100, 10);
  fresh.projects[0].metrics.usage = fresh.projects[0].sessions[0].usage;
  fresh.metrics.usage = fresh.projects[0].sessions[0].usage;
  fresh.agent_usage["codex"] = *fresh.metrics.usage;
  fresh.project_usage["app"] = *fresh.metrics.usage;

  struct Case {
    uint32_t counting;
    uint64_t day_tokens;
  } cases[] = {{0, 110}, {1, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counting);
    Report r;
    r.date = fresh.date;
    r.digest = fresh;
    r.digest.usage_counting = c.counting;
    r.turn_files_read = true;
    r.usage_checked = true;
    Usage more = priced_usage("gpt-5", 1000, 1000);
    r.digest.projects[0].sessions[0].usage = more;
    r.digest.projects[0].metrics.usage = more;
    r.digest.metrics.usage = more;
    r.digest.agent_usage["codex"] = more;
    r.digest.project_usage["app"] = more;
    EXPECT_TRUE(upgrade_and_save(r, 0, [&](auto, auto) { return Result<DayDigest>(fresh); }));
    EXPECT_EQ(r.digest.usage_counting, kUsageCountingRule);
    EXPECT_EQ(r.digest.projects[0].sessions[0].usage.tokens.total(), c.day_tokens);
    EXPECT_EQ(r.digest.metrics.usage->tokens.total(), c.day_tokens);
    EXPECT_EQ(r.digest.agent_usage.at("codex").tokens.total(), c.day_tokens);
    EXPECT_EQ(r.digest.project_usage.at("app").tokens.total(), c.day_tokens);
    EXPECT_EQ(r.digest.projects[0].metrics.usage->tokens.total(), c.day_tokens);
  }
}

TEST(ReportUpgrade, DeletedTranscriptsKeepTheirStoredUseAndAFailedDigestLeavesAllAsStored) {
  use_home(test::scratch_dir());
  Report r;
  r.date = "2025-03-10";
  r.digest.date = r.date;
  r.digest.metrics.my_commits = 0;
  r.digest.metrics.usage = priced_usage("gpt-5", 7, 7);
  r.digest.projects.resize(1);
  r.digest.projects[0].name = "app";
  r.digest.projects[0].metrics.my_commits = 0;
  r.digest.projects[0].sessions.resize(1);
  r.digest.projects[0].sessions[0].session = "gone";
  r.digest.projects[0].sessions[0].usage = *r.digest.metrics.usage;
  Turn t;
  t.id = "t1";
  t.files = {"/old"};
  r.digest.projects[0].sessions[0].turns.push_back(t);
  const Report before = r;

  // The stored session is gone from the transcripts: its stored use stays
  // beside the recount of the rest, no request matched, and the flags say
  // it was tried.
  DayDigest other;
  other.date = r.date;
  other.projects.resize(1);
  other.projects[0].name = "app";
  other.projects[0].sessions.resize(1);
  other.projects[0].sessions[0].session = "new";
  other.metrics.usage = priced_usage("gpt-5", 100, 100);
  Counted counted;
  EXPECT_TRUE(upgrade_and_save(r, 0, counted.builder([&](auto, auto) { return Result<DayDigest>(other); })));
  EXPECT_EQ(counted.calls, 1);
  EXPECT_EQ(r.digest.usage_counting, kUsageCountingRule);
  EXPECT_TRUE(r.usage_checked);
  EXPECT_EQ(r.turn_files_read, false);
  EXPECT_EQ(r.digest.metrics.usage->tokens.total(), 214u);
  EXPECT_EQ(r.digest.projects[0].sessions[0], before.digest.projects[0].sessions[0]);
  EXPECT_EQ(load_day_report(r.date), r);

  // A digest that cannot be built: checked, still counted by the old rule.
  Report failed = before;
  Counted failing;
  EXPECT_TRUE(upgrade_and_save(failed, 0, failing.builder([&](auto, auto) { return Result<DayDigest>(err("x")); })));
  EXPECT_EQ(failing.calls, 1);
  EXPECT_EQ(failed.digest.usage_counting, 0u);
  EXPECT_TRUE(failed.usage_checked);
  EXPECT_EQ(failed.turn_files_read, false);
  EXPECT_EQ(failed.digest.metrics.usage, before.digest.metrics.usage);
}

// A day on which only a subagent spent tokens (its session ended the day
// before) has usage but no project: a recount by the current rule takes it.
TEST(ReportUpgrade, RecountTakesADayWhoseOnlyUseHasNoProject) {
  use_home(test::scratch_dir());
  DayDigest fresh;
  fresh.date = "2025-03-10";
  fresh.usage_counting = kUsageCountingRule;
  fresh.metrics.my_commits = 0;
  fresh.metrics.usage = priced_usage("claude-haiku-4-5", 2009, 0);
  fresh.agent_usage["claude"] = *fresh.metrics.usage;
  fresh.project_usage["app"] = *fresh.metrics.usage;

  Report r;
  r.date = fresh.date;
  r.digest.date = fresh.date;
  r.digest.metrics.my_commits = 0;
  r.turn_files_read = true;
  Counted counted;
  EXPECT_TRUE(upgrade_and_save(r, 0, counted.builder([&](auto, auto) { return Result<DayDigest>(fresh); })));
  EXPECT_EQ(counted.calls, 1);
  EXPECT_EQ(r.digest.usage_counting, kUsageCountingRule);
  EXPECT_TRUE(r.usage_checked);
  EXPECT_EQ(r.digest.metrics.usage, fresh.metrics.usage);
  EXPECT_EQ(r.digest.agent_usage, fresh.agent_usage);
  EXPECT_EQ(r.digest.project_usage, fresh.project_usage);
  EXPECT_EQ(load_day_report(r.date), r);
}

TEST(ReportUpgrade, RequestUsageMovesOnlyToTheSameRequest) {
  use_home(test::scratch_dir());
  auto session = [](std::string id, std::vector<std::pair<std::string, uint64_t>> turns, uint64_t tokens) {
    SessionDigest s;
    s.session = std::move(id);
    for (auto& [tid, start] : turns) {
      Turn t;
      t.id = tid;
      t.start = start;
      t.tokens.input = tokens;
      t.model = "m" + std::to_string(tokens);
      t.files = {"/f" + std::to_string(tokens)};
      s.turns.push_back(t);
    }
    return s;
  };
  Report r;
  r.date = "2025-03-10";
  r.digest.metrics.my_commits = 0;
  r.digest.projects.resize(1);
  r.digest.projects[0].name = "app";
  r.digest.projects[0].metrics.my_commits = 0;
  // Stored: A has t1 at 100 and t2 at 300; B has t3 at 200.
  r.digest.projects[0].sessions = {session("A", {{"t1", 100}, {"t2", 300}}, 1), session("B", {{"t3", 200}}, 1)};

  // Fresh: a new request of B at 50 shifted every id by one.
  DayDigest fresh;
  fresh.date = r.date;
  fresh.projects.resize(1);
  fresh.projects[0].name = "app";
  fresh.projects[0].sessions = {session("A", {{"t2", 100}, {"t4", 300}}, 9),
                                session("B", {{"t1", 50}, {"t3", 200}}, 9)};
  EXPECT_TRUE(upgrade_and_save(r, 0, [&](auto, auto) { return Result<DayDigest>(fresh); }));
  const auto& a = r.digest.projects[0].sessions[0].turns;
  const auto& b = r.digest.projects[0].sessions[1].turns;
  // Use and files are matched by session and start, whatever the ids: t1
  // is now another session's id, t2 the id of A's request at 100.
  EXPECT_EQ(a[0].tokens.input, 9u);
  EXPECT_EQ(a[1].tokens.input, 9u);
  EXPECT_EQ(b[0].tokens.input, 9u);
  EXPECT_EQ(b[0].model, std::string("m9"));
  EXPECT_EQ(a[0].files, std::vector<std::string>{"/f9"});
  EXPECT_EQ(a[1].files, std::vector<std::string>{"/f9"});
  EXPECT_EQ(r.turn_files_read, true);
}

TEST(ReportUpgrade, Reprice) {
  // A model priced since the file was written.
  Usage u;
  ModelUsage known;
  known.tokens.input = 1000000;
  known.cost.reset();
  ModelUsage unknown;
  unknown.tokens.output = 10;
  u.by_model["claude-sonnet-4-5"] = known;
  u.by_model["mystery-model"] = unknown;
  u.tokens.input = 1000000;
  u.tokens.output = 10;
  u.unpriced = 1000010;
  u.by_hour.assign(24, 0.5);
  EXPECT_TRUE(reprice_usage(u));
  EXPECT_DOUBLE_EQ(u.cost, 3.0);
  EXPECT_EQ(u.unpriced, 10u);
  EXPECT_TRUE(u.by_hour.empty());
  EXPECT_EQ(u.by_model["claude-sonnet-4-5"].cost, 3.0);
  EXPECT_FALSE(u.by_model["mystery-model"].cost);
  // Priced as today: unchanged.
  EXPECT_FALSE(reprice_usage(u));
  // A stored cost within a billionth of today's counts as the same.
  Usage near = u;
  *near.by_model["claude-sonnet-4-5"].cost += 5e-10;
  EXPECT_FALSE(reprice_usage(near));
  // A stale price is corrected.
  Usage stale = u;
  stale.by_model["claude-sonnet-4-5"].cost = 1.0;
  stale.cost = 1.0;
  EXPECT_TRUE(reprice_usage(stale));
  EXPECT_DOUBLE_EQ(stale.cost, 3.0);
  // Tokens that are not the sum of the models', or no models: never.
  Usage odd = u;
  odd.by_model["claude-sonnet-4-5"].cost = 1.0;
  odd.tokens.input += 1;
  EXPECT_FALSE(reprice_usage(odd));
  Usage empty;
  EXPECT_FALSE(reprice_usage(empty));
}

namespace {

// A stored day that needs nothing but, perhaps, its prices: counted by the
// current rule, its request files read, its commits attributed.
Report current_day() {
  Report r;
  r.date = "2025-03-10";
  r.usage_checked = true;
  r.turn_files_read = true;
  r.digest.usage_counting = kUsageCountingRule;
  r.digest.metrics.my_commits = 0;
  return r;
}

}  // namespace

TEST(ReportUpgrade, StoredCostsFromAnOldPriceAreRewritten) {
  fs::path data = use_home(test::scratch_dir());
  Report r = current_day();
  r.digest.metrics.usage = priced_usage("gpt-5", 1000000, 0);
  r.digest.metrics.usage->by_model["gpt-5"].cost = 0.5;
  r.digest.metrics.usage->cost = 0.5;
  EXPECT_TRUE(upgrade_and_save(r, 0, [](auto, auto) -> Result<DayDigest> { return err("not used"); }));
  EXPECT_DOUBLE_EQ(r.digest.metrics.usage->cost, 1.25);
  EXPECT_EQ(load_day_report("2025-03-10"), r);
  EXPECT_FALSE(upgrade_and_save(r, 0, [](auto, auto) -> Result<DayDigest> { return err("not used"); }));
}

namespace {

// One stored request: its model, input tokens, start (UTC, the test's zone)
// and the cost an older price table gave it.
struct StoredTurn {
  const char* model;
  uint64_t input;
  const char* start;
  double old_cost;
};

// A stored day of one session whose every use (day, project, session, the
// maps) was priced with an older table: each model's old cost is the sum of
// its requests' old costs, and the hours hold those costs by start hour.
Report day_priced_before(const std::vector<StoredTurn>& turns, const char* label_of_second = nullptr) {
  Report r = current_day();
  SessionDigest s;
  s.agent = "claude";
  s.session = "S";
  Usage& u = s.usage;
  u.by_hour.assign(24, 0);
  for (size_t i = 0; i < turns.size(); ++i) {
    const StoredTurn& st = turns[i];
    Turn t;
    t.id = "t" + std::to_string(i + 1);
    t.start = test::ms(st.start);
    t.tokens.input = st.input;
    t.cost = st.old_cost;
    t.model = (i == 1 && label_of_second) ? label_of_second : st.model;
    s.turns.push_back(t);
    ModelUsage& m = u.by_model[st.model];
    m.tokens.input += st.input;
    m.cost = m.cost.value_or(0) + st.old_cost;
    u.tokens.input += st.input;
    u.cost += st.old_cost;
    u.by_hour[local_hour(t.start, 0)] += st.old_cost;
  }
  ProjectDigest p;
  p.name = "app";
  p.metrics.my_commits = 0;
  p.metrics.usage = u;
  p.sessions.push_back(s);
  r.digest.projects.push_back(p);
  r.digest.metrics.usage = u;
  r.digest.project_usage["app"] = u;
  r.digest.agent_usage["claude"] = u;
  return r;
}

std::vector<double> hours(std::initializer_list<std::pair<size_t, double>> set) {
  std::vector<double> h(24, 0.0);
  for (auto [hour, cost] : set) h[hour] = cost;
  return h;
}

void expect_hours(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t h = 0; h < want.size(); ++h) EXPECT_NEAR(got[h], want[h], 1e-9) << what << " hour " << h;
}

}  // namespace

// A price-table change used to empty every hour of a stored day (the usage
// screen's one-day view drew 24 zero bars under the day's cost) and left its
// requests at the old prices beside the new day total.
TEST(ReportUpgrade, RepricedDayKeepsItsHoursAndItsRequestsAgree) {
  auto no_fresh = [](auto, auto) -> Result<DayDigest> { return err("not used"); };
  // Today's table: claude-sonnet-4-5 $3 and gpt-5 $1.25 per million input
  // tokens; the stored costs were made at $1 for both.
  const std::vector<StoredTurn> day = {{"claude-sonnet-4-5", 1000000, "09:10:00", 1.0},
                                       {"gpt-5", 1000000, "10:20:00", 1.0},
                                       {"claude-sonnet-4-5", 500000, "10:40:00", 0.5}};
  struct Case {
    const char* name;
    std::vector<StoredTurn> turns;
    const char* label_of_second;  // a request that names another model than its tokens'
    std::vector<double> want_hours;  // empty: unknown
    std::vector<double> want_turns;
  } cases[] = {
      // Two models whose prices moved apart: the hours come from the
      // requests, priced again one by one.
      {"two models", day, nullptr, hours({{9, 3.0}, {10, 2.75}}), {3.0, 1.25, 1.5}},
      // One model: its hours scale by its one factor, wherever its messages
      // fell.
      {"one model", {day[0], day[2]}, nullptr, hours({{9, 3.0}, {10, 1.5}}), {3.0, 1.5}},
      // Requests that do not hold each model's tokens cannot say where the
      // new costs fell: the hours and the requests scale by the session's
      // new over old cost ($5.75 over $2.50), and so still add up to it.
      {"requests that mix models", day, "claude-sonnet-4-5", hours({{9, 2.3}, {10, 3.45}}), {2.3, 2.3, 1.15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_home(test::scratch_dir() / c.name);
    Report r = day_priced_before(c.turns, c.label_of_second);
    double want_cost = 0;
    for (const StoredTurn& t : c.turns) want_cost += *model_cost(t.model, Tokens{t.input, 0, 0, 0, 0});
    EXPECT_TRUE(upgrade_and_save(r, 0, no_fresh));
    const SessionDigest& s = r.digest.projects[0].sessions[0];
    for (const Usage* u : std::initializer_list<const Usage*>{&*r.digest.metrics.usage, &*r.digest.projects[0].metrics.usage, &s.usage,
                           &r.digest.project_usage["app"], &r.digest.agent_usage["claude"]}) {
      EXPECT_NEAR(u->cost, want_cost, 1e-9);
      expect_hours(u->by_hour, c.want_hours, c.name);
    }
    ASSERT_EQ(s.turns.size(), c.want_turns.size());
    for (size_t i = 0; i < s.turns.size(); ++i) EXPECT_NEAR(s.turns[i].cost, c.want_turns[i], 1e-9) << i;
    // Stored as it now is, and not rewritten again.
    EXPECT_EQ(load_day_report(r.date), r);
    EXPECT_FALSE(upgrade_and_save(r, 0, no_fresh));
  }
}

// A day repriced by the former rule: current day figures, no hours, and
// requests at the old prices. Its requests give it its hours back once.
TEST(ReportUpgrade, HoursAnEarlierRepricingEmptiedComeBackFromTheRequests) {
  auto no_fresh = [](auto, auto) -> Result<DayDigest> { return err("not used"); };
  use_home(test::scratch_dir());
  Report r = day_priced_before({{"claude-sonnet-4-5", 1000000, "09:10:00", 1.0},
                                {"gpt-5", 1000000, "10:20:00", 1.0}});
  // What the former rule left: every use priced again with its hours gone.
  auto former = [](Usage& u) {
    for (auto& [name, m] : u.by_model) m.cost = model_cost(name, m.tokens);
    u.cost = 4.25;
    u.by_hour.clear();
  };
  former(*r.digest.metrics.usage);
  former(*r.digest.projects[0].metrics.usage);
  former(r.digest.projects[0].sessions[0].usage);
  former(r.digest.project_usage["app"]);
  former(r.digest.agent_usage["claude"]);

  EXPECT_TRUE(upgrade_and_save(r, 0, no_fresh));
  expect_hours(r.digest.metrics.usage->by_hour, hours({{9, 3.0}, {10, 1.25}}), "day");
  expect_hours(r.digest.project_usage["app"].by_hour, hours({{9, 3.0}, {10, 1.25}}), "project row");
  EXPECT_NEAR(r.digest.projects[0].sessions[0].turns[0].cost, 3.0, 1e-9);
  EXPECT_NEAR(r.digest.projects[0].sessions[0].turns[1].cost, 1.25, 1e-9);
  EXPECT_EQ(load_day_report(r.date), r);
  EXPECT_FALSE(upgrade_and_save(r, 0, no_fresh));
}

namespace {

constexpr const char* kOpus = "claude-opus-4-5-20251101";
constexpr const char* kHaiku = "claude-haiku-4-5-20251001";
constexpr const char* kSonnet = "claude-sonnet-4-5-20250929";

// One message of a stored day: its session (0 is sA, 1 is sB), its request
// within the session, its model, tokens and moment (UTC, the test's zone).
struct Message {
  size_t session;
  size_t turn;
  const char* model;
  Tokens tokens;
  const char* at;
};

// The common day of a subagent on another model: in sA an opus request runs
// a haiku subagent, and a later request is opus alone; sB works with sonnet
// only. Every message lies in the hour its request started in.
const std::vector<Message> kSubagentDay = {
    {0, 0, kOpus, {2000, 1500, 180000, 9000, 0}, "09:12:00"},
    {0, 0, kHaiku, {4000, 2500, 60000, 12000, 0}, "09:20:00"},
    {0, 0, kOpus, {800, 900, 200000, 3000, 0}, "09:40:00"},
    {0, 1, kOpus, {500, 700, 150000, 2000, 0}, "11:05:00"},
    {1, 0, kSonnet, {3000, 4000, 300000, 20000, 0}, "10:02:00"},
    {1, 1, kSonnet, {1000, 2500, 250000, 8000, 0}, "14:31:00"},
};

// Old prices as factors of today's, by model; 1 for a model not named.
using OldPrices = std::map<std::string, double>;

// The subagent day of one project as a file written when each model cost
// its factor times today's price. `model_tokens`: its requests keep each
// model's tokens, as the digest writes them now; else they name their last
// model only, as older versions wrote them.
Report subagent_day(const OldPrices& old, bool model_tokens) {
  auto factor = [&](const std::string& model) {
    auto it = old.find(model);
    return it == old.end() ? 1.0 : it->second;
  };
  const char* starts[2][2] = {{"09:10:00", "11:00:00"}, {"10:00:00", "14:30:00"}};
  const char* ids[2][2] = {{"t1", "t3"}, {"t2", "t4"}};
  std::vector<SessionDigest> sessions(2);
  for (size_t i = 0; i < 2; ++i) {
    sessions[i].agent = "claude";
    sessions[i].session = i == 0 ? "sA" : "sB";
    sessions[i].cwd = "/w/app";
    for (size_t k = 0; k < 2; ++k) {
      start_turn(sessions[i], test::ms(starts[i][k]), "request");
      sessions[i].turns.back().id = ids[i][k];
    }
  }
  // Booked as the digest books them, then priced as the older table did.
  std::vector<std::vector<double>> hours(2, std::vector<double>(24, 0.0));
  std::vector<std::vector<double>> turn_costs(2, std::vector<double>(2, 0.0));
  for (const Message& m : kSubagentDay) {
    add_message_usage(sessions[m.session], test::ms(m.at), m.model, m.tokens, 0);
    const double c = *model_cost(m.model, m.tokens) * factor(m.model);
    hours[m.session][local_hour(test::ms(m.at), 0)] += c;
    turn_costs[m.session][m.turn] += c;
  }
  ProjectDigest p;
  p.name = "app";
  p.root = "/w/app";
  p.metrics.my_commits = 0;
  p.metrics.usage = Usage{};
  for (size_t i = 0; i < 2; ++i) {
    SessionDigest& s = sessions[i];
    s.usage.cost = 0;
    for (auto& [name, m] : s.usage.by_model) {
      m.cost = *m.cost * factor(name);
      s.usage.cost += *m.cost;
    }
    s.usage.by_hour = hours[i];
    // The moments of activity are never stored.
    s.activity = {};
    for (size_t k = 0; k < 2; ++k) {
      s.turns[k].activity = {};
      s.turns[k].cost = turn_costs[i][k];
      if (!model_tokens) s.turns[k].model_tokens.clear();
    }
    add_usage(*p.metrics.usage, s.usage);
    p.sessions.push_back(s);
  }
  Report r = current_day();
  r.digest.metrics.usage = *p.metrics.usage;
  r.digest.project_usage["app"] = *p.metrics.usage;
  r.digest.agent_usage["claude"] = *p.metrics.usage;
  r.digest.projects.push_back(p);
  return r;
}

// Every use of a stored day the usage screen and the day page show.
std::vector<std::pair<std::string, const Usage*>> day_uses(const Report& r) {
  const ProjectDigest& p = r.digest.projects[0];
  return {{"day", &*r.digest.metrics.usage},
          {"project", &*p.metrics.usage},
          {"project row", &r.digest.project_usage.at("app")},
          {"agent row", &r.digest.agent_usage.at("claude")},
          {"sA", &p.sessions[0].usage},
          {"sB", &p.sessions[1].usage}};
}

double sum_of(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

// What the day page adds up: the cost of every request of the day.
double requests_cost(const Report& r) {
  double s = 0;
  for (const ProjectDigest& p : r.digest.projects)
    for (const SessionDigest& ss : p.sessions)
      for (const Turn& t : ss.turns) s += t.cost;
  return s;
}

// The day's figures agree with each other: every use has its hours, which
// add up to its cost, and the requests add up to the day's cost.
void expect_consistent(const Report& r) {
  for (const auto& [what, u] : day_uses(r)) {
    ASSERT_EQ(u->by_hour.size(), 24u) << what << ": hours unknown";
    EXPECT_NEAR(sum_of(u->by_hour), u->cost, 1e-9) << what;
  }
  EXPECT_NEAR(requests_cost(r), r.digest.metrics.usage->cost, 1e-9);
  // The day, its project and its agent are the sum of the two sessions.
  const ProjectDigest& p = r.digest.projects[0];
  for (size_t h = 0; h < 24; ++h) {
    const double sessions = p.sessions[0].usage.by_hour[h] + p.sessions[1].usage.by_hour[h];
    for (const auto& [what, u] : day_uses(r)) {
      if (what != "sA" && what != "sB") {
        EXPECT_NEAR(u->by_hour[h], sessions, 1e-9) << what << " hour " << h;
      }
    }
  }
}

// Every figure as today's prices give it, the hours included.
void expect_exact(const Report& r, const Report& truth) {
  auto got = day_uses(r), want = day_uses(truth);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].second->cost, want[i].second->cost, 1e-9) << got[i].first;
    expect_hours(got[i].second->by_hour, want[i].second->by_hour, got[i].first);
  }
  for (size_t s = 0; s < 2; ++s)
    for (size_t k = 0; k < 2; ++k)
      EXPECT_NEAR(r.digest.projects[0].sessions[s].turns[k].cost, truth.digest.projects[0].sessions[s].turns[k].cost,
                  1e-9)
          << "session " << s << " request " << k;
}

}  // namespace

// A request that mixed models (a haiku subagent inside an opus request) used
// to cost the day its hours on any price change that did not move every
// model alike, and the project and agent rows with them, for good; and its
// requests kept their old prices beside the day's new total.
TEST(ReportUpgrade, RepricedDayWithASubagentOnAnotherModelKeepsItsHours) {
  auto no_fresh = [](auto, auto) -> Result<DayDigest> { return err("not used"); };
  const Report truth = subagent_day({}, true);
  struct Case {
    const char* name;
    OldPrices old;
    bool model_tokens;  // the file keeps each model's tokens of a request
    bool exact;         // every figure comes out as today's prices give it
  } cases[] = {
      // Only a model that served no mixed request changed: sA is as it was,
      // sB moves by its one factor, and the day is the two together.
      {"an unrelated model, older file", {{kSonnet, 0.5}}, false, true},
      {"an unrelated model", {{kSonnet, 0.5}}, true, true},
      // The mixed request's models moved apart: a file that keeps each
      // model's tokens is priced again request by request; an older one
      // scales sA's hours and requests by its new over old cost.
      {"mixed models apart, older file", {{kOpus, 0.8}, {kHaiku, 1.25}}, false, false},
      {"mixed models apart", {{kOpus, 0.8}, {kHaiku, 1.25}}, true, true},
      {"every model apart", {{kOpus, 1.5}, {kHaiku, 0.5}, {kSonnet, 0.8}}, true, true},
      {"every model apart, older file", {{kOpus, 1.5}, {kHaiku, 0.5}, {kSonnet, 0.8}}, false, false},
      // The whole table by one factor: the hours scale with it.
      {"every model alike, older file", {{kOpus, 0.5}, {kHaiku, 0.5}, {kSonnet, 0.5}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_home(test::scratch_dir() / c.name);
    Report r = subagent_day(c.old, c.model_tokens);
    EXPECT_TRUE(upgrade_and_save(r, 0, no_fresh));
    expect_consistent(r);
    // Every use's cost is today's, whatever its requests hold.
    auto got = day_uses(r), want = day_uses(truth);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i].second->cost, want[i].second->cost, 1e-9) << got[i].first;
    if (c.exact) expect_exact(r, truth);
    // Stored as it now is, and not rewritten again.
    EXPECT_EQ(load_day_report(r.date), r);
    EXPECT_FALSE(upgrade_and_save(r, 0, no_fresh));
  }
}

// Days the former rule emptied because a request mixed models. Where the
// sessions kept their hours, the day, project and agent hours are their sum
// again; a session whose own hours were emptied cannot say where its costs
// fell, so they and every sum over it stay unknown, but its requests, left
// at the older prices, are brought to its cost.
TEST(ReportUpgrade, HoursEmptiedBecauseARequestMixedModelsComeBackWhereTheSessionsKnowThem) {
  auto no_fresh = [](auto, auto) -> Result<DayDigest> { return err("not used"); };
  const Report truth = subagent_day({}, true);
  auto empty_sums = [](Report& r) {
    for (const auto& [what, u] : day_uses(r))
      if (what != "sA" && what != "sB") const_cast<Usage*>(u)->by_hour.clear();
  };
  {
    SCOPED_TRACE("sessions kept their hours");
    use_home(test::scratch_dir() / "kept");
    Report r = subagent_day({}, false);
    empty_sums(r);
    EXPECT_TRUE(upgrade_and_save(r, 0, no_fresh));
    expect_exact(r, truth);
    EXPECT_EQ(load_day_report(r.date), r);
    EXPECT_FALSE(upgrade_and_save(r, 0, no_fresh));
  }
  {
    SCOPED_TRACE("a session's hours emptied too");
    use_home(test::scratch_dir() / "emptied");
    Report r = subagent_day({}, false);
    empty_sums(r);
    SessionDigest& sa = r.digest.projects[0].sessions[0];
    sa.usage.by_hour.clear();
    const Report older = subagent_day({{kOpus, 0.8}, {kHaiku, 1.25}}, false);
    for (size_t k = 0; k < 2; ++k) sa.turns[k].cost = older.digest.projects[0].sessions[0].turns[k].cost;
    ASSERT_GT(std::fabs(requests_cost(r) - r.digest.metrics.usage->cost), 0.01);

    EXPECT_TRUE(upgrade_and_save(r, 0, no_fresh));
    for (const auto& [what, u] : day_uses(r))
      EXPECT_EQ(u->by_hour.size(), what == "sB" ? 24u : 0u) << what;
    EXPECT_NEAR(requests_cost(r), r.digest.metrics.usage->cost, 1e-9);
    EXPECT_EQ(load_day_report(r.date), r);
    EXPECT_FALSE(upgrade_and_save(r, 0, no_fresh));
  }
}

namespace {

constexpr const char* kGains = "claude-sonnet-4-5";  // priced now, not when the day was stored
constexpr const char* kLoses = "claude-nova-1";      // priced when stored, not now

// What the table gave when the day was stored: no price for kGains, $2 per
// million tokens of any kind for kLoses, today's for the rest.
std::optional<double> price_then(const std::string& model, const Tokens& k) {
  if (model == kGains) return std::nullopt;
  if (model == kLoses) return 2e-6 * static_cast<double>(k.total());
  return model_cost(model, k);
}

// A use as that table priced it. What its hours held does not matter: they
// cannot be known from the stored figures, only from the transcripts.
void price_as_then(Usage& u) {
  u.cost = 0;
  u.unpriced = 0;
  for (auto& [name, m] : u.by_model) {
    m.cost = price_then(name, m.tokens);
    if (m.cost)
      u.cost += *m.cost;
    else
      u.unpriced += m.tokens.total();
  }
  for (double& h : u.by_hour) h *= 0.5;
}

void price_as_then(Turn& t) {
  if (t.tokens.total() == 0) return;
  t.cost = 0;
  t.unpriced = 0;
  std::map<std::string, Tokens> parts = t.model_tokens;
  if (parts.empty()) parts[*t.model] = t.tokens;
  for (const auto& [name, k] : parts) {
    if (auto c = price_then(name, k))
      t.cost += *c;
    else
      t.unpriced += k.total();
  }
}

// The day as it was stored under that table; `model_tokens`: its requests
// keep each model's tokens (else they name their last model only, as older
// files do).
Report stored_then(const DayDigest& fresh, bool model_tokens) {
  Report r = current_day();
  r.digest = fresh;
  r.digest.metrics.my_commits = 0;
  for (ProjectDigest& p : r.digest.projects) {
    p.metrics.my_commits = 0;
    if (p.metrics.usage) price_as_then(*p.metrics.usage);
    for (SessionDigest& s : p.sessions) {
      price_as_then(s.usage);
      for (Turn& t : s.turns) {
        price_as_then(t);
        if (!model_tokens) t.model_tokens.clear();
      }
    }
  }
  price_as_then(*r.digest.metrics.usage);
  for (auto* map : {&r.digest.scratch_usage, &r.digest.agent_usage, &r.digest.project_usage})
    for (auto& [name, u] : *map) price_as_then(u);
  return r;
}

// A day of two sessions of one project on two models, one of them run by
// a subagent: sA's first request runs from 15:50 into 16:05, its subagent
// on the other model; sB works an hour later on each model in turn.
struct RepricedDay {
  fs::path dir;
  DigestSources sources;

  RepricedDay() {
    dir = fs::canonical(test::scratch_dir());
    test::isolate_git(dir / "home");
    test::set_env("CODEX_HOME", (dir / "codex").string());
    const fs::path app = dir / "app";
    test::git_init(app);
    const fs::path projects = dir / "claude" / "projects" / "-app";
    auto tokens = [](uint64_t in, uint64_t out, uint64_t read) {
      return Json{{"input_tokens", in}, {"output_tokens", out}, {"cache_read_input_tokens", read}};
    };
    const Json none = Json::array();
    Transcript a;
    a.cwd = app.string();
    a.prompt(at("15:50:00"), "check the build");
    a.assistant(at("15:52:00"), none, "a1", kGains, tokens(3000, 2000, 40000));
    a.assistant(at("16:05:00"), none, "a2", kGains, tokens(1000, 4000, 90000), "end_turn");
    a.prompt(at("17:10:00"), "and the docs");
    a.assistant(at("17:12:00"), none, "a3", kGains, tokens(500, 800, 20000), "end_turn");
    a.write(projects / "sA.jsonl");
    Transcript sub;
    sub.cwd = app.string();
    sub.assistant(at("15:58:00"), none, "s1", kLoses, tokens(8000, 1000, 0));
    sub.assistant(at("16:02:00"), none, "s2", kLoses, tokens(2000, 3000, 0));
    sub.write(projects / "sA" / "subagents" / "agent-a1.jsonl");
    Transcript b;
    b.cwd = app.string();
    b.prompt(at("09:00:00"), "plan the week");
    b.assistant(at("09:20:00"), none, "b1", kLoses, tokens(7000, 600, 0), "end_turn");
    b.prompt(at("11:00:00"), "write it up");
    b.assistant(at("11:40:00"), none, "b2", kGains, tokens(900, 700, 30000), "end_turn");
    b.write(projects / "sB.jsonl");
    sources.claude_dirs = {dir / "claude"};
  }

  DayDigest recount() const { return *compute_day_digest("2025-03-10", 0, sources); }
  DayDigestBuilder builder() const {
    return [this](std::string_view date, int64_t offset) -> Result<DayDigest> {
      return *compute_day_digest(date, offset, sources);
    };
  }
};

// Every use of a day by what it is: the day, each project, session (listed
// or not), and each entry of the three maps.
std::map<std::string, const Usage*> uses_of(const DayDigest& d) {
  std::map<std::string, const Usage*> out;
  if (d.metrics.usage) out["day"] = &*d.metrics.usage;
  for (const ProjectDigest& p : d.projects) {
    if (p.metrics.usage) out["project " + p.name] = &*p.metrics.usage;
    for (const SessionDigest& s : p.sessions) out["session " + s.session] = &s.usage;
  }
  for (const UnlistedUse& u : d.unlisted_usage) out["session " + u.session] = &u.usage;
  for (const auto& [name, u] : d.project_usage) out["project row " + name] = &u;
  for (const auto& [name, u] : d.agent_usage) out["agent row " + name] = &u;
  for (const auto& [name, u] : d.scratch_usage) out["temporary " + name] = &u;
  return out;
}

}  // namespace

// After a model gained its price and another lost it, a stored day's hours
// were rebuilt from each request's start: a request from 15:50 to 16:05 put
// all its cost in hour 15. A recount of the day from its transcripts puts
// each message's cost in its own hour, and every use and request of the day
// now equals it.
TEST(ReportUpgrade, RepricedHoursAndRequestsEqualARecountOfTheTranscripts) {
  use_home(test::scratch_dir() / "data");
  RepricedDay world;
  const DayDigest truth = world.recount();
  ASSERT_EQ(truth.projects.size(), 1u);
  ASSERT_EQ(truth.projects[0].sessions.size(), 2u);
  // The request that crosses the hour spent in both.
  const Usage& day = *truth.metrics.usage;
  ASSERT_EQ(day.by_hour.size(), 24u);
  ASSERT_GT(day.by_hour[15], 0.0);
  ASSERT_GT(day.by_hour[16], 0.0);

  Report r = stored_then(truth, true);
  ASSERT_GT(std::fabs(r.digest.metrics.usage->cost - day.cost), 0.01);
  Counted counted;
  auto build = counted.builder([&](std::string_view date, int64_t offset) { return world.builder()(date, offset); });
  EXPECT_TRUE(upgrade_and_save(r, 0, build));
  EXPECT_EQ(counted.calls, 1);

  const auto got = uses_of(r.digest), want = uses_of(truth);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [what, u] : want) {
    SCOPED_TRACE(what);
    const Usage& g = *got.at(what);
    EXPECT_NEAR(g.cost, u->cost, 1e-9);
    EXPECT_EQ(g.unpriced, u->unpriced);
    expect_hours(g.by_hour, u->by_hour, what);
  }
  for (size_t s = 0; s < 2; ++s) {
    const auto& turns = r.digest.projects[0].sessions[s].turns;
    const auto& fresh = truth.projects[0].sessions[s].turns;
    ASSERT_EQ(turns.size(), fresh.size());
    for (size_t k = 0; k < turns.size(); ++k) {
      EXPECT_NEAR(turns[k].cost, fresh[k].cost, 1e-9) << s << " " << k;
      EXPECT_EQ(turns[k].unpriced, fresh[k].unpriced) << s << " " << k;
    }
  }
  EXPECT_EQ(load_day_report(r.date), r);
  EXPECT_FALSE(upgrade_and_save(r, 0, build));
  EXPECT_EQ(counted.calls, 1) << "the transcripts are read once";
}

// A file written before requests kept each model's tokens, whose
// transcripts are gone: its requests (one of which mixed two models) cannot
// be priced one by one, but they are brought to the session's new cost and
// unpriced tokens, so the day's requests add up to its figures.
TEST(ReportUpgrade, RepricedRequestsOfAnOlderFileAddUpWhenTheTranscriptsAreGone) {
  use_home(test::scratch_dir() / "data");
  const DayDigest truth = RepricedDay().recount();
  Report r = stored_then(truth, false);
  auto gone = [](std::string_view, int64_t) -> Result<DayDigest> { return err("gone"); };
  EXPECT_TRUE(upgrade_and_save(r, 0, gone));
  double cost = 0;
  uint64_t unpriced = 0;
  for (const SessionDigest& s : r.digest.projects[0].sessions) {
    double session_cost = 0;
    uint64_t session_unpriced = 0;
    for (const Turn& t : s.turns) {
      EXPECT_LE(t.unpriced, t.tokens.total());
      session_cost += t.cost;
      session_unpriced += t.unpriced;
    }
    EXPECT_NEAR(session_cost, s.usage.cost, 1e-9) << s.session;
    EXPECT_EQ(session_unpriced, s.usage.unpriced) << s.session;
    cost += session_cost;
    unpriced += session_unpriced;
  }
  EXPECT_NEAR(cost, truth.metrics.usage->cost, 1e-9);
  EXPECT_NEAR(r.digest.metrics.usage->cost, truth.metrics.usage->cost, 1e-9);
  EXPECT_EQ(unpriced, truth.metrics.usage->unpriced);
  EXPECT_EQ(load_day_report(r.date), r);
  EXPECT_FALSE(upgrade_and_save(r, 0, gone));
}

namespace {

// A day (2025-03-10) on which a session of "app" worked, and whose other
// use a discovery by the session's own file misses: the subagent of a
// session killed the evening before, left at its last line then, and a
// subagent of "web" whose session's transcript is gone.
struct SubagentDay {
  fs::path dir, projects, app, web;
  DigestSources sources;

  SubagentDay() {
    dir = fs::canonical(test::scratch_dir());
    test::isolate_git(dir / "home");
    test::set_env("CODEX_HOME", (dir / "codex").string());
    app = dir / "app";
    web = dir / "web";
    fs::create_directories(app);
    fs::create_directories(web);
    projects = dir / "claude" / "projects";
    sources.claude_dirs = {dir / "claude"};
    Transcript own;
    own.cwd = app.string();
    own.prompt(at("09:00:00"), "fix main");
    own.assistant(at("09:01:00"), Json::array(), "m-own", "claude-sonnet-4-5", test::input_tokens(1000));
    test::write_left_at(own, projects / "-app" / "s-own.jsonl", at("09:01:00"));
    Transcript killed;
    killed.cwd = app.string();
    killed.prompt(at("23:40:00", "2025-03-09"), "run the long check");
    killed.assistant(at("23:41:00", "2025-03-09"), Json::array(), "m-killed", "claude-sonnet-4-5",
                     test::input_tokens(5));
    test::write_left_at(killed, projects / "-app" / "s-killed.jsonl", at("23:41:00", "2025-03-09"));
  }

  // What the agent wrote after the day was stored.
  void add_subagents() const {
    add_killed_subagent();
    add_lost_subagent();
  }
  // The subagent of the session killed the evening before, running on
  // past midnight.
  fs::path killed_subagent() const { return projects / "-app" / "s-killed" / "subagents" / "agent-a1.jsonl"; }
  void add_killed_subagent(const char* model = "claude-haiku-4-5", uint64_t tokens = 2009) const {
    Transcript sub;
    sub.cwd = app.string();
    sub.assistant(at("00:30:00"), Json::array(), "m-sub", model, test::input_tokens(tokens));
    test::write_left_at(sub, killed_subagent(), at("00:30:00"));
  }
  // A subagent of "web" whose session's transcript is gone.
  fs::path lost_subagents() const { return projects / "-web" / "s-gone" / "subagents"; }
  void add_lost_subagent(const char* model = "claude-opus-4-5", uint64_t tokens = 40) const {
    Transcript lost;
    lost.cwd = web.string();
    lost.assistant(at("10:00:00"), Json::array(), "m-lost", model, test::input_tokens(tokens));
    test::write_left_at(lost, lost_subagents() / "agent-b1.jsonl", at("10:00:00"));
  }
  // A session in a temporary folder: its use counts, under no project.
  fs::path scratch() const { return projects / "-tmp-kelto-try" / "s-scratch.jsonl"; }
  void add_scratch(const char* model, uint64_t tokens) const {
    Transcript t;
    t.cwd = "/tmp/kelto-try";
    t.prompt(at("11:00:00"), "try it");
    t.assistant(at("11:01:00"), Json::array(), "m-scratch", model, test::input_tokens(tokens));
    test::write_left_at(t, scratch(), at("11:01:00"));
  }

  // A subagent of the stored session, run from its request at 09:00.
  fs::path own_subagent() const { return projects / "-app" / "s-own" / "subagents" / "agent-old.jsonl"; }
  void add_own_subagent() const {
    Transcript sub;
    sub.cwd = app.string();
    sub.assistant(at("09:30:00"), Json::array(), "m-old", "claude-haiku-4-5", test::input_tokens(5000));
    test::write_left_at(sub, own_subagent(), at("09:30:00"));
  }

  Result<DayDigest> build(std::string_view date, int64_t offset) const {
    auto d = compute_day_digest(date, offset, sources);
    if (!d) return err("날짜 형식은 YYYY-MM-DD입니다");
    return *d;
  }

  // The day as the discovery by each session's own file stored it: its
  // subagents' files are not there yet, so none of them is read.
  Report stored_the_old_way() const {
    auto d = build("2025-03-10", 0);
    EXPECT_TRUE(d.ok());
    Report r;
    r.date = "2025-03-10";
    r.generated_at = 1741650000000;
    r.digest = *d;
    r.digest.usage_counting = 1;
    r.usage_checked = true;
    r.turn_files_read = true;
    return r;
  }
};

// The day as stored, loaded and upgraded: counted again by the current rule
// with one build of the day.
Report recounted_from_store(const SubagentDay& day) {
  Report r = *load_day_report("2025-03-10");
  Counted counted;
  EXPECT_TRUE(upgrade_and_save(r, 0, counted.builder([&](auto d, auto o) { return day.build(d, o); })));
  EXPECT_EQ(counted.calls, 1);
  EXPECT_EQ(r.digest.usage_counting, kUsageCountingRule);
  return r;
}

}  // namespace

// A day stored when a session was found by its own file only is counted
// again once: the tokens of a subagent that ran on past its session's last
// line, and of one whose session's transcript is gone, reach the day, its
// agent, its projects and the session's project; a second read rebuilds
// nothing. Where the day's transcripts are gone, its stored figures stay;
// where only the stored session's is gone, the day keeps that session's
// stored part and takes the recount of the rest.
TEST(ReportUpgrade, DayCountedByAnOlderRuleIsCountedAgainOnce) {
  SubagentDay day;
  fs::path data = use_home(day.dir);
  const Report old = day.stored_the_old_way();
  ASSERT_EQ(old.digest.metrics.usage->tokens.total(), 1000u);
  day.add_subagents();
  auto fresh = day.build("2025-03-10", 0);
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(fresh->metrics.usage->tokens.total(), 3049u);
  ASSERT_TRUE(save_day_report(old).ok());

  const Report r = recounted_from_store(day);
  EXPECT_EQ(r.digest.metrics.usage, fresh->metrics.usage);
  EXPECT_EQ(r.digest.agent_usage, fresh->agent_usage);
  EXPECT_EQ(r.digest.project_usage, fresh->project_usage);
  std::map<std::string, uint64_t> rows;
  for (const auto& [name, u] : r.digest.project_usage) rows[name] = u.tokens.total();
  EXPECT_EQ(rows, (std::map<std::string, uint64_t>{{"app", 3009}, {"web", 40}}));
  ASSERT_EQ(r.digest.projects.size(), 1u);
  EXPECT_EQ(r.digest.projects[0].metrics.usage, fresh->projects[0].metrics.usage);
  EXPECT_EQ(r.digest.projects[0].sessions, old.digest.projects[0].sessions);  // the day's work as stored
  fs::path file = data / "reports" / "2025-03-10.json";
  EXPECT_EQ(test::read_file(file), serialize_report(r));

  // Saved with the rule it was counted by: the next read is a file read.
  Report second = *load_day_report("2025-03-10");
  Counted none;
  EXPECT_FALSE(upgrade_and_save(second, 0, none.builder([&](auto d, auto o) { return day.build(d, o); })));
  EXPECT_EQ(none.calls, 0);
  EXPECT_EQ(second, r);

  // The same old day once its transcripts are gone: with all of them its
  // figures stay as stored; with the stored session's alone (a whole
  // session cleaned up while a subagent of another remains) that
  // session's stored 1,000 tokens stay and the subagents' 2,049 join them.
  // Either way it is not tried again.
  struct Gone {
    const char* name;
    std::vector<fs::path> removed;
    std::map<std::string, uint64_t> rows;  // none: as stored
  } gone[] = {
      {"every transcript", {day.projects}, {}},
      {"the stored session's", {day.projects / "-app" / "s-own.jsonl"}, {{"app", 3009}, {"web", 40}}},
  };
  for (const Gone& g : gone) {
    SCOPED_TRACE(g.name);
    SubagentDay again;
    use_home(again.dir);
    Report before = again.stored_the_old_way();
    again.add_subagents();
    for (const fs::path& p : g.removed) fs::remove_all(again.dir / fs::relative(p, day.dir));
    ASSERT_TRUE(save_day_report(before).ok());
    const Report kept = recounted_from_store(again);
    if (g.rows.empty()) {
      EXPECT_EQ(kept.digest.metrics.usage, before.digest.metrics.usage);
      EXPECT_EQ(kept.digest.agent_usage, before.digest.agent_usage);
      EXPECT_EQ(kept.digest.project_usage, before.digest.project_usage);
      EXPECT_EQ(kept.digest.projects[0].metrics.usage, before.digest.projects[0].metrics.usage);
    } else {
      std::map<std::string, uint64_t> got;
      for (const auto& [name, u] : kept.digest.project_usage) got[name] = u.tokens.total();
      EXPECT_EQ(got, g.rows);
      EXPECT_EQ(kept.digest.metrics.usage->tokens.total(), 3049u);
      EXPECT_EQ(kept.digest.agent_usage.at("claude").tokens.total(), 3049u);
      // The listed project holds its session and the use booked under its folder.
      EXPECT_EQ(kept.digest.projects[0].metrics.usage->tokens.total(), 3009u);
      EXPECT_EQ(kept.digest.projects[0].sessions, before.digest.projects[0].sessions);
    }
    Report next = *load_day_report("2025-03-10");
    Counted never;
    EXPECT_FALSE(upgrade_and_save(next, 0, never.builder([&](auto d, auto o) { return again.build(d, o); })));
    EXPECT_EQ(never.calls, 0);
  }
}

namespace {

// Every sum of a day is what its parts hold: the day is its agents, its
// project rows and what belongs to no project; each use's hours add up to
// its cost; each session's requests hold its tokens.
void expect_sums_add_up(const DayDigest& d) {
  ASSERT_TRUE(d.metrics.usage);
  const Usage& day = *d.metrics.usage;
  Tokens agents;
  double agents_cost = 0;
  for (const auto& [agent, u] : d.agent_usage) {
    agents.add(u.tokens);
    agents_cost += u.cost;
  }
  EXPECT_EQ(agents, day.tokens);
  EXPECT_NEAR(agents_cost, day.cost, 1e-9);
  Tokens models;
  for (const auto& [name, m] : day.by_model) models.add(m.tokens);
  EXPECT_EQ(models, day.tokens);
  std::vector<const Usage*> uses{&day};
  for (const auto& [name, u] : d.agent_usage) uses.push_back(&u);
  for (const auto& [name, u] : d.project_usage) uses.push_back(&u);
  for (const ProjectDigest& p : d.projects) {
    if (p.metrics.usage) uses.push_back(&*p.metrics.usage);
    for (const SessionDigest& s : p.sessions) {
      uses.push_back(&s.usage);
      Tokens requests;
      for (const Turn& t : s.turns) requests.add(t.tokens);
      EXPECT_EQ(requests, s.usage.tokens) << s.session;
    }
  }
  for (const Usage* u : uses) {
    ASSERT_EQ(u->by_hour.size(), 24u);
    EXPECT_NEAR(sum_of(u->by_hour), u->cost, 1e-9);
  }
}

}  // namespace

// Claude Code's clean-up deletes old files one by one: the subagent file of
// a session can go while the session's own transcript, resumed since, stays.
// A day stored by an older rule then keeps that session's stored figures
// (its own 1,000 tokens and its subagent's 5,000) and takes the recount only
// of what it did not hold (subagents of other sessions, 2,049): before, the
// recount replaced the day's 6,000 by 3,049 and the session's 6,000 by
// 1,000.
TEST(ReportUpgrade, RecountKeepsTheStoredUseOfASessionWhoseSubagentFileIsGone) {
  SubagentDay day;
  use_home(day.dir);
  day.add_own_subagent();
  const Report old = day.stored_the_old_way();
  ASSERT_EQ(old.digest.metrics.usage->tokens.total(), 6000u);
  const SessionDigest& stored_session = old.digest.projects[0].sessions[0];
  ASSERT_EQ(stored_session.usage.tokens.total(), 6000u);
  day.add_subagents();
  fs::remove(day.own_subagent());
  ASSERT_TRUE(save_day_report(old).ok());

  const Report r = recounted_from_store(day);
  ASSERT_EQ(r.digest.projects.size(), 1u);
  EXPECT_EQ(r.digest.projects[0].sessions[0], stored_session);
  const Usage& u = *r.digest.metrics.usage;
  EXPECT_EQ(u.tokens.total(), 8049u);
  EXPECT_EQ(u.by_model.at("claude-sonnet-4-5").tokens.total(), 1000u);
  EXPECT_EQ(u.by_model.at("claude-haiku-4-5").tokens.total(), 7009u);
  EXPECT_EQ(u.by_model.at("claude-opus-4-5").tokens.total(), 40u);
  const double others = *model_cost("claude-haiku-4-5", Tokens{2009, 0, 0, 0, 0}) +
                        *model_cost("claude-opus-4-5", Tokens{40, 0, 0, 0, 0});
  EXPECT_NEAR(u.cost, stored_session.usage.cost + others, 1e-9);
  std::map<std::string, uint64_t> rows;
  for (const auto& [name, row] : r.digest.project_usage) rows[name] = row.tokens.total();
  EXPECT_EQ(rows, (std::map<std::string, uint64_t>{{"app", 8009}, {"web", 40}}));
  EXPECT_EQ(r.digest.projects[0].metrics.usage->tokens.total(), 8009u);
  expect_sums_add_up(r.digest);

  // Counted once: the next read is a file read.
  Report next = *load_day_report("2025-03-10");
  EXPECT_EQ(next, r);
  Counted none;
  EXPECT_FALSE(upgrade_and_save(next, 0, none.builder([&](auto d, auto o) { return day.build(d, o); })));
  EXPECT_EQ(none.calls, 0);
}

// The guard of a rebuild of a stored day's records: records built again
// from the transcripts would lower a session whose subagent file is gone,
// or the use of sessions the day does not list, as surely as they would
// lose a session whose transcript is gone.
TEST(ReportUpgrade, LostSessionsCountsFilesGoneOneByOne) {
  struct Case {
    const char* name;
    bool with_subagents;  // the stored day already held the other subagents
    std::function<void(const SubagentDay&)> since;
    bool lost;
  };
  auto remove = [](fs::path (*which)(const SubagentDay&)) {
    return [which](const SubagentDay& d) { fs::remove_all(which(d)); };
  };
  const Case cases[] = {
      {"nothing deleted", false, [](const SubagentDay&) {}, false},
      {"another session's subagent added", false, [](const SubagentDay& d) { d.add_subagents(); }, false},
      {"the session's subagent file gone, its own file kept", false,
       remove([](const SubagentDay& d) { return d.own_subagent(); }), true},
      {"the session's own file gone", false,
       remove([](const SubagentDay& d) { return d.projects / "-app" / "s-own.jsonl"; }), true},
      {"a subagent of a session not listed gone", true,
       remove([](const SubagentDay& d) { return d.projects / "-app" / "s-killed" / "subagents"; }), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubagentDay day;
    day.add_own_subagent();
    if (c.with_subagents) day.add_subagents();
    auto stored = day.build("2025-03-10", 0);
    ASSERT_TRUE(stored.ok());
    c.since(day);
    auto fresh = day.build("2025-03-10", 0);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(lost_sessions(*stored, *fresh, {}), c.lost);
  }
}

namespace {

// Each session's tokens in a day, listed or not, by its identifier.
std::map<std::string, uint64_t> session_tokens(const DayDigest& d) {
  std::map<std::string, uint64_t> out;
  for (const ProjectDigest& p : d.projects)
    for (const SessionDigest& s : p.sessions) out[s.session] += s.usage.tokens.total();
  for (const UnlistedUse& u : d.unlisted_usage) out[u.session] += u.usage.tokens.total();
  return out;
}

std::map<std::string, uint64_t> row_tokens(const std::map<std::string, Usage>& rows) {
  std::map<std::string, uint64_t> out;
  for (const auto& [name, u] : rows) out[name] = u.tokens.total();
  return out;
}

}  // namespace

// A day stored with a session of "app" (1,000 tokens), one in a temporary
// folder (500) and a subagent of "web" whose session is gone (40), before
// the subagent of a session killed the evening before (2,009) was written.
// Counted again, every session, listed or not, keeps its stored use or takes
// its recount on its own. The day's use outside its listed sessions used to
// be compared as one sum: with the temporary folder's file deleted the day
// stayed at 1,540 and the 2,009 tokens on disk were never added; with that
// session or the subagent on the new subagent's model, the recount's sum
// covered the stored one and the deleted session's stored use was dropped
// (3,049; 3,509). A file written before the day kept these sessions one by
// one has only their sum: it stays the least the day holds.
TEST(ReportUpgrade, RecountKeepsOrTakesEverySessionListedOrNotOnItsOwn) {
  auto none = [](const SubagentDay&) {};
  auto scratch_gone = [](const SubagentDay& d) { fs::remove(d.scratch()); };
  auto lost_gone = [](const SubagentDay& d) { fs::remove_all(d.lost_subagents()); };
  struct Case {
    const char* name;
    const char* scratch_model;
    const char* lost_model;
    std::function<void(const SubagentDay&)> since;
    bool older_file = false;
    uint64_t day = 3549;
  } cases[] = {
      {"nothing deleted", "claude-sonnet-4-5", "claude-opus-4-5", none},
      {"the temporary folder's session deleted", "claude-sonnet-4-5", "claude-opus-4-5", scratch_gone},
      {"the temporary folder's session, on the new subagent's model, deleted", "claude-haiku-4-5", "claude-opus-4-5",
       scratch_gone},
      {"the parentless subagent, on the new subagent's model, deleted", "claude-sonnet-4-5", "claude-haiku-4-5",
       lost_gone},
      {"both deleted", "claude-haiku-4-5", "claude-haiku-4-5",
       [&](const SubagentDay& d) {
         scratch_gone(d);
         lost_gone(d);
       }},
      {"an older file, the temporary folder's session deleted", "claude-sonnet-4-5", "claude-opus-4-5", scratch_gone,
       true, 1540},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubagentDay day;
    use_home(day.dir);
    day.add_scratch(c.scratch_model, 500);
    day.add_lost_subagent(c.lost_model, 40);
    Report old = day.stored_the_old_way();
    ASSERT_EQ(old.digest.metrics.usage->tokens.total(), 1540u);
    ASSERT_EQ(session_tokens(old.digest),
              (std::map<std::string, uint64_t>{{"s-own", 1000}, {"s-scratch", 500}, {"s-gone", 40}}));
    if (c.older_file) old.digest.unlisted_usage.clear();
    day.add_killed_subagent();
    c.since(day);
    ASSERT_TRUE(save_day_report(old).ok());

    const Report r = recounted_from_store(day);
    const DayDigest& d = r.digest;
    EXPECT_EQ(d.metrics.usage->tokens.total(), c.day);
    EXPECT_EQ(d.agent_usage.at("claude").tokens.total(), c.day);
    EXPECT_EQ(d.scratch_usage.at("claude").tokens.total(), 500u);
    EXPECT_EQ(d.projects[0].sessions, old.digest.projects[0].sessions);
    if (!c.older_file) {
      EXPECT_EQ(session_tokens(d), (std::map<std::string, uint64_t>{
                                       {"s-own", 1000}, {"s-scratch", 500}, {"s-gone", 40}, {"s-killed", 2009}}));
      EXPECT_EQ(row_tokens(d.project_usage), (std::map<std::string, uint64_t>{{"app", 3009}, {"web", 40}}));
      EXPECT_EQ(d.projects[0].metrics.usage->tokens.total(), 3009u);
    } else {
      EXPECT_EQ(d.metrics.usage, old.digest.metrics.usage);
      EXPECT_EQ(d.scratch_usage, old.digest.scratch_usage);
    }
    expect_sums_add_up(d);

    // Counted once, with its parts: the next read is a file read.
    Report next = *load_day_report("2025-03-10");
    EXPECT_EQ(next, r);
    Counted rebuilt;
    EXPECT_FALSE(upgrade_and_save(next, 0, rebuilt.builder([&](auto dt, auto o) { return day.build(dt, o); })));
    EXPECT_EQ(rebuilt.calls, 0);
  }
}

namespace {

// The day's, each agent's and each project row's tokens against the sum of
// the sessions they are made of, listed or not.
void expect_sums_are_their_sessions(const DayDigest& d) {
  uint64_t day = 0;
  std::map<std::string, uint64_t> agents, rows;
  auto count = [&](const std::string& agent, const std::string& row, const Usage& u) {
    day += u.tokens.total();
    agents[agent] += u.tokens.total();
    if (!row.empty()) rows[row] += u.tokens.total();
  };
  for (const ProjectDigest& p : d.projects)
    for (const SessionDigest& s : p.sessions) count(s.agent, p.name, s.usage);
  for (const UnlistedUse& u : d.unlisted_usage) count(u.agent, u.project, u.usage);
  ASSERT_TRUE(d.metrics.usage);
  EXPECT_EQ(d.metrics.usage->tokens.total(), day);
  std::map<std::string, uint64_t> agent_rows;
  for (const auto& [agent, u] : d.agent_usage) agent_rows[agent] = u.tokens.total();
  EXPECT_EQ(agent_rows, agents);
  EXPECT_EQ(row_tokens(d.project_usage), rows);
}

}  // namespace

// A listed session's subagent folder found in another project folder of the
// agent's than its transcript (the project renamed while the subagent ran)
// is a second part of the same session in the recount, kept as use only.
// Counted again, a day stored by an older rule took that part into the day,
// its agent and its project rows but into no session: each sum exceeded its
// sessions by the subagent's tokens. The part is kept as the day's use of
// that session beside its listed part, so every sum is its sessions'.
TEST(ReportUpgrade, RecountCountsASubagentFoundInAnotherProjectFolderOnce) {
  for (uint32_t rule : {0u, 1u}) {
    SCOPED_TRACE(rule);
    SubagentDay day;
    use_home(day.dir);
    Report old = day.stored_the_old_way();
    old.digest.usage_counting = rule;
    ASSERT_TRUE(save_day_report(old).ok());
    Transcript sub;
    sub.cwd = day.app.string();
    sub.assistant(at("09:20:00"), Json::array(), "m-far", "claude-haiku-4-5", test::input_tokens(700));
    test::write_left_at(sub, day.projects / "-app-renamed" / "s-own" / "subagents" / "agent-far.jsonl", at("09:20:00"));

    const Report r = recounted_from_store(day);
    const DayDigest& d = r.digest;
    EXPECT_EQ(d.metrics.usage->tokens.total(), 1700u);
    expect_sums_are_their_sessions(d);
    expect_sums_add_up(d);
    EXPECT_EQ(d.projects[0].sessions, old.digest.projects[0].sessions);
  }
}

namespace {

// A repository "app" with one session of the day in it.
struct RepositoryDay {
  fs::path dir, app;
  DigestSources sources;

  RepositoryDay() {
    dir = fs::canonical(test::scratch_dir());
    test::isolate_git(dir / "home");
    test::set_env("CODEX_HOME", (dir / "codex").string());
    test::git_in(dir, {"config", "--global", "user.email", "me@example.com"});
    app = dir / "app";
    test::git_init(app);
    Transcript t;
    t.cwd = app.string();
    t.prompt(at("09:00:00"), "work");
    t.assistant(at("09:05:00"), Json::array(), "m1", "claude-sonnet-4-5", test::input_tokens(10));
    t.write(dir / "claude" / "projects" / "app" / "s1.jsonl");
    sources.claude_dirs = {dir / "claude"};
  }

  Result<DayDigest> build(std::string_view date = "2025-03-10", int64_t offset = 0) const {
    auto d = compute_day_digest(date, offset, sources);
    if (!d) return err("날짜 형식은 YYYY-MM-DD입니다");
    return *d;
  }
};

// A repository whose day holds five commits, three of them the user's, one
// of those on a side branch.
struct CommitsDay : RepositoryDay {
  CommitsDay() {
    const test::Author kim{"Kim", "kim@example.com"};
    test::commit_file(app, "a", "1\n", "one", secs("09:10:00"));
    test::commit_file(app, "b", "2\n", "two", secs("09:20:00"), kim);
    test::commit_file(app, "c", "3\n", "three", secs("09:30:00"));
    test::commit_file(app, "d", "4\n", "four", secs("09:40:00"), kim);
    test::git_in(app, {"checkout", "-q", "-b", "topic"});
    test::commit_file(app, "e", "5\n", "five", secs("09:50:00"));
    test::git_in(app, {"checkout", "-q", "main"});
  }

  // The day as stored before its commits' figures said whose they were.
  Report stored() const {
    auto d = build("2025-03-10", 0);
    EXPECT_TRUE(d.ok());
    Report r;
    r.date = "2025-03-10";
    r.digest = *d;
    r.digest.metrics.my_commits.reset();
    r.digest.projects[0].metrics.my_commits.reset();
    r.usage_checked = true;
    r.turn_files_read = true;
    return r;
  }
};

std::vector<std::string> subjects(const ProjectDigest& p) {
  std::vector<std::string> out;
  for (const Commit& c : p.commits) out.push_back(c.subject);
  return out;
}

}  // namespace

// The commits of a stored day read again while git cannot read their
// repository (moved, deleted, no longer one) used to become none for good:
// the day said 0 commits, 0 of them the user's, and the step never ran
// again once the repository was back. What git does not give again stays as
// stored, whose it was included; what it gives is marked by git.
TEST(ReportUpgrade, RereadCommitsKeepWhatGitCannotReadAgain) {
  struct Case {
    const char* name;
    std::function<void(const CommitsDay&)> since;
    std::function<void(const CommitsDay&)> back;
  } cases[] = {
      {"the repository as it was", [](const CommitsDay&) {}, nullptr},
      {"moved away", [](const CommitsDay& d) { fs::rename(d.app, d.dir / "moved"); },
       [](const CommitsDay& d) { fs::rename(d.dir / "moved", d.app); }},
      {"deleted", [](const CommitsDay& d) { fs::remove_all(d.app); }, nullptr},
      {"no longer a repository", [](const CommitsDay& d) { fs::remove_all(d.app / ".git"); }, nullptr},
      {"its side branch deleted", [](const CommitsDay& d) { test::git_in(d.app, {"branch", "-q", "-D", "topic"}); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitsDay day;
    use_home(day.dir);
    const Report before = day.stored();
    ASSERT_EQ(subjects(before.digest.projects[0]),
              (std::vector<std::string>{"one", "two", "three", "four", "five"}));
    ASSERT_TRUE(save_day_report(before).ok());
    c.since(day);

    Report r = *load_day_report("2025-03-10");
    EXPECT_TRUE(upgrade_and_save(r, 0, [&](auto d, auto o) { return day.build(d, o); }));
    const ProjectDigest& p = r.digest.projects[0];
    EXPECT_EQ(p.commits, before.digest.projects[0].commits);
    EXPECT_EQ(p.metrics.commits, 5u);
    EXPECT_EQ(p.metrics.my_commits, 3u);
    EXPECT_EQ(r.digest.metrics.commits, 5u);
    EXPECT_EQ(r.digest.metrics.my_commits, 3u);
    EXPECT_EQ(r.digest.metrics.insertions, 5u);

    if (c.back) c.back(day);
    Report again = *load_day_report("2025-03-10");
    EXPECT_EQ(again, r);
    EXPECT_FALSE(upgrade_and_save(again, 0, [&](auto d, auto o) { return day.build(d, o); }));
  }
}

// Files stored before the commits were told apart carry none of git's
// marks: git marks those it reads; one it cannot read again stays unmarked,
// and counts as the user's as any commit read without a mark.
TEST(ReportUpgrade, RereadCommitsAreMarkedOnlyWhereGitAnswers) {
  CommitsDay day;
  use_home(day.dir);
  Report stored = day.stored();
  for (Commit& c : stored.digest.projects[0].commits) {
    c.mine.reset();
    c.author.reset();
  }
  Report present = stored;
  refresh_report_commits(present);
  EXPECT_EQ(present.digest.metrics.my_commits, 3u);
  EXPECT_EQ(present.digest.projects[0].commits[1].author, "Kim");

  test::git_in(day.app, {"branch", "-q", "-D", "topic"});
  Report cut = stored;
  refresh_report_commits(cut);
  ASSERT_EQ(subjects(cut.digest.projects[0]), (std::vector<std::string>{"one", "two", "three", "four", "five"}));
  EXPECT_EQ(cut.digest.projects[0].commits[4].mine, std::nullopt);
  EXPECT_EQ(cut.digest.projects[0].commits[1].mine, false);
  EXPECT_EQ(cut.digest.metrics.my_commits, 3u);
}

namespace {

// A repository with a base commit of the day before and a session of the
// day in it; a case adds the day's commits, the day is stored, and the case
// then rewrites the history.
struct RewrittenDay : RepositoryDay {
  RewrittenDay() {
    test::git_in(dir, {"config", "--global", "user.name", "Me"});
    test::commit_file(app, "base", "0\n", "base", secs("09:00:00") - 86400);
  }

  // git run as at `hhmmss` of the day: what it commits carries that date.
  void git_at(const char* hhmmss, const std::vector<std::string>& args) const {
    const std::string date = "@" + std::to_string(secs(hhmmss)) + " +0000";
    test::git_in(app, args, {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}, {"FILTER_BRANCH_SQUELCH_WARNING", "1"}});
  }
};

std::vector<std::string> commit_subjects(const std::vector<Commit>& commits) {
  std::vector<std::string> out;
  for (const Commit& c : commits) out.push_back(c.subject);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// History rewritten with the commits' dates kept gives them back under new
// hashes; the commit re-read of the upgrade and the rebuild of a day kept
// every stored commit git did not give under its stored hash beside git's,
// and counted the day's work twice: filter-branch 3 -> 6, a rebase keeping
// the dates 2 -> 4, a squash merge 3 -> 4, a rebase onto a commit of the
// same day 2 -> 5, an amend 2 -> 3. Each commit counts once, under git's
// hash; a squash merge's commit stands for the commits it squashed.
TEST(ReportUpgrade, ACommitGitGivesUnderAnotherHashIsCountedOnce) {
  using Step = std::function<void(const RewrittenDay&)>;
  struct Case {
    const char* name;
    Step day;        // the day's commits, before the day is stored
    Step rewrite;    // what the user did after
    std::vector<std::string> after;  // the day's commits then, by subject
    uint64_t insertions;
  } cases[] = {
      {"filter-branch removing a secret",
       [](const RewrittenDay& d) {
         test::write_file(d.app / "secret", "key\n");
         test::git_in(d.app, {"add", "secret"});
         test::commit_file(d.app, "a", "1\n", "one", secs("09:10:00"));
         test::commit_file(d.app, "b", "2\n", "two", secs("09:20:00"));
         test::commit_file(d.app, "c", "3\n", "three", secs("09:30:00"));
       },
       [](const RewrittenDay& d) {
         d.git_at("12:00:00", {"filter-branch", "-f", "--index-filter", "git rm -q --cached --ignore-unmatch secret",
                               "HEAD~3..HEAD"});
       },
       {"one", "three", "two"}, 3},
      {"a rebase keeping the dates",
       [](const RewrittenDay& d) {
         test::git_in(d.app, {"checkout", "-q", "-b", "topic"});
         test::commit_file(d.app, "a", "1\n", "one", secs("09:10:00"));
         test::commit_file(d.app, "b", "2\n", "two", secs("09:20:00"));
         test::git_in(d.app, {"checkout", "-q", "main"});
         test::commit_file(d.app, "m", "m\n", "main's", secs("09:00:00") - 86400 + 60);
         test::git_in(d.app, {"checkout", "-q", "topic"});
       },
       [](const RewrittenDay& d) { d.git_at("12:00:00", {"rebase", "-q", "--committer-date-is-author-date", "main"}); },
       {"one", "two"}, 2},
      {"a squash merge of three commits",
       [](const RewrittenDay& d) {
         test::git_in(d.app, {"checkout", "-q", "-b", "topic"});
         test::commit_file(d.app, "a", "1\n", "one", secs("09:10:00"));
         test::commit_file(d.app, "b", "2\n", "two", secs("09:20:00"));
         test::commit_file(d.app, "a", "1\n1b\n", "three", secs("09:30:00"));
         test::git_in(d.app, {"checkout", "-q", "main"});
       },
       [](const RewrittenDay& d) {
         d.git_at("12:00:00", {"merge", "-q", "--squash", "topic"});
         d.git_at("12:00:00", {"commit", "-q", "-m", "feature"});
         test::git_in(d.app, {"branch", "-q", "-D", "topic"});
       },
       {"feature"}, 3},
      {"a rebase onto a commit of the same day",
       [](const RewrittenDay& d) {
         test::git_in(d.app, {"checkout", "-q", "-b", "topic"});
         test::commit_file(d.app, "a", "1\n", "one", secs("09:10:00"));
         test::commit_file(d.app, "b", "2\n", "two", secs("09:20:00"));
       },
       [](const RewrittenDay& d) {
         test::git_in(d.app, {"checkout", "-q", "main"});
         test::commit_file(d.app, "m", "m\n", "main's", secs("11:00:00"));
         test::git_in(d.app, {"checkout", "-q", "topic"});
         d.git_at("12:00:00", {"rebase", "-q", "main"});
       },
       {"main's", "one", "two"}, 3},
      {"an amend of its content",
       [](const RewrittenDay& d) {
         test::commit_file(d.app, "a", "1\n", "one", secs("09:10:00"));
         test::commit_file(d.app, "b", "2\n", "two", secs("09:20:00"));
       },
       [](const RewrittenDay& d) {
         test::write_file(d.app / "b", "2\n2b\n");
         test::git_in(d.app, {"add", "b"});
         d.git_at("12:00:00", {"commit", "-q", "--amend", "--no-edit"});
       },
       {"one", "two"}, 3},
      {"an amend of its subject",
       [](const RewrittenDay& d) {
         test::commit_file(d.app, "a", "1\n", "one", secs("09:10:00"));
         test::commit_file(d.app, "b", "2\n", "two", secs("09:20:00"));
       },
       [](const RewrittenDay& d) { d.git_at("12:00:00", {"commit", "-q", "--amend", "-m", "two, said better"}); },
       {"one", "two, said better"}, 2},
      {"its branch deleted unmerged",
       [](const RewrittenDay& d) {
         test::commit_file(d.app, "a", "1\n", "one", secs("09:10:00"));
         test::git_in(d.app, {"checkout", "-q", "-b", "topic"});
         test::commit_file(d.app, "b", "2\n", "two", secs("09:20:00"));
         test::git_in(d.app, {"checkout", "-q", "main"});
       },
       [](const RewrittenDay& d) { test::git_in(d.app, {"branch", "-q", "-D", "topic"}); }, {"one", "two"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RewrittenDay day;
    use_home(day.dir);
    c.day(day);
    auto built = day.build();
    ASSERT_TRUE(built.ok());
    const Report stored = stored_records(*built, 1741600000000);
    ASSERT_EQ(stored.digest.projects.size(), 1u);
    c.rewrite(day);

    // The upgrade's re-read, and the rebuild of a day stored before its end.
    Report reread = stored;
    reread.digest.metrics.my_commits.reset();
    ASSERT_TRUE(upgrade_stored_report(reread, 0, [&](auto, auto) { return day.build(); }));
    auto fresh = day.build();
    ASSERT_TRUE(fresh.ok());
    auto rebuilt = remade_day(stored.digest, *fresh, {});
    ASSERT_TRUE(rebuilt);
    for (const DayDigest* d : {&reread.digest, &*rebuilt}) {
      SCOPED_TRACE(d == &reread.digest ? "upgrade" : "rebuild");
      const ProjectDigest& p = d->projects[0];
      EXPECT_EQ(commit_subjects(p.commits), c.after);
      EXPECT_EQ(d->metrics.commits, c.after.size());
      EXPECT_EQ(d->metrics.my_commits, c.after.size());
      EXPECT_EQ(d->metrics.insertions, c.insertions);
      // Each commit git gives is there under git's hash.
      for (const Commit& g : fresh->projects[0].commits)
        if (std::find(c.after.begin(), c.after.end(), g.subject) != c.after.end()) {
          EXPECT_TRUE(std::any_of(p.commits.begin(), p.commits.end(), [&](const Commit& k) { return k.hash == g.hash; }))
              << g.subject;
        }
    }
  }
}

// A main repository whose folder's name is not UTF-8, worked in through a
// work tree whose name is: the day's root used to be stored with its bad
// bytes replaced, naming a folder that does not exist, and reading its
// commits again gave none. It is stored with its bytes beside the shown
// text, and read back as the folder it names.
TEST(ReportUpgrade, ARootThatIsNotUtf8IsStoredSoThatItCanBeReadAgain) {
  const fs::path dir = fs::canonical(test::scratch_dir());
  use_home(dir);
  test::isolate_git(dir / "home");
  test::set_env("CODEX_HOME", (dir / "codex").string());
  const fs::path repo = dir / "caf\xE9";
  test::git_init(repo);
  test::commit_file(repo, "a", "1\n", "one", secs("09:10:00"));
  test::commit_file(repo, "b", "2\n", "two", secs("09:20:00"));
  const fs::path tree = dir / "tree";
  test::git_in(repo, {"worktree", "add", "-q", "-b", "side", tree.string()});
  Transcript t;
  t.cwd = tree.string();
  t.prompt(at("09:00:00"), "work");
  t.assistant(at("09:05:00"), Json::array(), "m1", "claude-sonnet-4-5", test::input_tokens(10));
  t.write(dir / "claude" / "projects" / "tree" / "s1.jsonl");
  DigestSources sources;
  sources.claude_dirs = {dir / "claude"};

  auto fresh = compute_day_digest("2025-03-10", 0, sources);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->projects.size(), 1u);
  ASSERT_EQ(fresh->projects[0].root, repo.string());
  ASSERT_EQ(fresh->projects[0].commits.size(), 2u);

  // As an older version stored it: no commits told apart.
  Report r;
  r.date = "2025-03-10";
  r.digest = *fresh;
  r.digest.projects[0].commits.clear();
  r.digest.projects[0].metrics.commits = 0;
  r.digest.projects[0].metrics.my_commits.reset();
  r.digest.metrics.commits = 0;
  r.digest.metrics.my_commits.reset();
  r.usage_checked = true;
  r.turn_files_read = true;
  ASSERT_TRUE(save_day_report(r).ok());
  const std::string text = test::read_file(dir / "data" / "reports" / "2025-03-10.json");
  EXPECT_TRUE(text::is_valid_utf8(text));
  EXPECT_NE(text.find("\"root\":\"" + (dir / "caf\xEF\xBF\xBD").string() + "\""), std::string::npos);

  Report loaded = *load_day_report("2025-03-10");
  EXPECT_EQ(loaded.digest.projects[0].root, repo.string());
  EXPECT_TRUE(upgrade_and_save(loaded, 0, [&](auto d, auto o) {
    auto day = compute_day_digest(d, o, sources);
    return day ? Result<DayDigest>(*day) : Result<DayDigest>(err("x"));
  }));
  EXPECT_EQ(loaded.digest.projects[0].commits.size(), 2u);
  EXPECT_EQ(loaded.digest.metrics.my_commits, 2u);
  EXPECT_EQ(load_day_report("2025-03-10"), loaded);
}

namespace {

// `a` holds at least `b`: every kind of token of every model.
::testing::AssertionResult holds(const Usage& a, const Usage& b) {
  auto at_least = [](const Tokens& x, const Tokens& y) {
    return x.input >= y.input && x.output >= y.output && x.cache_read >= y.cache_read &&
           x.cache_write_5m >= y.cache_write_5m && x.cache_write_1h >= y.cache_write_1h;
  };
  if (!at_least(a.tokens, b.tokens))
    return ::testing::AssertionFailure() << a.tokens.total() << " tokens below " << b.tokens.total();
  for (const auto& [name, m] : b.by_model) {
    auto it = a.by_model.find(name);
    if (m.tokens.total() != 0 && (it == a.by_model.end() || !at_least(it->second.tokens, m.tokens)))
      return ::testing::AssertionFailure() << name << " below " << m.tokens.total();
  }
  return ::testing::AssertionSuccess();
}

// A day with everything a stored day's upgrade reads: the repository "app"
// with commits on two branches, a session of it with a subagent, a session
// in a temporary folder and a subagent of "web" whose session is gone; and,
// written after the day was stored, the subagent of a session killed the
// evening before.
struct WholeDay : SubagentDay {
  WholeDay() {
    test::git_in(dir, {"config", "--global", "user.email", "me@example.com"});
    test::git_init(app);
    test::commit_file(app, "a", "1\n", "one", secs("09:10:00"));
    test::commit_file(app, "b", "2\n", "two", secs("09:20:00"), {"Kim", "kim@example.com"});
    test::git_in(app, {"checkout", "-q", "-b", "topic"});
    test::commit_file(app, "c", "3\n", "three", secs("09:50:00"));
    test::git_in(app, {"checkout", "-q", "main"});
    add_own_subagent();
    add_scratch("claude-sonnet-4-5", 500);
    add_lost_subagent();
  }
  fs::path own_transcript() const { return projects / "-app" / "s-own.jsonl"; }
};

// The stored day's use as an older price table gave it: each model's cost
// doubled, the haiku's tripled.
void at_old_prices(DayDigest& d) {
  auto old = [](Usage& u) {
    const double before = u.cost;
    u.cost = 0;
    for (auto& [name, m] : u.by_model) {
      if (!m.cost) continue;
      m.cost = *m.cost * (name.find("haiku") != std::string::npos ? 3 : 2);
      u.cost += *m.cost;
    }
    for (double& h : u.by_hour) h = before > 0 ? h * u.cost / before : h;
  };
  if (d.metrics.usage) old(*d.metrics.usage);
  for (auto* map : {&d.agent_usage, &d.project_usage, &d.scratch_usage})
    for (auto& [k, u] : *map) old(u);
  for (ProjectDigest& p : d.projects) {
    if (p.metrics.usage) old(*p.metrics.usage);
    for (SessionDigest& s : p.sessions) old(s.usage);
  }
  for (UnlistedUse& u : d.unlisted_usage) old(u.usage);
}

// One step of the upgrade due on an otherwise current stored day.
struct DueStep {
  const char* name;
  void (*make_due)(Report&);
};
const DueStep kDueSteps[] = {
    {"commits",
     [](Report& r) {
       r.digest.metrics.my_commits.reset();
       for (ProjectDigest& p : r.digest.projects) p.metrics.my_commits.reset();
     }},
    {"usage recount", [](Report& r) { r.digest.usage_counting = 1; }},
    {"request files",
     [](Report& r) {
       r.turn_files_read.reset();
       for (ProjectDigest& p : r.digest.projects)
         for (SessionDigest& s : p.sessions)
           for (Turn& t : s.turns) {
             t.files.clear();
             t.root.reset();
           }
     }},
    {"prices", [](Report& r) { at_old_prices(r.digest); }},
};

// An input of the day and what happens to it after the day was stored.
enum class Since { present, gone, cut_short, moved, grown, rewritten };

void befall(const WholeDay& day, const fs::path& input, Since what) {
  switch (what) {
    case Since::present:
      return;
    case Since::gone:
      fs::remove_all(input);
      return;
    case Since::cut_short:
      if (fs::is_directory(input)) {
        // A repository that lost a branch.
        test::git_in(input, {"branch", "-q", "-D", "topic"});
      } else {
        // A file cut in the middle of a line.
        fs::resize_file(input, fs::file_size(input) / 2);
      }
      return;
    case Since::grown:
      if (fs::is_directory(input)) {
        // A commit of the afternoon.
        test::commit_file(input, "g", "g\n", "four", secs("15:00:00"));
      } else {
        // Use written after the day was stored.
        Transcript more;
        more.cwd = input.string().find("-tmp-") != std::string::npos ? "/tmp/kelto-try" : day.app.string();
        more.assistant(at("15:00:00"), Json::array(), "m-grown", "claude-sonnet-4-5", test::input_tokens(300));
        test::write_file(input, test::read_file(input) + more.text());
        test::set_mtime_ms(input, test::ms("15:00:00"));
      }
      return;
    case Since::rewritten: {
      // The side branch's head amended, its author and date kept: git
      // gives it under another hash.
      test::git_in(input, {"checkout", "-q", "topic"});
      test::write_file(input / "c", "3\n3b\n");
      test::git_in(input, {"add", "c"});
      const std::string date = "@" + std::to_string(secs("12:00:00")) + " +0000";
      test::git_in(input, {"commit", "-q", "--amend", "--no-edit"},
                   {{"GIT_COMMITTER_DATE", date}, {"GIT_COMMITTER_NAME", "Me"}, {"GIT_COMMITTER_EMAIL", "me@example.com"}});
      test::git_in(input, {"checkout", "-q", "main"});
      return;
    }
    case Since::moved: {
      // A transcript to another project folder of the agent's (a project
      // renamed); a repository out of the way.
      fs::path to = day.dir / "moved" / fs::relative(input, day.dir);
      const fs::path in_projects = fs::relative(input, day.projects);
      if (!in_projects.empty() && *in_projects.begin() != "..") {
        to = day.projects / ("-moved" + in_projects.begin()->string());
        for (auto it = std::next(in_projects.begin()); it != in_projects.end(); ++it) to /= *it;
      }
      fs::create_directories(to.parent_path());
      fs::rename(input, to);
      return;
    }
  }
}

}  // namespace

// Every path that makes a stored day again (each step of the upgrade, the
// usage recount among them, and the rebuild of a day stored before its end)
// against every input it reads (a session's transcript, its subagent's file,
// a session in a temporary folder, the repository) gone, cut short, moved
// or grown, and the repository's history rewritten: nothing stored goes
// down or away (a commit, unless git gives it in another form; a use of the
// day, its rows, projects and sessions; a request), what is on disk is added
// (the commits git reads, the use of the subagent written after the day was
// stored, the files of each request the transcripts still hold, the current
// prices), and the day's sums are the sums of their sessions.
TEST(ReportUpgrade, NoStepTakesAwayWhatItCannotReadAgain) {
  struct Input {
    const char* name;
    fs::path (*path)(const WholeDay&);
  } inputs[] = {
      {"the session's transcript", [](const WholeDay& d) { return d.own_transcript(); }},
      {"its subagent's file", [](const WholeDay& d) { return d.own_subagent(); }},
      {"the temporary folder's session", [](const WholeDay& d) { return d.scratch(); }},
      {"the repository", [](const WholeDay& d) { return d.app; }},
  };
  const std::pair<Since, const char*> states[] = {{Since::gone, "gone"},
                                                  {Since::cut_short, "cut short"},
                                                  {Since::moved, "moved"},
                                                  {Since::grown, "grown"},
                                                  {Since::rewritten, "rewritten"}};
  std::vector<std::pair<std::string, std::function<void(const WholeDay&)>>> rows = {
      {"every input present", [](const WholeDay&) {}}};
  for (const Input& in : inputs)
    for (const auto& [what, label] : states) {
      if (what == Since::rewritten && std::string(in.name) != "the repository") continue;
      rows.emplace_back(std::string(in.name) + " " + label,
                        [in, what = what](const WholeDay& d) { befall(d, in.path(d), what); });
    }
  // Several sessions changing at once.
  rows.emplace_back("the session's transcript cut short while the temporary folder's session grows",
                    [](const WholeDay& d) {
                      befall(d, d.own_transcript(), Since::cut_short);
                      befall(d, d.scratch(), Since::grown);
                    });
  // A fork (`--resume --fork-session`, `/branch`) of the stored session
  // made after the day was stored: a new transcript that begins with copies
  // of the session's lines, then a request of its own.
  rows.emplace_back("the session forked", [](const WholeDay& d) {
    std::string copied;
    for (const std::string& line : test::lines_of(test::read_file(d.own_transcript()))) {
      Json j = Json::parse(line);
      j["forkedFrom"] = {{"sessionId", "s-own"}, {"messageUuid", j.value("uuid", "")}};
      copied += json::dump_compact(j) + "\n";
    }
    Transcript own;
    own.cwd = d.app.string();
    own.prompt(at("14:00:00"), "a forked question");
    own.assistant(at("14:01:00"), Json::array(), "m-fork", "claude-sonnet-4-5", test::input_tokens(300));
    const fs::path fork = d.projects / "-app" / "s-fork.jsonl";
    test::write_file(fork, copied + own.text());
    test::set_mtime_ms(fork, test::ms("14:01:00"));
  });
  rows.emplace_back("the session's transcript gone while a new session appears", [](const WholeDay& d) {
    befall(d, d.own_transcript(), Since::gone);
    Transcript t;
    t.cwd = d.app.string();
    t.prompt(at("13:00:00"), "a new task");
    t.assistant(at("13:01:00"), Json::array(), "m-new", "claude-sonnet-4-5", test::input_tokens(700));
    test::write_left_at(t, d.projects / "-app" / "s-new.jsonl", at("13:01:00"));
  });
  // The paths: the upgrade with one step due, and the rebuild.
  std::vector<std::string> paths;
  for (const DueStep& step : kDueSteps) paths.push_back(step.name);
  paths.push_back("rebuild");

  size_t checked = 0;
  for (const auto& [row, since] : rows) {
    WholeDay day;
    use_home(day.dir);
    auto built = day.build("2025-03-10", 0);
    ASSERT_TRUE(built.ok());
    const Report current = stored_records(*built, 1741650000000);
    day.add_killed_subagent();
    since(day);
    auto fresh = day.build("2025-03-10", 0);
    ASSERT_TRUE(fresh.ok());
    const RequestIndex fresh_index(*fresh);

    for (const std::string& path : paths) {
      SCOPED_TRACE(row + ", " + path);
      ++checked;
      Report stored = current;
      Report r = stored;
      if (path == "rebuild") {
        auto remade = remade_day(stored.digest, *fresh, {});
        ASSERT_TRUE(remade);
        r.digest = std::move(*remade);
      } else {
        for (const DueStep& step : kDueSteps)
          if (path == step.name) step.make_due(stored);
        r = stored;
        Counted counted;
        EXPECT_TRUE(upgrade_stored_report(r, 0, counted.builder([&](auto d, auto o) { return day.build(d, o); })));
        EXPECT_LE(counted.calls, 1);
      }
      const DayDigest& d = r.digest;

      // Nothing stored goes down or away: a commit is there under its hash,
      // or under git's where git gives it in another form.
      ASSERT_EQ(d.projects.size(), stored.digest.projects.size());
      for (size_t i = 0; i < d.projects.size(); ++i) {
        const auto& now_commits = d.projects[i].commits;
        for (const Commit& c : stored.digest.projects[i].commits)
          EXPECT_TRUE(std::any_of(now_commits.begin(), now_commits.end(), [&](const Commit& k) {
            return k.hash == c.hash || (k.t == c.t && k.author == c.author && k.subject == c.subject);
          })) << c.subject;
        ASSERT_GE(d.projects[i].sessions.size(), stored.digest.projects[i].sessions.size());
        for (size_t k = 0; k < stored.digest.projects[i].sessions.size(); ++k) {
          const auto& was = stored.digest.projects[i].sessions[k].turns;
          const auto& now = d.projects[i].sessions[k].turns;
          ASSERT_GE(now.size(), was.size());
          for (size_t t = 0; t < was.size(); ++t) EXPECT_EQ(now[t].start, was[t].start);
        }
      }
      const auto after = uses_of(d);
      for (const auto& [what, u] : uses_of(stored.digest)) {
        ASSERT_TRUE(after.count(what)) << what << " gone";
        EXPECT_TRUE(holds(*after.at(what), *u)) << what;
      }

      // What is on disk is added.
      if (path == "commits" || path == "rebuild") {
        for (const Commit& c : fresh->projects.empty() ? std::vector<Commit>{} : fresh->projects[0].commits)
          EXPECT_TRUE(std::any_of(d.projects[0].commits.begin(), d.projects[0].commits.end(),
                                  [&](const Commit& k) { return k.hash == c.hash && k.mine == c.mine; }))
              << c.subject;
        // Each commit once: a rewritten one stands for the stored one.
        std::set<std::string> subjects;
        for (const Commit& c : d.projects[0].commits) EXPECT_TRUE(subjects.insert(c.subject).second) << c.subject;
        EXPECT_EQ(d.metrics.commits, d.projects[0].commits.size());
        EXPECT_TRUE(d.metrics.my_commits);
      }
      if (path == "usage recount" || path == "rebuild") {
        for (const auto& [what, u] : uses_of(*fresh))
          if (after.count(what)) {
            EXPECT_TRUE(holds(*after.at(what), *u)) << what << " below the transcripts";
          }
        EXPECT_TRUE(holds(*d.metrics.usage, *fresh->metrics.usage));
        EXPECT_EQ(session_tokens(d)["s-killed"], 2009u);
        // A fork's copies are the forked session's: counted once, there.
        if (row == "the session forked") {
          EXPECT_EQ(session_tokens(d)["s-own"], session_tokens(stored.digest)["s-own"]);
          EXPECT_EQ(d.metrics.usage->tokens.total(), fresh->metrics.usage->tokens.total());
        }
        expect_sums_are_their_sessions(d);
        expect_sums_add_up(d);
      }
      if (path == "rebuild") {
        // A session new on disk is listed with its requests, each request
        // once, numbered across the day.
        std::set<std::string> ids;
        for (const ProjectDigest& fp : fresh->projects)
          for (const SessionDigest& fs : fp.sessions) {
            if (std::any_of(stored.digest.projects.begin(), stored.digest.projects.end(), [&](const ProjectDigest& p) {
                  return std::any_of(p.sessions.begin(), p.sessions.end(),
                                     [&](const SessionDigest& k) { return k.session == fs.session; });
                }))
              continue;
            bool listed = false;
            for (const ProjectDigest& p : d.projects)
              for (const SessionDigest& k : p.sessions)
                if (k.session == fs.session) listed = k.turns.size() == fs.turns.size();
            EXPECT_TRUE(listed) << fs.session;
          }
        size_t turns = 0;
        for (const ProjectDigest& p : d.projects)
          for (const SessionDigest& k : p.sessions)
            for (const Turn& t : k.turns) {
              ++turns;
              EXPECT_TRUE(ids.insert(t.id).second) << t.id;
            }
        EXPECT_EQ(ids.size(), turns);
      }
      if (path == "request files") {
        for (const ProjectDigest& p : d.projects)
          for (const SessionDigest& s : p.sessions)
            for (const Turn& t : s.turns)
              if (const Turn* f = fresh_index.request(s.session, t.start)) {
                EXPECT_EQ(t.files, f->files) << t.id;
                EXPECT_EQ(t.root, f->root) << t.id;
              }
        EXPECT_TRUE(r.turn_files_read.has_value());
      }
      if (path == "prices") {
        for (const auto& [what, u] : after) {
          EXPECT_EQ(u->tokens, uses_of(stored.digest).at(what)->tokens) << what;
          for (const auto& [name, m] : u->by_model) {
            ASSERT_TRUE(m.cost) << what << " " << name;
            EXPECT_NEAR(*m.cost, *model_cost(name, m.tokens), 1e-9) << what << " " << name;
          }
        }
      }
    }
  }
  EXPECT_EQ(checked, 21u * 5u);
}
