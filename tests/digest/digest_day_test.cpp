#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "digest/digest.h"
#include "digest/digest_batch.h"
#include "git_support.h"
#include "reports/daily.h"
#include "transcripts.h"
#include "digest/usage.h"

using namespace kelto;

namespace {

namespace fs = std::filesystem;
using json::Json;
using test::at;
using test::counts;
using test::ms;
using test::Transcript;
using CodexSession = test::CodexSession;

constexpr uint64_t kSec = 1000;
constexpr uint64_t kMin = 60 * kSec;

uint64_t secs(const char* hhmmss, const char* date = "2025-03-10") { return ms(hhmmss, date) / 1000; }

Json edit(const fs::path& file) { return {{"file_path", file.string()}, {"old_string", "a"}, {"new_string", "b"}}; }

// A fresh folder for a day, with git and the Codex home kept inside it.
fs::path fresh_day_dir() {
  fs::path dir = fs::canonical(test::scratch_dir());
  test::isolate_git(dir / "home");
  test::set_env("CODEX_HOME", (dir / "codex").string());
  return dir;
}

// The day of 2025-03-10 at UTC from the Claude Code folder `dir`/claude.
std::optional<DayDigest> claude_day(const fs::path& dir) {
  DigestSources sources;
  sources.claude_dirs = {dir / "claude"};
  return compute_day_digest("2025-03-10", 0, sources);
}

// One day of both agents' work:
// - Claude Code in app/src (a repository) at 09:00 and 09:30, editing the
//   app and, in the first request, two files of the repository lib;
// - Codex in a linked worktree of app at 09:02:30, and once more at 16:00 UTC;
// - Claude Code in plain (no repository) at 11:00, and at 20:00 UTC the day
//   before;
// - Claude Code in a temporary folder, and Codex in an excluded folder.
struct Day {
  fs::path dir, app, worktree, lib, plain, secret, claude;
  DigestSources sources;

  Day() {
    dir = fresh_day_dir();
    test::git_in(dir, {"config", "--global", "user.email", "me@example.com"});
    app = dir / "app";
    worktree = dir / "app-feature";
    lib = dir / "lib";
    plain = dir / "plain";
    secret = dir / "secret";
    claude = dir / "claude";
    fs::create_directories(plain);

    test::git_init(app);
    test::commit_file(app, "src/main.cc", "int main() {}\n", "init", secs("01:00:00", "2025-03-09"));
    test::git_in(app, {"worktree", "add", "-q", "-b", "feature", worktree.string()});
    test::commit_file(app, "src/main.cc", "int main() { return 0; }\n", "return zero", secs("10:00:00"));
    test::commit_file(app, "README", "a\nb\n", "readme", secs("12:00:00"), {"Kim", "kim@example.com"});
    test::git_init(lib);
    test::commit_file(lib, "lib.h", "x\ny\nz\n", "lib header", secs("09:10:00"));

    Transcript a;
    a.cwd = (app / "src").string();
    a.prompt(at("09:00:00"), "fix main");
    a.tool_done(at("09:02:00"), "t1", "Edit", edit(app / "src" / "main.cc"));
    a.tool_done(at("09:03:00"), "t2", "Edit", edit(lib / "lib.h"));
    a.tool_done(at("09:04:00"), "t3", "Write", edit(lib / "lib.cc"));
    a.reply(at("09:05:00"), "Fixed.");
    a.prompt(at("09:30:00"), "readme too");
    a.tool_done(at("09:31:00"), "t4", "Edit", edit(app / "README"));
    a.write(claude / "projects" / "-app-src" / "aaaa.jsonl");

    Transcript c;
    c.cwd = plain.string();
    c.prompt(at("20:00:00", "2025-03-09"), "late idea");
    c.prompt(at("11:00:00"), "notes");
    c.tool_done(at("11:01:00"), "t5", "Write", edit(plain / "notes.txt"));
    c.reply(at("11:20:00"), "Written.");
    c.write(claude / "projects" / "-plain" / "cccc.jsonl");

    Transcript d;
    d.cwd = "/tmp/kelto-scratch";
    d.prompt(at("10:00:00"), "try something");
    d.reply(at("10:01:00"), "Tried.");
    d.write(claude / "projects" / "-tmp" / "dddd.jsonl");

    CodexSession b;
    b.meta(at("09:02:00"), worktree.string(), "feature", "bbbb")
        .context(at("09:02:00"), "gpt-5")
        .prompt(at("09:02:30"), "add a flag")
        .call(at("09:03:30"))
        .tokens(at("09:03:40"), counts(1000000, 0, 0))
        .call(at("16:00:00"));
    b.write(dir / "codex" / "sessions" / "2025" / "03" / "10", "rollout-bbbb.jsonl");

    CodexSession e;
    e.meta(at("09:00:00"), (secret / "sub").string(), "main", "eeee")
        .prompt(at("09:00:01"), "secret work")
        .tokens(at("09:00:02"), counts(777000, 0, 0));
    e.write(dir / "codex" / "sessions" / "2025" / "03" / "10", "rollout-eeee.jsonl");

    sources.claude_dirs = {claude};
    sources.excluded_dirs = {secret.string() + "/"};
  }
};

const SessionDigest* find_session(const DayDigest& d, std::string_view id) {
  for (const auto& p : d.projects)
    for (const auto& s : p.sessions)
      if (s.session == id) return &s;
  return nullptr;
}

}  // namespace

TEST(DayDigest, BothAgentsByRepository) {
  Day f;
  auto d = compute_day_digest("2025-03-10", 0, f.sources);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->date, "2025-03-10");
  EXPECT_EQ(d->start, test::kDay.start);
  EXPECT_EQ(d->end, test::kDay.end);
  EXPECT_EQ(d->usage_counting, kUsageCountingRule);

  ASSERT_EQ(d->projects.size(), 2u);
  // The app has more work time, so it comes first.
  const ProjectDigest& app = d->projects[0];
  EXPECT_EQ(app.name, "app");
  EXPECT_EQ(app.root, f.app.string());
  EXPECT_EQ(app.related_roots, std::vector<std::string>{f.lib.string()});
  ASSERT_EQ(app.sessions.size(), 2u);
  // Both the app's sub-folder and its worktree belong to the app.
  EXPECT_EQ(app.sessions[0].session, "aaaa");
  EXPECT_EQ(app.sessions[1].session, "bbbb");
  EXPECT_EQ(app.sessions[0].first_at, ms("09:00:00"));
  EXPECT_EQ(app.sessions[0].last_at, ms("09:31:00"));
  EXPECT_EQ(app.sessions[1].last_at, ms("16:00:00"));
  EXPECT_TRUE(app.sessions[0].activity.empty());

  ASSERT_EQ(app.commits.size(), 3u);
  EXPECT_EQ(app.commits[0].subject, "lib header");
  EXPECT_EQ(app.commits[0].repo, "lib");
  EXPECT_EQ(app.commits[0].insertions, 3u);
  EXPECT_EQ(app.commits[1].subject, "return zero");
  EXPECT_EQ(app.commits[1].repo, std::nullopt);
  EXPECT_EQ(app.commits[1].mine, true);
  EXPECT_EQ(app.commits[2].subject, "readme");
  EXPECT_EQ(app.commits[2].author, "Kim");

  const ProjectDigest& plain = d->projects[1];
  EXPECT_EQ(plain.name, "plain");
  EXPECT_EQ(plain.root, f.plain.string());
  EXPECT_TRUE(plain.related_roots.empty());
  EXPECT_TRUE(plain.commits.empty());

  // Turns: ids by start across the day; the repository most files lie in;
  // work time on the one shared timeline.
  const auto& a = app.sessions[0].turns;
  const auto& b = app.sessions[1].turns;
  const auto& c = plain.sessions[0].turns;
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(a[0].id, "t1");
  EXPECT_EQ(b[0].id, "t2");
  EXPECT_EQ(a[1].id, "t3");
  EXPECT_EQ(c[0].id, "t4");
  EXPECT_EQ(a[0].root, f.lib.string());
  EXPECT_EQ(a[1].root, f.app.string());
  EXPECT_EQ(b[0].root, std::nullopt);
  EXPECT_EQ(c[0].root, std::nullopt);  // not a repository
  // 09:00 09:02 | 09:02:30 | 09:03 | 09:03:30 | 09:04 09:05 for a and b.
  EXPECT_EQ(a[0].active_ms, 4 * kMin);
  EXPECT_EQ(b[0].active_ms, 1 * kMin);
  EXPECT_EQ(a[1].active_ms, 1 * kMin);
  EXPECT_EQ(c[0].active_ms, 1 * kMin);

  EXPECT_EQ(app.metrics.sessions, 2u);
  EXPECT_EQ(app.metrics.prompts, 3u);
  EXPECT_EQ(app.metrics.active_minutes, 6u);
  EXPECT_EQ(app.metrics.files_touched, 4u);
  EXPECT_EQ(app.metrics.commits, 3u);
  EXPECT_EQ(app.metrics.my_commits, 2u);
  EXPECT_EQ(plain.metrics.active_minutes, 1u);

  // The day: the two projects' sessions and commits; the scratch session's
  // use counts in the day's usage but nowhere else; the excluded one counts
  // nowhere.
  EXPECT_EQ(d->metrics.sessions, 3u);
  EXPECT_EQ(d->metrics.prompts, 4u);
  EXPECT_EQ(d->metrics.active_minutes, 7u);
  EXPECT_EQ(d->metrics.commits, 3u);
  EXPECT_EQ(d->metrics.by_hour[9], 9u);
  EXPECT_EQ(d->metrics.by_hour[16], 1u);
  ASSERT_EQ(d->scratch_usage.count("claude"), 1u);
  EXPECT_EQ(d->scratch_usage.count("codex"), 0u);
  uint64_t scratch = d->scratch_usage.at("claude").tokens.total();
  EXPECT_GT(scratch, 0u);
  uint64_t claude_in_projects = app.sessions[0].usage.tokens.total() + plain.sessions[0].usage.tokens.total();
  EXPECT_EQ(d->agent_usage.at("claude").tokens.total(), claude_in_projects + scratch);
  EXPECT_EQ(d->agent_usage.at("codex").tokens.input, 1000000u);
  EXPECT_EQ(d->metrics.usage->tokens.total(), claude_in_projects + 1000000 + scratch);
  EXPECT_DOUBLE_EQ(d->agent_usage.at("codex").cost, 1.25);
  EXPECT_EQ(d->project_usage.size(), 2u);
  EXPECT_EQ(d->project_usage.at("app").tokens.total(), app.metrics.usage->tokens.total());
  EXPECT_EQ(find_session(*d, "eeee"), nullptr);
  EXPECT_EQ(find_session(*d, "dddd"), nullptr);

  // What is stored reads back as the same digest.
  auto back = read_day_digest(json::parse_strict(json::dump_compact(write_day_digest(*d))).value());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *d);
}

TEST(DayDigest, TheWindowFollowsTheUtcOffset) {
  Day f;
  // At +9 hours the day runs from 15:00 UTC the day before: the late idea of
  // 20:00 UTC belongs to it and Codex's call at 16:00 UTC does not.
  auto d = compute_day_digest("2025-03-10", 9 * 3600, f.sources);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->start, test::kDay.start - 9 * 3600 * kSec);
  ASSERT_EQ(d->projects.size(), 2u);
  EXPECT_EQ(d->projects[0].name, "app");
  EXPECT_EQ(d->projects[0].sessions[1].last_at, ms("09:03:30"));
  EXPECT_EQ(d->projects[0].commits.size(), 3u);
  const auto& c = d->projects[1].sessions[0].turns;
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].prompt, "late idea");
  // The late idea is the day's first request.
  EXPECT_EQ(c[0].id, "t1");
  EXPECT_EQ(d->projects[0].sessions[0].turns[0].id, "t2");
  EXPECT_EQ(d->metrics.prompts, 5u);
  // Hours are local: 09:00 UTC is 18:00, 20:00 UTC the day before is 05:00.
  EXPECT_EQ(d->metrics.by_hour[18], 9u);
  EXPECT_EQ(d->metrics.by_hour[5], 1u);
  EXPECT_EQ(d->metrics.by_hour[1], 0u);
  ASSERT_EQ(d->agent_usage.at("codex").by_hour.size(), 24u);
  EXPECT_DOUBLE_EQ(d->agent_usage.at("codex").by_hour[18], 1.25);
}

TEST(DayDigest, EmptyDaysAndBadDates) {
  fs::path dir = fresh_day_dir();
  DigestSources sources;
  sources.claude_dirs = {dir / "claude"};
  EXPECT_FALSE(compute_day_digest("2025-3-10", 0, sources));
  EXPECT_FALSE(compute_day_digest("yesterday", 0, sources));

  auto d = claude_day(dir);
  ASSERT_TRUE(d);
  DayDigest want;
  want.date = "2025-03-10";
  want.start = test::kDay.start;
  want.end = test::kDay.end;
  want.metrics.by_hour.assign(24, 0);
  want.metrics.my_commits = 0;
  want.metrics.usage = Usage{};
  want.usage_counting = kUsageCountingRule;
  EXPECT_EQ(*d, want);
}

TEST(DayDigest, SessionsWithoutAnAbsoluteFolderNeverRunGit) {
  fs::path dir = fresh_day_dir();
  // kelto's own working folder is a repository with a commit of the day; a
  // session whose folder is relative (or empty) must not be credited with it.
  fs::path own = dir / "own";
  test::git_init(own);
  test::commit_file(own, "x", "x\n", "own commit", secs("09:00:00"));
  ASSERT_EQ(::chdir(own.c_str()), 0);
  fs::create_directories(own / "src");

  Transcript t;
  t.cwd = "src";
  t.prompt(at("09:00:00"), "go");
  t.tool_done(at("09:01:00"), "t1", "Edit", edit("src/a.cc"));
  t.write(dir / "claude" / "projects" / "p" / "rel.jsonl");
  Transcript u;
  u.cwd = "";
  u.prompt(at("09:00:00"), "go");
  u.write(dir / "claude" / "projects" / "p" / "empty.jsonl");
  auto d = claude_day(dir);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->projects.size(), 2u);
  for (const auto& p : d->projects) {
    EXPECT_TRUE(p.commits.empty()) << p.root;
    EXPECT_TRUE(p.related_roots.empty()) << p.root;
    EXPECT_EQ(p.sessions[0].turns[0].root, std::nullopt) << p.root;
  }
  // Grouped by their folder text.
  EXPECT_EQ(d->projects[0].root, "src");
  EXPECT_EQ(d->projects[0].name, "src");
  EXPECT_EQ(d->projects[1].root, "");
}

TEST(DayDigest, TiesKeepRootAndPositionOrder) {
  fs::path dir = fresh_day_dir();
  fs::path alpha = dir / "alpha", zeta = dir / "zeta";
  test::git_init(alpha);
  test::git_init(zeta);

  Transcript z;
  z.cwd = zeta.string();
  z.prompt(at("09:00:00"), "both");
  z.tool_done(at("09:01:00"), "t1", "Edit", edit(alpha / "b.txt"));
  z.tool_done(at("09:01:00"), "t2", "Edit", edit(zeta / "a.txt"));
  z.write(dir / "claude" / "projects" / "z" / "zzzz.jsonl");
  Transcript a;
  a.cwd = alpha.string();
  a.prompt(at("09:00:00"), "same moment");
  a.reply(at("09:01:00"), "ok");
  a.write(dir / "claude" / "projects" / "a" / "aaaa.jsonl");

  auto d = claude_day(dir);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->projects.size(), 2u);
  // Equal work time: root order.
  EXPECT_EQ(d->projects[0].name, "alpha");
  EXPECT_EQ(d->projects[1].name, "zeta");
  // Requests of the same millisecond: project order.
  EXPECT_EQ(d->projects[0].sessions[0].turns[0].id, "t1");
  EXPECT_EQ(d->projects[1].sessions[0].turns[0].id, "t2");
  // One file in each repository: the project's own root wins the tie.
  EXPECT_EQ(d->projects[1].sessions[0].turns[0].root, zeta.string());
  // A repository that is itself a project of the day is no related root.
  EXPECT_TRUE(d->projects[1].related_roots.empty());
  // Shared time counts once, for the turn whose moment came first.
  EXPECT_EQ(d->projects[0].sessions[0].turns[0].active_ms + d->projects[1].sessions[0].turns[0].active_ms, kMin);
}

// A session that ended while its subagent still ran past midnight: the next
// day it wrote no prompt or reply of its own, yet the tokens its subagent
// (and a sidechain of its own file) spent then count on that day, in the
// day's, the project's and the agent's usage, without the session being
// listed as worked on. The folder it was in decides the project, and an
// excluded folder still counts nowhere.
TEST(DayDigest, UsageOfADayWithoutTheSessionsOwnWorkCountsOnThatDay) {
  fs::path dir = fresh_day_dir();
  const fs::path app = dir / "app", web = dir / "web", secret = dir / "secret";
  for (const fs::path& f : {app, web, secret}) fs::create_directories(f);
  const fs::path projects = dir / "claude" / "projects";
  auto tokens = [](uint64_t input, uint64_t output) {
    return Json{{"input_tokens", input}, {"output_tokens", output}};
  };
  const Json none = Json::array();
  // A session in `folder` whose last request falls before midnight, with a
  // sidechain line of its own file and a subagent transcript that go on
  // after it.
  auto across_midnight = [&](const fs::path& folder, const std::string& id, uint64_t scale) {
    Transcript t;
    t.cwd = folder.string();
    t.prompt(at("23:40:00", "2025-03-09"), "run the long check");
    t.assistant(at("23:41:00", "2025-03-09"), none, id + "-own", "claude-sonnet-4-5", tokens(100 * scale, 0));
    t.assistant(at("00:10:00"), none, id + "-side", "claude-haiku-4-5", tokens(0, 7 * scale), nullptr, true);
    fs::path file = t.write(projects / folder.filename() / (id + ".jsonl"));
    Transcript sub;
    sub.cwd = folder.string();
    sub.assistant(at("23:50:00", "2025-03-09"), none, id + "-sub1", "claude-haiku-4-5", tokens(20 * scale, 0));
    sub.assistant(at("00:20:00"), none, id + "-sub2", "claude-haiku-4-5", tokens(2000 * scale, 9 * scale));
    sub.write(projects / folder.filename() / id / "subagents" / "agent-a1.jsonl");
  };
  across_midnight(app, "s-app", 1);
  across_midnight(web, "s-web", 10);
  across_midnight(secret, "s-secret", 100);
  // Work of the day in `web` by another session.
  Transcript w;
  w.cwd = web.string();
  w.prompt(at("09:00:00"), "style the page");
  w.assistant(at("09:01:00"), none, "w-1", "claude-sonnet-4-5", tokens(5, 5), "end_turn");
  w.write(projects / "web" / "w.jsonl");

  DigestSources sources;
  sources.claude_dirs = {dir / "claude"};
  sources.excluded_dirs = {secret.string()};
  auto d = compute_day_digest("2025-03-10", 0, sources);
  ASSERT_TRUE(d);
  const Tokens app_late{2000, 7 + 9, 0, 0, 0}, web_late{20000, 70 + 90, 0, 0, 0}, web_own{5, 5, 0, 0, 0};
  // Only the session that worked that day is listed.
  ASSERT_EQ(d->projects.size(), 1u);
  EXPECT_EQ(d->projects[0].name, "web");
  ASSERT_EQ(d->projects[0].sessions.size(), 1u);
  EXPECT_EQ(d->projects[0].sessions[0].session, "w");
  EXPECT_EQ(d->metrics.sessions, 1u);
  EXPECT_EQ(d->projects[0].metrics.sessions, 1u);

  Tokens web_all = web_late;
  web_all.add(web_own);
  Tokens day_all = web_all;
  day_all.add(app_late);
  ASSERT_TRUE(d->metrics.usage);
  EXPECT_EQ(d->metrics.usage->tokens, day_all);
  ASSERT_TRUE(d->projects[0].metrics.usage);
  EXPECT_EQ(d->projects[0].metrics.usage->tokens, web_all);
  ASSERT_EQ(d->agent_usage.size(), 1u);
  EXPECT_EQ(d->agent_usage.at("claude").tokens, day_all);
  ASSERT_EQ(d->project_usage.size(), 2u);
  EXPECT_EQ(d->project_usage.at("app").tokens, app_late);
  EXPECT_EQ(d->project_usage.at("web").tokens, web_all);
  EXPECT_EQ(d->metrics.usage->by_model.at("claude-haiku-4-5").tokens.total(),
            app_late.total() + web_late.total());

  // The day before counts what fell before midnight, and only that.
  auto before = compute_day_digest("2025-03-09", 0, sources);
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->metrics.usage);
  EXPECT_EQ(before->metrics.usage->tokens, (Tokens{(100 + 20) * 11, 0, 0, 0, 0}));
  EXPECT_EQ(before->metrics.sessions, 2u);

  // Read as a report over several days reads them: the same digests.
  const std::string alone = json::dump_compact(write_day_digest(*d));
  const std::string alone_before = json::dump_compact(write_day_digest(*before));
  TranscriptBatch batch({*parse_local_day("2025-03-09", 0), *parse_local_day("2025-03-10", 0)});
  batch.read_ahead(sources.claude_dirs);
  auto d2 = compute_day_digest("2025-03-10", 0, sources);
  auto before2 = compute_day_digest("2025-03-09", 0, sources);
  ASSERT_TRUE(d2 && before2);
  EXPECT_EQ(json::dump_compact(write_day_digest(*d2)), alone);
  EXPECT_EQ(json::dump_compact(write_day_digest(*before2)), alone_before);
}

// Claude Code leaves each file's time at its last line. A session killed
// while its subagent ran on past midnight has a transcript older than the
// next day, and a subagent folder may outlive its session's transcript:
// every usage line of every file still counts on its own day, found by the
// file's own time, the same whether a day is made alone or in a batch.
TEST(DayDigest, SubagentTokensCountOnTheirDayWhateverTheirSessionsFile) {
  fs::path dir = fresh_day_dir();
  const fs::path app = dir / "app", web = dir / "web", secret = dir / "secret";
  for (const fs::path& f : {app, web, secret}) fs::create_directories(f);
  const fs::path projects = dir / "claude" / "projects";
  const Json none = Json::array();
  using test::input_tokens;
  using test::write_left_at;
  // Killed before midnight while its subagent ran on for two more days.
  {
    Transcript t;
    t.cwd = app.string();
    t.prompt(at("23:40:00", "2025-03-09"), "run the long check");
    t.assistant(at("23:41:00", "2025-03-09"), none, "k-own", "claude-sonnet-4-5", input_tokens(1));
    write_left_at(t, projects / "-app" / "killed.jsonl", at("23:41:00", "2025-03-09"));
    Transcript sub;
    sub.cwd = app.string();
    sub.assistant(at("23:50:00", "2025-03-09"), none, "k-sub1", "claude-haiku-4-5", input_tokens(10));
    sub.assistant(at("00:20:00"), none, "k-sub2", "claude-haiku-4-5", input_tokens(100));
    sub.assistant(at("01:00:00", "2025-03-11"), none, "k-sub3", "claude-haiku-4-5", input_tokens(1000));
    write_left_at(sub, projects / "-app" / "killed" / "subagents" / "agent-a1.jsonl", at("01:00:00", "2025-03-11"));
  }
  // A session whose transcript is gone: its subagents, one of them old.
  auto gone = [&](const fs::path& folder, const std::string& id, uint64_t scale) {
    Transcript sub;
    sub.cwd = folder.string();
    sub.assistant(at("02:00:00"), none, id + "-1", "claude-haiku-4-5", input_tokens(20000 * scale));
    sub.assistant(at("03:00:00"), none, id + "-2", "claude-opus-4-5", input_tokens(300000 * scale));
    write_left_at(sub, projects / ("-" + folder.filename().string()) / id / "subagents" / "agent-b1.jsonl", at("03:00:00"));
    Transcript old;
    old.cwd = folder.string();
    old.assistant(at("12:00:00", "2025-03-08"), none, id + "-0", "claude-haiku-4-5", input_tokens(4000000 * scale));
    write_left_at(old, projects / ("-" + folder.filename().string()) / id / "subagents" / "agent-b0.jsonl",
          at("12:00:00", "2025-03-08"));
  };
  gone(web, "lost", 1);
  gone(secret, "hidden", 10);

  DigestSources sources;
  sources.claude_dirs = {dir / "claude"};
  sources.excluded_dirs = {secret.string()};
  struct Want {
    const char* date;
    Tokens day;
    std::map<std::string, uint64_t> projects;  // project usage, token totals
  } want[] = {
      {"2025-03-08", {4000000, 0, 0, 0, 0}, {{"web", 4000000}}},
      {"2025-03-09", {11, 0, 0, 0, 0}, {{"app", 11}}},
      {"2025-03-10", {320100, 0, 0, 0, 0}, {{"app", 100}, {"web", 320000}}},
      {"2025-03-11", {1000, 0, 0, 0, 0}, {{"app", 1000}}},
  };
  std::vector<std::string> alone;
  for (const Want& w : want) {
    SCOPED_TRACE(w.date);
    auto d = compute_day_digest(w.date, 0, sources);
    ASSERT_TRUE(d && d->metrics.usage);
    EXPECT_EQ(d->metrics.usage->tokens, w.day);
    EXPECT_EQ(d->agent_usage.at("claude").tokens, w.day);
    std::map<std::string, uint64_t> rows;
    for (const auto& [name, u] : d->project_usage) rows[name] = u.tokens.total();
    EXPECT_EQ(rows, w.projects);
    alone.push_back(json::dump_compact(write_day_digest(*d)));
  }
  // Read as a report over the days reads them: the same digests.
  std::vector<DayWindow> windows;
  for (const Want& w : want) windows.push_back(*parse_local_day(w.date, 0));
  TranscriptBatch batch(windows);
  batch.read_ahead(sources.claude_dirs);
  for (size_t i = 0; i < std::size(want); ++i) {
    auto d = compute_day_digest(want[i].date, 0, sources);
    ASSERT_TRUE(d);
    EXPECT_EQ(json::dump_compact(write_day_digest(*d)), alone[i]) << want[i].date;
  }
}

// Codex across midnight: a turn that ran on past midnight without another
// word still spent the next day's tokens, and Codex files a session under
// the date of its own zone, which may be a day later than kelto's (Codex in
// a container on UTC, kelto in Los Angeles). Both count on their day.
TEST(DayDigest, CodexWorkAcrossMidnightCountsOnItsDay) {
  fs::path dir = fresh_day_dir();
  const fs::path app = dir / "app";
  fs::create_directories(app);
  const fs::path sessions = dir / "codex" / "sessions";
  constexpr int64_t kLosAngeles = -8 * 3600;

  // Started at 23:30 on the 9th in Los Angeles (07:30 UTC on the 10th),
  // its last tokens after local midnight, no task_complete.
  CodexSession ran_on;
  ran_on.meta(at("07:30:00"), app.string(), "main", "ran-on")
      .context(at("07:30:00"), "gpt-5")
      .prompt(at("07:30:00"), "migrate the data")
      .tokens(at("07:50:00"), counts(1000, 0, 0))
      .tokens(at("08:20:00"), counts(64000, 0, 0));
  ran_on.write(sessions / "2025" / "03" / "10", "rollout-ran-on.jsonl");
  // 18:00 on the 10th in Los Angeles is 02:00 UTC on the 11th: Codex on UTC
  // files it under the 11th.
  CodexSession evening;
  evening.meta(at("02:00:00", "2025-03-11"), app.string(), "main", "evening")
      .context(at("02:00:00", "2025-03-11"), "gpt-5")
      .prompt(at("02:00:00", "2025-03-11"), "write the release notes")
      .tokens(at("02:05:00", "2025-03-11"), counts(42000, 0, 0))
      .done(at("02:06:00", "2025-03-11"), "Written.");
  evening.write(sessions / "2025" / "03" / "11", "rollout-evening.jsonl");

  DigestSources sources;
  auto d = compute_day_digest("2025-03-10", kLosAngeles, sources);
  ASSERT_TRUE(d);
  // The evening's session is the day's work; the one that ran on only
  // spent tokens, counted on the day and in its project but listed nowhere.
  ASSERT_EQ(d->projects.size(), 1u);
  ASSERT_EQ(d->projects[0].sessions.size(), 1u);
  EXPECT_EQ(d->projects[0].sessions[0].session, "evening");
  EXPECT_EQ(d->projects[0].sessions[0].title, "write the release notes");
  ASSERT_EQ(d->agent_usage.count("codex"), 1u);
  EXPECT_EQ(d->agent_usage.at("codex").tokens.input, 63000u + 42000u);
  EXPECT_EQ(d->metrics.usage->tokens.input, 63000u + 42000u);
  EXPECT_EQ(d->project_usage.at("app").tokens.input, 63000u + 42000u);
  // The day before keeps what fell before its midnight, and only that.
  auto before = compute_day_digest("2025-03-09", kLosAngeles, sources);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->agent_usage.at("codex").tokens.input, 1000u);
}

// Escape before any answer, as seen from Claude Code 2.1.348: nothing at
// once, an explicit `last-prompt` note after the next request, nothing at
// all when /exit follows. The requests taken back are the interrupted ones
// (keeping the time until the next request) and the day's input says so of
// them, not of the answered request between them.
TEST(DayDigest, RequestsTakenBackWithEscapeAreTheInterruptedOnes) {
  fs::path dir = fresh_day_dir();
  const fs::path work = dir / "work";
  fs::create_directories(work);
  const fs::path folder = dir / "claude" / "projects" / "-work";

  Transcript one;
  one.cwd = work.string();
  one.prompt(at("09:00:00"), "slow: count to a million");
  one.prompt("2025-03-10T09:00:17.971Z", "FAST: say done");
  one.last_prompt("FAST: say done", true);
  one.reply(at("09:00:19"), "FAST-DONE");
  one.prompt(at("09:01:00"), "slow: count again");
  test::write_left_at(one, folder / "s-one.jsonl", at("09:01:00"));

  Transcript two;
  two.cwd = work.string();
  two.prompt(at("10:00:00"), "slow: list the files");
  two.prompt(at("10:00:30"), "slow: list the files");
  two.last_prompt("slow: list the files", true);
  two.reply(at("10:00:40"), "a.txt");
  test::write_left_at(two, folder / "s-two.jsonl", at("10:00:40"));

  auto d = claude_day(dir);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->projects.size(), 1u);
  // Each request as "id, stopped or not, work time".
  std::vector<std::string> seen;
  for (const SessionDigest& s : d->projects[0].sessions)
    for (const Turn& t : s.turns) seen.push_back(fmt::format("{}{} {}", t.id, t.interrupted ? " stopped" : "", t.active_ms));
  EXPECT_EQ(seen, (std::vector<std::string>{"t1 stopped 17971", "t2 42029", "t3 stopped 0", "t4 stopped 30000",
                                            "t5 10000"}));

  const std::string input = build_day_input(*d, std::nullopt, {}, 0);
  auto line_of = [&](const char* id) {
    size_t at = input.find(fmt::format("- [{}]", id));
    return at == std::string::npos ? std::string() : input.substr(at, input.find('\n', at) - at);
  };
  for (const char* id : {"t1", "t3", "t4"}) EXPECT_NE(line_of(id).find("사람이 중단함"), std::string::npos) << id;
  for (const char* id : {"t2", "t5"}) EXPECT_EQ(line_of(id).find("사람이 중단함"), std::string::npos) << id;
}

namespace {

// Each request of a day's digest as "id prompt[ · stopped][ → reply]", in
// session and turn order.
std::vector<std::string> requests_of(const DayDigest& d) {
  std::vector<std::string> out;
  for (const ProjectDigest& p : d.projects)
    for (const SessionDigest& s : p.sessions)
      for (const Turn& t : s.turns)
        out.push_back(fmt::format("{} {}{}{}", t.id, t.prompt, t.interrupted ? " · stopped" : "",
                                  t.reply ? " → " + *t.reply : ""));
  // By id: the order of the day's one timeline.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return std::stoul(a.substr(1)) < std::stoul(b.substr(1));
  });
  return out;
}

// The ids of the requests that the summary agent's input marks stopped.
std::vector<std::string> stopped_in_input(const DayDigest& d) {
  const std::string input = build_day_input(d, std::nullopt, {}, 0);
  std::vector<std::string> out;
  for (size_t at = input.find("- [t"); at != std::string::npos; at = input.find("- [t", at + 1)) {
    const std::string line = input.substr(at, input.find('\n', at) - at);
    if (line.find("사람이 중단함") != std::string::npos) out.push_back(line.substr(3, line.find(']') - 3));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What Claude Code writes for /compact: the boundary, the summary it sends
// on in the user's place, then the command and its output.
void compacted(Transcript& t, const std::string& ts) {
  Json boundary = t.event("system", ts);
  boundary["subtype"] = "compact_boundary";
  boundary["content"] = "Conversation compacted";
  boundary["compactMetadata"] = {{"trigger", "manual"}, {"preTokens", 1200}};
  t.add(std::move(boundary));
  Json summary = t.event("user", ts);
  summary["isCompactSummary"] = true;
  summary["isVisibleInTranscriptOnly"] = true;
  summary["message"] = {{"role", "user"},
                        {"content", "This session is being continued from a previous conversation that ran out of "
                                    "context. The summary below covers the earlier portion of the conversation."}};
  t.add(std::move(summary));
  t.prompt(ts, "<command-name>/compact</command-name>\n<command-message>compact</command-message>\n"
               "<command-args></command-args>");
  t.prompt(ts, "<local-command-stdout>Compacted </local-command-stdout>");
}

// A slash command as Claude Code writes it: the command as typed, then for
// one that goes to the model its expansion as a meta line.
void slash_command(Transcript& t, const std::string& ts, const std::string& name, const std::string& args,
                   const std::optional<std::string>& expansion) {
  t.prompt(ts, fmt::format("<command-message>{}</command-message>\n<command-name>/{}</command-name>\n"
                           "<command-args>{}</command-args>",
                           name, name, args));
  if (expansion) t.prompt(ts, *expansion, true);
}

// A transcript of the folder `dir`/work that begins with a request
// answered at 09:00.
Transcript answered_first_request(const fs::path& dir) {
  const fs::path work = dir / "work";
  fs::create_directories(work);
  Transcript t;
  t.cwd = work.string();
  t.prompt(at("09:00:00"), "first request");
  t.reply(at("09:00:05"), "One.");
  return t;
}

// /compact between two typed prompts: the summary it leaves is no request
// and stops none; the two typed prompts are the day's requests.
TEST(DayDigest, CompactionMakesNoRequest) {
  fs::path dir = fresh_day_dir();
  Transcript t = answered_first_request(dir);
  compacted(t, at("09:10:00"));
  t.prompt(at("09:20:00"), "second request");
  t.reply(at("09:20:05"), "Two.");
  test::write_left_at(t, dir / "claude" / "projects" / "-work" / "s.jsonl", at("09:20:05"));

  auto d = claude_day(dir);
  ASSERT_TRUE(d);
  EXPECT_EQ(requests_of(*d), (std::vector<std::string>{"t1 first request → One.", "t2 second request → Two."}));
  EXPECT_EQ(d->metrics.prompts, 2u);
  EXPECT_TRUE(stopped_in_input(*d).empty());
}

// A custom command the user typed goes to the model as its expansion and
// is answered: a request, in the words typed; so is a shell command typed
// after `!` that the model answers. A built-in command the client answers
// itself stays out, and so does the expansion's own text.
TEST(DayDigest, ACustomCommandTypedIsARequest) {
  fs::path dir = fresh_day_dir();
  Transcript t = answered_first_request(dir);
  slash_command(t, at("09:10:00"), "greet", "world", "say hello to world");
  t.reply(at("09:10:05"), "Hello, world.");
  slash_command(t, at("09:15:00"), "model", "", std::nullopt);
  t.prompt(at("09:15:00"), "<local-command-stdout>Set model to opus</local-command-stdout>");
  slash_command(t, at("09:20:00"), "tidy", "", "Tidy the README.");
  t.reply(at("09:20:05"), "Tidied.");
  // A shell command after `!`, whose output the model is given and answers.
  t.prompt(at("09:30:00"), "<bash-input>make test</bash-input>");
  t.prompt(at("09:30:02"), "<bash-stdout>ok</bash-stdout><bash-stderr></bash-stderr>");
  t.reply(at("09:30:04"), "The tests pass.");
  // One the client answered itself, not the model.
  t.prompt(at("09:40:00"), "<bash-input>ls</bash-input>");
  t.prompt(at("09:40:01"), "<bash-stdout>a.txt</bash-stdout><bash-stderr></bash-stderr>");
  t.prompt(at("09:41:00"), "last request");
  t.reply(at("09:41:05"), "Last.");
  test::write_left_at(t, dir / "claude" / "projects" / "-work" / "s.jsonl", at("09:41:05"));

  auto d = claude_day(dir);
  ASSERT_TRUE(d);
  EXPECT_EQ(requests_of(*d),
            (std::vector<std::string>{"t1 first request → One.", "t2 /greet world → Hello, world.", "t3 /tidy → Tidied.",
                                      "t4 !make test → The tests pass.", "t5 last request → Last."}));
  EXPECT_EQ(d->metrics.prompts, 5u);
}

// Codex in a folder with an AGENTS.md: the instructions and the
// environment it sends as user messages are no requests, in the form
// Codex 0.177.3 writes them (each part's source named) and in the older
// form without those names.
TEST(DayDigest, CodexInstructionsAreNoRequests) {
  fs::path dir = fresh_day_dir();
  const fs::path app = dir / "app";
  fs::create_directories(app);
  const fs::path sessions = dir / "codex" / "sessions" / "2025" / "03" / "10";
  const Json agents_md = {{"type", "input_text"},
                          {"text", "# AGENTS.md instructions for " + app.string() +
                                       "\n\n<INSTRUCTIONS>\n# Rules\n\nAnswer briefly.\n\n</INSTRUCTIONS>"}};
  const Json environment = {{"type", "input_text"},
                            {"text", "<environment_context>\n  <cwd>" + app.string() + "</cwd>\n</environment_context>"}};
  auto item = [](Json content, Json sources) {
    Json p = {{"type", "message"}, {"role", "user"}, {"content", std::move(content)}};
    if (!sources.is_null()) {
      Json metadata = Json::array();
      for (const auto& s : sources) metadata.push_back({{"provenance", {{"type", s}}}});
      p["internal_chat_message_metadata_passthrough"] = {{"content_item_metadata", std::move(metadata)}};
    }
    return p;
  };
  auto typed = [](const std::string& text) { return Json::array({{{"type", "input_text"}, {"text", text}}}); };

  CodexSession now;
  now.meta(at("09:00:00"), app.string(), "main", "now").context(at("09:00:00"), "gpt-5");
  now.add(at("09:00:01"), "response_item", item(Json::array({agents_md, environment}), {"agents_md", "harness"}));
  now.add(at("09:00:02"), "response_item", item(typed("fix the build"), {"user"}));
  now.done(at("09:00:10"), "Fixed.");
  now.add(at("09:05:00"), "response_item", item(typed("add a test"), {"user"}));
  now.done(at("09:05:10"), "Added.");
  now.write(sessions, "rollout-now.jsonl");
  CodexSession older;
  older.meta(at("10:00:00"), app.string(), "main", "older").context(at("10:00:00"), "gpt-5");
  older.user(at("10:00:01"), Json::array({agents_md}));
  older.user(at("10:00:01"), Json::array({environment}));
  older.user(at("10:00:02"), typed("write the notes"));
  older.done(at("10:00:10"), "Written.");
  older.write(sessions, "rollout-older.jsonl");

  DigestSources sources;
  auto d = compute_day_digest("2025-03-10", 0, sources);
  ASSERT_TRUE(d);
  EXPECT_EQ(requests_of(*d), (std::vector<std::string>{"t1 fix the build → Fixed.", "t2 add a test → Added.",
                                                       "t3 write the notes → Written."}));
  EXPECT_EQ(d->metrics.prompts, 3u);
  ASSERT_EQ(d->projects.size(), 1u);
  std::vector<std::string> titles;
  for (const SessionDigest& s : d->projects[0].sessions) titles.push_back(s.title.value_or("-"));
  EXPECT_EQ(titles, (std::vector<std::string>{"fix the build", "write the notes"}));
}

// A request made before local midnight and stopped after it by the
// client's stop line is the stopped one, on its own day; the next day
// gains no request for it. Claude Code and Codex alike, in a zone east of
// UTC (+05:30), and with work after midnight before the stop.
TEST(DayDigest, AStopAfterMidnightMarksTheRequestOnItsDay) {
  fs::path dir = fresh_day_dir();
  const fs::path work = dir / "work";
  fs::create_directories(work);
  constexpr int64_t kIndia = 5 * 3600 + 1800;  // local midnight of the 11th is 18:30 UTC on the 10th
  Transcript claude;
  claude.cwd = work.string();
  claude.prompt(at("18:00:00"), "earlier request");
  claude.reply(at("18:00:05"), "Done.");
  claude.prompt(at("18:29:00"), "long request");
  claude.tool(at("18:29:30"), "toolu_1", "Bash", {{"command", "make"}});
  claude.prompt(at("18:31:00"), "[Request interrupted by user]");
  claude.prompt(at("18:40:00"), "next request");
  claude.reply(at("18:40:05"), "Next.");
  test::write_left_at(claude, dir / "claude" / "projects" / "-work" / "s.jsonl", at("18:40:05"));
  // Codex: the answer still streaming after midnight, then Escape.
  CodexSession codex;
  codex.meta(at("18:00:00"), work.string(), "main", "cx").context(at("18:00:00"), "gpt-5");
  codex.prompt(at("18:28:00"), "codex request");
  codex.call(at("18:29:00"));
  codex.call(at("18:30:30"));
  codex.aborted(at("18:32:00"));
  codex.prompt(at("18:45:00"), "codex next");
  codex.done(at("18:45:10"), "Next.");
  codex.write(dir / "codex" / "sessions" / "2025" / "03" / "10", "rollout-cx.jsonl");

  DigestSources sources;
  sources.claude_dirs = {dir / "claude"};
  auto day = compute_day_digest("2025-03-10", kIndia, sources);
  ASSERT_TRUE(day);
  EXPECT_EQ(requests_of(*day), (std::vector<std::string>{"t1 earlier request → Done.", "t2 codex request · stopped",
                                                         "t3 long request · stopped"}));
  EXPECT_EQ(stopped_in_input(*day), (std::vector<std::string>{"t2", "t3"}));
  auto next = compute_day_digest("2025-03-11", kIndia, sources);
  ASSERT_TRUE(next);
  // Codex worked on after midnight: that work is seen, not as a request
  // and not stopped.
  EXPECT_EQ(requests_of(*next), (std::vector<std::string>{"t1 (앞선 대화에 이어서)", "t2 next request → Next.",
                                                          "t3 codex next → Next."}));
  EXPECT_EQ(next->metrics.prompts, 2u);
  EXPECT_TRUE(stopped_in_input(*next).empty());
}

}  // namespace
