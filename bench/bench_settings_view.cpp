// The settings view over a month of data: 30 days of event logs (about
// 5 MB a day, Claude Code and Codex events in 20 projects, each project with
// a status line of its own), hook files of both agents and a status-line
// record.
//
// Figures (medians):
//   - baseline: reading the 30 day files whole, once, in a fresh process
//     (and, for scale, repeated in one process with its memory warm);
//   - cold: the first view in a fresh process (nothing cached);
//   - warm: the next views in the same process with nothing changed;
//   - warm after an append: today's file grew by one event.
// Then, in a small home of its own, how long the settings view's commands
// take while another program holds Claude Code's settings.json open for
// writing (and writes nothing), against the same file unheld, side by side:
// set_hooks (the hooks in, then out again) and get_settings.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "commands/settings_view.h"
#include "commands/setup_commands.h"
#include "shared/files.h"
#include "shared/json.h"
#include "shared/process.h"
#include "shared/time.h"
#include "spawn.h"
#include "transcript_corpus.h"

namespace fs = std::filesystem;
using namespace kelto;
using bench::median;
using json::Json;

namespace {

constexpr uint64_t kDay = 86400000;
constexpr uint64_t kDayBytes = 5ull << 20;
constexpr int kDays = 30;
constexpr int kProjects = 20;

template <class F>
double time_ms(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

fs::path root_dir() { return fs::path(KELTO_BENCH_SCRATCH) / "settings_view"; }
fs::path project(int i) { return root_dir() / "projects" / ("p" + std::to_string(i)); }

// "Now" for the whole run: noon of a fixed day, so the corpus is made once.
uint64_t bench_now() { return static_cast<uint64_t>(days_from_date(2026, 3, 5)) * kDay + kDay / 2; }

std::string event_line(std::mt19937_64& rng, uint64_t t) {
  int p = static_cast<int>(rng() % kProjects);
  bool claude = rng() % 4 != 0;
  const char* names[] = {"PreToolUse", "PostToolUse", "UserPromptSubmit", "Stop", "Notification"};
  Json j = {{"v", 1},
            {"t", t},
            {"agent", claude ? "claude" : "codex"},
            {"event", names[rng() % 5]},
            {"session", "s-" + std::to_string(p) + "-" + std::to_string(rng() % 3)}};
  j["tool"] = "Bash";
  j["cwd"] = project(p).string();
  j["log"] = "/home/u/.claude/projects/p" + std::to_string(p) + "/session.jsonl";
  j["tool_use"] = "toolu_" + std::to_string(rng());
  j["ppid"] = 4000 + p;
  j["term"] = {{"program", "tmux"}, {"tmux_pane", "%" + std::to_string(p)}};
  j["keys"] = Json::array({"cwd", "hook_event_name", "permission_mode", "session_id", "tool_input", "tool_name",
                           "tool_use_id", "transcript_path"});
  return json::dump_compact(j) + "\n";
}

void make_corpus(const fs::path& dir) {
  fs::remove_all(dir);
  fs::path data = dir / "data", home = dir / "home";
  std::mt19937_64 rng(7);
  for (int d = 0; d < kDays; ++d) {
    uint64_t day_start = bench_now() - static_cast<uint64_t>(d) * kDay - kDay / 2;
    std::string text;
    uint64_t t = day_start;
    while (text.size() < kDayBytes) text += event_line(rng, t += 200);
    fs::create_directories(data / "events");
    std::ofstream(data / "events" / (ms_to_date(day_start) + ".jsonl"), std::ios::binary) << text;
  }
  for (int p = 0; p < kProjects; ++p) {
    fs::create_directories(project(p) / ".claude");
    std::ofstream(project(p) / ".claude/settings.json")
        << R"({"statusLine":{"type":"command","command":"bash .claude/line.sh"}})";
  }
  fs::create_directories(home / ".claude");
  fs::create_directories(home / ".codex");
  std::ofstream(home / ".claude/settings.json") << R"({"model":"opus","hooks":{}})";
  std::ofstream(home / ".codex/hooks.json") << R"({"hooks":{}})";
  std::ofstream(data / "settings.json") << R"({"provider":"claude","model":"sonnet","onboarded":true})";
  std::ofstream(data / "excluded") << "/work/secret\n";
}

void use_corpus() {
  fs::path dir = bench::ensure_corpus(root_dir(), "settings-view-1", make_corpus);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("KELTO_HOME", (dir / "data").c_str(), 1);
  ::unsetenv("CODEX_HOME");
}

size_t view_bytes() {
  return json::dump_compact(commands::serialize_settings_view(commands::build_settings_snapshot_at(bench_now(), 0)))
      .size();
}

// A program that holds `file` open for writing, writing nothing, until
// the object goes.
class HeldOpen {
 public:
  explicit HeldOpen(const fs::path& file) {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(file.c_str(), O_WRONLY);
      char one = fd >= 0;
      (void)::write(ready[1], &one, 1);
      ::pause();
      ::_exit(0);
    }
    char one = 0;
    if (::read(ready[0], &one, 1) != 1 || !one) std::abort();
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~HeldOpen() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

void held_settings() {
  const fs::path home = root_dir() / "held" / "home", data = root_dir() / "held" / "data";
  fs::remove_all(root_dir() / "held");
  fs::create_directories(home / ".claude");
  fs::create_directories(data / "bin");
  std::ofstream(home / ".claude/settings.json") << "{\n  \"model\": \"opus\"\n}\n";
  std::ofstream(data / "bin" / "kelto-hook") << "#!/bin/sh\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KELTO_HOME", data.c_str(), 1);
  ::unsetenv("CODEX_HOME");
  bool install = true;
  auto set_hooks = [&] {
    Json args = {{"installThem", install}, {"agent", "claude"}};
    install = !install;
    return time_ms([&] { (void)commands::set_hooks_with(args, std::nullopt); });
  };
  auto get_settings = [] { return time_ms([] { (void)commands::settings_view_answer(); }); };
  std::vector<double> set_free, set_held, get_free, get_held;
  for (int i = 0; i < 4; ++i) {
    set_free.push_back(set_hooks());
    get_free.push_back(get_settings());
    HeldOpen held(home / ".claude/settings.json");
    set_held.push_back(set_hooks());
    get_held.push_back(get_settings());
  }
  double sf = median(set_free), sh = median(set_held), gf = median(get_free), gh = median(get_held);
  std::printf("settings.json held open for writing by another program (medians of 4, side by side)\n");
  std::printf("  set_hooks     unheld %8.2f ms   held %8.2f ms  (%.1fx)\n", sf, sh, sh / sf);
  std::printf("  get_settings  unheld %8.2f ms   held %8.2f ms  (%.1fx)\n", gf, gh, gh / gf);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs as the app runs a heavy job: see shared/allocator.h.
  kelto::allocator::settle_at_start(argv);
  const kelto::allocator::HeavyJob heavy_job;
  if (argc > 1 && std::string(argv[1]) == "--held") {
    held_settings();
    return 0;
  }
  use_corpus();
  std::vector<fs::path> logs;
  for (int d = 0; d < kDays; ++d)
    logs.push_back(fs::path(std::getenv("KELTO_HOME")) / "events" /
                   (ms_to_date(bench_now() - static_cast<uint64_t>(d) * kDay) + ".jsonl"));
  uint64_t total = 0;
  for (const auto& l : logs) total += fs::file_size(l);

  // Both first figures are taken in a fresh process, so neither finds its
  // memory already mapped by the other.
  if (argc > 1 && std::string(argv[1]) == "--cold-once") {
    std::printf("%.3f\n", time_ms([] { (void)view_bytes(); }));
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--plain-once") {
    std::printf("%.3f\n", time_ms([&] {
      size_t n = 0;
      for (const auto& l : logs) n += files::read_file(l)->size();
      if (n != total) std::abort();
    }));
    return 0;
  }
  auto fresh = [&](const char* what) {
    auto out = process::run({argv[0], what});
    if (!out.success()) {
      std::fprintf(stderr, "%s failed: %s\n", what, out.err.c_str());
      std::exit(1);
    }
    return std::strtod(out.out.c_str(), nullptr);
  };

  std::vector<double> base, cold, warm, grown;
  for (int i = 0; i < 5; ++i) {
    base.push_back(fresh("--plain-once"));
    cold.push_back(fresh("--cold-once"));
  }
  std::vector<double> plain_again;
  for (int i = 0; i < 7; ++i)
    plain_again.push_back(time_ms([&] {
      size_t n = 0;
      for (const auto& l : logs) n += files::read_file(l)->size();
      if (n != total) std::abort();
    }));
  (void)view_bytes();
  for (int i = 0; i < 15; ++i) warm.push_back(time_ms([] { (void)view_bytes(); }));

  // Appends go to a copy of today's file, so the corpus stays as made.
  fs::path today = logs.front();
  std::string saved = *files::read_file(today);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 15; ++i) {
    std::string line = event_line(rng, bench_now() - 1000);
    (void)files::append_line(today, line);
    grown.push_back(time_ms([] { (void)view_bytes(); }));
  }
  std::ofstream(today, std::ios::binary | std::ios::trunc) << saved;

  double b = median(base), c = median(cold), w = median(warm), g = median(grown);
  std::printf("settings view, %d days of event logs (%.1f MB), %d projects, view %zu bytes\n", kDays,
              static_cast<double>(total) / (1 << 20), kProjects, view_bytes());
  std::printf("  baseline: plain read of the logs   %8.2f ms  (fresh process; %.2f ms repeated in one process)\n", b,
              median(plain_again));
  std::printf("  cold view (fresh process)          %8.2f ms  (%.2fx the plain read; goal <= 2x)\n", c, c / b);
  std::printf("  warm view, nothing changed         %8.2f ms  (cold / warm = %.1fx; goal >= 10x)\n", w, c / w);
  std::printf("  warm view after one append         %8.2f ms  (cold / that = %.1fx)\n", g, c / g);
  held_settings();
  return 0;
}
