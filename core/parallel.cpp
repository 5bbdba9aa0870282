#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "shared/allocator.h"

namespace kelto::parallel {

namespace {

std::atomic<size_t> g_limit{0};

size_t cores() {
  static const size_t n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

// One call of for_each_index: it lives on the caller's stack, so the caller
// waits until no worker holds it any more.
struct Batch {
  const std::function<void(size_t)>* job = nullptr;
  size_t n = 0;
  size_t helpers_wanted = 0;  // workers besides the caller
  size_t helpers_taken = 0;   // under the pool's mutex
  std::atomic<size_t> next{0};
  std::atomic<size_t> active{0};  // workers that took the batch and are not done with it
  std::mutex m;
  std::condition_variable cv;
  size_t finished = 0;  // under m
  std::exception_ptr error;  // under m
};

// Runs jobs of `b` until none is left; answers how many it ran.
size_t drain(Batch& b) {
  allocator::large_pages_for_this_thread();
  size_t done = 0;
  for (size_t i; (i = b.next.fetch_add(1)) < b.n;) {
    try {
      (*b.job)(i);
    } catch (...) {
      std::lock_guard l(b.m);
      if (!b.error) b.error = std::current_exception();
    }
    ++done;
  }
  return done;
}

class Pool {
 public:
  // What a worker keeps for a heavy job (allocator::release_when_jobs_end)
  // goes when the last job ends, so the workers are woken to let it go.
  void wake_to_release() {
    {
      std::lock_guard l(m_);
      ++release_round_;
    }
    cv_.notify_all();
  }

  void run(Batch& b) {
    {
      std::lock_guard l(m_);
      start_workers(b.helpers_wanted);
      // The newest batch first: a batch started from inside a job is what
      // that job waits for.
      open_.push_front(&b);
    }
    cv_.notify_all();
    size_t done = drain(b);
    {
      std::lock_guard l(m_);
      auto it = std::find(open_.begin(), open_.end(), &b);
      if (it != open_.end()) open_.erase(it);
    }
    std::unique_lock l(b.m);
    b.finished += done;
    b.cv.wait(l, [&] { return b.finished == b.n && b.active.load() == 0; });
  }

 private:
  // Workers are started as work asks for them, up to one per core besides
  // the caller, and live as long as the process.
  void start_workers(size_t wanted) {
    size_t target = std::min(wanted, cores() - 1);
    while (started_ < target) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error&) {
        return;  // no thread to spare: the callers do the work themselves
      }
      ++started_;
    }
  }

  void work() {
    uint64_t released = 0;
    for (;;) {
      Batch* b = nullptr;
      {
        std::unique_lock l(m_);
        for (;;) {
          if (released != release_round_) {
            released = release_round_;
            // A job that started since keeps what it will use anyway; its
            // own end wakes the workers again.
            if (!allocator::heavy_job_running()) {
              l.unlock();
              allocator::release_kept_by_this_thread();
              l.lock();
              continue;
            }
          }
          while (!open_.empty() && open_.front()->next.load() >= open_.front()->n) open_.pop_front();
          if (!open_.empty()) break;
          cv_.wait(l);
        }
        b = open_.front();
        b->active.fetch_add(1);
        if (++b->helpers_taken >= b->helpers_wanted) open_.pop_front();
      }
      size_t done = drain(*b);
      std::lock_guard l(b->m);
      b->finished += done;
      b->active.fetch_sub(1);
      b->cv.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Batch*> open_;
  size_t started_ = 0;
  uint64_t release_round_ = 0;  // under m_
};

// Never destroyed: its workers may still wait on it while the process ends.
Pool& pool() {
  static Pool* p = [] {
    auto* made = new Pool;
    allocator::on_last_job_end([] { pool().wake_to_release(); });
    return made;
  }();
  return *p;
}

}  // namespace

size_t thread_count() {
  size_t limit = g_limit.load();
  return limit == 0 ? cores() : std::min(limit, cores());
}

void set_thread_limit(size_t n) { g_limit.store(n); }

void for_each_index(size_t n, const std::function<void(size_t)>& job, size_t max_threads) {
  if (n == 0) return;
  size_t threads = thread_count();
  if (max_threads > 0) threads = std::min(threads, max_threads);
  threads = std::min(threads, n);
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) job(i);
    return;
  }
  Batch b;
  b.job = &job;
  b.n = n;
  b.helpers_wanted = threads - 1;
  pool().run(b);
  if (b.error) std::rethrow_exception(b.error);
}

}  // namespace kelto::parallel
