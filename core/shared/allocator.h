// How kelto's memory allocator is set up, and when it gives memory back.
//
// glibc's malloc takes its settings from GLIBC_TUNABLES only while a program
// starts, and transparent huge pages for the heap have no run-time switch.
// With the machine's default ("madvise"), every page a report touches would
// otherwise be faulted in 4 KiB at a time, which costs about as much as the
// report's own work. So the app starts itself again once, in place (same
// pid), with our settings added to the user's, and the re-started process
// puts the user's GLIBC_TUNABLES back at once: the agents, git, the hook
// program, the web engine's processes and every other child see the
// environment the user gave.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::allocator {

inline constexpr const char* TUNABLES_VAR = "GLIBC_TUNABLES";
// Set only between the first start and the re-start: the user's own
// GLIBC_TUNABLES ("=" and its value) or "-" when they had none.
inline constexpr const char* SAVED_VAR = "KELTO_USER_GLIBC_TUNABLES";
// Any non-empty value keeps glibc's defaults: no re-start.
inline constexpr const char* OFF_VAR = "KELTO_MALLOC_DEFAULTS";

// Huge pages for the heap, and the heap grown 16 MiB at a time so that the
// kernel can back it with them.
inline constexpr std::string_view SETTINGS = "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=16777216";

// A variable's value; nullopt when it is not set.
using Var = std::optional<std::string>;

struct Env {
  Var tunables;
  Var saved;
  bool off = false;
};

struct Step {
  Var tunables;       // GLIBC_TUNABLES from here on
  Var saved;          // SAVED_VAR from here on
  bool exec = false;  // start the program again with them
};

// The user's settings as they are, then ours that the user did not set
// (theirs win, and no name is given twice).
std::string merged_tunables(const Var& user);

// What a start does with the environment it was given. Pure.
Step next_step(const Env& now);

Env read_env();

// Called first thing in main, before any thread or library starts: applies
// `next_step`, and when it says so replaces the process with a fresh start
// of /proc/self/exe with the same arguments. When that exec fails, the
// environment is put back as it was and the program carries on. Returns
// only in the process that runs on, its environment the user's.
using ExecFn = int (*)(const char* path, char* const argv[]);
void settle_at_start(char** argv, ExecFn exec = nullptr);

// The environment ("NAME=value" each) with which a child program of ours
// starts as if it had already re-started itself: it runs with our settings
// and without an exec of its own. Used by the benchmarks, whose children
// stand for the running app.
std::vector<std::string> settled_environment();

// Gives the free memory of the heap back to the system. Held for the
// length of a job that may touch much memory (a report over many days, a
// backfill): when the last such job ends, what it freed is returned, so the
// app that then sits idle for hours does not keep it.
class HeavyJob {
 public:
  HeavyJob();
  ~HeavyJob();
  HeavyJob(const HeavyJob&) = delete;
  HeavyJob& operator=(const HeavyJob&) = delete;
};

// How many times the last HeavyJob let memory go (for tests).
unsigned long long memory_returns();

}  // namespace kelto::allocator
