/*
 * Tests how board entries are grouped by work tree and ordered for attention, both without git
 * (the working folder is the key) and against real repositories, where each group also gets a
 * branch and a count of changed entries. `GitRepos` builds isolated repositories under a scratch
 * folder, `row` builds entries, and the tests drive `group_worktrees` and `run_board_git`
 * directly. Some git answers are kept between calls and re-asked in the background. Tests that
 * depend on that call `wait_board_git_refreshes` so background git has finished before the next
 * assertion and before the test ends.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "board/board.h"
#include "git_support.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;

namespace {

// Repositories under the test's folder, with git isolated from the machine.
class GitRepos {
 public:
  // Each instance gets a fresh scratch folder, and git's home is placed inside it, so the
  // machine's git configuration never reaches these repositories.
  GitRepos() : dir_(test::scratch_dir()) { test::isolate_git(dir_ / "home"); }
  const fs::path& dir() const { return dir_; }

  void git(const fs::path& where, const std::vector<std::string>& args) { test::git_in(where, args); }
  // Two commits with fixed times leave a clean repository that has a `src` subfolder, which the
  // tests use as a working folder nested inside a repository.
  fs::path repo(const std::string& name, const std::string& branch = "main") {
    fs::path r = dir_ / name;
    fs::create_directories(r);
    test::git_in(r, {"init", "-q", "-b", branch});
    test::commit_file(r, "README", "hello\n", "first", 1767607200);
    test::commit_file(r, "src/a.txt", "a\n", "second", 1767607260);
    return r;
  }

 private:
  fs::path dir_;
};

// Defaults give a running, unacknowledged claude row with `last_event_at` 100; a `cwd` of nullopt
// is a row with no working folder.
BoardEntry row(const std::string& session, std::optional<std::string> cwd, SessionState state = SessionState::running,
               uint64_t last = 100, bool needs_ack = false, std::string agent = "claude") {
  BoardEntry e;
  e.rec.agent = std::move(agent);
  e.rec.session = session;
  e.rec.state = state;
  e.rec.last_event_at = last;
  e.rec.needs_ack = needs_ack;
  e.rec.cwd = std::move(cwd);
  return e;
}

// Session names in the group's own order, so a test can check the order of rows inside a group.
std::vector<std::string> sessions_of(const WorktreeGroup& g) {
  std::vector<std::string> out;
  for (const auto& e : g.entries) out.push_back(e.rec.session);
  return out;
}

}  // namespace

// Acknowledging changes only two states: turn_done drops from 5 to 3 and ended from 6 to 3. The
// order test below shows that lower ranks come first.
TEST(BoardWorktree, AttentionRanks) {
  struct Case {
    SessionState s;
    int plain, acked;
  };
  for (auto c : {Case{SessionState::permission, 0, 0}, Case{SessionState::question, 1, 1},
                 Case{SessionState::failed, 2, 2}, Case{SessionState::turn_done, 5, 3},
                 Case{SessionState::running, 4, 4}, Case{SessionState::ended, 6, 3}}) {
    SCOPED_TRACE(std::string(state_name(c.s)));
    EXPECT_EQ(attention_rank(false, c.s), c.plain);
    EXPECT_EQ(attention_rank(true, c.s), c.acked);
  }
}

// Groups are ordered by their best row's rank, and ties are broken by that row's time, newest
// first. Rows inside a group are ordered by rank, then newest first.
TEST(BoardWorktree, OrderOfRowsAndGroups) {
  // Without git the key is the working folder itself.
  std::vector<BoardEntry> rows{
      row("a-running", "/w/one", SessionState::running, 500),
      row("b-done-ack", "/w/one", SessionState::turn_done, 100, true),
      row("c-perm-old", "/w/two", SessionState::permission, 100),
      row("d-perm-new", "/w/two", SessionState::permission, 300),
      row("e-question", "/w/three", SessionState::question, 900),
      row("f-ended-ack", "/w/four", SessionState::ended, 10, true),
      row("g-ended", "/w/four", SessionState::ended, 990),
      row("h-done", "/w/four", SessionState::turn_done, 980),
      row("i-run", "/w/five", SessionState::running, 700),
      row("j-run", "/w/six", SessionState::running, 800),
      row("k-same", "/w/seven", SessionState::failed, 50),
      row("l-same", "/w/seven", SessionState::failed, 50),
  };
  // With git off, every group has no branch and no dirty count.
  auto groups = group_worktrees(rows, false);
  std::vector<std::string> roots;
  for (const auto& g : groups) {
    roots.push_back(g.root);
    EXPECT_EQ(g.branch, std::nullopt);
    EXPECT_EQ(g.dirty, std::nullopt);
  }
  // permission (two), question, failed, acked turns (one: 100, four: 10),
  // then running groups by their latest running row.
  EXPECT_EQ(roots, (std::vector<std::string>{"/w/two", "/w/three", "/w/seven", "/w/one", "/w/four", "/w/six",
                                             "/w/five"}));
  // Same rank (permission): the row at 300 comes before the row at 100.
  EXPECT_EQ(sessions_of(groups[0]), (std::vector<std::string>{"d-perm-new", "c-perm-old"}));
  // Equal rank and equal time keep k before l.
  EXPECT_EQ(sessions_of(groups[2]), (std::vector<std::string>{"k-same", "l-same"}));
  // The acked turn_done row (rank 3) comes before the running row (rank 4), even though the
  // running row is newer (500 against 100).
  EXPECT_EQ(sessions_of(groups[3]), (std::vector<std::string>{"b-done-ack", "a-running"}));
  // The order is by rank first (3, 5, 6), so h at 980 comes before g at 990.
  EXPECT_EQ(sessions_of(groups[4]), (std::vector<std::string>{"f-ended-ack", "h-done", "g-ended"}));
}

// Nine rows give seven groups: s1 in app/src and s2 in app share the repository root, and s7 and
// s8 share the empty root.
TEST(BoardWorktree, GroupsWithRealRepositories) {
  GitRepos g;
  fs::path app = g.repo("app");
  fs::path lib = g.repo("lib", "feature/x");
  fs::path detached = g.repo("detached");
  // A detached head still counts as a repository: the branch is nullopt, but the dirty count stays
  // 0 rather than unknown.
  g.git(detached, {"checkout", "-q", "--detach"});
  // One untracked file plus one modified file give a dirty count of 2, so each changed entry
  // counts once.
  test::write_file(lib / "new.txt", "x\n");           // untracked
  test::write_file(lib / "README", "changed\n");      // modified
  fs::path plain = g.dir() / "plain";
  fs::create_directories(plain);
  // This folder is never created, so the row's folder does not exist and is keyed by itself.
  fs::path gone = g.dir() / "gone";

  std::vector<BoardEntry> rows{
      row("s1", (app / "src").string(), SessionState::running, 100),
      row("s2", app.string(), SessionState::running, 200),
      row("s3", lib.string(), SessionState::running, 300),
      row("s4", detached.string(), SessionState::running, 400),
      row("s5", plain.string(), SessionState::running, 500),
      row("s6", gone.string(), SessionState::running, 600),
      row("s7", std::nullopt, SessionState::running, 700),
      row("s8", std::nullopt, SessionState::running, 50),
      row("s9", "relative/app", SessionState::running, 800),
  };
  auto groups = group_worktrees(rows, true);
  std::map<std::string, const WorktreeGroup*> by_root;
  for (const auto& gr : groups) by_root[gr.root] = &gr;
  ASSERT_EQ(by_root.size(), 7u);

  const WorktreeGroup& a = *by_root.at(app.string());
  // Both rows are running, so s2 (200) comes before s1 (100).
  EXPECT_EQ(sessions_of(a), (std::vector<std::string>{"s2", "s1"}));
  EXPECT_EQ(a.branch, "main");
  EXPECT_EQ(a.dirty, 0u);  // clean: status prints nothing

  const WorktreeGroup& l = *by_root.at(lib.string());
  EXPECT_EQ(l.branch, "feature/x");
  EXPECT_EQ(l.dirty, 2u);

  const WorktreeGroup& d = *by_root.at(detached.string());
  EXPECT_EQ(d.branch, std::nullopt);
  EXPECT_EQ(d.dirty, 0u);

  for (const fs::path& p : {plain, gone}) {
    const WorktreeGroup& x = *by_root.at(p.string());
    EXPECT_EQ(x.branch, std::nullopt);
    EXPECT_EQ(x.dirty, std::nullopt);
  }
  // Rows without a working folder gather under the empty root, with s7 (700) before s8 (50).
  const WorktreeGroup& none = *by_root.at("");
  EXPECT_EQ(sessions_of(none), (std::vector<std::string>{"s7", "s8"}));
  EXPECT_EQ(none.branch, std::nullopt);
  // A relative folder is never handed to git.
  EXPECT_EQ(by_root.at("relative/app")->dirty, std::nullopt);

  // All running: groups by their latest row.
  EXPECT_EQ(groups.front().root, "relative/app");
  // Every row is running, so the group order follows the latest times: relative/app (800) comes
  // first and app (200) comes last.
  EXPECT_EQ(groups.back().root, app.string());

  // Without git, one repository's folders stay apart.
  auto plain_groups = group_worktrees(std::vector<BoardEntry>{rows[0], rows[1]}, false);
  EXPECT_EQ(plain_groups.size(), 2u);
}

// README is rewritten with the same content and its time moved 5 s ahead, so the index's stat data
// is stale. The dirty count must still be 0, and the index file's modification time must be
// unchanged to the nanosecond, meaning git did not rewrite it.
TEST(BoardWorktree, GitNeverTakesTheIndexLock) {
  GitRepos g;
  fs::path app = g.repo("app");
  // A tracked file touched after the index was written: a plain `git status`
  // would refresh the index and write it, under the lock.
  test::write_file(app / "README", "hello\n");
  fs::last_write_time(app / "README", fs::last_write_time(app / "README") + std::chrono::seconds(5));
  struct stat before {};
  ASSERT_EQ(::stat((app / ".git/index").c_str(), &before), 0);

  auto groups = group_worktrees({row("s", app.string())}, true);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].dirty, 0u);
  struct stat after {};
  ASSERT_EQ(::stat((app / ".git/index").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A fake git that sleeps for 30 s with a 200 ms limit must give nullopt, and the call must come
// back well inside 10 s.
TEST(BoardWorktree, HungGitCountsAsFailed) {
  fs::path dir = test::scratch_dir();
  test::write_file(dir / "bin/git", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(dir / "bin/git", fs::perms::owner_all);
  test::set_env("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_board_git(dir.string(), "status", "--porcelain=v2", std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

  // Output is decoded lossily and loses its trailing whitespace.
  test::write_file(dir / "bin/git", "#!/bin/sh\nprintf 'br\\377anch \\n\\n'\n");
  // Byte 0377 is not valid UTF-8 and becomes U+FFFD (EF BF BD), and the trailing space and
  // newlines are dropped. The literal is split because a following `a` would otherwise continue
  // the `\xBD` escape.
  EXPECT_EQ(run_board_git(dir.string(), "branch", "--show-current"), "br\xEF\xBF\xBD" "anch");
  test::write_file(dir / "bin/git", "#!/bin/sh\necho out; exit 1\n");
  // A nonzero exit gives nullopt even when git printed output.
  EXPECT_EQ(run_board_git(dir.string(), "branch", "--show-current"), std::nullopt);
}

namespace {

// What git itself answers for each group, asked anew.
void expect_git_answers(const std::vector<WorktreeGroup>& groups) {
  // Each row's folder must resolve to git's own top level, or to the folder itself when git fails.
  // Every entry must have a `cwd` here, because it is dereferenced without a check.
  for (const auto& g : groups) {
    SCOPED_TRACE(g.root);
    for (const auto& e : g.entries)
      EXPECT_EQ(g.root, run_board_git(*e.rec.cwd, "rev-parse", "--show-toplevel").value_or(*e.rec.cwd));
    auto branch = run_board_git(g.root, "branch", "--show-current");
    // An empty `--show-current` (a detached head) must show as no branch.
    EXPECT_EQ(g.branch, branch && !branch->empty() ? branch : std::nullopt);
  }
}

// The lines are sorted so that git calls made in parallel in the background compare the same
// whatever their order; a missing file gives no lines.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(BoardWorktree, KeptGitAnswersFollowEveryChange) {
  GitRepos g;
  // git through a wrapper that writes down each question.
  fs::path log = g.dir() / "git.log";
  // The expected log lines show that the folder is git's second argument and the subcommand and
  // its option are the third and fourth. The wrapper then runs the real git with unchanged
  // arguments.
  test::write_file(g.dir() / "bin/git", "#!/bin/sh\necho \"$3 $4 $2\" >> '" + log.string() + "'\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(g.dir() / "bin/git", fs::perms::owner_all);
  // The wrapper's folder is put first on PATH, so `run_board_git` reaches it rather than the real
  // git.
  test::set_env("PATH", (g.dir() / "bin").string() + ":/usr/bin:/bin");

  fs::path app = g.repo("app");
  fs::path plain = g.dir() / "plain";
  fs::create_directories(plain);
  fs::path linked = g.dir() / "linked";
  // A linked work tree on its own branch `side` forms its own group apart from app.
  g.git(app, {"worktree", "add", "-q", "-b", "side", linked.string()});
  std::vector<BoardEntry> rows{row("s1", (app / "src").string()), row("s2", app.string()),
                               row("s3", plain.string()), row("s4", linked.string())};
  // The log is removed first and background refreshes are awaited, so the log holds exactly the
  // git calls of one build.
  auto build = [&] {
    fs::remove(log);
    auto groups = group_worktrees(rows, true);
    wait_board_git_refreshes();
    std::map<std::string, WorktreeGroup> by_root;
    for (auto& gr : groups) by_root[gr.root] = gr;
    return by_root;
  };

  auto first = build();
  EXPECT_EQ(first.at(app.string()).branch, "main");
  EXPECT_EQ(first.at(linked.string()).branch, "side");
  EXPECT_EQ(first.at(plain.string()).branch, std::nullopt);
  EXPECT_EQ(first.at(plain.string()).dirty, std::nullopt);
  // Outside any repository git is never asked.
  for (const auto& line : lines_of(log)) EXPECT_EQ(line.find(plain.string()), std::string::npos) << line;

  // Nothing changed: only the count of changed entries is asked again
  // (behind the build).
  auto again = build();
  // With nothing changed, each repository root is asked only `status`, and the top level and
  // branch are not asked again; plain is not asked at all.
  std::vector<std::string> asked{"status --porcelain=v2 " + app.string(), "status --porcelain=v2 " + linked.string()};
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(lines_of(log), asked);
  for (const auto& [root, gr] : first) {
    EXPECT_EQ(again.at(root).branch, gr.branch);
    EXPECT_EQ(again.at(root).dirty, gr.dirty);
  }

  // Every change shows on the next build, as git itself answers.
  g.git(app, {"checkout", "-q", "-b", "topic"});
  g.git(linked, {"checkout", "-q", "--detach"});
  test::write_file(app / "new.txt", "x\n");
  g.git(plain, {"init", "-q", "-b", "fresh"});
  auto changed = build();
  EXPECT_EQ(changed.at(app.string()).branch, "topic");
  EXPECT_EQ(changed.at(app.string()).dirty, 1u);
  EXPECT_EQ(changed.at(linked.string()).branch, std::nullopt);
  EXPECT_EQ(changed.at(plain.string()).branch, "fresh");
  EXPECT_EQ(changed.at(plain.string()).dirty, 0u);
  // A grouping built fresh after the changes must agree with what git answers directly.
  expect_git_answers(group_worktrees(rows, true));

  // A folder that becomes a repository inside another one moves its rows.
  g.git(app / "src", {"init", "-q", "-b", "inner"});
  auto nested = build();
  ASSERT_TRUE(nested.count((app / "src").string()));
  EXPECT_EQ(nested.at((app / "src").string()).branch, "inner");
  // Removing both `.git` folders sends s1 back to app and gives plain no branch or count again.
  fs::remove_all(app / "src/.git");
  fs::remove_all(plain / ".git");
  auto removed = build();
  EXPECT_FALSE(removed.count((app / "src").string()));
  EXPECT_EQ(removed.at(plain.string()).branch, std::nullopt);
  EXPECT_EQ(removed.at(plain.string()).dirty, std::nullopt);
  expect_git_answers(group_worktrees(rows, true));
  // No background git may still be running in the scratch folder after the test.
  wait_board_git_refreshes();
}

TEST(BoardWorktree, ChangedEntriesAreCountedBehindThePoll) {
  GitRepos g;
  // git through a wrapper whose `status` waits while the hold file exists.
  fs::path hold = g.dir() / "hold";
  // Only `status` blocks while the hold file exists; the other subcommands pass straight to the
  // real git.
  test::write_file(g.dir() / "bin/git", "#!/bin/sh\nif [ \"$3\" = status ]; then while [ -e '" + hold.string() +
                                           "' ]; do sleep 0.02; done; fi\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(g.dir() / "bin/git", fs::perms::owner_all);
  test::set_env("PATH", (g.dir() / "bin").string() + ":/usr/bin:/bin");
  fs::path app = g.repo("app");
  std::vector<BoardEntry> rows{row("s1", (app / "src").string())};
  auto dirty = [&] {
    auto groups = group_worktrees(rows, true);
    EXPECT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.at(0).root, app.string());
    return groups.at(0).dirty;
  };

  // A root seen for the first time waits for git's count.
  EXPECT_EQ(dirty(), 0u);  // first seen: git is waited for
  // A change deep in the work tree, while git is held: the poll does not
  // wait for git and shows the count it had.
  test::write_file(hold, "");
  test::write_file(app / "src/a.txt", "changed\n");
  test::write_file(app / "src/b.txt", "new\n");
  EXPECT_EQ(dirty(), 0u);
  fs::remove(hold);
  wait_board_git_refreshes();
  // The background `status` started by the previous poll counted the modified a.txt and the new
  // b.txt.
  EXPECT_EQ(dirty(), 2u);  // the count asked behind the last poll
  wait_board_git_refreshes();

  // Another repository in the same place never shows the old count, even
  // before git answers again.
  fs::remove_all(app);
  g.repo("app");
  for (const char* f : {"x", "y", "z"}) test::write_file(app / f, "x\n");
  EXPECT_EQ(dirty(), 3u);
  fs::remove_all(app / ".git");
  // Without `.git` the folder is no longer a repository, so the count is unknown at once.
  EXPECT_EQ(group_worktrees(rows, true).at(0).dirty, std::nullopt);
  wait_board_git_refreshes();
}
