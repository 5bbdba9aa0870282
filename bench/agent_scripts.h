// The stand-ins the agent benchmarks run in place of the real programs: an
// agent and a login shell are small sh scripts, named through the same
// variables the tests use.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelto::bench {

inline void write_script(const std::filesystem::path& p, const std::string& body) {
  std::FILE* f = std::fopen(p.c_str(), "w");
  std::fputs(("#!/bin/sh\n" + body).c_str(), f);
  std::fclose(f);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// A login shell that answers the PATH probe at once and runs nothing else.
inline void write_login_shell(const std::filesystem::path& p) {
  write_script(p, "case \"$2\" in command*) ;; *) printf '\\nKELTO_PATH=/usr/bin:/bin\\n' ;; esac\n");
}

// A fresh folder `name` in the benchmarks' scratch folder, made the world
// the app runs in: its home and data folder, a plain PATH, the stand-in
// login shell, and Claude Code named as `claude` in it (which the
// benchmark writes).
inline std::filesystem::path agent_bench_root(const std::string& name) {
  const std::filesystem::path root = std::filesystem::path(KELTO_BENCH_SCRATCH) / name;
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("KELTO_HOME", (root / "data").c_str(), 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  write_login_shell(root / "shell");
  ::setenv("SHELL", (root / "shell").c_str(), 1);
  ::setenv("KELTO_CLAUDE_BIN", (root / "claude").c_str(), 1);
  return root;
}

}  // namespace kelto::bench
