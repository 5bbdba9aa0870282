// The Codex session reader: one session file as the session's digest for a
// day's window.

#include <fmt/format.h>

#include "digest/digest.h"
#include "digest/digest_turns.h"
#include "shared/text.h"
#include "digest/usage.h"

namespace kelto {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Codex's name for its default model until a turn context names one; it has
// no price.
constexpr std::string_view kDefaultModel = "codex";

Tokens minus_floored(const Tokens& a, const Tokens& b) {
  auto d = [](uint64_t x, uint64_t y) { return x > y ? x - y : 0; };
  return {d(a.input, b.input), d(a.output, b.output), d(a.cache_read, b.cache_read),
          d(a.cache_write_5m, b.cache_write_5m), d(a.cache_write_1h, b.cache_write_1h)};
}

// A command's exit code: only a JSON integer within the signed 64-bit range
// counts; anything else reads as 0.
int64_t exit_code_of(std::optional<element> e) {
  if (!e || e->type() != element_type::INT64) return 0;
  return e->get_int64().value_unsafe();
}

// The members of a `payload` object that the reader uses, taken in one walk.
struct PayloadFields {
  std::optional<std::string_view> type;
  std::optional<element> id, cwd, git, model, info, last_agent_message, item, role, content, message, thread_name,
      metadata, source, parent_thread_id;
};

PayloadFields payload_fields(std::optional<element> payload) {
  PayloadFields p;
  simdjson::dom::object obj;
  if (!payload || payload->get_object().get(obj)) return p;
  for (auto f : obj) {
    std::string_view k = f.key;
    if (k == "type")
      p.type = as_text(f.value);
    else if (k == "id")
      p.id = f.value;
    else if (k == "cwd")
      p.cwd = f.value;
    else if (k == "git")
      p.git = f.value;
    else if (k == "model")
      p.model = f.value;
    else if (k == "info")
      p.info = f.value;
    else if (k == "last_agent_message")
      p.last_agent_message = f.value;
    else if (k == "item")
      p.item = f.value;
    else if (k == "role")
      p.role = f.value;
    else if (k == "content")
      p.content = f.value;
    else if (k == "message")
      p.message = f.value;
    else if (k == "thread_name")
      p.thread_name = f.value;
    else if (k == "internal_chat_message_metadata_passthrough")
      p.metadata = f.value;
    else if (k == "source")
      p.source = f.value;
    else if (k == "parent_thread_id")
      p.parent_thread_id = f.value;
  }
  return p;
}

// Whether the metadata of a user message item says where its parts came
// from, and if so whether one of them is the user's.
std::optional<bool> typed_by_user(std::optional<element> metadata) {
  simdjson::dom::array parts;
  if (!metadata || (*metadata)["content_item_metadata"].get_array().get(parts)) return std::nullopt;
  bool told = false;
  for (element part : parts) {
    std::string_view from;
    if (part["provenance"]["type"].get_string().get(from)) continue;
    told = true;
    if (from == "user") return true;
  }
  if (!told) return std::nullopt;
  return false;
}

// The texts Codex sends the model as user messages of its own: a folder's
// instructions, the environment, a `!` command's output, an aborted
// turn's note, a review's findings.
constexpr std::string_view kCodexOwnTexts[] = {"# AGENTS.md instructions for ", "<environment_context>",
                                               "<user_instructions>",          "<user_shell_command>",
                                               "<turn_aborted>",               "<user_action>"};

// The prompts Codex writes in the user's stead for a command of its `/`
// menu, by how they begin, and the command the user typed.
constexpr std::pair<std::string_view, std::string_view> kCodexCommandPrompts[] = {
    {"Generate a file named AGENTS.md that serves as a contributor guide for this repository.", "/init"},
};

std::string shown_as_typed(std::string_view text) {
  for (const auto& [prompt, typed] : kCodexCommandPrompts)
    if (text::starts_with(text, prompt)) return std::string(typed);
  return std::string(text);
}

// The text of a part of a user message item, of a text kind.
std::optional<std::string_view> block_text_of(element part) {
  simdjson::dom::object obj;
  if (part.get_object().get(obj)) return std::nullopt;
  std::optional<std::string_view> type, text;
  for (auto f : obj) {
    if (f.key == "type")
      type = as_text(f.value);
    else if (f.key == "text")
      text = as_text(f.value);
  }
  if (type != "input_text" && type != "text") return std::nullopt;
  return text;
}

// The name in the part that opens an attached image.
std::optional<std::string_view> image_name(std::string_view part) {
  if (!text::starts_with(part, "<image name=") || part.back() != '>') return std::nullopt;
  std::string_view name = part.substr(12);
  size_t end = name.find(" path=");
  if (end == std::string_view::npos) end = name.size() - 1;
  return text::trim(name.substr(0, end));
}

// The request a user message item holds: only what the user typed. Codex
// writes the instructions it sends along (a folder's AGENTS.md, the
// environment, a shell command's output, an aborted turn's note) as user
// messages too; where its metadata names each part's source that decides,
// else the text does.
std::optional<std::string> item_request(const PayloadFields& p) {
  if (!p.content) return std::nullopt;
  return codex_user_item_request(*p.content, p.metadata);
}

// The type of an `item_completed` event's item.
std::optional<std::string_view> completed_item_type(const PayloadFields& p) {
  if (p.type != "item_completed" || !p.item) return std::nullopt;
  simdjson::dom::element type;
  if ((*p.item)["type"].get(type)) return std::nullopt;
  return as_text(type);
}

// A thread Codex started for a session (`source` names the kind of
// subagent, `parent_thread_id` the session): the session's id.
std::optional<std::string_view> parent_thread(const PayloadFields& p) {
  simdjson::dom::element kind;
  std::string_view parent;
  if (!p.source || !p.parent_thread_id || (*p.source)["subagent"].get(kind) ||
      p.parent_thread_id->get_string().get(parent) || parent.empty())
    return std::nullopt;
  return parent;
}

// The words of a `user_message` event, as typed.
std::optional<std::string> typed_message(const PayloadFields& p) {
  if (!p.message) return std::nullopt;
  auto m = as_text(*p.message);
  if (!m || text::trim(*m).empty()) return std::nullopt;
  return shown_as_typed(*m);
}

// The request a line makes. A thread Codex runs for the session (a review)
// writes its own prompt: the user's request is the command that started
// it, in the session's own file.
std::optional<std::string> line_request(std::string_view type, const PayloadFields& p, bool thread_of_session) {
  if (type == "response_item") {
    if (thread_of_session || p.type != "message" || !p.role || as_text(*p.role) != "user") return std::nullopt;
    return item_request(p);
  }
  if (type == "event_msg" && completed_item_type(p) == "EnteredReviewMode") return std::string("/review");
  return std::nullopt;
}

// A command the user declined at its approval ("Would you like to run…"
// answered with Esc or No).
bool is_declined_command(const PayloadFields& p) {
  if (completed_item_type(p) != "CommandExecution") return false;
  simdjson::dom::element status;
  return !(*p.item)["status"].get(status) && as_text(status) == "declined";
}

class CodexReader {
 public:
  CodexReader(const DayWindow& window, int64_t offset_seconds) : window_(window), offset_(offset_seconds) {
    s_.agent = "codex";
  }

  SessionDigest& session() { return s_; }

  // The session's name: the thread name the user gave it, else its first
  // request (whatever the day), clipped as a title.
  std::optional<std::string> title() const {
    return first_title({&thread_name_, &first_request_, &first_item_request_});
  }

  void line(simdjson::dom::object obj) {
    std::optional<element> type_member, timestamp, payload;
    for (auto f : obj) {
      std::string_view k = f.key;
      if (k == "type")
        type_member = f.value;
      else if (k == "timestamp")
        timestamp = f.value;
      else if (k == "payload")
        payload = f.value;
    }
    std::optional<std::string_view> type = type_member ? as_text(*type_member) : std::nullopt;
    PayloadFields p = payload_fields(payload);

    if (type == "session_meta") {
      session_meta(p);
      return;
    }
    if (type == "turn_context" && p.model)
      if (auto m = as_text(*p.model)) current_model_ = std::string(*m);
    if (type == "event_msg") names(p);
    std::optional<std::string> request = type ? line_request(*type, p, thread_of_session_) : std::nullopt;
    // A file without request events: its first request as a message item.
    if (request && !first_item_request_) first_item_request_ = request;
    if (!timestamp) return;
    auto ts = as_text(*timestamp);
    if (!ts) return;
    auto moment = parse_rfc3339_ms(*ts);
    if (!moment) return;

    if (type == "event_msg" && p.type == "token_count" && token_count(p, *moment)) return;
    if (type == "event_msg" && p.type == "turn_aborted") {
      stop_request(s_, window_, last_request_, *moment);
      return;
    }
    if (type == "event_msg" && is_declined_command(p)) {
      declined(*moment);
      return;
    }
    if (request) last_request_ = *moment;

    if (*moment < window_.start || *moment >= window_.end) return;
    if (request) {
      start_prompted_turn(s_, *moment, *request);
      return;
    }
    if (!type || !p.type) return;
    if (*type == "event_msg") {
      event_msg(p, *moment);
    } else if (*type == "response_item") {
      response_item(p, *moment);
    }
  }

 private:
  // A declined command is counted on its request's day, as the stop that
  // follows it: the turn it stopped is the request's.
  void declined(uint64_t moment) {
    const uint64_t at = last_request_.value_or(moment);
    if (at < window_.start || at >= window_.end) return;
    s_.denials = saturating_add(s_.denials, 1);
    Turn& turn = current_turn(s_, at);
    turn.denials = saturating_add(turn.denials, 1);
  }

  void session_meta(const PayloadFields& p) {
    std::optional<std::string_view> id = p.id ? as_text(*p.id) : std::nullopt;
    std::optional<std::string_view> cwd = p.cwd ? as_text(*p.cwd) : std::nullopt;
    // A thread Codex started for a session: its use is the session's.
    std::optional<std::string_view> parent = parent_thread(p);
    thread_of_session_ = parent.has_value();
    s_.session = std::string(parent ? *parent : id.value_or(std::string_view()));
    s_.cwd = std::string(cwd.value_or(std::string_view()));
    s_.branch.reset();
    simdjson::dom::element branch;
    if (p.git && !(*p.git)["branch"].get(branch))
      if (auto b = as_text(branch)) s_.branch = std::string(*b);
  }

  // What names the session, whatever the line's time: Codex writes the
  // words the user typed as a `user_message` event (its message items also
  // carry the instructions it sends along), and a thread name the user set
  // as `thread_name_updated`, the latest winning; a name taken away leaves
  // the request to name it.
  void names(const PayloadFields& p) {
    if (p.type == "thread_name_updated") {
      std::optional<std::string_view> name = p.thread_name ? as_text(*p.thread_name) : std::nullopt;
      if (name && !text::trim(*name).empty())
        thread_name_ = std::string(*name);
      else
        thread_name_.reset();
    } else if (p.type == "user_message" && !first_request_) {
      first_request_ = typed_message(p);
    }
  }

  // A running total of the session's tokens. Its increase over the previous
  // total is this record's use; when the total went down (Codex started
  // counting anew) the record's own last use stands in.
  bool token_count(const PayloadFields& p, uint64_t moment) {
    simdjson::dom::object info;
    if (!p.info || p.info->get_object().get(info)) return false;
    std::optional<element> total_member, last_member;
    for (auto f : info) {
      if (f.key == "total_token_usage")
        total_member = f.value;
      else if (f.key == "last_token_usage")
        last_member = f.value;
    }
    if (!total_member || total_member->type() != element_type::OBJECT) return false;
    Tokens total = parse_codex_tokens(*total_member);
    std::optional<Tokens> last;
    if (last_member && last_member->type() == element_type::OBJECT) last = parse_codex_tokens(*last_member);

    Tokens use;
    if (previous_total_) {
      use = !last || total.total() >= previous_total_->total() ? minus_floored(total, *previous_total_) : *last;
    } else {
      use = !last || total.total() < last->total() ? total : *last;
    }
    if (moment >= window_.start && moment < window_.end) add_message_usage(s_, moment, current_model_, use, offset_);
    previous_total_ = total;
    return true;
  }

  void event_msg(const PayloadFields& p, uint64_t moment) {
    if (p.type == "task_complete") {
      note_activity(s_, moment);
      if (!p.last_agent_message) return;
      if (auto msg = as_text(*p.last_agent_message)) {
        set_reply(s_, moment, *msg);
      }
    } else if (p.type == "item_completed" && p.item) {
      item_completed(*p.item, moment);
    }
  }

  void item_completed(element item, uint64_t moment) {
    simdjson::dom::object obj;
    if (item.get_object().get(obj)) return;
    std::optional<std::string_view> type;
    std::optional<element> exit_code, command, stderr_text, aggregated;
    for (auto f : obj) {
      std::string_view k = f.key;
      if (k == "type")
        type = as_text(f.value);
      else if (k == "exit_code")
        exit_code = f.value;
      else if (k == "command")
        command = f.value;
      else if (k == "stderr")
        stderr_text = f.value;
      else if (k == "aggregated_output")
        aggregated = f.value;
    }
    if (type != "CommandExecution") return;
    int64_t code = exit_code_of(exit_code);
    if (code == 0) return;

    std::string_view cmd;
    if (command) {
      if (auto s = as_text(*command)) {
        cmd = *s;
      } else if (command->type() == element_type::ARRAY) {
        simdjson::dom::array parts = command->get_array().value_unsafe();
        size_t n = parts.size();
        if (n > 0) cmd = as_text(parts.at(n - 1).value_unsafe()).value_or(std::string_view());
      }
    }
    std::string_view output;
    if (auto e = stderr_text ? as_text(*stderr_text) : std::nullopt; e && !text::trim(*e).empty())
      output = *e;
    else if (auto a = aggregated ? as_text(*aggregated) : std::nullopt)
      output = *a;

    // A search that found nothing exits with 1 and prints nothing.
    if (code == 1 && text::trim(output).empty()) {
      std::string_view c = text::trim_start(cmd);
      if (text::starts_with(c, "rg ") || text::starts_with(c, "grep ")) return;
    }
    add_tool_error(s_, moment, fmt::format("명령 `{}` 종료 코드 {}", text::clip_text(cmd, kLabelCommandClip), code),
                   output);
  }

  void response_item(const PayloadFields& p, uint64_t moment) {
    if (p.type == "function_call" || p.type == "custom_tool_call") {
      note_activity(s_, moment);
      s_.tool_calls = saturating_add(s_.tool_calls, 1);
      Turn& turn = current_turn(s_, moment);
      turn.tool_calls = saturating_add(turn.tool_calls, 1);
    }
  }

  DayWindow window_;
  int64_t offset_;
  SessionDigest s_;
  std::string current_model_{kDefaultModel};
  std::optional<Tokens> previous_total_;
  // The moment of the latest request, whatever the window: the one an
  // aborted turn ends.
  std::optional<uint64_t> last_request_;
  std::optional<std::string> thread_name_;
  std::optional<std::string> first_request_;
  std::optional<std::string> first_item_request_;
  bool thread_of_session_ = false;

 public:
  bool thread_of_session() const { return thread_of_session_; }
};

}  // namespace

std::optional<std::string> codex_user_item_request(element content, std::optional<element> metadata) {
  std::optional<bool> typed = typed_by_user(metadata);
  if (typed == false) return std::nullopt;
  std::optional<std::string> text;
  if (typed) {
    // Only the parts the user wrote. An attached image is written as
    // `<image name=[Image #1] path="…">`, the image, then `</image>`: the
    // prompt shows by the words typed with it (as the client's history
    // keeps it), an image sent alone by its name.
    simdjson::dom::array parts, sources;
    if (content.get_array().get(parts) || (*metadata)["content_item_metadata"].get_array().get(sources))
      return std::nullopt;
    std::string joined, images;
    size_t i = 0;
    for (element part : parts) {
      const size_t at = i++;
      std::string_view from;
      if (at >= sources.size() || sources.at(at)["provenance"]["type"].get_string().get(from) || from != "user")
        continue;
      auto t = block_text_of(part);
      if (!t) continue;
      std::string_view piece = text::trim(*t);
      std::string* to = &joined;
      if (piece == "</image>") continue;
      if (auto name = image_name(piece)) {
        piece = *name;
        to = &images;
      }
      if (piece.empty()) continue;
      if (!to->empty()) to->push_back('\n');
      to->append(piece);
    }
    if (joined.empty()) joined = std::move(images);
    if (joined.empty()) return std::nullopt;
    return shown_as_typed(joined);
  }
  // A message whose parts' sources are not told (older rollouts, and the
  // note a review leaves): Codex's own wrappers are no request.
  text = extract_prompt_text(content);
  if (!text) return std::nullopt;
  for (std::string_view own : kCodexOwnTexts)
    if (text::starts_with(*text, own)) return std::nullopt;
  return shown_as_typed(*text);
}

std::optional<std::string> codex_line_request(std::string_view type, element payload, bool thread_of_session) {
  if (type != "response_item" && type != "event_msg") return std::nullopt;
  return line_request(type, payload_fields(payload), thread_of_session);
}

std::optional<std::string> codex_typed_message(element payload) {
  PayloadFields p = payload_fields(payload);
  if (p.type != "user_message") return std::nullopt;
  return typed_message(p);
}

std::optional<std::string> codex_parent_thread(element payload) {
  auto parent = parent_thread(payload_fields(payload));
  if (!parent) return std::nullopt;
  return std::string(*parent);
}

std::optional<SessionDigest> read_codex_session(const fs::path& path, const DayWindow& window, int64_t offset_seconds) {
  JsonlReader& reader = JsonlReader::of_this_thread();
  struct Closer {
    JsonlReader& r;
    ~Closer() { r.close(true); }
  } closer{reader};
  if (!reader.open(path)) return std::nullopt;
  CodexReader codex(window, offset_seconds);
  while (auto line = reader.next_line()) {
    simdjson::dom::object obj;
    if (reader.parse(*line).get_object().get(obj)) continue;
    codex.line(obj);
  }
  if (reader.failed()) return std::nullopt;
  SessionDigest& s = codex.session();
  finish_turns(s);
  // A session that only spent tokens in the window (a turn that ran on past
  // midnight and ended without a word) still counts that use, as a Claude
  // Code session's does.
  if ((s.activity.empty() && s.usage.tokens.total() == 0) || s.cwd.empty()) return std::nullopt;
  if (!codex.thread_of_session()) s.title = codex.title();
  return std::move(s);
}

}  // namespace kelto
