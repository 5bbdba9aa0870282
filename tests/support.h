// Shared test fixtures: a fresh folder per test under the build tree, file
// helpers, and a runner for the built programs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/process.h"

namespace kelto::test {

namespace fs = std::filesystem;

// A new, empty folder named after the running test.
inline fs::path scratch_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "global";
  for (char& c : name)
    if (c == '/') c = '_';
  fs::path dir = fs::path(KELTO_TEST_SCRATCH) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

inline void set_env(const char* k, const std::string& v) { ::setenv(k, v.c_str(), 1); }

inline process::Output run_hook(const std::vector<std::string>& args, const std::string& input,
                                const std::vector<std::pair<std::string, std::string>>& env = {},
                                const std::vector<std::string>& unset = {}) {
  std::vector<std::string> argv{KELTO_HOOK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options o;
  o.stdin_data = input;
  o.env = env;
  o.unset_env = unset;
  o.timeout = std::chrono::seconds(20);
  return process::run(argv, o);
}

// Runs a command text the way an agent runs a written command: /bin/sh -c,
// with `input` on standard input.
inline process::Output run_shell(const std::string& command, const std::string& input) {
  process::Options o;
  o.stdin_data = input;
  o.timeout = std::chrono::seconds(20);
  return process::run({"/bin/sh", "-c", command}, o);
}

}  // namespace kelto::test
