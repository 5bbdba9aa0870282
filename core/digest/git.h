// git as the digest uses it: the repository a folder belongs to and the
// commits of a repository in a time window.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "digest/digest.h"
#include "shared/keyed_hash.h"

namespace kelto {

// How long one git run may take unless its caller says otherwise.
inline constexpr std::chrono::milliseconds kGitTimeout{30000};

// Runs `git -C folder args...` (git found through PATH) with empty input and
// a time limit. Its standard output, decoded as UTF-8 (invalid bytes
// replaced) with trailing white space removed, or none when git cannot start,
// fails or runs out of time. git never runs for an empty or relative folder:
// it would act on kelto's own working folder. It never takes git's optional
// locks (`git status` would refresh the index under its lock), so the
// user's own git is never blocked by ours.
std::optional<std::string> run_git(const std::string& folder, const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout = kGitTimeout);
// The same, its output left as git wrote it (trailing white space removed):
// for paths, whose bytes need not be UTF-8.
std::optional<std::string> run_git_bytes(const std::string& folder, const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout = kGitTimeout);

// The root folder of the repository that `folder` lies in; for a linked
// worktree, the main repository's folder. The folder itself when git cannot
// tell.
std::string find_repo_root(const std::string& folder);

// The user as a repository's git configuration names them: user.email and
// user.name as configured (trimmed; an empty one is none).
struct GitIdentity {
  std::optional<std::string> email;
  std::optional<std::string> name;
};

class RepoRoots;

// The commits of all branches of the repository at `repo` whose work lies
// in the window [start_ms, end_ms) (the author date, or, for a commit an
// amend or a squash merge made from earlier ones, theirs), in git's order,
// copies of one commit once, each marked as the user's
// own or not by the configured user.email / user.name (`known`: already
// asked of git in this digest). Empty when git fails.
std::vector<Commit> read_git_commits(const std::string& repo, uint64_t start_ms, uint64_t end_ms,
                                     const GitIdentity* known = nullptr);
// The same, telling a repository git cannot read (moved, deleted, not a
// repository any more: none) from one without commits in the window.
std::optional<std::vector<Commit>> read_git_commits_if_readable(const std::string& repo, uint64_t start_ms,
                                                                uint64_t end_ms, const GitIdentity* known = nullptr);

// The commits of a project in the window: those of `root` when it is a
// folder, then those of each related repository with `repo` set to its
// folder name; ordered by time, equal times in that order. `roots`, when
// given, holds identities its digest has asked git for already.
std::vector<Commit> read_project_commits(const std::string& root, const std::vector<std::string>& related_roots,
                                         uint64_t start_ms, uint64_t end_ms, const RepoRoots* roots = nullptr);

// The change a commit makes, or the commits from `first` to `last` make
// together (from `first`'s parent), as text that two copies of the same
// change on different bases share: the diff without blob names and hunk
// line numbers. None when git cannot show it (the repository gone, the
// objects pruned).
std::optional<std::string> commit_change(const std::string& folder, const std::string& hash);
std::optional<std::string> commits_change(const std::string& folder, const std::string& first, const std::string& last);

// The walk of read_git_commits over the output of
// `git log --pretty=format:@@%h\t%at\t%ae\t%an\t%s --shortstat`, given the
// user's e-mail (trimmed, lower case) and name (trimmed), when configured.
std::vector<Commit> parse_git_log(std::string_view output, const std::optional<std::string>& user_email,
                                  const std::optional<std::string>& user_name);

// The repository root of `anchor`, a real folder holding `.git`, read from
// the git folder without running git, when the folder is a plain
// repository or a linked worktree of one whose root git would answer the
// same for certain: the folder around the shared `.git`. None when git must
// be asked (a `.git` that is a link, another owner, format extensions,
// git's environment, a config file that is not plain, a git folder git
// would pass over or refuse).
std::optional<std::string> read_plain_repo_root(const std::string& anchor);

// GIT_CEILING_DIRECTORIES: folders that git's search for a repository never
// moves up into. Entries after an empty one are taken as written, the others
// with their symbolic links resolved, as git does.
std::vector<std::string> git_ceiling_dirs();

// find_repo_root with memory, for one digest. Every folder inside one
// repository's working tree gets the same answer from git, so git runs once
// per repository: the folders are mapped, without git, to the folder where
// git's own search for a repository would stop (the nearest one holding a
// `.git`), and git is asked about that one, or, once git has answered in
// this digest, its git folder is read where that gives git's answer for
// certain (read_plain_repo_root). The answers are those of find_repo_root
// on each folder.
class RepoRoots {
 public:
  const std::string& root_of(const std::string& folder);
  // Asks git about the repositories of all these folders, once each, so
  // the root_of calls that follow find their answers kept.
  void prefetch(const std::vector<std::string>& folders);
  // Whether `root` holds a `.git` (a folder, or a file as in a worktree).
  bool has_git_entry(const std::string& root);
  // The identity git gave for `root` while its root was asked; null when
  // it was not asked.
  const GitIdentity* identity_of(const std::string& root) const;

 private:
  // The nearest folder at or above `folder` holding `.git`, as git finds it.
  std::optional<std::string> anchor_of(const std::string& folder);
  // The root of the repository at `anchor`: from its git folder when that
  // is certain and git has run, else from git.
  std::optional<std::string> ask_root(const std::string& anchor);

  // Keyed by folders the transcripts name.
  std::unordered_map<std::string, std::string, KeyedHash> by_folder_;
  std::unordered_map<std::string, std::optional<std::string>, KeyedHash> by_anchor_;
  std::unordered_map<std::string, bool, KeyedHash> git_entry_;
  std::optional<std::vector<std::string>> ceilings_;
  bool git_ran_ = false;  // a git process answered in this digest
  std::unordered_map<std::string, GitIdentity, KeyedHash> identities_;
};

}  // namespace kelto
