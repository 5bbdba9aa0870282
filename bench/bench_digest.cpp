// The Claude Code transcript reader over a day's worth of realistic
// transcripts (about 200 MB over a few hundred files, made once into the
// build folder), against a plain line-by-line read of the same bytes in the
// same run. Each pass runs in a fresh process so that its CPU time and peak
// memory are its own; passes are interleaved and the best of each counts.
//
// Goals: at least 500 MB per CPU-second, at least 1/3 of the plain read's
// speed, and a peak memory below the largest file plus 64 MB.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "digest.h"
#include "spawn.h"
#include "shared/json.h"
#include "shared/time.h"

namespace fs = std::filesystem;
using namespace kelto;
using json::Json;

namespace {

constexpr const char* kCorpusVersion = "claude-corpus v4";
// What the files are cut at; whole lines go past it, to about 200 MB.
constexpr uint64_t kCorpusBytes = 185'000'000;
constexpr int kFiles = 300;
constexpr const char* kDate = "2025-03-10";

fs::path corpus_dir() { return fs::path(KELTO_BENCH_SCRATCH) / "digest" / "claude"; }

// ---------------------------------------------------------------------------
// Corpus.

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {
    const char* words[] = {"const", "auto", "return", "if", "for", "value", "result", "input", "config", "user",
                           "session", "token", "parse", "error", "std::string", "vector", "handler", "request",
                           "response", "await", "function", "import", "export", "class", "struct", "nullptr",
                           "\"quoted\"", "'x'", "=>", "==", "!=", "&&", "||", "{", "}", "(", ")", "[", "]", ";",
                           "// note", "# 주석", "사용자", "로그인", "테스트", "\\path\\to", "\t", "0x1F", "42", "3.14"};
    for (const char* w : words) words_.emplace_back(w);
    // A pool of source-like lines that file contents and outputs draw from.
    for (int i = 0; i < 20000; ++i) {
      std::string line(static_cast<size_t>(pick(0, 6)) * 2, ' ');
      int n = pick(2, 14);
      for (int k = 0; k < n; ++k) {
        if (k) line.push_back(' ');
        line += words_[static_cast<size_t>(pick(0, static_cast<int>(words_.size()) - 1))];
      }
      lines_.push_back(std::move(line));
    }
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  // About `bytes` of multi-line text.
  std::string text(size_t bytes) {
    std::string out;
    size_t at = static_cast<size_t>(pick(0, static_cast<int>(lines_.size()) - 1));
    while (out.size() < bytes) {
      out += lines_[at++ % lines_.size()];
      out.push_back('\n');
    }
    return out;
  }

  std::string words(int n) {
    std::string out;
    for (int k = 0; k < n; ++k) {
      if (k) out.push_back(' ');
      out += words_[static_cast<size_t>(pick(0, static_cast<int>(words_.size()) - 1))];
    }
    return out;
  }

  // A tool result size: mostly a few KB, sometimes a whole file.
  size_t result_size() {
    double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (r < 0.6) return static_cast<size_t>(pick(100, 2000));
    if (r < 0.9) return static_cast<size_t>(pick(2000, 15000));
    if (r < 0.98) return static_cast<size_t>(pick(15000, 60000));
    return static_cast<size_t>(pick(60000, 250000));
  }

  std::string id(const char* prefix) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%016" PRIx64 "%08x", prefix, static_cast<uint64_t>(rng_()),
                  static_cast<unsigned>(rng_()));
    return buf;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::vector<std::string> lines_;
};

class SessionWriter {
 public:
  SessionWriter(Generator& g, std::ofstream& out, std::string cwd, std::string session, uint64_t t, uint64_t budget)
      : g_(g), out_(out), cwd_(std::move(cwd)), session_(std::move(session)), t_(t), budget_(budget) {}

  bool full() const { return written_ >= budget_; }

  uint64_t written() const { return written_; }

  void turn() {
    if (g_.chance(0.3)) queue_operations();
    std::string prompt = g_.words(g_.pick(5, 120));
    Json user = base("user");
    user["message"] = {{"role", "user"}, {"content", prompt}};
    user["thinkingMetadata"] = {{"maxThinkingTokens", 31999}};
    user["todos"] = Json::array();
    emit(user);
    if (g_.chance(0.4)) attachment();
    int steps = g_.pick(1, 25);
    for (int s = 0; s < steps && !full(); ++s) step();
    reply();
    if (g_.chance(0.1)) system_line();
  }

  void header() {
    if (g_.chance(0.5)) emit({{"type", "summary"}, {"summary", g_.words(6)}, {"leafUuid", g_.id("u")}});
    snapshot();
  }

  void title() { emit({{"type", "ai-title"}, {"aiTitle", g_.words(5)}, {"sessionId", session_}}); }

 private:
  Json base(const char* type) {
    t_ += static_cast<uint64_t>(g_.pick(200, 20000));
    Json j = Json::object();
    j["parentUuid"] = parent_.empty() ? Json(nullptr) : Json(parent_);
    j["isSidechain"] = false;
    j["userType"] = "external";
    j["cwd"] = cwd_;
    j["sessionId"] = session_;
    j["version"] = "2.1.3";
    j["gitBranch"] = "main";
    j["type"] = type;
    parent_ = g_.id("");
    j["uuid"] = parent_;
    j["timestamp"] = timestamp();
    return j;
  }

  std::string timestamp() const {
    uint64_t s = t_ / 1000;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%sT%02u:%02u:%02u.%03uZ", kDate, static_cast<unsigned>(s / 3600 % 24),
                  static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60), static_cast<unsigned>(t_ % 1000));
    return buf;
  }

  Json usage(uint64_t output) {
    uint64_t creation = static_cast<uint64_t>(g_.pick(0, 3000));
    return {{"input_tokens", g_.pick(1, 20)},
            {"cache_creation_input_tokens", creation},
            {"cache_read_input_tokens", g_.pick(10000, 150000)},
            {"cache_creation", {{"ephemeral_5m_input_tokens", creation}, {"ephemeral_1h_input_tokens", 0}}},
            {"output_tokens", output},
            {"service_tier", "standard"}};
  }

  // One assistant message over one line per content block, as Claude Code
  // writes it: every line repeats the message with its usage so far.
  void assistant(const std::string& msg, const Json& block, uint64_t output, const char* stop) {
    Json j = base("assistant");
    j.erase("type");
    Json m = Json::object();
    m["model"] = "claude-opus-4-5-20251101";
    m["id"] = msg;
    m["type"] = "message";
    m["role"] = "assistant";
    m["content"] = Json::array({block});
    m["stop_reason"] = stop ? Json(stop) : Json(nullptr);
    m["stop_sequence"] = nullptr;
    m["usage"] = usage(output);
    j["message"] = std::move(m);
    j["requestId"] = g_.id("req_");
    j["type"] = "assistant";
    emit(j);
  }

  void step() {
    std::string msg = g_.id("msg_");
    uint64_t output = static_cast<uint64_t>(g_.pick(5, 50));
    if (g_.chance(0.6)) {
      assistant(msg, {{"type", "thinking"}, {"thinking", g_.text(static_cast<size_t>(g_.pick(100, 3000)))},
                      {"signature", g_.id("sig") + g_.id("")}},
                output, nullptr);
      output += static_cast<uint64_t>(g_.pick(10, 300));
    }
    if (g_.chance(0.4)) {
      assistant(msg, {{"type", "text"}, {"text", g_.words(g_.pick(10, 80))}}, output, nullptr);
      output += static_cast<uint64_t>(g_.pick(10, 100));
    }
    std::string tool_id = g_.id("toolu_");
    int kind = g_.pick(0, 9);
    std::string file = cwd_ + "/src/" + g_.id("f").substr(0, 10) + ".ts";
    Json input;
    const char* name;
    if (kind < 4) {
      name = "Read";
      input = {{"file_path", file}};
    } else if (kind < 6) {
      name = "Bash";
      input = {{"command", "npm test -- " + g_.words(3)}, {"description", g_.words(4)}};
    } else if (kind < 8) {
      name = "Edit";
      input = {{"file_path", file}, {"old_string", g_.text(300)}, {"new_string", g_.text(400)}};
    } else if (kind < 9) {
      name = "Grep";
      input = {{"pattern", g_.words(1)}, {"path", cwd_}};
    } else {
      name = "Write";
      input = {{"file_path", file}, {"content", g_.text(static_cast<size_t>(g_.pick(500, 8000)))}};
    }
    assistant(msg, {{"type", "tool_use"}, {"id", tool_id}, {"name", name}, {"input", input}}, output, "tool_use");

    // The result, with Claude Code's own copy of it in toolUseResult.
    bool error = g_.chance(0.05);
    std::string content = g_.text(g_.result_size());
    Json result = base("user");
    Json block = {{"tool_use_id", tool_id}, {"type", "tool_result"}, {"content", content}};
    if (error) block["is_error"] = true;
    result["message"] = {{"role", "user"}, {"content", Json::array({block})}};
    if (std::strcmp(name, "Read") == 0)
      result["toolUseResult"] = {{"type", "text"}, {"file", {{"filePath", file}, {"content", content}, {"numLines", 100}}}};
    else if (std::strcmp(name, "Bash") == 0)
      result["toolUseResult"] = {{"stdout", content}, {"stderr", ""}, {"interrupted", false}, {"isImage", false}};
    else
      result["toolUseResult"] = {{"filePath", file}, {"structuredPatch", Json::array()}};
    if (g_.chance(0.02)) result["toolDenialKind"] = "user_rejected";
    emit(result);
    if (std::strcmp(name, "Edit") == 0 || std::strcmp(name, "Write") == 0) snapshot();
  }

  void reply() {
    std::string msg = g_.id("msg_");
    assistant(msg, {{"type", "text"}, {"text", g_.words(g_.pick(20, 200))}}, static_cast<uint64_t>(g_.pick(50, 800)),
              "end_turn");
  }

  void queue_operations() {
    emit({{"type", "queue-operation"}, {"operation", "enqueue"}, {"timestamp", timestamp()}, {"sessionId", session_},
          {"content", g_.words(10)}});
    emit({{"type", "queue-operation"}, {"operation", "dequeue"}, {"timestamp", timestamp()}, {"sessionId", session_}});
  }

  void attachment() {
    Json j = base("attachment");
    j["attachment"] = {{"type", "todo_reminder"}, {"content", Json::array()}, {"itemCount", 0}};
    emit(j);
  }

  void system_line() {
    Json j = base("system");
    if (g_.chance(0.5)) {
      j["subtype"] = "away_summary";
      j["content"] = g_.words(40);
    } else {
      j["subtype"] = "local_command";
      j["content"] = "<local-command-stdout>" + g_.words(10) + "</local-command-stdout>";
    }
    j["level"] = "info";
    emit(j);
  }

  void snapshot() {
    emit({{"type", "file-history-snapshot"},
          {"messageId", g_.id("")},
          {"snapshot", {{"messageId", g_.id("")}, {"trackedFileBackups", Json::object()}, {"timestamp", timestamp()}}},
          {"isSnapshotUpdate", false}});
  }

  void emit(const Json& j) {
    std::string line = json::dump_compact(j);
    line.push_back('\n');
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    written_ += line.size();
  }

  Generator& g_;
  std::ofstream& out_;
  std::string cwd_;
  std::string session_;
  uint64_t t_;
  uint64_t budget_;
  std::string parent_;
  uint64_t written_ = 0;
};

void make_corpus(const fs::path& dir) {
  std::printf("generating the corpus into %s (once) ...\n", dir.c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  Generator g(20250310);
  // File sizes: many small sessions, some long ones, a few very long ones.
  std::vector<double> weights;
  std::mt19937_64 sizes(7919);
  for (int i = 0; i < kFiles; ++i) {
    double r = std::uniform_real_distribution<double>(0, 1)(sizes);
    double w = r < 0.6 ? 1 + 4 * r : (r < 0.93 ? 4 + 10 * r : 30 + 20 * r);
    if (i % 100 == 7) w = 150;  // a session that ran all day
    weights.push_back(w);
  }
  double total_weight = 0;
  for (double w : weights) total_weight += w;
  const uint64_t day_start = parse_local_day(kDate, 0)->start % 86400000;
  for (int i = 0; i < kFiles; ++i) {
    uint64_t target = static_cast<uint64_t>(static_cast<double>(kCorpusBytes) * weights[static_cast<size_t>(i)] / total_weight);
    std::string project = "-home-dev-work-app" + std::to_string(i % 12);
    std::string cwd = "/home/dev/work/app" + std::to_string(i % 12);
    std::string session = g.id("s");
    fs::path file = dir / "projects" / project / (session + ".jsonl");
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    SessionWriter w(g, out, cwd, session, day_start + static_cast<uint64_t>(g.pick(0, 6 * 3600)) * 1000, target);
    w.header();
    bool titled = false;
    while (!w.full()) {
      w.turn();
      if (!titled && w.written() > target / 3) {
        w.title();
        titled = true;
      }
    }
    // Some sessions ran subagents, whose transcripts add usage.
    if (i % 10 == 0) {
      fs::path sub = dir / "projects" / project / session / "subagents" / "agent-a1.jsonl";
      fs::create_directories(sub.parent_path());
      std::ofstream sout(sub, std::ios::binary);
      SessionWriter sw(g, sout, cwd, session, day_start + 3600000, target / 5);
      while (!sw.full()) sw.turn();
    }
  }
  std::ofstream(dir / "corpus.done") << kCorpusVersion << "\n";
}

fs::path ensure_corpus() {
  fs::path dir = corpus_dir();
  std::ifstream done(dir / "corpus.done");
  std::string version;
  std::getline(done, version);
  if (version != kCorpusVersion) make_corpus(dir);
  return dir;
}

std::vector<fs::path> corpus_files(const fs::path& dir, uint64_t* bytes, uint64_t* largest) {
  auto window = *parse_local_day(kDate, 0);
  std::vector<fs::path> files = list_claude_transcripts({dir}, window.start);
  *bytes = 0;
  *largest = 0;
  for (const auto& f : files) {
    uint64_t n = fs::file_size(f);
    *bytes += n;
    *largest = std::max(*largest, n);
  }
  return files;
}

// ---------------------------------------------------------------------------
// Passes, each in its own process.

int child(const std::string& mode) {
  fs::path dir = corpus_dir();
  auto window = *parse_local_day(kDate, 0);
  uint64_t lines = 0, bytes = 0;
  if (mode == "reader") {
    MessageIdSet seen;
    uint64_t sessions = 0, turns = 0, tools = 0, errors = 0;
    Usage total;
    for (const auto& f : list_claude_transcripts({dir}, window.start)) {
      auto s = read_claude_session(f, window, 0, seen, {});
      if (!s) continue;
      ++sessions;
      turns += s->turns.size();
      tools += s->tool_calls;
      errors += s->tool_errors;
      total.tokens.add(s->usage.tokens);
      total.cost += s->usage.cost;
    }
    std::printf("  reader: %" PRIu64 " sessions, %" PRIu64 " turns, %" PRIu64 " tool calls, %" PRIu64
                " failed, %" PRIu64 " tokens, $%.2f\n",
                sessions, turns, tools, errors, total.tokens.total(), total.cost);
    return 0;
  }
  for (const auto& f : list_claude_transcripts({dir}, window.start)) {
    if (mode == "getline") {
      std::ifstream in(f, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        ++lines;
        bytes += line.size() + 1;
      }
    } else {
      JsonlReader r;
      if (!r.open(f)) continue;
      while (auto line = r.next_line()) {
        ++lines;
        bytes += line->size() + 1;
      }
    }
  }
  std::printf("  %s: %" PRIu64 " lines, %" PRIu64 " bytes\n", mode.c_str(), lines, bytes);
  return 0;
}

struct Pass {
  double cpu = 0;        // seconds, user + system
  uint64_t max_rss = 0;  // bytes
};

Pass run_child(const std::string& self, const char* mode, bool show) {
  bench::Sample sample = bench::run_once({self, "--child", mode}, "/dev/null", show);
  if (!sample.exited_ok) {
    std::fprintf(stderr, "pass %s failed\n", mode);
    std::exit(1);
  }
  return {sample.cpu_us / 1e6, sample.max_rss};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--child") return child(argv[2]);

  fs::path dir = ensure_corpus();
  uint64_t bytes = 0, largest = 0;
  auto files = corpus_files(dir, &bytes, &largest);
  std::printf("corpus: %zu transcripts, %.1f MB, largest %.1f MB\n", files.size(), static_cast<double>(bytes) / 1e6,
              static_cast<double>(largest) / 1e6);

  std::string exe = fs::read_symlink("/proc/self/exe").native();
  const char* modes[] = {"getline", "lines", "reader"};
  Pass best[3];
  uint64_t peak[3] = {0, 0, 0};
  const int rounds = 3;
  for (int r = 0; r < rounds; ++r) {
    for (int m = 0; m < 3; ++m) {
      Pass p = run_child(exe, modes[m], r == 0);
      if (r == 0 || p.cpu < best[m].cpu) best[m] = p;
      peak[m] = std::max(peak[m], p.max_rss);
    }
  }
  auto mbps = [&](const Pass& p) { return static_cast<double>(bytes) / 1e6 / p.cpu; };
  std::printf("plain line-by-line read (std::getline):  %6.3f s CPU  %7.0f MB/s\n", best[0].cpu, mbps(best[0]));
  std::printf("line split only (read + memchr):         %6.3f s CPU  %7.0f MB/s\n", best[1].cpu, mbps(best[1]));
  std::printf("Claude transcript reader:                %6.3f s CPU  %7.0f MB/s\n", best[2].cpu, mbps(best[2]));
  double ratio = mbps(best[2]) / mbps(best[0]);
  std::printf("reader / plain read: %.2f (goal >= 0.33)   reader / line split: %.2f\n", ratio,
              mbps(best[2]) / mbps(best[1]));
  std::printf("reader speed: %.0f MB per CPU-second (goal >= 500)\n", mbps(best[2]));
  double limit = static_cast<double>(largest) / 1e6 + 64;
  std::printf("peak memory: reader %.1f MB, plain read %.1f MB (goal: reader < largest file + 64 MB = %.1f MB)\n",
              static_cast<double>(peak[2]) / 1e6, static_cast<double>(peak[0]) / 1e6, limit);
  bool ok = mbps(best[2]) >= 500 && ratio >= 1.0 / 3 && static_cast<double>(peak[2]) / 1e6 < limit;
  std::printf("%s\n", ok ? "goals met" : "GOALS NOT MET");
  return 0;
}
