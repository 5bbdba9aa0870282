// One process-wide pool of worker threads for work that only needs the CPU:
// reading many transcript files, building many days. Sized to the cores, so
// that work started from several callers at once, or from inside a job
// (the days of a usage report, each reading its files), never starts more
// threads than there are cores.
#pragma once

#include <cstddef>
#include <functional>

namespace kelto::parallel {

// Runs job(0) .. job(n - 1), each exactly once, on the calling thread and
// on the pool's idle workers, and returns when all have ended. The caller
// always takes part, so the work finishes even when every worker is busy
// (or, after a fork, when there are none). With `max_threads` above 0, at
// most that many threads (the caller included) run the jobs. The first
// exception a job throws is thrown again here once every job has ended.
void for_each_index(size_t n, const std::function<void(size_t)>& job, size_t max_threads = 0);

// How many threads for_each_index uses at most: the cores, or the limit
// set below.
size_t thread_count();

// Limits every later for_each_index to `n` threads (1: everything on the
// calling thread); 0 goes back to one per core. For benchmarks and tests
// that compare the sequential and the parallel form.
void set_thread_limit(size_t n);

}  // namespace kelto::parallel
