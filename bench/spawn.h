// Starting a program for the benchmarks: stdin from a file, stdout to
// /dev/null (unless asked to show it), timed from spawn to reaped, with the
// child's own CPU time and peak memory.
//
// A benchmark's own children (`--child` passes) stand for the running app,
// which re-started itself once at launch with its allocator settings:
// `run_self` starts them that way already, so no pass pays for that start.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/allocator.h"

extern char** environ;

namespace kelto::bench {

struct Sample {
  double wall_us = 0;
  double cpu_us = 0;  // the child's user + system time: less swayed by other load
  uint64_t max_rss = 0;  // the child's peak resident memory, bytes
  bool exited_ok = false;
  double sys_us = 0;  // the system part of cpu_us
};

inline Sample run_once(const std::vector<std::string>& argv, const std::string& input_path, bool show_output = false,
                       char* const* envp = environ) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input_path.c_str(), O_RDONLY, 0);
  if (!show_output) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), envp) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int st;
  struct rusage ru {};
  wait4(pid, &st, 0, &ru);
  auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  auto us = [](const timeval& tv) { return tv.tv_sec * 1e6 + tv.tv_usec; };
  return {std::chrono::duration<double, std::micro>(t1 - t0).count(), us(ru.ru_utime) + us(ru.ru_stime),
          static_cast<uint64_t>(ru.ru_maxrss) * 1024, WIFEXITED(st) && WEXITSTATUS(st) == 0, us(ru.ru_stime)};
}

// The environment of a benchmark's own child: see the top of this file.
class SelfEnv {
 public:
  SelfEnv() : entries_(allocator::settled_environment()) {
    for (auto& e : entries_) ptrs_.push_back(e.data());
    ptrs_.push_back(nullptr);
  }
  char* const* envp() const { return ptrs_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> ptrs_;
};

inline Sample run_self(const std::vector<std::string>& argv, const std::string& input_path, bool show_output = false) {
  const SelfEnv env;
  return run_once(argv, input_path, show_output, env.envp());
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace kelto::bench
