// Builders of the agents' transcript files for tests, in the shape the
// agents write them (members the readers do not use included).
#pragma once

#include <cctype>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/json.h"
#include "shared/time.h"
#include "support.h"
#include "test_paths.h"

namespace kelto::test {

using json::Json;

// 2025-03-10 at UTC.
inline const DayWindow kDay{1741564800000, 1741564800000 + 86400000};

inline std::string at(const char* hhmmss, const char* date = "2025-03-10") {
  return std::string(date) + "T" + hhmmss + ".000Z";
}

inline uint64_t ms(const char* hhmmss, const char* date = "2025-03-10") { return *parse_rfc3339_ms(at(hhmmss, date)); }

// Writes Claude Code transcripts line by line, in the shape Claude Code
// writes them (members the reader does not use included).
class Transcript {
 public:
  std::string cwd = "/w/proj";
  std::string branch = "main";

  // A line with the members every Claude Code event line carries.
  Json event(const char* type, const std::string& ts) {
    Json j = Json::object();
    j["parentUuid"] = nullptr;
    j["isSidechain"] = false;
    j["userType"] = "external";
    j["cwd"] = cwd;
    j["sessionId"] = "5e55-1d";
    j["version"] = "2.1.3";
    j["gitBranch"] = branch;
    j["type"] = type;
    j["uuid"] = "u" + std::to_string(lines_.size());
    j["timestamp"] = ts;
    return j;
  }

  Transcript& prompt(const std::string& ts, Json content, bool meta = false) {
    Json j = event("user", ts);
    if (meta) j["isMeta"] = true;
    j["message"] = {{"role", "user"}, {"content", std::move(content)}};
    return add(std::move(j));
  }

  Transcript& assistant(const std::string& ts, Json blocks, const std::string& id = "",
                        const std::string& model = "claude-sonnet-4-5-20250929", Json usage = nullptr,
                        const char* stop = nullptr, bool sidechain = false) {
    Json j = event("assistant", ts);
    j["isSidechain"] = sidechain;
    Json m = Json::object();
    m["model"] = model;
    if (!id.empty()) m["id"] = id;
    m["type"] = "message";
    m["role"] = "assistant";
    m["content"] = std::move(blocks);
    m["stop_reason"] = stop ? Json(stop) : Json(nullptr);
    m["stop_sequence"] = nullptr;
    m["usage"] = usage.is_null() ? Json{{"input_tokens", 3}, {"output_tokens", 1}} : std::move(usage);
    j["message"] = std::move(m);
    j["requestId"] = "req_1";
    return add(std::move(j));
  }

  Transcript& reply(const std::string& ts, const std::string& text, const std::string& id = "") {
    return assistant(ts, Json::array({{{"type", "text"}, {"text", text}}}), id, "claude-sonnet-4-5-20250929",
                     nullptr, "end_turn");
  }

  Transcript& tool(const std::string& ts, const std::string& id, const std::string& name, Json input) {
    return assistant(ts, Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}));
  }

  // A tool call and, at the same moment, its result without an error (as
  // Claude Code writes a file edit that worked).
  Transcript& tool_done(const std::string& ts, const std::string& id, const std::string& name, Json input) {
    tool(ts, id, name, std::move(input));
    return result(ts, id, "The file has been updated successfully.", false);
  }

  Transcript& result(const std::string& ts, const std::string& tool_use_id, Json content, bool error) {
    Json j = event("user", ts);
    Json block = {{"tool_use_id", tool_use_id}, {"type", "tool_result"}, {"content", std::move(content)}};
    if (error) block["is_error"] = true;
    j["message"] = {{"role", "user"}, {"content", Json::array({block})}};
    j["toolUseResult"] = "Error: failed";
    return add(std::move(j));
  }

  // The user refused the call: Claude Code writes a failed result with the
  // kind of refusal beside it.
  Transcript& refused(const std::string& ts, const std::string& tool_use_id) {
    Json j = event("user", ts);
    j["toolDenialKind"] = "user_rejected";
    j["message"] = {{"role", "user"},
                    {"content", Json::array({{{"type", "tool_result"},
                                              {"tool_use_id", tool_use_id},
                                              {"content", "The user doesn't want to proceed"},
                                              {"is_error", true}}})}};
    return add(std::move(j));
  }

  // The line, without a time, in which Claude Code notes the session's
  // latest prompt; `explicit_` when it put the prompt back into its input
  // box (Escape before any answer came).
  Transcript& last_prompt(const std::string& text, bool explicit_ = false) {
    Json j = {{"type", "last-prompt"}, {"lastPrompt", text}, {"sessionId", "5e55-1d"}};
    if (explicit_) j["explicit"] = true;
    return add(std::move(j));
  }

  Transcript& add(Json j) {
    lines_.push_back(json::dump_compact(j));
    return *this;
  }
  Transcript& raw(std::string line) {
    lines_.push_back(std::move(line));
    return *this;
  }

  std::string text() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

  fs::path write(const fs::path& p) const {
    test::write_file(p, text());
    return p;
  }

 private:
  std::vector<std::string> lines_;
};

// Fills the path placeholders of a recording (`${HOME}`, `${CODEX_HOME}`,
// `${PROJECT}`, `${PROJECT_KEY}`) with a home of /home/me and `project`.
inline std::string fill_placeholders(std::string text, const std::string& project) {
  std::string key = project;
  for (char& c : key)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  const std::pair<std::string, std::string> fills[] = {
      {"${PROJECT_KEY}", key}, {"${PROJECT}", project}, {"${CODEX_HOME}", "/home/me/.codex"}, {"${HOME}", "/home/me"}};
  for (const auto& [from, with] : fills)
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + with.size()))
      text.replace(at, from.size(), with);
  return text;
}

// The transcript or rollout a board tape (tests/board/tapes/<tape>.tape.jsonl)
// recorded from a real client: the text of its `append` steps to its one
// file, in order, placeholders filled in with `project`, written to `to`.
inline fs::path tape_transcript(const std::string& tape, const std::string& project, const fs::path& to) {
  const std::string lines = read_file(fs::path(KELTO_TEST_DATA) / "board" / "tapes" / (tape + ".tape.jsonl"));
  std::string text;
  std::optional<std::string> file;
  for (size_t at = 0; at < lines.size();) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    auto step = json::parse_ordered(std::string_view(lines).substr(at, end - at));
    at = end + 1;
    if (!step || !step->is_object() || !step->contains("append")) continue;
    const Json& append = (*step)["append"];
    const std::string name = append.value("file", "");
    if (!file) file = name;
    if (name != *file) throw std::runtime_error("tape " + tape + " appends to more than one file");
    text += append.value("text", "");
  }
  write_file(to, fill_placeholders(std::move(text), project));
  return to;
}

// A Codex token usage object.
// Writes `t` to `p` and leaves the file's time at `last` (a timestamp), as
// Claude Code leaves each file at its last line.
inline fs::path write_left_at(const Transcript& t, const fs::path& p, const std::string& last) {
  t.write(p);
  set_mtime_ms(p, *parse_rfc3339_ms(last));
  return p;
}

// A message's usage of `n` input tokens and no output.
inline Json input_tokens(uint64_t n) { return Json{{"input_tokens", n}, {"output_tokens", 0}}; }

inline Json counts(uint64_t input, uint64_t cached, uint64_t output) {
  return {{"input_tokens", input},
          {"cached_input_tokens", cached},
          {"output_tokens", output},
          {"reasoning_output_tokens", 0},
          {"total_tokens", input + output}};
}

// Writes Codex session files in the shape Codex writes them (members the
// reader does not use included).
class CodexSession {
 public:
  CodexSession& add(const std::string& ts, const char* type, Json payload) {
    Json j = Json::object();
    j["timestamp"] = ts;
    j["type"] = type;
    j["payload"] = std::move(payload);
    lines_.push_back(json::dump_compact(j));
    return *this;
  }
  CodexSession& raw(std::string line) {
    lines_.push_back(std::move(line));
    return *this;
  }

  CodexSession& meta(const std::string& ts, const std::string& cwd, Json branch = "main", const std::string& id = "0199-aa") {
    Json p = {{"id", id}, {"timestamp", ts}, {"cwd", cwd}, {"originator", "codex_cli_rs"}, {"cli_version", "0.46.0"}};
    if (!branch.is_null()) p["git"] = {{"commit_hash", "abc123"}, {"branch", branch}};
    return add(ts, "session_meta", std::move(p));
  }
  CodexSession& context(const std::string& ts, const std::string& model) {
    return add(ts, "turn_context",
               {{"cwd", "/w/proj"}, {"approval_policy", "on-request"}, {"model", model}, {"effort", "medium"}});
  }
  CodexSession& user(const std::string& ts, Json content) {
    return add(ts, "response_item", {{"type", "message"}, {"role", "user"}, {"content", std::move(content)}});
  }
  CodexSession& prompt(const std::string& ts, const std::string& text) {
    // Codex writes the request both as a message item and as an event.
    user(ts, Json::array({{{"type", "input_text"}, {"text", text}}}));
    return add(ts, "event_msg", {{"type", "user_message"}, {"message", text}, {"images", Json::array()}});
  }
  CodexSession& call(const std::string& ts, const char* type = "function_call") {
    add(ts, "response_item",
        {{"type", type}, {"name", "shell"}, {"arguments", R"({"command":["bash","-lc","ls"]})"}, {"call_id", "c1"}});
    return add(ts, "response_item", {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "a\nb\n"}});
  }
  CodexSession& command(const std::string& ts, Json command, Json exit_code, Json stderr_text = "",
                   Json output = "") {
    Json item = {{"type", "CommandExecution"},    {"id", "i1"},         {"command", std::move(command)},
                 {"aggregated_output", output}, {"stderr", stderr_text}, {"exit_code", std::move(exit_code)},
                 {"status", "completed"}};
    return add(ts, "event_msg", {{"type", "item_completed"}, {"turn_id", "t"}, {"item", std::move(item)}});
  }
  CodexSession& tokens(const std::string& ts, Json total, Json last = nullptr) {
    Json info = {{"total_token_usage", std::move(total)}};
    if (!last.is_null()) info["last_token_usage"] = std::move(last);
    info["model_context_window"] = 272000;
    return add(ts, "event_msg", {{"type", "token_count"}, {"info", std::move(info)}, {"rate_limits", nullptr}});
  }
  CodexSession& done(const std::string& ts, Json message) {
    return add(ts, "event_msg", {{"type", "task_complete"}, {"turn_id", "t"}, {"last_agent_message", message}});
  }
  CodexSession& aborted(const std::string& ts) {
    return add(ts, "event_msg", {{"type", "turn_aborted"}, {"reason", "interrupted"}});
  }

  fs::path write(const fs::path& dir, const std::string& name = "rollout.jsonl") const {
    std::string text;
    for (const auto& l : lines_) text += l + "\n";
    test::write_file(dir / name, text);
    return dir / name;
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace kelto::test
