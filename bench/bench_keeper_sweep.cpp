// A summary agent that answers and leaves thousands of processes behind,
// each in a session of its own (so that no process-group kill takes them
// together), or one long chain of them. The keeper must kill and reap them
// all after the answer; the answer must be kept however long that takes.
//
// Measured: the time from the agent's exit to the run's end (the sweep),
// against the same agent leaving nothing behind; goal: linear in the
// leftovers (4,000 cost about four times 1,000) and every answer kept.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent_scripts.h"
#include "reports/runner.h"
#include "shared/allocator.h"

using namespace kelto;

namespace {

double now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The agent: makes its leftovers, waits until the last one is in place,
// notes the moment it exits and prints its answer.
std::string agent_script(const fs::path& root, const std::string& make_leftovers) {
  const std::string r = "'" + root.string() + "'";
  return "cat > /dev/null\nrm -f " + r + "/ready\n" + make_leftovers + "while [ ! -e " + r +
         "/ready ]; do sleep 0.01; done\n"
         "date +%s%N > " +
         r +
         "/answered\n"
         "printf '%s' '{\"is_error\":false,\"result\":\"{}\"}'\n";
}

// Run as the agent's helper (`--leave N READY`): leaves `n` processes, each
// in a session of its own, sleeping; `--chain N READY`: a chain of `n`,
// each the child of the one before and in a session of its own, so that
// every one killed hands the next to the keeper. READY is made once all are
// in place.
[[noreturn]] void leave(bool as_chain, int n, const char* ready) {
  if (as_chain) {
    while (--n > 0) {
      pid_t p = ::fork();
      if (p != 0) {
        ::pause();
        ::_exit(0);
      }
      ::setsid();
    }
  } else {
    for (int i = 0; i < n; ++i) {
      if (::fork() == 0) {
        ::setsid();
        ::pause();
        ::_exit(0);
      }
    }
  }
  ::close(::open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (as_chain) ::pause();
  ::_exit(0);
}

std::string leftovers(const fs::path& root, const char* how, int n) {
  return "'" + fs::canonical("/proc/self/exe").string() + "' " + how + " " + std::to_string(n) + " '" +
         (root / "ready").string() + "'" + (std::string(how) == "--chain" ? " &" : "") + "\n";
}

struct Run {
  double sweep_ms;  // from the agent's exit to the run's end
  bool kept;
};

Run measure(const fs::path& root) {
  auto r = run_agent({Agent::claude, std::nullopt}, "p", "input", std::chrono::minutes(2));
  double end = now_ms();
  std::ifstream in(root / "answered");
  long long ns = 0;
  in >> ns;
  return {end - static_cast<double>(ns) / 1e6, r.ok()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && (std::string(argv[1]) == "--leave" || std::string(argv[1]) == "--chain"))
    leave(std::string(argv[1]) == "--chain", std::atoi(argv[2]), argv[3]);
  kelto::allocator::settle_at_start(argv);
  const fs::path root = bench::agent_bench_root("keeper_sweep");

  struct Case {
    std::string name;
    std::string make;
  } cases[] = {
      {"nothing left (baseline)", "touch '" + (root / "ready").string() + "'\n"},
      {"1,000 in sessions of their own", leftovers(root, "--leave", 1000)},
      {"2,000 in sessions of their own", leftovers(root, "--leave", 2000)},
      {"4,000 in sessions of their own", leftovers(root, "--leave", 4000)},
      {"a chain of 1,000", leftovers(root, "--chain", 1000)},
  };
  // The first run of a process works out the login shell's PATH once.
  bench::write_script(root / "claude", agent_script(root, cases[0].make));
  (void)measure(root);

  double base_ms = 0;
  bool all_kept = true;
  double per_1000[2] = {0, 0};
  std::printf("%-34s %12s %10s  %s\n", "leftovers", "sweep ms", "x base", "answer");
  for (const Case& c : cases) {
    bench::write_script(root / "claude", agent_script(root, c.make));
    // The median of three runs.
    std::vector<double> times;
    bool kept = true;
    for (int i = 0; i < 3; ++i) {
      Run r = measure(root);
      times.push_back(r.sweep_ms);
      kept = kept && r.kept;
    }
    std::sort(times.begin(), times.end());
    double ms = times[1];
    if (base_ms == 0) base_ms = ms;
    all_kept = all_kept && kept;
    if (c.name.rfind("1,000 in", 0) == 0) per_1000[0] = ms;
    if (c.name.rfind("4,000 in", 0) == 0) per_1000[1] = ms / 4;
    std::printf("%-34s %12.1f %10.1f  %s\n", c.name.c_str(), ms, ms / base_ms, kept ? "kept" : "LOST");
  }
  std::printf("4,000 against 1,000, per thousand: %.2f (1.0 is linear)\n", per_1000[1] / per_1000[0]);
  std::printf("goal: every answer kept: %s\n", all_kept ? "met" : "NOT MET");
  fs::remove_all(root);
  return 0;
}
