// The stand-ins the agent benchmarks run in place of the real programs: an
// agent and a login shell are small sh scripts, named through the same
// variables the tests use.
#pragma once

#include <cstdio>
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

}  // namespace kelto::bench
