#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "shared/allocator.h"
#include "shared/process.h"

// Thread starts refused as at the user's process limit (RLIMIT_NPROC gives
// EAGAIN), which root, as the tests run in CI, never meets: this stand-in
// in front of the C library's answers so while `g_refuse_threads` is set.
std::atomic<bool> g_refuse_threads{false};
std::atomic<int> g_thread_starts{0};

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static auto real = reinterpret_cast<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
      ::dlsym(RTLD_NEXT, "pthread_create"));
  if (g_refuse_threads.load()) return EAGAIN;
  g_thread_starts.fetch_add(1);
  return real(thread, attr, start, arg);
}

using namespace kelto;
using allocator::Env;
using allocator::Step;
using allocator::Var;

namespace {

const std::string OURS(allocator::SETTINGS);

struct StepCase {
  const char* what;
  Env in;
  Step out;
};

void put(const char* name, const Var& v) {
  if (v)
    ::setenv(name, v->c_str(), 1);
  else
    ::unsetenv(name);
}

Var get(const char* name) {
  const char* v = std::getenv(name);
  return v ? Var(v) : std::nullopt;
}

// What the one call of the fake exec was given.
struct Exec {
  int calls = 0;
  std::string path;
  std::vector<std::string> argv;
  Var tunables, saved;
};
Exec g_exec;

int failing_exec(const char* path, char* const argv[]) {
  ++g_exec.calls;
  g_exec.path = path;
  for (char* const* a = argv; *a; ++a) g_exec.argv.emplace_back(*a);
  g_exec.tunables = get(allocator::TUNABLES_VAR);
  g_exec.saved = get(allocator::SAVED_VAR);
  errno = ENOENT;
  return -1;
}

// The environment a child started through the process helper sees.
std::vector<std::string> child_environment() {
  process::Output out = process::run({"/usr/bin/env"}, {});
  EXPECT_TRUE(out.success());
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.out.size()) {
    size_t nl = out.out.find('\n', at);
    lines.push_back(out.out.substr(at, nl - at));
    at = nl == std::string::npos ? out.out.size() : nl + 1;
  }
  return lines;
}

}  // namespace

TEST(Allocator, StepsFromEachEnvironmentAStartCanBeGiven) {
  const std::vector<StepCase> cases = {
      {"no settings of the user's", {{}, {}, false}, {OURS, "-", true}},
      {"the user's own settings come first",
       {"glibc.malloc.arena_max=2", {}, false},
       {"glibc.malloc.arena_max=2:" + OURS, "=glibc.malloc.arena_max=2", true}},
      {"a setting of ours that the user gave is theirs alone",
       {"glibc.malloc.top_pad=0", {}, false},
       {"glibc.malloc.top_pad=0:glibc.malloc.mmap_threshold=33554432", "=glibc.malloc.top_pad=0", true}},
      {"a name that only begins like ours is another",
       {"glibc.malloc.top_pad_x=1", {}, false},
       {"glibc.malloc.top_pad_x=1:" + OURS, "=glibc.malloc.top_pad_x=1", true}},
      {"every one of ours given by the user: theirs win, nothing to start again",
       {"glibc.malloc.top_pad=0:glibc.malloc.hugetlb=0:glibc.malloc.mmap_threshold=0", {}, false},
       {"glibc.malloc.top_pad=0:glibc.malloc.hugetlb=0:glibc.malloc.mmap_threshold=0", {}, false}},
      {"set but empty", {"", {}, false}, {OURS, "=", true}},
      {"a trailing colon", {"glibc.malloc.arena_max=2:", {}, false}, {"glibc.malloc.arena_max=2:" + OURS, "=glibc.malloc.arena_max=2:", true}},
      {"switched off", {"glibc.malloc.arena_max=2", {}, true}, {"glibc.malloc.arena_max=2", {}, false}},
      // The process started again: the user's value back, the marker gone.
      {"started again, the user had none", {OURS, "-", false}, {{}, {}, false}},
      {"started again, the user's own", {"a=1:" + OURS, "=a=1", false}, {"a=1", {}, false}},
      {"started again, the user's empty value", {OURS, "=", false}, {"", {}, false}},
      {"started again while switched off", {OURS, "-", true}, {{}, {}, false}},
      // A marker that does not match what we would have made is not ours:
      // it is replaced, and nothing is put back from it.
      {"a marker from elsewhere, no settings", {{}, "=glibc.malloc.arena_max=1", false}, {OURS, "-", true}},
      {"a marker from elsewhere beside the user's settings",
       {"a=1", "-", false},
       {"a=1:" + OURS, "=a=1", true}},
      {"a marker not of our form", {OURS, "x", false}, {OURS, {}, false}},
      {"a marker from elsewhere while switched off", {"a=1", "junk", true}, {"a=1", {}, false}},
  };
  for (const auto& c : cases) {
    Step s = allocator::next_step(c.in);
    EXPECT_EQ(s.tunables, c.out.tunables) << c.what;
    EXPECT_EQ(s.saved, c.out.saved) << c.what;
    EXPECT_EQ(s.exec, c.out.exec) << c.what;
  }
}

// Each user environment through the whole round: the first start sets ours
// and starts again; the started process (given what exec was given) puts the
// user's back, does not start a third time, and its children see what the
// user gave.
TEST(Allocator, TheStartedProcessAndItsChildrenSeeTheUsersEnvironment) {
  char arg0[] = "kelto", arg1[] = "-platform", arg2[] = "xcb";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  const std::vector<Var> users = {std::nullopt, std::string("glibc.malloc.arena_max=2"), std::string("")};
  for (const Var& user : users) {
    const std::string what = user ? "GLIBC_TUNABLES='" + *user + "'" : "no GLIBC_TUNABLES";
    put(allocator::TUNABLES_VAR, user);
    ::unsetenv(allocator::SAVED_VAR);
    g_exec = {};
    allocator::settle_at_start(argv, failing_exec);
    ASSERT_EQ(g_exec.calls, 1) << what;
    // The program's own file by its name, not /proc/self/exe (the started
    // process would be called "exe"), with the arguments as they came.
    EXPECT_EQ(g_exec.path, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(g_exec.argv, (std::vector<std::string>{"kelto", "-platform", "xcb"}));
    EXPECT_EQ(g_exec.tunables, allocator::merged_tunables(user)) << what;
    ASSERT_TRUE(g_exec.saved) << what;

    put(allocator::TUNABLES_VAR, g_exec.tunables);
    put(allocator::SAVED_VAR, g_exec.saved);
    g_exec = {};
    allocator::settle_at_start(argv, failing_exec);
    EXPECT_EQ(g_exec.calls, 0) << what;
    EXPECT_EQ(get(allocator::TUNABLES_VAR), user) << what;
    EXPECT_EQ(get(allocator::SAVED_VAR), std::nullopt) << what;

    std::vector<std::string> seen = child_environment();
    std::vector<std::string> ours_seen;
    for (const auto& line : seen)
      if (line.rfind("GLIBC_TUNABLES=", 0) == 0 || line.rfind("KELTO_USER_GLIBC_TUNABLES=", 0) == 0)
        ours_seen.push_back(line);
    std::vector<std::string> want;
    if (user) want.push_back("GLIBC_TUNABLES=" + *user);
    EXPECT_EQ(ours_seen, want) << what;
  }
}

TEST(Allocator, AFailedStartRunsOnWithTheEnvironmentAsItCame) {
  char arg0[] = "kelto";
  char* argv[] = {arg0, nullptr};
  // A marker from elsewhere too: put back as it was, like the rest.
  ::setenv(allocator::TUNABLES_VAR, "glibc.malloc.arena_max=2", 1);
  ::setenv(allocator::SAVED_VAR, "junk", 1);
  g_exec = {};
  allocator::settle_at_start(argv, failing_exec);
  EXPECT_EQ(g_exec.calls, 1);
  EXPECT_EQ(g_exec.saved, "=glibc.malloc.arena_max=2");
  EXPECT_EQ(get(allocator::TUNABLES_VAR), "glibc.malloc.arena_max=2");
  EXPECT_EQ(get(allocator::SAVED_VAR), "junk");
}

// The file this code runs from is the program's own here (the test program
// started by its path); the dynamic loader started with kelto as its
// argument would name the loader instead, and the app test starts it so.
TEST(Allocator, TheProgramsOwnFileIsWhatProcSelfExeNames) {
  EXPECT_EQ(allocator::own_program_path(), std::filesystem::canonical("/proc/self/exe").string());
}

// A benchmark's child started this way needs no start of its own.
TEST(Allocator, ASettledEnvironmentStartsWithoutAnotherExec) {
  ::setenv(allocator::TUNABLES_VAR, "a=1", 1);
  ::setenv(allocator::SAVED_VAR, "junk", 1);
  std::vector<std::string> env = allocator::settled_environment();
  Env child;
  int count = 0;
  for (const auto& e : env) {
    if (e.rfind("GLIBC_TUNABLES=", 0) == 0) child.tunables = e.substr(15), ++count;
    if (e.rfind("KELTO_USER_GLIBC_TUNABLES=", 0) == 0) child.saved = e.substr(26), ++count;
  }
  EXPECT_EQ(count, 2);
  EXPECT_EQ(child.tunables, "a=1:" + OURS);
  Step s = allocator::next_step(child);
  EXPECT_FALSE(s.exec);
  EXPECT_EQ(s.tunables, "a=1");
}

namespace {

size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  EXPECT_EQ(std::fscanf(f, "%lu %lu", &size, &resident), 2);
  std::fclose(f);
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// `blocks` blocks of 96 KiB (under the mmap threshold) written, every other
// one freed again and the rest kept in `kept`: free memory between blocks
// in use, which free() alone never trims. Answers the resident bytes then.
size_t hold_with_holes(size_t blocks, std::vector<char*>& kept) {
  constexpr size_t kBlock = 96 << 10;
  std::vector<char*> all;
  for (size_t i = 0; i < blocks; ++i) {
    all.push_back(static_cast<char*>(std::malloc(kBlock)));
    std::memset(all.back(), 1, kBlock);
  }
  for (size_t i = 0; i < blocks; ++i) {
    if (i % 2)
      kept.push_back(all[i]);
    else
      std::free(all[i]);
  }
  return resident_bytes();
}

}  // namespace

// Memory a job freed between blocks still in use, which free() alone never
// trims, goes back a moment after the last heavy job ends, not before.
TEST(Allocator, TheLastHeavyJobToEndGivesTheFreedMemoryBack) {
  std::optional<allocator::HeavyJob> outer(std::in_place);
  std::vector<char*> kept;
  size_t held = 0;
  {
    allocator::HeavyJob inner;
    held = hold_with_holes(1024, kept);  // 96 MiB
  }
  EXPECT_GT(resident_bytes() + (8 << 20), held) << "given back while a job still runs";
  outer.reset();
  // Given back on the allocator's own thread a moment later: the job's end
  // (a page waiting for a report) does not wait for it.
  EXPECT_GT(resident_bytes() + (8 << 20), held) << "given back before the ended job's caller went on";
  allocator::wait_until_given_back();
  EXPECT_LT(resident_bytes() + (32 << 20), held);
  for (char* b : kept) std::free(b);
}

// A thread that cannot start (the user at their process limit) is no crash
// at the end of a job: the memory goes back on the spot, and the next job's
// end starts the trim thread after all. Run in a child of its own, whose
// abort (std::terminate, a throw out of the destructor) the test sees.
TEST(Allocator, AJobEndingWhenNoThreadCanStartGivesMemoryBackOnTheSpot) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    g_refuse_threads = true;
    bool refused = false;
    try {
      std::thread([] {}).join();
    } catch (const std::system_error&) {
      refused = true;
    }
    if (!refused) ::_exit(10);
    std::vector<char*> kept;
    size_t held = 0;
    {
      allocator::HeavyJob job;
      held = hold_with_holes(512, kept);  // 48 MiB
    }
    // Given back before the job's end returned.
    if (resident_bytes() + (16 << 20) > held) ::_exit(11);
    // Threads again: the next job's end starts the trim thread.
    g_refuse_threads = false;
    const int starts = g_thread_starts.load();
    { allocator::HeavyJob job; }
    if (g_thread_starts.load() != starts + 1) ::_exit(12);
    allocator::wait_until_given_back();
    for (char* b : kept) std::free(b);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no refusal, 11: memory kept, 12: no trim thread later";
}

namespace {

// The VmFlags of the mapping that holds `at`, as /proc/self/smaps gives
// them ("" when none holds it).
std::string vm_flags_at(const void* at) {
  const auto a = reinterpret_cast<uintptr_t>(at);
  std::FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return "";
  char line[512];
  bool inside = false;
  std::string flags;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && std::strchr(line, '-') < std::strchr(line, ' ')) {
      inside = a >= lo && a < hi;
      continue;
    }
    if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
      flags = line + 8;
      break;
    }
  }
  std::fclose(f);
  return flags;
}

bool has_flag(const std::string& flags, const char* flag) {
  return (" " + flags + " ").find(std::string(" ") + flag + " ") != std::string::npos ||
         flags.find(std::string(" ") + flag + "\n") != std::string::npos;
}

}  // namespace

// The heap of a thread that works for a heavy job takes large pages while
// the job runs, and asks for them no more once the last job has ended; the
// main heap and the heaps of threads outside a job never do. Only where the
// system gives large pages on request.
TEST(Allocator, AHeavyJobsThreadsTakeLargePagesForTheJobsLength) {
  std::string mode;
  {
    std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    char buf[128] = {};
    if (f) {
      if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
      std::fclose(f);
    }
    mode = buf;
  }
  if (mode.find("[madvise]") == std::string::npos) GTEST_SKIP() << "large pages not given on request here: " << mode;
  // Settled, as the app is once it has started again.
  put(allocator::TUNABLES_VAR, allocator::merged_tunables(std::nullopt));
  put(allocator::SAVED_VAR, "-");
  char arg0[] = "kelto";
  char* argv[] = {arg0, nullptr};
  g_exec = {};
  allocator::settle_at_start(argv, failing_exec);
  ASSERT_EQ(g_exec.calls, 0);

  // A block of the calling thread's heap, kept until the test ends so the
  // thread's heap stays where it is.
  auto block_of_a_thread = [](bool ask) {
    void* block = nullptr;
    std::thread([&] {
      if (ask) allocator::large_pages_for_this_thread();
      block = std::malloc(4096);
    }).join();
    return block;
  };
  void* outside = block_of_a_thread(true);
  EXPECT_FALSE(has_flag(vm_flags_at(outside), "hg")) << vm_flags_at(outside);

  void* inside = nullptr;
  void* main_heap = std::malloc(64);
  {
    allocator::HeavyJob job;
    inside = block_of_a_thread(true);
    EXPECT_TRUE(has_flag(vm_flags_at(inside), "hg")) << vm_flags_at(inside);
    allocator::large_pages_for_this_thread();  // the main heap: left as it is
    EXPECT_FALSE(has_flag(vm_flags_at(main_heap), "hg")) << vm_flags_at(main_heap);
  }
  EXPECT_FALSE(has_flag(vm_flags_at(inside), "hg")) << vm_flags_at(inside);
  // A new job asks again.
  {
    allocator::HeavyJob job;
    void* again = block_of_a_thread(true);
    EXPECT_TRUE(has_flag(vm_flags_at(again), "hg")) << vm_flags_at(again);
    std::free(again);
  }
  std::free(outside);
  std::free(inside);
  std::free(main_heap);
  allocator::wait_until_given_back();
}
