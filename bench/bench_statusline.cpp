// Cost of kelto-hook's status-line mode (no user command: it merges the
// live file and prints kelto's own text) against starting /bin/true. Claude
// Code runs the status line after every turn and waits for its output.
// Runs are interleaved so that machine noise hits both programs alike; the
// figure is the ratio of the medians.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/live.h"
#include "shared/time.h"
#include "shared/json.h"
#include "spawn.h"
#include "statusline_mode.h"

namespace fs = std::filesystem;
using kelto::bench::median;
using kelto::bench::run_once;
using kelto::bench::Sample;

namespace {

std::string status_input(const std::string& session) {
  return R"({"hook_event_name":"Status","session_id":")" + session +
         R"(","transcript_path":"/home/dev/.claude/projects/-home-dev-work-app/)" + session +
         R"(.jsonl","cwd":"/home/dev/work/app","model":{"id":"claude-opus-4-7[1m]","display_name":"Opus 4.7"},)"
         R"("workspace":{"current_dir":"/home/dev/work/app","project_dir":"/home/dev/work/app"},"version":"2.1.3",)"
         R"("output_style":{"name":"default"},"cost":{"total_cost_usd":1.2345,"total_duration_ms":812345,)"
         R"("total_api_duration_ms":123456,"total_lines_added":156,"total_lines_removed":23},)"
         R"("exceeds_200k_tokens":false,"context_window":{"total_input_tokens":85200,"total_output_tokens":4100,)"
         R"("context_window_size":200000,"used_percentage":42.6,"remaining_percentage":57.4},)"
         R"("rate_limits":{"five_hour":{"used_percentage":12,"resets_at":1741615200},)"
         R"("seven_day":{"used_percentage":30.2,"resets_at":1742000000}}})";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  fs::path dir = fs::path(KELTO_BENCH_SCRATCH) / "statusline";
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  setenv("KELTO_HOME", (dir / "data").c_str(), 1);

  // A working day's live file: a dozen other sessions besides this one, and
  // a stored state without a user command.
  kelto::Live live;
  uint64_t now = kelto::now_ms();
  for (int i = 0; i < 12; ++i)
    live.sessions["5d1e0c4a-0000-4000-8000-" + std::to_string(100000000000 + i)] =
        kelto::SessionLive{"claude-sonnet-4-5-20250929", 10.0 + i, now - i * 3600000ull};
  if (!kelto::write_live_file(dir / "data/claude-live.json", live).ok()) {
    std::perror("live file");
    return 1;
  }
  std::ofstream(dir / "data/statusline.json") << R"({"enabled": true, "original": null, "show_line": true, "projects": {}})";

  std::string input = status_input("0b6c3f0e-2f5e-4b7e-9a41-6f2f3c1d9e21");
  fs::path input_path = dir / "input.json";
  std::ofstream(input_path, std::ios::binary) << input;

  std::vector<std::string> hook{KELTO_HOOK_BIN, "statusline"};
  std::vector<std::string> truebin{"/bin/true", "statusline"};
  for (int i = 0; i < 50; ++i) {  // warm the page cache
    run_once(hook, input_path);
    run_once(truebin, input_path);
  }
  std::vector<double> th, tt, ch, ct;
  for (int i = 0; i < runs; ++i) {
    Sample h = run_once(hook, input_path);
    Sample t = run_once(truebin, input_path);
    th.push_back(h.wall_us);
    tt.push_back(t.wall_us);
    ch.push_back(h.cpu_us);
    ct.push_back(t.cpu_us);
  }
  double mh = median(th), mt = median(tt);
  std::printf("status-line mode, %zu-byte input, %zu sessions in the live file, %d runs each (interleaved)\n",
              input.size(), live.sessions.size() + 1, runs);
  std::printf("  kelto-hook statusline median: %8.1f us\n", mh);
  std::printf("  /bin/true             median: %8.1f us\n", mt);
  std::printf("  ratio kelto-hook / true: %.2fx (goal <= 1.50x)\n", mh / mt);
  std::printf("  CPU time medians: kelto-hook %.0f us, /bin/true %.0f us\n", median(ch), median(ct));

  // A hostile input: one object of many keys. The status line reads only
  // the members it uses; the whole ordered DOM (the baseline) inserts each
  // key by a linear search. Doubling the keys should double the time.
  std::printf("input object of n keys: status-line read vs the whole ordered DOM\n");
  double last = 0;
  for (int keys : {10000, 20000, 40000}) {
    std::string big = input;
    big.pop_back();
    for (int i = 0; i < keys; ++i) big += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    big += "}";
    auto time_of = [&](auto&& f) {
      auto start = std::chrono::steady_clock::now();
      f();
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    double filtered = time_of([&] { (void)kelto::hook::parse_status_input(big); });
    double whole = time_of([&] { (void)kelto::json::parse_ordered(big); });
    std::printf("  n = %6d: status-line read %8.2f ms, whole DOM %9.2f ms (%.0fx)%s\n", keys, filtered, whole,
                whole / filtered, last > 0 ? (" growth " + std::to_string(filtered / last).substr(0, 4) + "x").c_str() : "");
    last = filtered;
  }
  return 0;
}
