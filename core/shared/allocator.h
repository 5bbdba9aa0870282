// How kelto's memory allocator is set up, and when it gives memory back.
//
// glibc's malloc takes its large heap step and its mmap threshold from
// GLIBC_TUNABLES while the program starts, so the app starts itself again
// once, in place (same pid), with our settings added to the user's, and the
// re-started process puts the user's GLIBC_TUNABLES back at once: the
// agents, git, the hook program, the web engine's processes and every other
// child see the environment the user gave.
//
// Not glibc's own transparent huge pages (glibc.malloc.hugetlb): every
// arena of the app, the web engine's threads' among them, would then fault
// and zero 2 MiB wherever it first touches a byte, at rest as well; the
// year report held 44 MiB instead of 23 MiB. Large pages are asked for only
// by the heaps of the threads that do a heavy job's work, and only for the
// job's length (large_pages_for_this_thread). A cold report makes tens of
// megabytes of records that live for the length of the job, and where a
// page fault is dear (in a virtual machine each 4 KiB fault cost about
// 25 us) those faults were the largest part of its time: a cold 30-day
// usage report over 800 MB of sessions that work every day took 23,000
// faults and 1.39 s of CPU, with large pages 2,600-6,500 faults (as many
// large pages as the system has free) and 0.95-1.05 s, for a peak of
// 111 MiB instead of 94 MiB. What a thread still holds after the job would
// keep whole large pages at rest: the job's file readers give their
// buffers back when it ends (release_when_jobs_end), and the heaps' free
// tops are trimmed then, so the app after such a report rests at less
// memory than before (245 MiB, 80 MiB of it anonymous, against 255 and 90).
//
// A large step given to every thread's arena (the web engine starts
// dozens) would keep megabytes each for nothing. So the large step is set
// at start, where it lays out the main heap before main() runs, and again
// only while a heavy job runs (HeavyJob), when the arenas of the threads
// that do the job's work are made; at other times the step is glibc's own,
// and when the last job ends what it freed is given back.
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

// The heap grown in large steps. Blocks up to 32 MiB come from the heap
// too: mapped on their own they would be faulted and zeroed afresh for
// every big answer (a day report's text of a few MiB took three times as
// long to reach the page).
inline constexpr std::string_view SETTINGS =
    "glibc.malloc.top_pad=16777216:glibc.malloc.mmap_threshold=33554432";
// The heap's step while a heavy job runs, and glibc's own at other times.
inline constexpr int JOB_TOP_PAD = 16 << 20;
inline constexpr int IDLE_TOP_PAD = 128 << 10;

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

// The path of the running program's own file (what /proc/self/exe names),
// when that file is the one this code runs from; nothing when the process
// runs another program's file (kelto given to the dynamic loader) or the
// file cannot be named.
std::optional<std::string> own_program_path();

// Called first thing in main, before any thread or library starts: applies
// `next_step`, and when it says so replaces the process with a fresh start
// of its own file (own_program_path) with the same arguments, argv[0]
// included, so it keeps its name. Without that file, or when the exec
// fails, the environment is put back as it was and the program carries on.
// Returns only in the process that runs on, its environment the user's and
// the heap's step glibc's own until a HeavyJob.
using ExecFn = int (*)(const char* path, char* const argv[]);
void settle_at_start(char** argv, ExecFn exec = nullptr);

// The environment ("NAME=value" each) with which a child program of ours
// starts as if it had already re-started itself: it runs with our settings
// and without an exec of its own. Used by the benchmarks, whose children
// stand for the running app.
std::vector<std::string> settled_environment();

// Held for the length of a job that may touch much memory (a report over
// many days, a backfill): while any is held the heap grows in large steps;
// a moment after the last ends (on a thread of its own, so no answer waits
// for it), the free memory of the heap goes back to the system, so the app
// that then sits idle for hours does not keep it.
class HeavyJob {
 public:
  HeavyJob();
  ~HeavyJob();
  HeavyJob(const HeavyJob&) = delete;
  HeavyJob& operator=(const HeavyJob&) = delete;

 private:
  // Whether the job that ended was the last one running.
  static bool end_job();
};

// Whether a heavy job runs now.
bool heavy_job_running();

// While a heavy job runs, the heap of the calling thread (one of glibc's
// thread heaps) takes large pages from here on, until the last job ends.
// Called by the threads that do a job's work.
void large_pages_for_this_thread();

// Returns once the memory of the jobs ended so far has been given back (or
// a new job runs).
void wait_until_given_back();

// Memory a thread keeps from one piece of a heavy job's work to the next (a
// file reader's buffers: given back after every file, they were faulted in
// afresh for the next, about 5 % of a cold report's CPU) but must not hold
// at rest, where it would keep whole large pages. `release` runs on the
// calling thread when its job is over: at once on the thread that ends a
// job, and on the pool's workers when the last job has ended. Called with
// the same function again, it is kept once.
void release_when_jobs_end(void (*release)());
// Runs and forgets what the calling thread asked to release.
void release_kept_by_this_thread();
// Called, with no lock held, each time the last running job has ended: the
// pool wakes its workers to release what they keep. One listener, set once.
void on_last_job_end(void (*listener)());

}  // namespace kelto::allocator
