// The live board over a week of realistic data: 7 days of event logs (about
// 30 MB), 20 sessions of Claude Code and Codex in 5 git repositories, their
// transcripts, the registry, acknowledgements and the live file.
//
// Figures (medians):
//   - baseline: reading and parsing the board's three day files whole, once
//     (the event reader alone, without any cache);
//   - first build: build_board in a fresh process (nothing cached), git and
//     the live file on;
//   - repeated build with nothing new: same process, caches warm, git on
//     (git's counts of changed entries asked behind each build are in
//     before the next, as between two polls); and the same with git off,
//     which is what the caches can save;
//   - count_attention (git and the live file off), repeated;
//   - a Codex row in `running` whose rollout grows between two looks: what
//     the board reads of it (the interruption check and the tail) at a 60 MB
//     rollout whose turn has written megabytes, against a 64 KB one.
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "board/board.h"
#include "events.h"
#include "shared/allocator.h"
#include "shared/json.h"
#include "shared/process.h"
#include "shared/time.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace kelto;
using json::Json;

namespace {

constexpr uint64_t kDay = 86400000;
constexpr uint64_t kEventBytes = 30ull << 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_ms(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void git(const fs::path& where, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", where.string()});
  auto out = process::run(args);
  if (!out.success()) {
    std::fprintf(stderr, "git failed: %s\n", out.err.c_str());
    std::exit(1);
  }
}

struct Session {
  std::string agent;
  std::string id;
  std::string cwd;
  std::string log;
  int ending;  // how its last turn ends: 0 permission, 1 running, 2 done, 3 failed, 4 question
};

std::string uuid(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) s.push_back('-');
    s.push_back(hex[rng() % 16]);
  }
  return s;
}

std::string event_line(const Session& s, uint64_t t, const std::string& name, const std::string& tool,
                       const std::string& tool_use, uint32_t ppid) {
  Json j = {{"v", 1}, {"t", t}, {"agent", s.agent}, {"event", name}, {"session", s.id}};
  if (!tool.empty()) j["tool"] = tool;
  j["cwd"] = s.cwd;
  j["log"] = s.log;
  if (!tool_use.empty()) j["tool_use"] = tool_use;
  j["ppid"] = ppid;
  j["term"] = {{"program", "tmux"}, {"tmux_pane", "%" + std::to_string(ppid % 40)}};
  Json keys = Json::array({"cwd", "hook_event_name", "permission_mode", "session_id", "transcript_path"});
  if (!tool.empty())
    for (const char* k : {"tool_input", "tool_name", "tool_use_id"}) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  j["keys"] = keys;
  return json::dump_compact(j) + "\n";
}

std::string claude_transcript(std::mt19937_64& rng, size_t bytes) {
  std::string out;
  const std::string big(3000, 'r');
  int turn = 0;
  while (out.size() < bytes) {
    out += json::dump_compact(Json{{"type", "user"},
                                   {"message", {{"role", "user"}, {"content", "turn " + std::to_string(turn++) +
                                                                             ": please fix the failing tests"}}}}) +
           "\n";
    for (int k = 0; k < 12; ++k) {
      std::string id = "toolu_" + std::to_string(rng());
      out += json::dump_compact(Json{
                 {"type", "assistant"},
                 {"message",
                  {{"model", "claude-opus-4-8"},
                   {"id", "msg_" + std::to_string(rng())},
                   {"usage",
                    {{"input_tokens", 12}, {"output_tokens", 400}, {"cache_read_input_tokens", 80000 + k},
                     {"cache_creation_input_tokens", 900}}},
                   {"content",
                    {{{"type", "text"}, {"text", "Running the tests now."}},
                     {{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", {{"command", "make test -j8"}}}}}}}}}) +
             "\n";
      out += json::dump_compact(Json{
                 {"type", "user"},
                 {"message",
                  {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", big}}}}}}}) +
             "\n";
    }
  }
  return out;
}

std::string codex_transcript(size_t bytes) {
  std::string out;
  const std::string big(3000, 'o');
  while (out.size() < bytes) {
    out += json::dump_compact(Json{{"type", "turn_context"}, {"payload", {{"model", "gpt-5.5"}}}}) + "\n";
    out += json::dump_compact(Json{{"type", "response_item"},
                                   {"payload",
                                    {{"type", "message"},
                                     {"role", "user"},
                                     {"content", {{{"type", "input_text"}, {"text", "refactor the parser"}}}}}}}) +
           "\n";
    for (int k = 0; k < 12; ++k) {
      out += json::dump_compact(Json{{"type", "response_item"},
                                     {"payload", {{"type", "function_call_output"}, {"output", big}}}}) +
             "\n";
      out += json::dump_compact(Json{{"type", "event_msg"},
                                     {"payload",
                                      {{"type", "token_count"},
                                       {"info",
                                        {{"last_token_usage", {{"input_tokens", 60000 + k}}},
                                         {"model_context_window", 258400}}}}}}) +
             "\n";
    }
  }
  return out;
}

struct Scene {
  fs::path root, data, claude;
  uint64_t now = 0;
};

// Writes the whole scene; answers where it lies.
Scene generate(uint64_t now) {
  Scene sc;
  sc.now = now;
  sc.root = fs::path(KELTO_BENCH_SCRATCH) / "board";
  fs::remove_all(sc.root);
  sc.data = sc.root / "data";
  sc.claude = sc.root / "home/.claude";
  fs::create_directories(sc.data / "events");
  fs::create_directories(sc.claude / "sessions");
  std::mt19937_64 rng(42);

  // Five repositories with a few files, one of them with local changes.
  std::vector<fs::path> repos;
  for (int r = 0; r < 5; ++r) {
    fs::path repo = sc.root / "work" / ("repo" + std::to_string(r));
    fs::create_directories(repo / "src");
    git(repo, {"init", "-q", "-b", "main"});
    for (int f = 0; f < 50; ++f) std::ofstream(repo / "src" / ("f" + std::to_string(f) + ".cpp")) << "int x;\n";
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "start"});
    if (r == 0) std::ofstream(repo / "src/f1.cpp") << "int y;\n";
    repos.push_back(repo);
  }

  // Twenty sessions: 12 Claude Code, 8 Codex, in the repositories' roots and
  // subfolders.
  std::vector<Session> sessions;
  for (int i = 0; i < 20; ++i) {
    Session s;
    s.agent = i < 12 ? "claude" : "codex";
    s.id = uuid(rng);
    fs::path repo = repos[i % 5];
    s.cwd = (i % 3 == 0 ? repo / "src" : repo).string();
    fs::path t = s.agent == "claude" ? sc.claude / "projects" / ("-work-repo" + std::to_string(i % 5)) / (s.id + ".jsonl")
                                     : sc.root / "codex/sessions" / ("rollout-" + s.id + ".jsonl");
    fs::create_directories(t.parent_path());
    std::ofstream(t, std::ios::binary) << (s.agent == "claude" ? claude_transcript(rng, 2u << 20)
                                                                : codex_transcript(2u << 20));
    s.log = t.string();
    s.ending = i % 5;
    sessions.push_back(s);
  }

  // Seven days of events, oldest first, about 30 MB in all.
  const uint64_t per_day = kEventBytes / 7;
  static const char* tools[] = {"Bash", "Read", "Edit", "Grep", "Write", "Glob"};
  for (int d = 6; d >= 0; --d) {
    uint64_t day_start = now - static_cast<uint64_t>(d) * kDay - kDay + 60000;
    std::string text;
    uint64_t t = day_start;
    size_t n = 0;
    while (text.size() < per_day) {
      const Session& s = sessions[rng() % sessions.size()];
      uint32_t ppid = 1000 + static_cast<uint32_t>(&s - sessions.data());
      std::string tool = tools[rng() % 6];
      std::string use = "toolu_" + std::to_string(rng());
      t += 1 + rng() % 300;
      switch (n++ % 12) {
        case 0: text += event_line(s, t, "UserPromptSubmit", "", "", ppid); break;
        case 5: text += event_line(s, t, "Notification", "", "", ppid); break;
        case 11: text += event_line(s, t, "Stop", "", "", ppid); break;
        default:
          text += event_line(s, t, "PreToolUse", tool, use, ppid);
          text += event_line(s, t + 1, "PostToolUse", tool, use, ppid);
      }
    }
    // Each session's last turn today ends its own way.
    if (d == 0) {
      for (const auto& s : sessions) {
        t += 10;
        uint32_t ppid = 1000;
        text += event_line(s, t, "UserPromptSubmit", "", "", ppid);
        switch (s.ending) {
          case 0: text += event_line(s, t + 1, "PermissionRequest", "Bash", "toolu_wait", ppid); break;
          case 1: text += event_line(s, t + 1, "PreToolUse", "Read", "toolu_r", ppid); break;
          case 2: text += event_line(s, t + 1, "Stop", "", "", ppid); break;
          case 3: text += event_line(s, t + 1, "StopFailure", "", "", ppid); break;
          case 4: text += event_line(s, t + 1, "PreToolUse", "AskUserQuestion", "toolu_q", ppid); break;
        }
      }
    }
    std::ofstream(sc.data / "events" / (ms_to_date(day_start) + ".jsonl"), std::ios::binary) << text;
  }

  // The registry: Claude Code sessions whose process runs (this one stands
  // in for them), and some acknowledgements.
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const std::string start = *process_start_text(pid);
  Json live_sessions = Json::object();
  std::string acks;
  for (size_t i = 0; i < sessions.size(); ++i) {
    const Session& s = sessions[i];
    if (s.agent == "claude" && i % 4 != 3) {
      std::ofstream(sc.claude / "sessions" / (s.id + ".json"))
          << json::dump_compact(Json{{"pid", pid},
                                     {"sessionId", s.id},
                                     {"cwd", s.cwd},
                                     {"procStart", start},
                                     {"status", "busy"},
                                     {"updatedAt", now - 5 * kDay},
                                     {"name", "session " + std::to_string(i)}});
      live_sessions[s.id] = {{"at", now - 1000}, {"model", "claude-opus-4-8"}, {"context_percent", 41.5}};
    }
    for (int k = 0; k < 50; ++k)
      acks += json::dump_compact(Json{{"agent", s.agent}, {"session", s.id}, {"t", now - kDay + k}}) + "\n";
  }
  std::ofstream(sc.data / "acks.jsonl") << acks;
  std::ofstream(sc.data / "claude-live.json") << json::dump_compact(Json{{"limits", nullptr}, {"sessions", live_sessions}});
  return sc;
}

void use_scene(const Scene& sc) {
  setenv("KELTO_HOME", sc.data.c_str(), 1);
  setenv("HOME", (sc.root / "home").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
}

BoardSources sources(const Scene& sc, bool git, bool live) { return BoardSources{{sc.claude}, git, live}; }

// Heap memory in use, MB.
double heap_mb() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1048576.0;
}

// One build in a fresh process: nothing cached.
double cold_build_ms(const Scene& sc, const char* self, bool git) {
  std::string now = std::to_string(sc.now);
  fs::path out = sc.root / "cold.txt";
  std::vector<std::string> args{self, git ? "--cold-build" : "--cold-build-nogit", sc.root.string(), now, out.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) std::exit(1);
  int st;
  waitpid(pid, &st, 0);
  double ms = 0;
  std::ifstream(out) >> ms;
  return ms;
}

std::string rfc3339_ms(uint64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// Rollout lines as Codex writes them during a turn.
std::string rollout_line(uint64_t t, const Json& line_of) {
  Json l = Json::object();
  l["timestamp"] = rfc3339_ms(t);
  for (auto it = line_of.begin(); it != line_of.end(); ++it) l[it.key()] = it.value();
  return json::dump_compact(l) + "\n";
}

std::string turn_output(uint64_t t, int k) {
  static const std::string out(1500, 'o');
  return rollout_line(t, Json{{"type", "response_item"},
                              {"payload", {{"type", "function_call_output"}, {"call_id", "call_" + std::to_string(k)},
                                           {"output", out}}}}) +
         rollout_line(t, Json{{"type", "event_msg"},
                              {"payload", {{"type", "token_count"},
                                           {"info", {{"last_token_usage", {{"input_tokens", 60000 + k}}},
                                                     {"model_context_window", 258400}}}}}});
}

// A rollout of `bytes` whose last turn, begun at `since`, has written the
// last `turn_bytes` of it.
void write_rollout(const fs::path& p, uint64_t since, size_t bytes, size_t turn_bytes) {
  std::string head = rollout_line(since - 60000, Json{{"type", "session_meta"},
                                                      {"payload", {{"id", "cx"}, {"originator", "codex_cli_rs"}}}});
  int k = 0;
  while (head.size() + turn_bytes < bytes) head += turn_output(since - 30000, k++);
  head += rollout_line(since, Json{{"type", "turn_context"}, {"payload", {{"model", "gpt-5.5"}}}});
  head += rollout_line(since, Json{{"type", "response_item"},
                                   {"payload", {{"type", "message"}, {"role", "user"},
                                                {"content", {{{"type", "input_text"}, {"text", "refactor the parser"}}}}}}});
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << head;
  while (head.size() < bytes) {
    std::string more = turn_output(since + 1000, k++);
    head.resize(head.size() + more.size());  // only its length is kept
    f << more;
  }
}

// What one look of the board costs a running Codex row whose rollout grew
// by one tool call since the last: medians over `looks` looks of the
// interruption check and of the tail, ms.
std::pair<double, double> codex_look_ms(const fs::path& rollout, uint64_t since, int looks) {
  SessionRecord rec;
  rec.agent = "codex";
  rec.session = "cx";
  rec.state = SessionState::running;
  rec.state_since = since;
  rec.log = rollout.string();
  codex_turn_since(rollout, since);
  board_row_tail(rec, {});
  std::vector<double> check, tail;
  for (int i = 0; i < looks; ++i) {
    {
      std::ofstream f(rollout, std::ios::binary | std::ios::app);
      f << turn_output(since + 2000 + i, 100000 + i);
    }
    check.push_back(time_ms([&] { codex_turn_since(rollout, since); }));
    tail.push_back(time_ms([&] { board_row_tail(rec, {}); }));
  }
  return {median(check), median(tail)};
}

void bench_codex_growing_rollout(const fs::path& root) {
  fs::create_directories(root / "codex");
  const uint64_t since = now_ms() - 600000;
  const fs::path small = root / "codex/rollout-small.jsonl", large = root / "codex/rollout-large.jsonl";
  write_rollout(small, since, 64u << 10, 32u << 10);
  write_rollout(large, since, 60u << 20, 8u << 20);
  const auto [check_small, tail_small] = codex_look_ms(small, since, 40);
  const auto [check_large, tail_large] = codex_look_ms(large, since, 40);
  std::printf("a running Codex row, one look after its rollout grew (64 KB rollout = baseline; 60 MB, turn of 8 MB):\n");
  std::printf("  interruption check: 64 KB %8.3f ms, 60 MB %8.3f ms  (%.1fx baseline)\n", check_small, check_large,
              check_large / check_small);
  std::printf("  tail:               64 KB %8.3f ms, 60 MB %8.3f ms  (%.1fx baseline)\n", tail_small, tail_large,
              tail_large / tail_small);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs as the app runs a heavy job: see shared/allocator.h.
  kelto::allocator::settle_at_start(argv);
  const kelto::allocator::HeavyJob heavy_job;
  process::ignore_sigpipe();
  if (argc == 5 && std::string(argv[1]).rfind("--cold-build", 0) == 0) {
    const bool git = std::string(argv[1]) == "--cold-build";
    Scene sc;
    sc.root = argv[2];
    sc.data = sc.root / "data";
    sc.claude = sc.root / "home/.claude";
    sc.now = std::strtoull(argv[3], nullptr, 10);
    use_scene(sc);
    double ms = time_ms([&] { build_board(sc.now, sources(sc, git, true)); });
    std::ofstream(argv[4]) << ms;
    return 0;
  }

  fs::create_directories(KELTO_BENCH_SCRATCH);
  const uint64_t now = now_ms();
  Scene sc = generate(now);
  use_scene(sc);

  uint64_t event_bytes = 0, board_bytes = 0;
  for (const auto& e : fs::directory_iterator(sc.data / "events")) event_bytes += fs::file_size(e.path());
  for (const auto& f : event_day_files(now, 3))
    if (fs::exists(f)) board_bytes += fs::file_size(f);

  // Baseline: the board's three days read and parsed whole, no cache.
  std::vector<double> base;
  size_t n_events = 0;
  for (int i = 0; i < 7; ++i)
    base.push_back(time_ms([&] {
      uint64_t bad = 0;
      n_events = read_events(now, 3, bad).size();
    }));

  std::vector<double> cold, cold_nogit;
  for (int i = 0; i < 5; ++i) {
    cold.push_back(cold_build_ms(sc, argv[0], true));
    cold_nogit.push_back(cold_build_ms(sc, argv[0], false));
  }

  const double heap_before = heap_mb();
  Board b = build_board(now, sources(sc, true, true));  // warm the caches here
  const double heap_cached = heap_mb() - heap_before;
  std::vector<double> warm, warm_nogit, attention;
  // A build shows the counts of changed entries git gave last and asks
  // again behind it; as between two polls, those answers are in before the
  // next build starts.
  for (int i = 0; i < 15; ++i) {
    wait_board_git_refreshes();
    warm.push_back(time_ms([&] { build_board(now, sources(sc, true, true)); }));
  }
  wait_board_git_refreshes();
  for (int i = 0; i < 15; ++i) warm_nogit.push_back(time_ms([&] { build_board(now, sources(sc, false, true)); }));
  uint64_t count = 0;
  for (int i = 0; i < 25; ++i) attention.push_back(time_ms([&] { count = count_attention(now, {sc.claude}); }));

  size_t rows = 0;
  for (const auto& g : b.worktrees) rows += g.entries.size();
  const double m_base = median(base), m_cold = median(cold), m_cold_nogit = median(cold_nogit), m_warm = median(warm),
               m_nogit = median(warm_nogit), m_att = median(attention);
  std::printf("data: %.1f MB of event logs over 7 days (%.1f MB, %zu events in the board's 3 days), "
              "%zu rows in %zu groups, %llu waiting\n",
              event_bytes / 1048576.0, board_bytes / 1048576.0, n_events, rows, b.worktrees.size(),
              static_cast<unsigned long long>(count));
  std::printf("memory held by the caches after a build: about %.1f MB\n", heap_cached);
  std::printf("baseline: read_events over 3 days, whole       %8.2f ms\n", m_base);
  std::printf("build_board, first (fresh process), git on  %8.2f ms  (%.2fx baseline; goal < 150 ms)\n", m_cold,
              m_cold / m_base);
  std::printf("build_board, first (fresh process), git off %8.2f ms  (%.2fx baseline)\n", m_cold_nogit,
              m_cold_nogit / m_base);
  std::printf("build_board, repeated, nothing new, git on  %8.2f ms  (first / repeated = %.1fx)\n", m_warm,
              m_cold / m_warm);
  std::printf("build_board, repeated, nothing new, git off %8.2f ms  (first / repeated = %.1fx; goal >= 10x)\n",
              m_nogit, m_cold_nogit / m_nogit);
  std::printf("count_attention (git, live off), repeated   %8.2f ms  (%.2fx baseline; goal < 20 ms)\n", m_att,
              m_att / m_base);
  bench_codex_growing_rollout(sc.root);
  return 0;
}
