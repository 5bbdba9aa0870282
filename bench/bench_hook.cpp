// Start-up cost of kelto-hook in hook mode against starting /bin/true: the
// agent waits on the hook at every tool call, so it must cost little more
// than starting any process. Runs are interleaved so that machine noise hits
// both programs alike; the figure is the ratio of the medians.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "spawn.h"

namespace fs = std::filesystem;
using kelto::bench::median;

namespace {

std::string realistic_input(const std::string& cwd) {
  // A PreToolUse event of an Edit call: most of the 20 KB is the tool input.
  std::string old_text, new_text;
  for (int i = 0; old_text.size() < 9800; ++i)
    old_text += "    const auto value_" + std::to_string(i) + " = compute(input, \\\"field\\\", " + std::to_string(i) + ");\\n";
  new_text = old_text;
  std::replace(new_text.begin(), new_text.end(), 'c', 'C');
  return R"({"session_id":"0b6c3f0e-2f5e-4b7e-9a41-6f2f3c1d9e21","transcript_path":"/home/dev/.claude/projects/-home-dev-work-app/0b6c3f0e-2f5e-4b7e-9a41-6f2f3c1d9e21.jsonl","cwd":")" +
         cwd + R"(","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Edit","tool_input":{"file_path":"/home/dev/work/app/src/engine.cpp","old_string":")" +
         old_text + R"(","new_string":")" + new_text + R"(","replace_all":false},"tool_use_id":"toolu_01XyZ9aBcDeFgHiJkLmNoPqR"})";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  fs::path dir = fs::path(KELTO_BENCH_SCRATCH) / "hook";
  fs::remove_all(dir);
  fs::create_directories(dir);
  setenv("KELTO_HOME", (dir / "data").c_str(), 1);
  setenv("TERM_PROGRAM", "vimo", 1);
  setenv("TMUX_PANE", "%12", 1);
  std::string input = realistic_input("/home/dev/work/app");
  fs::path input_path = dir / "input.json";
  std::ofstream(input_path, std::ios::binary) << input;
  // An excluded list is read on every event with a cwd.
  fs::create_directories(dir / "data");
  std::ofstream(dir / "data/excluded") << "/home/dev/private\n/home/dev/scratch/\n";

  std::vector<std::string> hook{KELTO_HOOK_BIN, "--agent", "claude", "--event", "PreToolUse"};
  std::vector<std::string> truebin{"/bin/true", "--agent", "claude", "--event", "PreToolUse"};
  for (int i = 0; i < 50; ++i) {  // warm the page cache
    kelto::bench::run_once(hook, input_path);
    kelto::bench::run_once(truebin, input_path);
  }
  fs::remove_all(dir / "data/events");
  std::vector<double> th, tt;
  for (int i = 0; i < runs; ++i) {
    th.push_back(kelto::bench::run_once(hook, input_path).wall_us);
    tt.push_back(kelto::bench::run_once(truebin, input_path).wall_us);
  }
  double mh = median(th), mt = median(tt);
  std::printf("hook mode, %zu-byte input, %d runs each (interleaved)\n", input.size(), runs);
  std::printf("  kelto-hook median: %8.1f us\n", mh);
  std::printf("  /bin/true  median: %8.1f us\n", mt);
  std::printf("  ratio kelto-hook / true: %.2fx (goal <= 1.30x)\n", mh / mt);
  return 0;
}
