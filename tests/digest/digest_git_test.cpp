#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "digest/git.h"
#include "git_support.h"
#include "shared/process.h"
#include "shared/text.h"
#include "shared/time.h"

using namespace kelto;
namespace fs = std::filesystem;

namespace {

// 2025-03-10 00:00:00 UTC in seconds.
constexpr uint64_t kDay = 1741564800;
constexpr uint64_t kDayMs = kDay * 1000;
constexpr uint64_t kNextDayMs = kDayMs + 86400000;

std::string real(const fs::path& p) { return fs::canonical(p).string(); }

}  // namespace

TEST(GitRoots, RootsOfFoldersWorktreesAndOddNames) {
  fs::path dir = test::scratch_dir();
  test::isolate_git(dir / "home");
  fs::path repo = dir / "repo";
  test::git_init(repo);
  test::commit_file(repo, "src/lib/a.txt", "a\n", "first", kDay);
  fs::path tree = dir / "feature";
  test::git_in(repo, {"worktree", "add", "-q", "-b", "feature", tree.string()});
  // "/.git" inside the path before the repository's own ".git".
  fs::path odd = dir / ".gitlab" / "p";
  test::git_init(odd);
  fs::create_directories(odd / "sub");
  fs::path outside = dir / "plain" / "folder";
  fs::create_directories(outside);
  // A repository inside another one's working tree is its own root.
  fs::path nested = repo / "vendor" / "inner";
  test::git_init(nested);
  fs::create_directories(nested / "x");
  // A working tree whose git folder lives elsewhere (its `.git` is a file).
  fs::path separate = dir / "separate";
  fs::create_directories(separate);
  test::git_in(separate, {"init", "-q", "--separate-git-dir", (dir / "separate-git").string()});
  fs::create_directories(separate / "deep");
  fs::create_directory_symlink(repo / "src", dir / "link-to-src");

  struct Case {
    std::string folder;
    std::string want;
  };
  const Case cases[] = {
      {repo.string(), real(repo)},
      {(repo / "src" / "lib").string(), real(repo)},
      {tree.string(), real(repo)},
      {(tree / "src" / "lib").string(), real(repo)},
      {odd.string(), real(odd)},
      {(odd / "sub").string(), real(odd)},
      {outside.string(), outside.string()},
      {(nested / "x").string(), real(nested)},
      {(separate / "deep").string(), real(separate)},
      {(dir / "link-to-src").string(), real(repo)},
      {(dir / "missing").string(), (dir / "missing").string()},
      {(repo / "src" / "lib" / "a.txt").string(), (repo / "src" / "lib" / "a.txt").string()},  // not a folder
      // Never git in kelto's own working folder.
      {"", ""},
      {"src/lib", "src/lib"},
  };
  ASSERT_EQ(::chdir(repo.c_str()), 0);
  RepoRoots roots;
  for (const auto& c : cases) {
    EXPECT_EQ(find_repo_root(c.folder), c.want) << c.folder;
    EXPECT_EQ(roots.root_of(c.folder), c.want) << c.folder;
  }
  EXPECT_FALSE(run_git("", {"status"}));
  EXPECT_FALSE(run_git("src", {"status"}));
  EXPECT_TRUE(roots.has_git_entry(real(repo)));
  EXPECT_TRUE(roots.has_git_entry(tree.string()));  // a `.git` file counts
  EXPECT_FALSE(roots.has_git_entry(outside.string()));
}

TEST(GitRoots, RootsAnswerTheSameAsGitWhenTheRepositoryIsUnusable) {
  fs::path dir = test::scratch_dir();
  test::isolate_git(dir / "home");
  // A `.git` that git refuses: the folder itself is the answer, for every
  // folder below it as well.
  fs::path broken = dir / "broken";
  fs::create_directories(broken / "src");
  test::write_file(broken / ".git", "not a git file\n");
  RepoRoots roots;
  for (const fs::path& f : {broken, broken / "src"}) {
    EXPECT_EQ(find_repo_root(f.string()), f.string());
    EXPECT_EQ(roots.root_of(f.string()), f.string());
  }
}

// A repository's root read from its git folder is git's own answer, and
// every set-up that git might read otherwise is left to git.
TEST(GitRoots, RootsReadWithoutGitAreGitsOwn) {
  fs::path dir = test::scratch_dir();
  test::isolate_git(dir / "home");
  fs::path plain = dir / "plain";
  test::git_init(plain);
  test::commit_file(plain, "a.txt", "a\n", "first", kDay);
  fs::path tree = dir / "plain-feature";
  test::git_in(plain, {"worktree", "add", "-q", "-b", "feature", tree.string()});
  // A repository as a clone leaves it: sections with names, comments.
  fs::path remote = dir / "with-remote";
  test::git_init(remote);
  test::git_in(remote, {"remote", "add", "origin", "https://example.com/x.git"});
  std::ofstream(remote / ".git" / "config", std::ios::app) << "# a comment\n; another\n[branch \"main\"]\n\tmerge = refs/heads/main ; note\n";
  fs::path detached = dir / "detached";
  test::git_init(detached);
  test::commit_file(detached, "a.txt", "a\n", "first", kDay);
  test::git_in(detached, {"checkout", "-q", "--detach"});

  // `make` turns a fresh repository into the odd one.
  struct Odd {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  auto append_config = [](std::string text) {
    return [text](const fs::path& r) { std::ofstream(r / ".git" / "config", std::ios::app) << text; };
  };
  const Odd odd[] = {
      {"empty-git-folder", [](const fs::path& r) { fs::remove_all(r / ".git"); fs::create_directory(r / ".git"); }},
      {"head-garbage", [](const fs::path& r) { test::write_file(r / ".git" / "HEAD", "garbage\n"); }},
      {"head-missing", [](const fs::path& r) { fs::remove(r / ".git" / "HEAD"); }},
      {"no-objects", [](const fs::path& r) { fs::remove_all(r / ".git" / "objects"); }},
      {"no-refs", [](const fs::path& r) { fs::remove_all(r / ".git" / "refs"); }},
      {"no-config", [](const fs::path& r) { fs::remove(r / ".git" / "config"); }},
      {"format-2", append_config("[core]\n\trepositoryformatversion = 2\n")},
      {"format-bool", append_config("[core]\n\trepositoryformatversion\n")},
      {"extension", append_config("[extensions]\n\tnoop = true\n")},
      {"unknown-extension", append_config("[core]\n\trepositoryformatversion = 1\n[extensions]\n\tnosuch = x\n")},
      {"bad-line", append_config("[core\n")},
      {"key-outside-section", [](const fs::path& r) { test::write_file(r / ".git" / "config", "bare = false\n"); }},
      {"unclosed-quote", append_config("[user]\n\tname = \"Me\n")},
      {"continued", append_config("[user]\n\tname = M\\\ne\n")},
      {"bare", append_config("[core]\n\tbare = true\n")},
      {"bare-alone", append_config("[core]\n\tbare\n")},
      {"worktree-elsewhere", append_config("[core]\n\tworktree = ../nowhere\n")},
      {"include", [](const fs::path& r) {
         test::write_file(r / "more.cfg", "[core]\n\trepositoryformatversion = 7\n");
         std::ofstream(r / ".git" / "config", std::ios::app) << "[include]\n\tpath = ../more.cfg\n";
       }},
      {"git-link", [](const fs::path& r) {
         fs::rename(r / ".git", r / "real-git");
         fs::create_directory_symlink(r / "real-git", r / ".git");
       }},
      {"commondir", [](const fs::path& r) { test::write_file(r / ".git" / "commondir", "../../elsewhere\n"); }},
      {"gitfile-nowhere", [](const fs::path& r) {
         fs::remove_all(r / ".git");
         test::write_file(r / ".git", "gitdir: ../nowhere\n");
       }},
      {"gitfile-garbage", [](const fs::path& r) {
         fs::remove_all(r / ".git");
         test::write_file(r / ".git", "not a git file\n");
       }},
      {"gitfile-to-bad-head", [](const fs::path& r) {
         fs::rename(r / ".git", r / "elsewhere.git");
         test::write_file(r / "elsewhere.git" / "HEAD", "garbage\n");
         test::write_file(r / ".git", "gitdir: elsewhere.git\n");
       }},
      // Its git folder is not called `.git`: git names the working tree.
      {"separate-git-dir", [](const fs::path& r) {
         fs::remove_all(r / ".git");
         test::git_in(r, {"init", "-q", "--separate-git-dir", (r.parent_path() / "separate-git-dir.git").string()});
       }},
      {"sha256", [](const fs::path& r) {
         fs::remove_all(r / ".git");
         test::git_in(r, {"init", "-q", "--object-format=sha256"});
       }},
  };
  for (const Odd& o : odd) {
    fs::path r = dir / "odd" / o.name;
    test::git_init(r);
    fs::create_directories(r / "sub");
    o.make(r);
  }

  auto both = [&](const fs::path& anchor) {
    return std::make_pair(read_plain_repo_root(anchor.string()), find_repo_root(anchor.string()));
  };
  // A `.git` file naming another repository's git folder by a relative
  // path.
  fs::path linked = dir / "linked";
  fs::create_directories(linked);
  test::write_file(linked / ".git", "gitdir: ../with-remote/.git\r\n");
  for (const fs::path& r : {plain, remote, detached, tree, linked}) {
    auto [read, asked] = both(r);
    EXPECT_EQ(read, std::optional<std::string>(asked)) << r;
  }
  EXPECT_EQ(read_plain_repo_root(tree.string()), real(plain));
  EXPECT_EQ(read_plain_repo_root((plain / "src").string()), std::nullopt);
  // A digest that has run git once reads plain roots itself; for each odd
  // repository it answers what git answers for a folder inside it.
  RepoRoots roots;
  EXPECT_EQ(roots.root_of(plain.string()), real(plain));
  for (const Odd& o : odd) {
    fs::path r = dir / "odd" / o.name;
    EXPECT_EQ(roots.root_of((r / "sub").string()), find_repo_root((r / "sub").string())) << o.name;
    // Some of these git takes after all; reading them is left to git.
    EXPECT_EQ(read_plain_repo_root(r.string()), std::nullopt) << o.name;
  }
  // git's environment decides instead of the folder.
  test::set_env("GIT_DIR", (plain / ".git").string());
  EXPECT_EQ(read_plain_repo_root(remote.string()), std::nullopt);
}

// One digest asks git once, then reads plain repositories' roots itself;
// with no git that runs, every folder stays its own root as before.
TEST(GitRoots, GitRunsOncePerDigestForPlainRepositories) {
  fs::path dir = test::scratch_dir();
  test::isolate_git(dir / "home");
  std::vector<fs::path> repos;
  for (const char* name : {"a", "b", "c", "d"}) {
    repos.push_back(dir / name);
    test::git_init(repos.back());
    fs::create_directories(repos.back() / "src");
  }
  test::commit_file(repos[0], "a.txt", "a\n", "first", kDay);
  test::commit_file(repos[0], "a.txt", "b\n", "theirs", kDay + 60, {"Kim", "kim@example.com"});
  test::git_in(repos[0], {"config", "user.email", "me@example.com"});
  fs::path tree = dir / "a-feature";
  test::git_in(repos[0], {"worktree", "add", "-q", "-b", "feature", tree.string()});

  process::Output which = process::run({"sh", "-c", "command -v git"}, {});
  ASSERT_TRUE(which.success());
  const std::string real_git(text::trim(which.out));
  fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path log = dir / "git-runs";
  test::write_script(bin / "git", "#!/bin/sh\necho run >> '" + log.string() + "'\nexec '" + real_git + "' \"$@\"\n");
  test::set_env("PATH", bin.string() + ":/usr/bin:/bin");

  std::vector<std::string> folders;
  for (const fs::path& r : repos) folders.push_back((r / "src").string());
  folders.push_back(tree.string());
  RepoRoots roots;
  roots.prefetch(folders);
  for (size_t i = 0; i < repos.size(); ++i) EXPECT_EQ(roots.root_of(folders[i]), real(repos[i]));
  EXPECT_EQ(roots.root_of(tree.string()), real(repos[0]));
  // The first repository's identity, which shows git runs; the worktree
  // is read too.
  auto runs = [&] { return test::lines_of(test::read_file(log)).size(); };
  EXPECT_EQ(runs(), 1u);

  // The identity asked with the first root serves its commits: only the
  // log runs for them (for a day long past, the list of what was committed
  // since, the reflogs that tell which were amended, then the line counts of
  // the day's), and the user's commits are told apart as before.
  const size_t before = runs();
  std::vector<std::optional<bool>> mine;
  for (const Commit& c : read_project_commits(real(repos[0]), {}, kDayMs, kNextDayMs, &roots)) mine.push_back(c.mine);
  EXPECT_EQ(mine, (std::vector<std::optional<bool>>{true, false}));  // by time: mine, then Kim's
  EXPECT_EQ(runs(), before + 3);
  EXPECT_EQ(read_project_commits(real(repos[1]), {}, kDayMs, kNextDayMs, &roots).size(), 0u);
  EXPECT_EQ(runs(), before + 4);  // its list, empty: no identity asked

  // No git to start: the folders are their own roots.
  test::set_env("PATH", (dir / "empty").string());
  RepoRoots without;
  for (const std::string& f : folders) EXPECT_EQ(without.root_of(f), f);
}

TEST(GitCommits, CommitsOfTheWindowWithAuthorsAndLineCounts) {
  fs::path dir = test::scratch_dir();
  test::isolate_git(dir / "home");
  fs::path repo = dir / "repo";
  test::git_init(repo);
  test::git_in(repo, {"config", "user.email", "  ME@Example.COM "});
  test::commit_file(repo, "a.txt", "1\n2\n", "yesterday", kDay - 60);
  test::commit_file(repo, "a.txt", "1\n2\n3\n4\n5\n", "mine\twith\ttabs", kDay + 3600);
  test::commit_file(repo, "b.txt", "x\n", "co-worker", kDay + 7200, {"Kim", "kim@example.com"});
  test::git_in(repo, {"checkout", "-q", "-b", "side"});
  test::commit_file(repo, "a.txt", "1\n", "on a branch", kDay + 10800);
  test::git_in(repo, {"checkout", "-q", "main"});
  test::commit_file(repo, "c.txt", "c\n", "tomorrow", kDay + 86400 + 60);

  std::vector<Commit> commits = read_git_commits(repo.string(), kDayMs, kNextDayMs);
  ASSERT_EQ(commits.size(), 3u);
  // git lists newest first.
  EXPECT_EQ(commits[0].subject, "on a branch");
  EXPECT_EQ(commits[0].t, (kDay + 10800) * 1000);
  EXPECT_EQ(commits[0].insertions, 0u);
  EXPECT_EQ(commits[0].deletions, 4u);
  EXPECT_EQ(commits[1].subject, "co-worker");
  EXPECT_EQ(commits[1].mine, false);
  EXPECT_EQ(commits[1].author, "Kim");
  EXPECT_EQ(commits[1].insertions, 1u);
  EXPECT_EQ(commits[2].subject, "mine\twith\ttabs");
  EXPECT_EQ(commits[2].mine, true);
  EXPECT_EQ(commits[2].author, std::nullopt);
  EXPECT_EQ(commits[2].insertions, 3u);
  EXPECT_EQ(commits[2].deletions, 0u);
  EXPECT_EQ(commits[2].repo, std::nullopt);
  EXPECT_EQ(commits[2].hash + "\n", test::git_in(repo, {"rev-parse", "--short", "HEAD~2"}));

  // The window's milliseconds are dropped, not rounded: a commit in the
  // window's first whole second counts.
  EXPECT_EQ(read_git_commits(repo.string(), (kDay + 3600) * 1000 + 123, (kDay + 3601) * 1000 + 123).size(), 1u);
  EXPECT_TRUE(read_git_commits((dir / "home").string(), kDayMs, kNextDayMs).empty());
  EXPECT_TRUE(read_git_commits("repo", kDayMs, kNextDayMs).empty());
}

TEST(GitCommits, WhoTheUserIs) {
  fs::path dir = test::scratch_dir();
  test::isolate_git(dir / "home");
  fs::path repo = dir / "repo";
  test::git_init(repo);
  test::commit_file(repo, "a.txt", "a\n", "one", kDay + 60, {"Me", "me@example.com"});
  test::commit_file(repo, "a.txt", "b\n", "two", kDay + 120, {"Kim", "kim@example.com"});
  auto mine = [&] {
    std::vector<std::optional<bool>> out;
    for (const Commit& c : read_git_commits(repo.string(), kDayMs, kNextDayMs)) out.push_back(c.mine);
    return out;
  };
  using V = std::vector<std::optional<bool>>;
  // No identity configured: every commit is the user's.
  EXPECT_EQ(mine(), (V{true, true}));
  // An e-mail that matches nobody and no name: nobody's.
  test::git_in(repo, {"config", "--global", "user.email", "other@example.com"});
  EXPECT_EQ(mine(), (V{false, false}));
  EXPECT_EQ(read_git_commits(repo.string(), kDayMs, kNextDayMs)[1].author, "Me");
  // The name matches even when the e-mail does not.
  test::git_in(repo, {"config", "--global", "user.name", " Me "});
  EXPECT_EQ(mine(), (V{false, true}));
  // The repository's own e-mail comes after the global one and wins, as
  // with `git config user.email`; a name given twice counts by its last.
  test::git_in(repo, {"config", "user.email", "ME@example.com"});
  test::git_in(repo, {"config", "--add", "user.name", "Kim"});
  EXPECT_EQ(mine(), (V{true, true}));
  test::git_in(repo, {"config", "user.email", "nobody@example.com"});
  EXPECT_EQ(mine(), (V{true, false}));  // newest first: Kim's, then Me's
  EXPECT_EQ(read_git_commits(repo.string(), kDayMs, kNextDayMs)[1].author, "Me");
}

TEST(GitCommits, LogOutputWalk) {
  std::string out =
      "stray line before any commit, 9 insertions(+)\n"
      "@@abc\t1741600000\t  A@B.c \t Me \tsub\tject\r\n"
      "\n"
      " 3 files changed, 10 insertions(+), 2 deletions(-)\n"
      "@@def\t+5\tx@y\tKim\t\n"
      " 1 file changed, 1 insertion(+)\n"
      "@@short\n"
      "@@huge\t18446744073709551615\tx@y\tKim\ts\n"
      " 1 file changed, many insertions(+), 4 deletions(-)";
  std::vector<Commit> c = parse_git_log(out, std::string("a@b.c"), std::nullopt);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].hash, "abc");
  EXPECT_EQ(c[0].t, 1741600000000u);
  EXPECT_EQ(c[0].subject, "sub\tject");
  EXPECT_EQ(c[0].mine, true);
  EXPECT_EQ(c[0].insertions, 10u);
  EXPECT_EQ(c[0].deletions, 2u);
  EXPECT_EQ(c[1].t, 5000u);
  EXPECT_EQ(c[1].subject, "");
  EXPECT_EQ(c[1].mine, false);
  EXPECT_EQ(c[1].author, "Kim");
  EXPECT_EQ(c[1].insertions, 1u);
  EXPECT_EQ(c[1].deletions, 0u);
  EXPECT_EQ(c[2].hash, "short");
  EXPECT_EQ(c[2].t, 0u);
  EXPECT_EQ(c[2].subject, "");
  EXPECT_EQ(c[2].author, "");
  // A time whose milliseconds do not fit counts as 0, not a wrapped value.
  EXPECT_EQ(c[3].t, 0u);
  EXPECT_EQ(c[3].insertions, 0u);
  EXPECT_EQ(c[3].deletions, 4u);
}

// A stash is git's bookkeeping: its "WIP on" and "index on" commits are not
// the user's commits of the day, while every branch still counts.
TEST(GitCommits, AStashIsNotACommitOfTheDay) {
  fs::path dir = test::scratch_dir();
  test::isolate_git(dir / "home");
  fs::path repo = dir / "repo";
  test::git_init(repo);
  test::commit_file(repo, "a.txt", "1\n", "first", kDay + 3600);
  test::git_in(repo, {"checkout", "-q", "-b", "side"});
  test::commit_file(repo, "b.txt", "b\n", "on a branch", kDay + 5400);
  test::git_in(repo, {"checkout", "-q", "main"});
  test::write_file(repo / "a.txt", "1\n2\n");
  test::git_in(repo, {"add", "a.txt"});
  test::write_file(repo / "a.txt", "1\n2\n3\n");
  std::string date = "@" + std::to_string(kDay + 7200) + " +0000";
  test::git_in(repo, {"stash", "push", "-q"},
               {{"GIT_AUTHOR_NAME", "Me"},
                {"GIT_AUTHOR_EMAIL", "me@example.com"},
                {"GIT_COMMITTER_NAME", "Me"},
                {"GIT_COMMITTER_EMAIL", "me@example.com"},
                {"GIT_AUTHOR_DATE", date},
                {"GIT_COMMITTER_DATE", date}});
  ASSERT_NE(test::git_in(repo, {"stash", "list"}), "");

  std::vector<std::string> subjects;
  for (const Commit& c : read_git_commits(repo.string(), kDayMs, kNextDayMs)) subjects.push_back(c.subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"on a branch", "first"}));
}

// A folder's name is bytes: a main repository whose name is not UTF-8 is
// still the root of its worktrees, and its commits are read there.
TEST(GitRoots, ARootWhoseNameIsNotUtf8KeepsItsBytes) {
  fs::path dir = fs::canonical(test::scratch_dir());
  test::isolate_git(dir / "home");
  const fs::path repo = dir / "caf\xe9-repo";  // Latin-1, as an old archive names it
  test::git_init(repo);
  test::commit_file(repo, "a.txt", "1\n", "first", kDay + 3600);
  const fs::path tree = dir / "feature";
  test::git_in(repo, {"worktree", "add", "-q", "-b", "feature", tree.string()});
  test::commit_file(tree, "b.txt", "2\n", "second", kDay + 7200);
  ASSERT_FALSE(text::is_valid_utf8(repo.native()));

  EXPECT_EQ(find_repo_root(tree.string()), repo.native());
  EXPECT_EQ(find_repo_root((repo / "sub-missing").string()), (repo / "sub-missing").native());
  RepoRoots roots;
  EXPECT_EQ(roots.root_of(tree.string()), repo.native());
  std::vector<Commit> commits = read_project_commits(roots.root_of(tree.string()), {}, kDayMs, kNextDayMs, &roots);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].subject, "first");
  EXPECT_EQ(commits[1].subject, "second");
}

// The window is [start, end): a commit made exactly at local midnight
// belongs to the day it opens, not also to the day it closes.
TEST(GitCommits, ACommitAtMidnightCountsOnOneDay) {
  fs::path dir = test::scratch_dir();
  test::isolate_git(dir / "home");
  fs::path repo = dir / "repo";
  test::git_init(repo);
  test::commit_file(repo, "a.txt", "1\n", "at the day's start", kDay);
  test::commit_file(repo, "a.txt", "2\n", "in its last second", kDay + 86399);
  test::commit_file(repo, "a.txt", "3\n", "at the next midnight", kDay + 86400);
  test::commit_file(repo, "a.txt", "4\n", "a second later", kDay + 86401);
  auto subjects = [&](uint64_t start_ms, uint64_t end_ms) {
    std::vector<std::string> out;
    for (const Commit& c : read_git_commits(repo.string(), start_ms, end_ms)) out.push_back(c.subject);
    std::sort(out.begin(), out.end());
    return out;
  };
  using S = std::vector<std::string>;
  struct Case {
    uint64_t start_ms, end_ms;
    S want;
  };
  const Case cases[] = {
      {kDayMs, kNextDayMs, S{"at the day's start", "in its last second"}},
      {kNextDayMs, kNextDayMs + 86400000, S{"a second later", "at the next midnight"}},
      // A window that ends inside a second keeps the commit of that second.
      {kDayMs, kNextDayMs + 1, S{"at the day's start", "at the next midnight", "in its last second"}},
      {kNextDayMs, kNextDayMs, S{}},
  };
  for (const Case& c : cases) EXPECT_EQ(subjects(c.start_ms, c.end_ms), c.want) << c.start_ms << " " << c.end_ms;
}

// A user who committed under another address or name over the years maps
// them to one in the repository's .mailmap: git's mapped author decides
// whose a commit is, and names a colleague as the map does.
TEST(GitCommits, TheMailmapSaysWhoTheAuthorIs) {
  fs::path dir = test::scratch_dir();
  test::isolate_git(dir / "home");
  fs::path repo = dir / "repo";
  test::git_init(repo);
  test::git_in(repo, {"config", "user.email", "me@work.example"});
  test::git_in(repo, {"config", "user.name", "Me At Work"});
  test::write_file(repo / ".mailmap",
                   "Me At Work <me@work.example> <me@home.example>\nKim Lee <kim@example.com> <k@old.example>\n");
  test::commit_file(repo, "a.txt", "a\n", "from home", kDay + 60, {"me", "me@home.example"});
  test::commit_file(repo, "a.txt", "b\n", "a colleague's", kDay + 120, {"kim", "k@old.example"});
  std::vector<Commit> commits = read_git_commits(repo.string(), kDayMs, kNextDayMs);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[1].subject, "from home");
  EXPECT_EQ(commits[1].mine, true);
  EXPECT_EQ(commits[0].mine, false);
  EXPECT_EQ(commits[0].author, "Kim Lee");
}
