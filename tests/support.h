// Shared test fixtures: a fresh folder per test under the build tree, file
// helpers, and a runner for the built programs.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "shared/process.h"
#include "shared/stamp_json.h"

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

// Sets the modification time (ms) of the entry itself (a link's own time),
// as an agent leaves a file it last wrote then.
inline void set_mtime_ms(const fs::path& p, uint64_t t) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t / 1000);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((t % 1000) * 1000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A shell script standing in for an agent or a program: `body` after the #! line.
inline fs::path write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                         fs::perms::others_exec);
  return p;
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

// The pieces of `s` between `sep` bytes; a last `sep` ends the last piece.
inline std::vector<std::string> split_at(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(sep, i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

inline std::vector<std::string> lines_of(const std::string& s) { return split_at(s, '\n'); }

// The pid of a process that has ended: a writer that is gone.
inline pid_t gone_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

inline void set_env(const char* k, const std::string& v) { ::setenv(k, v.c_str(), 1); }

// Starts a program (looked up in PATH) without waiting for it.
inline pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Waits for a child; its exit status, or -1 when a signal ended it.
inline int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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

// Runs `body` in a child process and fails when it has not ended within
// `limit`: a reader that hangs becomes a failed test, never a stuck test run.
// The body's own failed expectations make the child exit non-zero.
inline void finishes_within(std::chrono::milliseconds limit, const std::function<void()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "did not finish within " << limit.count() << " ms";
      return;
    }
    ::poll(nullptr, 0, 5);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed (status " << status << ")";
}

// Waits until every file under `dir` was last changed clearly before now
// (json::stamp_settled): the caches keep what they read from a file only
// once no later write in the same clock tick can repeat its stamp.
inline void settle_files(const fs::path& dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::error_code ec;
  for (;;) {
    bool all = true;
    const int64_t moment = json::stamp_moment();
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      struct stat st;
      if (::stat(it->path().c_str(), &st) == 0 && !json::stamp_settled(files::stamp_of(st), moment)) all = false;
    }
    if (all || std::chrono::steady_clock::now() >= deadline) return;
    ::poll(nullptr, 0, 10);
  }
}

// A named pipe that nobody writes: opening it for reading, or reading it,
// waits for ever.
inline fs::path make_fifo(const fs::path& p) {
  fs::create_directories(p.parent_path());
  EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
  return p;
}

// Whether the process whose id `pid_file` holds is gone within two seconds
// (at most a zombie until its parent reaps it).
inline bool ends_soon(const fs::path& pid_file) {
  std::string pid = read_file(pid_file);
  if (pid.empty()) return false;
  const std::string stat_path = "/proc/" + std::to_string(std::stol(pid)) + "/stat";
  for (int i = 0; i < 100; ++i) {
    std::string stat = read_file(stat_path);
    if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
    ::usleep(20000);
  }
  return false;
}

// A shell command that starts `sleep 300` in the background after it left
// its parent's process group: "session" calls setsid(), "group"
// setpgid(0, 0). Its parent does not wait for it (a double fork): once it
// has moved, it writes its pid to `pid_file`, and the command returns only
// then.
inline std::string escaped_sleeper(const std::string& how, const fs::path& pid_file) {
  std::string leave = how == "session" ? "POSIX::setsid()" : "setpgrp(0, 0)";
  return "(perl -MPOSIX -e '" + leave + "; open(my $f, \">\", $ARGV[0]); print $f $$; close $f; exec(\"sleep\", 300)' '" +
         pid_file.string() + ".tmp' &)\nwhile [ ! -s '" + pid_file.string() + ".tmp' ]; do sleep 0.01; done\nmv '" +
         pid_file.string() + ".tmp' '" + pid_file.string() + "'\n";
}

}  // namespace kelto::test
