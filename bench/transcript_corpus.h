// Generators of realistic agent transcripts for the benchmarks: Claude Code
// sessions (assistant messages over several lines with usage, thinking, tool
// calls with large results, snapshots, queue operations, system lines) and
// Codex sessions (meta, turn contexts, reasoning, function calls with their
// output, running token totals, command failures). Deterministic for a seed.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "shared/json.h"
#include "shared/time.h"

namespace kelto::bench {

using json::Json;

// A corpus made once into `dir` by `make` and remade only when `version`
// changes; the version is written after the last file.
inline std::filesystem::path ensure_corpus(const std::filesystem::path& dir, const std::string& version,
                                           void (*make)(const std::filesystem::path&)) {
  std::ifstream done(dir / "corpus.done");
  std::string found;
  std::getline(done, found);
  if (found != version) {
    make(dir);
    std::ofstream(dir / "corpus.done") << version << "\n";
  }
  return dir;
}

// The day every generated line falls on.
constexpr const char* kCorpusDate = "2025-03-10";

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

  // About `bytes` of a source file as an agent reads it: tab-indented lines
  // with string literals, escapes written in the source and paths, so that
  // JSON escapes a newline on every line and quotes, tabs and backslashes
  // within.
  std::string source_text(size_t bytes) {
    static const char* const kLines[] = {
        "if (name == \"config\") {", "return fmt::format(\"{}\\n\", value);", "const path = \"C:\\\\Users\\\\me\";",
        "// TODO: \"quoted\" note", "for (auto& x : items) total += x;", "printf(\"%s\\t%d\\n\", s, n);",
        "}", "  re = /\\d+\\.\\d*/g;", "throw new Error(`bad \"${key}\"`);", "let s = 'it\\'s';",
        "사용자 = load(\"로그인\")", "#include <string>", "} else {", "x = y \\", "\treturn nullptr;"};
    std::string out;
    while (out.size() < bytes) {
      out.append(static_cast<size_t>(pick(0, 3)), '\t');
      out += kLines[pick(0, static_cast<int>(std::size(kLines)) - 1)];
      out.push_back('\n');
    }
    return out;
  }

  // About `bytes` of text with something JSON must escape every few
  // characters: quotes, backslashes, line feeds, tabs and terminal colour
  // codes (written \u001b).
  std::string dense_text(size_t bytes) {
    static const char kPlain[] = "abcdefghijklmnopqrstuvwxyz0123456789 .,:;=+-_/()[]{}<>";
    static const char* const kEscaped[] = {"\"", "\\", "\n", "\t", "\x1b[0m", "\r\n", "\\\""};
    std::string out;
    while (out.size() < bytes) {
      int run = pick(1, 5);
      for (int k = 0; k < run; ++k) out.push_back(kPlain[pick(0, static_cast<int>(sizeof kPlain) - 2)]);
      out += kEscaped[pick(0, static_cast<int>(std::size(kEscaped)) - 1)];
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

// File sizes for `files` sessions adding up to about `bytes`: many small
// sessions, some long ones, a few very long ones.
inline std::vector<uint64_t> file_budgets(int files, uint64_t bytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> weights;
  for (int i = 0; i < files; ++i) {
    double r = std::uniform_real_distribution<double>(0, 1)(rng);
    double w = r < 0.6 ? 1 + 4 * r : (r < 0.93 ? 4 + 10 * r : 30 + 20 * r);
    if (i % 100 == 7) w = 150;  // a session that ran all day
    weights.push_back(w);
  }
  double total = 0;
  for (double w : weights) total += w;
  std::vector<uint64_t> out;
  for (double w : weights) out.push_back(static_cast<uint64_t>(static_cast<double>(bytes) * w / total));
  return out;
}

// What both agents' writers share: the session, its clock (ms after the
// corpus day's UTC midnight) and the lines written so far.
class LineWriter {
 public:
  LineWriter(Generator& g, std::ofstream& out, std::string cwd, std::string session, uint64_t t, uint64_t budget)
      : g_(g), out_(out), cwd_(std::move(cwd)), session_(std::move(session)), t_(t), budget_(budget) {}

  bool full() const { return written_ >= budget_; }
  uint64_t written() const { return written_; }
  // The clock of the last line written, ms after the day's UTC midnight.
  uint64_t clock() const { return t_; }
  // The day the lines fall on (kCorpusDate unless set).
  void set_date(std::string date) { date_ = std::move(date); }
  // Sets the clock (ms after the day's UTC midnight): a session taken up
  // again on a later day.
  void set_clock(uint64_t t) { t_ = t; }

 protected:
  std::string timestamp() const {
    uint64_t s = t_ / 1000;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%sT%02u:%02u:%02u.%03uZ", date_.c_str(), static_cast<unsigned>(s / 3600 % 24),
                  static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60), static_cast<unsigned>(t_ % 1000));
    return buf;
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
  uint64_t written_ = 0;
  std::string date_ = kCorpusDate;
};

// What tool results hold: the default mix of sizes and source-like text,
// or results of 200 B, 2 KB and 20 KB drawn from source files or from text
// with an escape every few characters, each written twice as Claude Code
// does (in the message and in `toolUseResult`).
enum class ToolOutput { usual, source, dense };

class SessionWriter : public LineWriter {
 public:
  using LineWriter::LineWriter;

  void set_tool_output(ToolOutput o) { tool_output_ = o; }

  // Every line of one message with the same request id and usage, as
  // Claude Code writes them today: tools that keep a message's first line
  // and tools that keep its last one then count the same tokens.
  void set_stable_messages(bool on) { stable_ = on; }

  // A day spent reading and editing files: each step is one assistant line
  // (a tool call, about 1 KB) and its result, a line of 2 to 45 KB (median
  // near 4.7 KB) with the tool's output written twice (in the message and
  // in `toolUseResult`), of the kind set_tool_output names; the results
  // then carry about 94 % of the bytes and half the lines.
  void set_tool_heavy(bool on) { heavy_ = on; }
  // The steps of a tool-heavy turn: from `lo` to `hi` (4 to 30 unless set).
  void set_heavy_steps(int lo, int hi) {
    steps_lo_ = lo;
    steps_hi_ = hi;
  }

  void turn() {
    if (heavy_) {
      heavy_turn();
      return;
    }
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
    if (stable_) {
      if (msg != stable_msg_) {
        stable_msg_ = msg;
        stable_request_ = g_.id("req_");
        stable_usage_ = usage(output);
      }
      m["usage"] = stable_usage_;
      j["message"] = std::move(m);
      j["requestId"] = stable_request_;
      j["type"] = "assistant";
      emit(j);
      return;
    }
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
    tool_result(tool_id, name, file, error);
  }

  // Long outputs come in three sizes and are written into `toolUseResult`
  // again, as Claude Code does (Grep's and the edited file's too); the usual
  // ones keep the corpus of earlier versions byte for byte.
  void tool_result(const std::string& tool_id, const char* name, const std::string& file, bool error) {
    const bool long_output = tool_output_ != ToolOutput::usual;
    std::string content;
    if (long_output) {
      const size_t sizes[] = {200, 2000, 20000};
      const size_t size = sizes[g_.pick(0, 2)];
      content = tool_output_ == ToolOutput::source ? g_.source_text(size) : g_.dense_text(size);
    } else {
      content = g_.text(g_.result_size());
    }
    Json result = base("user");
    Json block = {{"tool_use_id", tool_id}, {"type", "tool_result"}, {"content", content}};
    if (error) block["is_error"] = true;
    result["message"] = {{"role", "user"}, {"content", Json::array({block})}};
    if (std::strcmp(name, "Read") == 0)
      result["toolUseResult"] = {{"type", "text"}, {"file", {{"filePath", file}, {"content", content}, {"numLines", 100}}}};
    else if (std::strcmp(name, "Bash") == 0)
      result["toolUseResult"] = {{"stdout", content}, {"stderr", ""}, {"interrupted", false}, {"isImage", false}};
    else if (long_output && std::strcmp(name, "Grep") == 0)
      result["toolUseResult"] = {{"mode", "content"}, {"numFiles", 3}, {"content", content}};
    else if (long_output)
      result["toolUseResult"] = {{"filePath", file}, {"originalFile", content}, {"structuredPatch", Json::array()}};
    else
      result["toolUseResult"] = {{"filePath", file}, {"structuredPatch", Json::array()}};
    if (g_.chance(0.02)) result["toolDenialKind"] = "user_rejected";
    emit(result);
    if (std::strcmp(name, "Edit") == 0 || std::strcmp(name, "Write") == 0) snapshot();
  }

  void heavy_turn() {
    Json user = base("user");
    user["message"] = {{"role", "user"}, {"content", g_.words(g_.pick(5, 60))}};
    emit(user);
    const int steps = g_.pick(steps_lo_, steps_hi_);
    for (int s = 0; s < steps && !full(); ++s) heavy_step();
    reply();
  }

  void heavy_step() {
    const std::string msg = g_.id("msg_");
    const std::string tool_id = g_.id("toolu_");
    const std::string file = cwd_ + "/src/" + g_.id("f").substr(0, 10) + ".ts";
    const int kind = g_.pick(0, 9);
    const char* name;
    Json input;
    if (kind < 5) {
      name = "Read";
      input = {{"file_path", file}};
    } else if (kind < 8) {
      name = "Bash";
      input = {{"command", "npm test -- " + g_.words(3)}, {"description", g_.words(6)}};
    } else if (kind < 9) {
      name = "Grep";
      input = {{"pattern", g_.words(1)}, {"path", cwd_}, {"output_mode", "content"}};
    } else {
      name = "Edit";
      input = {{"file_path", file}, {"old_string", g_.words(12)}, {"new_string", g_.words(16)}};
    }
    Json call = {{"type", "tool_use"}, {"id", tool_id}, {"name", name}, {"input", input}};
    assistant(msg, call, static_cast<uint64_t>(g_.pick(20, 400)), "tool_use");

    // The result line's size: half below 4.7 KB (short command output),
    // some a page or two, a third whole files of 30 to 45 KB.
    const int r = g_.pick(0, 99);
    const size_t line = static_cast<size_t>(r < 50 ? g_.pick(2000, 4700) : (r < 65 ? g_.pick(4700, 20000) : g_.pick(30000, 45000)));
    // What the line holds besides the two copies of the output.
    constexpr size_t kAround = 640;
    const size_t escaped = line > 2 * kAround ? (line - kAround) / 2 : kAround;
    std::string content = tool_output_ == ToolOutput::dense ? g_.dense_text(escaped) : g_.source_text(escaped);
    cut_to_escaped(content, escaped);
    Json result = base("user");
    Json block = {{"tool_use_id", tool_id}, {"type", "tool_result"}, {"content", content}};
    if (g_.chance(0.03)) block["is_error"] = true;
    result["message"] = {{"role", "user"}, {"content", Json::array({block})}};
    if (std::strcmp(name, "Read") == 0)
      result["toolUseResult"] = {{"type", "text"},
                                 {"file", {{"filePath", file}, {"content", content}, {"numLines", 100}, {"startLine", 1}}}};
    else if (std::strcmp(name, "Grep") == 0)
      result["toolUseResult"] = {{"mode", "content"}, {"numFiles", 3}, {"content", content}};
    else if (std::strcmp(name, "Edit") == 0)
      result["toolUseResult"] = {{"filePath", file}, {"originalFile", content}, {"structuredPatch", Json::array()}};
    else
      result["toolUseResult"] = {{"stdout", content}, {"stderr", ""}, {"interrupted", false}, {"isImage", false}};
    if (g_.chance(0.01)) result["toolDenialKind"] = "user_rejected";
    emit(result);
  }

  // Cuts `s` (UTF-8) so that it takes at most `most` bytes once written as
  // a JSON string's contents.
  static void cut_to_escaped(std::string& s, size_t most) {
    size_t n = 0, i = 0;
    for (; i < s.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      const size_t w = c == '"' || c == '\\' || c == '\n' || c == '\t' || c == '\r' || c == '\b' || c == '\f' ? 2
                       : c < 0x20                                                                    ? 6
                                                                                                     : 1;
      if (n + w > most) break;
      n += w;
    }
    while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    s.resize(i);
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

  std::string parent_;
  ToolOutput tool_output_ = ToolOutput::usual;
  bool stable_ = false;
  bool heavy_ = false;
  int steps_lo_ = 4, steps_hi_ = 30;
  std::string stable_msg_, stable_request_;
  Json stable_usage_;
};

// One Codex session file, turn by turn, as Codex writes it.
class CodexWriter : public LineWriter {
 public:
  using LineWriter::LineWriter;

  void header() {
    emit("session_meta", {{"id", session_},
                          {"timestamp", timestamp()},
                          {"cwd", cwd_},
                          {"originator", "codex_cli_rs"},
                          {"cli_version", "0.46.0"},
                          {"instructions", g_.text(6000)},
                          {"source", "cli"},
                          {"model_provider", "openai"},
                          {"git", {{"commit_hash", g_.id("")}, {"branch", "main"}, {"repository_url", "git@host:me/app.git"}}}});
    user_message("<environment_context>\n  <cwd>" + cwd_ + "</cwd>\n  <approval_policy>on-request</approval_policy>\n  "
                 "<sandbox_mode>workspace-write</sandbox_mode>\n  <shell>zsh</shell>\n</environment_context>");
  }

  void turn() {
    advance();
    emit("turn_context", {{"cwd", cwd_},
                          {"approval_policy", "on-request"},
                          {"sandbox_policy", {{"type", "workspace-write"}, {"network_access", false}}},
                          {"model", g_.chance(0.8) ? "gpt-5-codex" : "gpt-5"},
                          {"effort", "medium"},
                          {"summary", "auto"}});
    std::string prompt = g_.words(g_.pick(5, 120));
    user_message(prompt);
    emit("event_msg", {{"type", "user_message"}, {"message", prompt}, {"images", Json::array()}});
    int steps = g_.pick(1, 25);
    for (int s = 0; s < steps && !full(); ++s) step();
    std::string reply = g_.words(g_.pick(20, 200));
    emit("event_msg", {{"type", "agent_message"}, {"message", reply}});
    emit("response_item",
         {{"type", "message"}, {"role", "assistant"}, {"content", Json::array({{{"type", "output_text"}, {"text", reply}}})}});
    tokens();
    if (g_.chance(0.05))
      emit("event_msg", {{"type", "turn_aborted"}, {"reason", "interrupted"}});
    else
      emit("event_msg", {{"type", "task_complete"}, {"turn_id", g_.id("")}, {"last_agent_message", reply}});
  }

 private:
  void advance() { t_ += static_cast<uint64_t>(g_.pick(200, 20000)); }

  void user_message(const std::string& text) {
    emit("response_item", {{"type", "message"},
                           {"role", "user"},
                           {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}});
  }

  // The running totals of the session after one more model response.
  void tokens() {
    uint64_t input = static_cast<uint64_t>(g_.pick(5000, 60000));
    uint64_t cached = input - static_cast<uint64_t>(g_.pick(0, 4000));
    uint64_t output = static_cast<uint64_t>(g_.pick(20, 2000));
    total_input_ += input;
    total_cached_ += cached;
    total_output_ += output;
    auto usage = [](uint64_t i, uint64_t c, uint64_t o) {
      return Json{{"input_tokens", i}, {"cached_input_tokens", c}, {"output_tokens", o},
                  {"reasoning_output_tokens", o / 2}, {"total_tokens", i + o}};
    };
    Json limits = {{"primary", {{"used_percent", 12.0}, {"window_minutes", 299}, {"resets_in_seconds", 9000}}},
                   {"secondary", {{"used_percent", 40.0}, {"window_minutes", 10079}, {"resets_in_seconds", 300000}}}};
    emit("event_msg", {{"type", "token_count"},
                       {"info", {{"total_token_usage", usage(total_input_, total_cached_, total_output_)},
                                 {"last_token_usage", usage(input, cached, output)},
                                 {"model_context_window", 272000}}},
                       {"rate_limits", std::move(limits)}});
  }

  void step() {
    advance();
    if (g_.chance(0.7)) {
      std::string summary = "**" + g_.words(3) + "**\n\n" + g_.words(g_.pick(10, 60));
      emit("response_item", {{"type", "reasoning"},
                             {"summary", Json::array({{{"type", "summary_text"}, {"text", summary}}})},
                             {"content", nullptr},
                             {"encrypted_content", "gAAAAB" + g_.id("") + g_.id("") + std::string(static_cast<size_t>(g_.pick(500, 4000)), 'Q')}});
      emit("event_msg", {{"type", "agent_reasoning"}, {"text", summary}});
    }
    std::string call = g_.id("call_");
    if (g_.chance(0.2)) {
      std::string patch = "*** Begin Patch\n*** Update File: src/" + g_.id("f").substr(0, 10) + ".ts\n@@\n" + g_.text(400) +
                          g_.text(600) + "*** End Patch\n";
      emit("response_item",
           {{"type", "custom_tool_call"}, {"status", "completed"}, {"call_id", call}, {"name", "apply_patch"}, {"input", patch}});
      emit("response_item", {{"type", "custom_tool_call_output"},
                             {"call_id", call},
                             {"output", json::dump_compact({{"output", "Success. Updated the following files:\nM src/x.ts\n"},
                                                            {"metadata", {{"exit_code", 0}, {"duration_seconds", 0.0}}}})}});
    } else {
      std::string command = g_.chance(0.3) ? "rg -n " + g_.words(1) + " src" : "npm test -- " + g_.words(2);
      Json args = {{"command", Json::array({"bash", "-lc", command})}, {"workdir", cwd_}, {"timeout_ms", 120000}};
      emit("response_item",
           {{"type", "function_call"}, {"name", "shell"}, {"arguments", json::dump_compact(args)}, {"call_id", call}});
      std::string output = g_.text(g_.result_size());
      int exit_code = g_.chance(0.08) ? (g_.chance(0.5) ? 1 : 2) : 0;
      emit("response_item",
           {{"type", "function_call_output"},
            {"call_id", call},
            {"output", json::dump_compact({{"output", output},
                                           {"metadata", {{"exit_code", exit_code}, {"duration_seconds", 1.2}}}})}});
      if (exit_code != 0) {
        emit("event_msg", {{"type", "item_completed"},
                           {"thread_id", session_},
                           {"turn_id", g_.id("")},
                           {"item", {{"type", "CommandExecution"},
                                     {"id", call},
                                     {"command", command},
                                     {"aggregated_output", output.substr(0, 4000)},
                                     {"exit_code", exit_code},
                                     {"status", "failed"}}}});
      }
    }
    if (g_.chance(0.5)) tokens();
  }

  void emit(const char* type, Json payload) {
    Json j = Json::object();
    j["timestamp"] = timestamp();
    j["type"] = type;
    j["payload"] = std::move(payload);
    LineWriter::emit(j);
  }

  uint64_t total_input_ = 0, total_cached_ = 0, total_output_ = 0;
};

// One whole session file of writer W (SessionWriter or CodexWriter): the
// session starts within the first `start_within_s` seconds of its day and
// runs turn by turn to about `budget` bytes; on `date` when given, else on
// kCorpusDate. Answers the clock of its last line.
template <class W>
uint64_t write_session_file(Generator& g, const std::filesystem::path& file, const std::string& cwd,
                            const std::string& session, uint64_t budget, int start_within_s,
                            const std::string& date = "") {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  W w(g, out, cwd, session, static_cast<uint64_t>(g.pick(0, start_within_s)) * 1000, budget);
  if (!date.empty()) w.set_date(date);
  w.header();
  while (!w.full()) w.turn();
  return w.clock();
}

// The file's modification time: the moment its last line was written
// (`clock_ms` after the UTC midnight of `date`).
inline void date_file(const std::filesystem::path& file, const std::string& date, uint64_t clock_ms) {
  uint64_t ms = parse_local_day(date, 0)->start + clock_ms;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// HOME, the Codex home, the data folder and git's configuration all point
// into the corpus; git stops looking for a repository at its folder (the
// build folder may lie inside a git checkout).
inline void use_corpus_environment(const std::filesystem::path& dir) {
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("CODEX_HOME", (dir / "codex").c_str(), 1);
  ::setenv("KELTO_HOME", (dir / "data").c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", (dir / "home" / ".gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CEILING_DIRECTORIES", dir.c_str(), 1);
}

// The baseline of the transcript benchmarks: every line of the files read
// with std::getline on one thread. Answers the line count.
inline uint64_t getline_lines(const std::vector<std::filesystem::path>& files) {
  uint64_t lines = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) ++lines;
  }
  return lines;
}

}  // namespace kelto::bench
