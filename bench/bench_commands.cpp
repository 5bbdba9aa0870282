// The polled board and usage commands through the command layer (argument
// decoding, the body, the answer's JSON text) against the plain work they
// wrap, on a small but realistic data folder: three days of event logs for
// 24 sessions, their transcripts of about 2 MB each, and three Codex homes
// with a week of session logs.
//
// Figures (medians of repeated warm calls, same process):
//   - board_now through dispatch   vs build_board + board_json alone
//   - waiting through dispatch     vs count_attention alone
//   - session_tail through dispatch vs reading the transcript's last 256 KiB
//   - usage_limits through dispatch vs reading the last 512 KiB of each home's
//     newest session log (the command also asks `date` for the UTC offset)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "report_corpus.h"
#include "commands/dispatch.h"
#include "events.h"
#include "shared/allocator.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/json.h"
#include "shared/time.h"

namespace fs = std::filesystem;
using namespace kelto;
using json::Json;

namespace {

constexpr uint64_t kDay = 86400000;

void append(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f << bytes;
}

std::string line(const Json& j) { return json::dump_compact(j) + "\n"; }

std::string transcript(bool codex, size_t bytes) {
  std::string out;
  std::string filler(600, 'x');
  for (int i = 0; out.size() < bytes; ++i) {
    if (codex) {
      out += line({{"timestamp", "2026-01-05T11:00:00Z"},
                   {"type", "response_item"},
                   {"payload", {{"type", "message"}, {"content", filler}}}});
      if (i % 10 == 9) {
        out += line({{"timestamp", "2026-01-05T11:00:00Z"},
                     {"type", "event_msg"},
                     {"payload",
                      {{"type", "token_count"},
                       {"rate_limits",
                        {{"primary", {{"used_percent", i % 100}, {"resets_at", 1900000000}}},
                         {"secondary", {{"used_percent", 3}, {"resets_at", 1900000000}}}}}}}});
        out += line({{"type", "event_msg"}, {"payload", {{"type", "task_complete"}, {"last_agent_message", "끝났습니다 " + filler}}}});
      }
    } else {
      out += line({{"type", "user"}, {"message", {{"role", "user"}, {"content", "요청 " + filler}}}});
      out += line({{"type", "assistant"},
                   {"message",
                    {{"stop_reason", i % 3 ? "tool_use" : "end_turn"},
                     {"content", {{{"type", "text"}, {"text", "답 " + filler}}, {{"type", "tool_use"}, {"name", "Bash"}}}}}}});
    }
  }
  return out;
}

}  // namespace

int main(int, char** argv) {
  // Runs as the app runs a heavy job: see shared/allocator.h.
  kelto::allocator::settle_at_start(argv);
  const kelto::allocator::HeavyJob heavy_job;
  const fs::path root = fs::path(KELTO_BENCH_SCRATCH) / "commands";
  fs::remove_all(root);
  const fs::path home = root / "home", data = root / "data";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KELTO_HOME", data.c_str(), 1);
  ::unsetenv("CODEX_HOME");
  ::setenv("GIT_CEILING_DIRECTORIES", root.c_str(), 1);

  const uint64_t now = now_ms();
  std::vector<std::string> logs;
  for (int s = 0; s < 24; ++s) {
    bool codex = s % 3 == 0;
    std::string id = "session-" + std::to_string(s);
    fs::path cwd = root / ("work/project-" + std::to_string(s % 5));
    fs::create_directories(cwd);
    fs::path log = codex ? home / ".codex/sessions" / ms_to_date(now).replace(4, 1, "/").replace(7, 1, "/") / (id + ".jsonl")
                         : home / ".claude/projects/p" / (id + ".jsonl");
    append(log, transcript(codex, 2u << 20));
    logs.push_back(log.string());
    for (int d = 2; d >= 0; --d) {
      for (int turn = 0; turn < 40; ++turn) {
        uint64_t t = now - d * kDay - (40 - turn) * 60000 - s;
        auto ev = [&](const char* name, uint64_t at) {
          Json j = {{"v", 1}, {"t", at}, {"agent", codex ? "codex" : "claude"}, {"event", name}, {"session", id},
                    {"cwd", cwd.string()}, {"log", log.string()}, {"ppid", 1}};
          append(data / "events" / (ms_to_date(at) + ".jsonl"), line(j));
        };
        ev("UserPromptSubmit", t);
        ev("PreToolUse", t + 1);
        ev("PostToolUse", t + 2);
        if (turn < 39 || s % 2) ev("Stop", t + 3);
      }
    }
  }
  for (const char* acc : {"a", "b"}) {
    fs::path h = home / "Library/Application Support/vimo/codex-accounts" / acc / "home/sessions" /
                 ms_to_date(now).replace(4, 1, "/").replace(7, 1, "/");
    append(h / "r.jsonl", transcript(true, 2u << 20));
  }

  const int runs = 30;
  auto via = [](const char* name, const Json& args = Json::object()) {
    auto a = commands::dispatch(name, args);
    if (!a.ok) {
      std::fprintf(stderr, "%s failed: %s\n", name, a.payload.c_str());
      std::exit(1);
    }
  };
  // Warm every cache once, as the polling screens do.
  via("board_now");
  via("waiting");

  double board_plain = bench::median_ms(runs, [&] { (void)json::dump_compact(board_json(build_board(now_ms(), board_sources()))); });
  double board_cmd = bench::median_ms(runs, [&] { via("board_now"); });
  double wait_plain = bench::median_ms(runs, [&] { (void)count_attention(); });
  double wait_cmd = bench::median_ms(runs, [&] { via("waiting"); });
  double tail_plain = bench::median_ms(runs, [&] { (void)files::read_tail(logs[1], 262144); });
  double tail_cmd = bench::median_ms(runs, [&] { via("session_tail", {{"log", logs[1]}}); });
  std::vector<fs::path> newest;
  for (const auto& h : codex_homes()) {
    fs::path day = h / "sessions" / ms_to_date(now).replace(4, 1, "/").replace(7, 1, "/");
    for (const auto& e : fs::directory_iterator(day)) {
      newest.push_back(e.path());
      break;
    }
  }
  double limits_plain = bench::median_ms(runs, [&] {
    for (const auto& p : newest) (void)files::read_tail(p, 524288);
  });
  double limits_cmd = bench::median_ms(runs, [&] { via("usage_limits"); });

  std::printf("command          plain (ms)  via dispatch (ms)  ratio\n");
  auto row = [](const char* n, double a, double b) { std::printf("%-16s %10.3f %18.3f %6.2fx\n", n, a, b, b / a); };
  row("board_now", board_plain, board_cmd);
  row("waiting", wait_plain, wait_cmd);
  row("session_tail", tail_plain, tail_cmd);
  row("usage_limits", limits_plain, limits_cmd);
  std::printf("goals: board_now and waiting within 2x of the plain calls\n");
  return 0;
}
