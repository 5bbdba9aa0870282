// Real git in throw-away repositories under the build tree: isolated from the
// machine's git configuration, with fixed author and committer dates.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace kelto::test {

// Points HOME and git's global configuration into `home` and turns the
// system configuration off, for the rest of this test process. git's search
// for a repository stops below `home`'s parent folder: the build tree may
// itself lie in a git checkout.
inline void isolate_git(const fs::path& home) {
  fs::create_directories(home);
  write_file(home / ".gitconfig", "");
  set_env("HOME", home.string());
  set_env("GIT_CONFIG_GLOBAL", (home / ".gitconfig").string());
  set_env("GIT_CONFIG_NOSYSTEM", "1");
  set_env("GIT_CEILING_DIRECTORIES", fs::weakly_canonical(home.parent_path()).string());
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
}

// Runs git in `dir`; the test fails when git does. Answers its output.
inline std::string git_in(const fs::path& dir, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options o;
  o.env = env;
  o.timeout = std::chrono::seconds(20);
  process::Output out = process::run(argv, o);
  EXPECT_TRUE(out.success()) << "git " << args.front() << ": " << out.err;
  return out.out;
}

inline void git_init(const fs::path& dir) {
  fs::create_directories(dir);
  git_in(dir, {"init", "-q", "-b", "main"});
}

struct Author {
  std::string name = "Me";
  std::string email = "me@example.com";
};

// Writes `file` (relative to `dir`) with `content`, stages it and commits it
// with author and committer date `seconds` since the epoch (UTC).
inline void commit_file(const fs::path& dir, const std::string& file, const std::string& content,
                        const std::string& subject, uint64_t seconds, const Author& who = {}) {
  write_file(dir / file, content);
  git_in(dir, {"add", "--", file});
  std::string date = "@" + std::to_string(seconds) + " +0000";
  git_in(dir, {"commit", "-q", "-m", subject},
         {{"GIT_AUTHOR_NAME", who.name},
          {"GIT_AUTHOR_EMAIL", who.email},
          {"GIT_COMMITTER_NAME", who.name},
          {"GIT_COMMITTER_EMAIL", who.email},
          {"GIT_AUTHOR_DATE", date},
          {"GIT_COMMITTER_DATE", date}});
}

}  // namespace kelto::test
