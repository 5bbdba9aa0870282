#include "shared/allocator.h"

#include <limits.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelto::allocator {

namespace {

Var get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void put(const char* name, const Var& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

std::string encode_saved(const Var& user) { return user ? "=" + *user : "-"; }

// nullopt: not a value we write.
std::optional<Var> decode_saved(std::string_view s) {
  if (s == "-") return Var{};
  if (!s.empty() && s[0] == '=') return Var{std::string(s.substr(1))};
  return std::nullopt;
}

bool names_tunable(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string_view item = list.substr(0, colon);
    if (item.substr(0, item.find('=')) == name) return true;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
}

Step fresh_start(const Var& tunables, bool off) {
  if (off) return {tunables, std::nullopt, false};
  std::string merged = merged_tunables(tunables);
  if (tunables && merged == *tunables) return {tunables, std::nullopt, false};
  return {merged, encode_saved(tunables), true};
}

bool g_sets_top_pad = false;

std::mutex g_heavy_mutex;
unsigned g_heavy = 0;
// g_heavy != 0, for readers that take no lock.
std::atomic<bool> g_heavy_running{false};
// Bumped as the first of a run of jobs starts; a thread's heap is given
// large pages once a run (under g_heavy_mutex but read without it).
std::atomic<uint64_t> g_run{0};
// The heaps given large pages in this run, each with a block of its own
// arena's (under g_heavy_mutex): freed once the heap's step is small again,
// a block that large makes glibc trim the free top of that arena's heap,
// which no call from another thread (malloc_trim) gives back.
std::map<uintptr_t, void*>& g_large_heaps = *new std::map<uintptr_t, void*>;
// What the calling thread releases when its job is over.
thread_local std::vector<void (*)()> t_release;
std::atomic<void (*)()> g_last_job_end_listener{nullptr};
// At least glibc's FASTBIN_CONSOLIDATION_THRESHOLD, the size of a free
// from which it trims the arena.
constexpr size_t kTrimBlock = size_t{64} << 10;
// Whether heavy jobs' threads take large pages (settle_at_start).
bool g_large_pages = false;
// Where the program's heap begins (start_brk in /proc/self/stat): from
// there up to the break a block is the main heap's, which is not one of
// glibc's aligned thread heaps. Zero when it cannot be read.
uintptr_t heap_start() {
  static const uintptr_t start = [] {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the program's name, which may hold anything but ends
    // at the last ')'; start_brk is the 47th field, the 45th after it.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return uintptr_t{0};
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 47 && fields >> field; ++i)
      if (i == 47) return static_cast<uintptr_t>(std::strtoull(field.c_str(), nullptr, 10));
    return uintptr_t{0};
  }();
  return start;
}

// glibc keeps a thread's heap in a region of its own of this size, aligned
// to it (HEAP_MAX_SIZE on 64-bit systems, without huge page tunables).
constexpr uintptr_t kThreadHeapSpan = uintptr_t{64} << 20;

// Whether the system gives large pages only to memory that asks for them
// ("madvise"): where it gives them to all memory ("always") there is
// nothing to ask, and where never, asking does nothing.
bool pages_on_request() {
  static const bool on_request = [] {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    std::getline(in, line);
    return line.find("[madvise]") != std::string::npos;
  }();
  return on_request;
}

void set_top_pad(int bytes) {
  // glibc reads its parameters without a lock (free() itself moves the
  // trim threshold on any thread), so a change while other threads
  // allocate only decides which step their next growth takes.
  if (g_sets_top_pad) ::mallopt(M_TOP_PAD, bytes);
}

}  // namespace

std::string merged_tunables(const Var& user) {
  std::string out = user.value_or("");
  std::string_view ours = SETTINGS;
  while (!ours.empty()) {
    size_t colon = ours.find(':');
    std::string_view item = ours.substr(0, colon);
    if (!names_tunable(out, item.substr(0, item.find('=')))) {
      if (!out.empty() && out.back() != ':') out += ':';
      out += item;
    }
    if (colon == std::string_view::npos) break;
    ours.remove_prefix(colon + 1);
  }
  return out;
}

Step next_step(const Env& now) {
  if (now.saved) {
    // Ours only when GLIBC_TUNABLES is what we made of the saved value; a
    // variable of that name from anywhere else is dropped, not trusted.
    if (auto user = decode_saved(*now.saved); user && now.tunables == merged_tunables(*user))
      return {*user, std::nullopt, false};
  }
  return fresh_start(now.tunables, now.off);
}

Env read_env() {
  Env e{get(TUNABLES_VAR), get(SAVED_VAR), false};
  const char* off = std::getenv(OFF_VAR);
  e.off = off && *off;
  return e;
}

std::optional<std::string> own_program_path() {
  char link[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return std::nullopt;
  const std::string exe(link, static_cast<size_t>(n));
  // The file this very code was mapped from, as the system names it.
  const auto here = reinterpret_cast<uintptr_t>(&own_program_path);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0;
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &lo, &hi, &path_at) < 2 || path_at <= 0) continue;
    if (here < lo || here >= hi) continue;
    return line.compare(static_cast<size_t>(path_at), std::string::npos, exe) == 0 ? std::optional(exe)
                                                                                  : std::nullopt;
  }
  return std::nullopt;
}

void settle_at_start(char** argv, ExecFn exec) {
  const Env before = read_env();
  const Step step = next_step(before);
  put(TUNABLES_VAR, step.tunables);
  put(SAVED_VAR, step.saved);
  if (step.exec) {
    // Started by its own file's path, with its own argv[0]: the process
    // keeps its name (not "exe"). Run by another program (the dynamic
    // loader given kelto as its argument), a start over would run that
    // program instead: no start over then.
    if (auto self = own_program_path()) (exec ? exec : ::execv)(self->c_str(), argv);
    // Still here: run on as started, with the environment as it came.
    put(TUNABLES_VAR, before.tunables);
    put(SAVED_VAR, before.saved);
    return;
  }
  g_sets_top_pad = !before.off && !names_tunable(step.tunables.value_or(""), "glibc.malloc.top_pad");
  // A user who chose glibc's own huge pages (whose thread heaps are then
  // laid out otherwise) keeps them.
  g_large_pages = !before.off && !names_tunable(step.tunables.value_or(""), "glibc.malloc.hugetlb");
  set_top_pad(IDLE_TOP_PAD);
}

std::vector<std::string> settled_environment() {
  const Env now = read_env();
  const Step step = fresh_start(now.tunables, now.off);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (name != TUNABLES_VAR && name != SAVED_VAR) out.emplace_back(entry);
  }
  if (step.tunables) out.push_back(std::string(TUNABLES_VAR) + "=" + *step.tunables);
  if (step.saved) out.push_back(std::string(SAVED_VAR) + "=" + *step.saved);
  return out;
}

HeavyJob::HeavyJob() {
  std::lock_guard lock(g_heavy_mutex);
  if (g_heavy++ == 0) {
    g_heavy_running.store(true, std::memory_order_relaxed);
    set_top_pad(JOB_TOP_PAD);
    g_run.fetch_add(1, std::memory_order_relaxed);
  }
}

bool heavy_job_running() { return g_heavy_running.load(std::memory_order_relaxed); }

void large_pages_for_this_thread() {
  thread_local uint64_t done_run = 0;
  const uint64_t run = g_run.load(std::memory_order_relaxed);
  if (done_run == run || !g_large_pages || !pages_on_request()) return;
  done_run = run;
  // Where a small block of this thread's comes from tells its heap.
  std::unique_ptr<char[]> probe(new char[1]);
  const auto at = reinterpret_cast<uintptr_t>(probe.get());
  const uintptr_t start = heap_start();
  if (start == 0 || (at >= start && at < reinterpret_cast<uintptr_t>(::sbrk(0)))) return;
  const uintptr_t heap = at & ~(kThreadHeapSpan - 1);
  std::lock_guard lock(g_heavy_mutex);
  if (g_heavy == 0 || g_large_heaps.count(heap)) return;
  g_large_heaps.emplace(heap, std::malloc(kTrimBlock));
  ::madvise(reinterpret_cast<void*>(heap), kThreadHeapSpan, MADV_HUGEPAGE);
}

namespace {

// The give-back runs on a thread of its own, a moment after the last job
// ended: a trim walks every arena and hands pages back, which the job's
// caller (a page waiting for its answer) should not wait for, and a user
// going from one day's report to the next would otherwise give back and
// fault in the same memory for every step. A job that starts within the
// moment puts the trim off until it ends.
constexpr auto kTrimDelay = std::chrono::milliseconds(1500);

// Never destroyed: the trim thread waits on it while the program ends.
std::condition_variable& g_trim_cv = *new std::condition_variable;
uint64_t g_ended = 0;    // jobs ended so far (under g_heavy_mutex)
uint64_t g_trimmed = 0;  // g_ended when the last trim ran
bool g_trimmer = false;

void trim_when_quiet() {
  std::unique_lock lock(g_heavy_mutex);
  for (;;) {
    g_trim_cv.wait(lock, [] { return g_heavy == 0 && g_ended != g_trimmed; });
    const uint64_t ended = g_ended;
    // Put off while jobs come and go within the moment.
    if (g_trim_cv.wait_for(lock, kTrimDelay, [&] { return g_heavy != 0 || g_ended != ended; })) continue;
    lock.unlock();
    ::malloc_trim(0);
    lock.lock();
    g_trimmed = ended;
    g_trim_cv.notify_all();
  }
}

}  // namespace

void release_when_jobs_end(void (*release)()) {
  if (std::find(t_release.begin(), t_release.end(), release) == t_release.end()) t_release.push_back(release);
}

void release_kept_by_this_thread() {
  std::vector<void (*)()> now;
  now.swap(t_release);
  for (auto release : now) release();
}

void on_last_job_end(void (*listener)()) { g_last_job_end_listener.store(listener); }

HeavyJob::~HeavyJob() {
  // This thread's part of the job is over; the others' when the last ends.
  release_kept_by_this_thread();
  if (!end_job()) return;
  if (auto listener = g_last_job_end_listener.load()) listener();
}

bool HeavyJob::end_job() {
  std::unique_lock lock(g_heavy_mutex);
  ++g_ended;
  if (--g_heavy != 0) return false;
  g_heavy_running.store(false, std::memory_order_relaxed);
  set_top_pad(IDLE_TOP_PAD);
  // Asked for no more: at rest the heaps grow by small pages again, and
  // the trim below gives back what the job freed.
  for (auto [heap, block] : g_large_heaps) {
    ::madvise(reinterpret_cast<void*>(heap), kThreadHeapSpan, MADV_NOHUGEPAGE);
    std::free(block);
  }
  g_large_heaps.clear();
  if (!g_trimmer) {
    try {
      // Never joined: it waits for the next job's end for as long as the
      // program runs.
      std::thread(trim_when_quiet).detach();
      g_trimmer = true;
    } catch (const std::exception&) {
      // No thread to spare (the user at their process limit): the memory
      // goes back now, on this thread, and the next job's end tries again.
      // Thrown out of a destructor it would end the app.
      const uint64_t ended = g_ended;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
      g_trimmed = std::max(g_trimmed, ended);
      return true;
    }
  }
  g_trim_cv.notify_all();
  return true;
}

void wait_until_given_back() {
  std::unique_lock lock(g_heavy_mutex);
  if (!g_trimmer) return;
  g_trim_cv.wait(lock, [] { return g_heavy != 0 || g_ended == g_trimmed; });
}

}  // namespace kelto::allocator
