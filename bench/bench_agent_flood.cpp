// A broken summary agent that floods: 600 MB on standard output, on
// standard error, or (Codex) into its answer file. The runner must stop it
// and keep no more than an answer could need.
//
// Measured: this process's peak resident memory above its memory at rest
// (the peak is reset before each run), against the same run of an agent
// that answers at once; goal: under 64 MiB above rest for every flood. The
// time of each run is printed against that quick answer too.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent_scripts.h"
#include "reports/runner.h"
#include "shared/allocator.h"

using namespace kelto;

namespace {

// A /proc/self/status figure in bytes ("VmRSS", "VmHWM").
uint64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  return 0;
}

// Sets the peak back to the memory in use now.
void reset_peak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

struct Run {
  double ms;
  double peak_mib;  // above the memory at rest
  std::string answer;
};

Run measure(Agent agent) {
  reset_peak();
  uint64_t rest = status_bytes("VmRSS");
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_agent({agent, std::nullopt}, "p", "input");
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  uint64_t peak = status_bytes("VmHWM");
  std::string answer = r.ok() ? "(answer)" : r.error().substr(0, 80);
  return {ms, peak > rest ? static_cast<double>(peak - rest) / (1 << 20) : 0.0, answer};
}

}  // namespace

int main(int, char** argv) {
  // Runs as the app runs a heavy job: see shared/allocator.h.
  kelto::allocator::settle_at_start(argv);
  const kelto::allocator::HeavyJob heavy_job;
  const fs::path root = bench::agent_bench_root("agent_flood");
  ::setenv("KELTO_CODEX_BIN", (root / "codex").c_str(), 1);

  const std::string flood = "head -c 600000000 /dev/zero | tr '\\0' x";
  struct Case {
    const char* name;
    Agent agent;
    std::string script;
  } cases[] = {
      {"quick answer (baseline)", Agent::claude,
       "cat > /dev/null\nprintf '%s' '{\"is_error\":false,\"result\":\"{}\"}'\n"},
      {"600 MB on stdout", Agent::claude, "cat > /dev/null\n" + flood + "\n"},
      {"600 MB on stderr", Agent::claude, "cat > /dev/null\n" + flood + " >&2\nexit 1\n"},
      {"600 MB answer file (codex)", Agent::codex,
       "cat > /dev/null\nprev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n" + flood +
           " > \"$out\"\n"},
  };
  // The first run of a process works out the login shell's PATH once.
  bench::write_script(root / "claude", cases[0].script);
  (void)run_agent({Agent::claude, std::nullopt}, "p", "input");

  double base_ms = 0;
  bool all_within = true;
  std::printf("%-30s %10s %8s %16s  %s\n", "agent", "ms", "x base", "peak above rest", "answer");
  for (const Case& c : cases) {
    bench::write_script(root / (c.agent == Agent::claude ? "claude" : "codex"), c.script);
    Run r = measure(c.agent);
    if (base_ms == 0) base_ms = r.ms;
    all_within = all_within && r.peak_mib < 64;
    std::printf("%-30s %10.1f %8.1f %12.1f MiB  %s\n", c.name, r.ms, r.ms / base_ms, r.peak_mib, r.answer.c_str());
  }
  std::printf("goal: peak under 64 MiB above rest for every flood: %s\n", all_within ? "met" : "NOT MET");
  fs::remove_all(root);
  return 0;
}
