// Every way git makes new commits out of old ones, made on the day of the
// work, the next day and a week later, with the old objects kept or pruned:
// the day's work counts once, on the day it was done, each line once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "digest/git.h"
#include "git_support.h"
#include "reports/stored_day.h"
#include "shared/text.h"
#include "shared/time.h"

using namespace kelto;

namespace {

constexpr uint64_t kDaySecs = 86400;

// A repository whose day holds three commits of the user's on the branch
// "topic" ("one" +1, "two" +1, "three" +2, in two files), made on a day a
// week and a day before today (so that the day is long past, and a week
// after it is not).
struct Day {
  fs::path dir, app;
  uint64_t start = 0;  // the day's first second, UTC
  std::map<std::string, std::string> hash;  // by subject, as made

  Day() {
    dir = fs::canonical(test::scratch_dir());
    test::isolate_git(dir / "home");
    test::git_in(dir, {"config", "--global", "user.email", "me@example.com"});
    test::git_in(dir, {"config", "--global", "user.name", "Me"});
    start = (now_ms() / 1000 / kDaySecs - 8) * kDaySecs;
    app = dir / "app";
    test::git_init(app);
    // The editors git runs: the todo list of a case in place of git's (the
    // one git wrote kept to read its help), and a message where a case gives
    // one.
    const fs::path sequence = test::write_script(
        dir / "sequence-editor",
        "#!/bin/sh\ncp \"$1\" '" + (dir / "todo-seen").string() + "'\ncp '" + (dir / "todo").string() + "' \"$1\"\n");
    const fs::path editor = test::write_script(
        dir / "editor", "#!/bin/sh\nif [ -f '" + (dir / "message").string() + "' ]; then cp '" +
                            (dir / "message").string() + "' \"$1\"; fi\nexit 0\n");
    test::git_in(app, {"config", "sequence.editor", sequence.string()});
    test::git_in(app, {"config", "core.editor", editor.string()});
    test::commit_file(app, "base", "0\n", "base", start - 3600);
    test::git_in(app, {"checkout", "-q", "-b", "topic"});
    commit("a", "1\n", "one", start + 9 * 3600);
    commit("b", "2\n", "two", start + 10 * 3600);
    test::write_file(app / "d", "4\n");
    test::git_in(app, {"add", "d"});
    commit("c", "3\n", "three", start + 11 * 3600);
  }

  void commit(const std::string& file, const std::string& content, const std::string& subject, uint64_t seconds) {
    test::commit_file(app, file, content, subject, seconds);
    hash[subject] = std::string(text::trim(test::git_in(app, {"rev-parse", "HEAD"})));
  }

  // git run as at `seconds`: what it makes anew carries that date.
  std::string git_at(uint64_t seconds, const std::vector<std::string>& args) const {
    const std::string date = "@" + std::to_string(seconds) + " +0000";
    return test::git_in(app, args,
                        {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}, {"FILTER_BRANCH_SQUELCH_WARNING", "1"}});
  }

  // An interactive rebase of the day's commits onto "main" with `todo`
  // ({one}, {two}, {three} for their hashes), every commit made anew.
  void rebase(uint64_t seconds, std::string todo) const {
    for (const auto& [subject, h] : hash) {
      const std::string mark = "{" + subject + "}";
      for (size_t at = todo.find(mark); at != std::string::npos; at = todo.find(mark)) todo.replace(at, mark.size(), h);
    }
    test::write_file(dir / "todo", todo);
    git_at(seconds, {"rebase", "-q", "-i", "--no-ff", "main"});
  }

  void prune() const {
    test::git_in(app, {"reflog", "expire", "--expire=now", "--all"});
    test::git_in(app, {"gc", "-q", "--prune=now"});
  }

  std::vector<Commit> read(uint64_t day) const {
    return read_git_commits(app.string(), day * 1000, (day + kDaySecs) * 1000);
  }
};

// The actions of `git rebase -i` as git itself lists them in the help it
// writes under a todo list.
std::set<std::string> rebase_actions(const Day& d) {
  test::write_file(d.dir / "todo", "");
  process::Options o;
  o.timeout = std::chrono::seconds(20);
  process::run({"git", "-C", d.app.string(), "rebase", "-i", "main"}, o);
  std::set<std::string> out;
  const std::regex action("^# [a-z], ([a-z-]+)[ =]");
  for (const std::string& line : test::lines_of(test::read_file(d.dir / "todo-seen"))) {
    std::smatch m;
    if (std::regex_search(line, m, action)) out.insert(m[1]);
  }
  return out;
}

struct Figures {
  size_t commits = 0;
  uint64_t insertions = 0, deletions = 0;
  bool operator==(const Figures&) const = default;
};

Figures figures(const std::vector<Commit>& commits) {
  Figures f;
  f.commits = commits.size();
  for (const Commit& c : commits) {
    f.insertions += c.insertions;
    f.deletions += c.deletions;
  }
  return f;
}

std::string describe(const std::vector<Commit>& commits) {
  std::string out;
  for (const Commit& c : commits) out += c.subject + " +" + std::to_string(c.insertions) + " -" + std::to_string(c.deletions) + "; ";
  return out;
}

using Rewrite = std::function<void(const Day&, uint64_t at)>;

struct Case {
  const char* name;
  std::vector<std::string> actions;  // of rebase -i, the ones it uses
  Rewrite rewrite;
  Figures day;    // the day of the work, made again after the rewrite
  Figures later;  // the day of the rewrite, when that is another day
  // Rewrites made on another day that git leaves no trace of once the old
  // objects and reflogs are gone: counted on both days then.
  bool later_needs_objects = false;
  // A split made on another day: its commits are new work of that day.
  bool same_day_only = false;
};

const Figures kUntouched{3, 4, 0};

const std::vector<Case>& rewrite_cases() {
  const Figures untouched = kUntouched;
  static const std::vector<Case> cases = {
      {"rebase -i reordering", {"pick"},
       [](const Day& d, uint64_t at) { d.rebase(at, "pick {one}\npick {three}\npick {two}\n"); }, untouched, {}},
      {"rebase -i reword", {"reword"},
       [](const Day& d, uint64_t at) {
         test::write_file(d.dir / "message", "two, said again\n");
         d.rebase(at, "pick {one}\nreword {two}\npick {three}\n");
       },
       untouched, {}},
      {"rebase -i edit, amended", {"edit"},
       [](const Day& d, uint64_t at) {
         d.rebase(at, "pick {one}\nedit {two}\npick {three}\n");
         test::write_file(d.app / "b", "2\n2b\n");
         test::git_in(d.app, {"add", "b"});
         d.git_at(at, {"commit", "-q", "--amend", "--no-edit"});
         d.git_at(at, {"rebase", "--continue"});
       },
       {3, 5, 0}, {}},
      {"rebase -i squash", {"squash"},
       [](const Day& d, uint64_t at) { d.rebase(at, "pick {one}\nsquash {two}\npick {three}\n"); }, {2, 4, 0}, {}},
      {"rebase -i fixup", {"fixup"},
       [](const Day& d, uint64_t at) { d.rebase(at, "pick {one}\nfixup {two}\npick {three}\n"); }, {2, 4, 0}, {}},
      {"rebase -i exec", {"exec"},
       [](const Day& d, uint64_t at) { d.rebase(at, "pick {one}\nexec true\npick {two}\npick {three}\n"); }, untouched,
       {}},
      {"rebase -i break", {"break"},
       [](const Day& d, uint64_t at) {
         d.rebase(at, "pick {one}\nbreak\npick {two}\npick {three}\n");
         d.git_at(at, {"rebase", "--continue"});
       },
       untouched, {}},
      // The work was done; git no longer holding it does not undo it.
      {"rebase -i drop", {"drop"},
       [](const Day& d, uint64_t at) { d.rebase(at, "pick {one}\ndrop {two}\npick {three}\n"); }, untouched, {}},
      {"rebase -i with labels and a merge", {"label", "reset", "merge"},
       [](const Day& d, uint64_t at) {
         d.rebase(at, "label onto\npick {one}\nlabel left\nreset onto\npick {two}\npick {three}\nmerge left\n");
       },
       untouched, {}},
      {"rebase -i updating a branch", {"update-ref"},
       [](const Day& d, uint64_t at) {
         test::git_in(d.app, {"branch", "kept", d.hash.at("two")});
         d.rebase(at, "pick {one}\npick {two}\nupdate-ref refs/heads/kept\npick {three}\n");
       },
       untouched, {}},
      {"amend", {},
       [](const Day& d, uint64_t at) {
         test::write_file(d.app / "c", "3\n3b\n");
         test::git_in(d.app, {"add", "c"});
         d.git_at(at, {"commit", "-q", "--amend", "--no-edit"});
       },
       {3, 5, 0}, {}},
      {"amend --reset-author", {},
       [](const Day& d, uint64_t at) { d.git_at(at, {"commit", "-q", "--amend", "--no-edit", "--reset-author"}); },
       untouched, {}, true},
      {"cherry-pick onto another branch", {},
       [](const Day& d, uint64_t at) {
         test::git_in(d.app, {"checkout", "-q", "main"});
         d.git_at(at, {"cherry-pick", d.hash.at("two")});
         test::git_in(d.app, {"checkout", "-q", "topic"});
       },
       untouched, {}},
      // A revert is new work of the day it is made.
      {"revert", {},
       [](const Day& d, uint64_t at) { d.git_at(at, {"revert", "--no-edit", d.hash.at("two")}); }, untouched,
       {1, 0, 1}},
      {"merge --squash with git's message", {},
       [](const Day& d, uint64_t at) {
         test::git_in(d.app, {"checkout", "-q", "main"});
         d.git_at(at, {"merge", "-q", "--squash", "topic"});
         d.git_at(at, {"commit", "-q", "--no-edit"});
         test::git_in(d.app, {"branch", "-q", "-D", "topic"});
       },
       {1, 4, 0}, {}, true},
      {"a split: reset and commit again", {},
       [](const Day& d, uint64_t at) {
         test::git_in(d.app, {"reset", "-q", "HEAD~1"});
         test::git_in(d.app, {"add", "c"});
         d.git_at(at, {"commit", "-q", "-m", "three, first half"});
         test::git_in(d.app, {"add", "d"});
         d.git_at(at, {"commit", "-q", "-m", "three, second half"});
       },
       {4, 4, 0}, {}, true, true},
      {"filter-branch", {},
       [](const Day& d, uint64_t at) {
         d.git_at(at, {"filter-branch", "-f", "--msg-filter", "cat; echo; echo Signed-off-by: Me", "main..topic"});
       },
       untouched, {}},
  };
  return cases;
}

}  // namespace

TEST(RebaseActions, EachOneGitListsIsInTheCommitTable) {
  Day d;
  std::set<std::string> covered;
  for (const Case& c : rewrite_cases()) covered.insert(c.actions.begin(), c.actions.end());
  const std::set<std::string> listed = rebase_actions(d);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed, covered);
}

class CommitRewrites : public ::testing::TestWithParam<size_t> {};

TEST_P(CommitRewrites, CountTheWorkOnceOnItsDay) {
  const Case& c = rewrite_cases()[GetParam()];
  struct When {
    const char* name;
    uint64_t days_after;
  };
  for (When when : {When{"the same day", 0}, When{"the next day", 1}, When{"a week later", 7}})
    for (bool pruned : {false, true}) {
      if (when.days_after > 0 && (c.same_day_only || (c.later_needs_objects && pruned))) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + when.name + (pruned ? ", old objects pruned" : ", old objects kept"));
      Day d;
      ProjectDigest p;
      p.root = d.app.string();
      p.commits = d.read(d.start);
      ASSERT_EQ(figures(p.commits), kUntouched) << describe(p.commits);
      const uint64_t at = d.start + when.days_after * kDaySecs + 14 * 3600;
      c.rewrite(d, at);
      if (pruned) d.prune();

      const std::vector<Commit> day = reread_commits(p, d.start * 1000, (d.start + kDaySecs) * 1000);
      if (when.days_after == 0) {
        // The rewrite's own new work (a revert) is the day's too.
        Figures want = c.day;
        want.commits += c.later.commits;
        want.insertions += c.later.insertions;
        want.deletions += c.later.deletions;
        EXPECT_EQ(figures(day), want) << describe(day);
        continue;
      }
      EXPECT_EQ(figures(day), c.day) << describe(day);
      const std::vector<Commit> later = d.read(d.start + when.days_after * kDaySecs);
      EXPECT_EQ(figures(later), c.later) << describe(later);
    }
}

INSTANTIATE_TEST_SUITE_P(Git, CommitRewrites, ::testing::Range<size_t>(0, rewrite_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                           std::string name;
                           for (char ch : std::string(rewrite_cases()[param.param].name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });
