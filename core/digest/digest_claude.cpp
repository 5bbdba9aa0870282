// The Claude Code transcript reader.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "digest/digest.h"
#include "digest/digest_turns.h"
#include "digest/digest_batch.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "digest/usage.h"

namespace kelto {

using simdjson::dom::element;
using simdjson::dom::element_type;

namespace {

// The members of a `message` object that the reader uses, taken in one walk.
struct MessageFields {
  std::optional<element> model, usage, id, content, stop_reason;
};

MessageFields message_fields(element message) {
  MessageFields m;
  simdjson::dom::object obj;
  if (message.get_object().get(obj)) return m;
  for (auto f : obj) {
    std::string_view k = f.key;
    if (k == "model")
      m.model = f.value;
    else if (k == "usage")
      m.usage = f.value;
    else if (k == "id")
      m.id = f.value;
    else if (k == "content")
      m.content = f.value;
    else if (k == "stop_reason")
      m.stop_reason = f.value;
  }
  return m;
}

// The usage a message line reports, if it is one that counts. Its texts
// point into the parsed line.
std::optional<MessageUsage> message_usage(const MessageFields& m, uint64_t moment) {
  if (!m.model || !m.usage) return std::nullopt;
  auto model = as_text(*m.model);
  // "<synthetic>" and the like are Claude Code's own placeholders.
  if (!model || (!model->empty() && model->front() == '<')) return std::nullopt;
  if (m.usage->type() != element_type::OBJECT) return std::nullopt;
  MessageUsage u;
  u.tokens = parse_claude_tokens(*m.usage);
  if (u.tokens.total() == 0) return std::nullopt;
  u.model = *model;
  if (m.id) u.id = as_text(*m.id);
  u.t = moment;
  return u;
}

// Lists a message line's usage, its texts copied into the list: a later
// line of the same message id replaces the tokens and keeps the first
// model and time.
void add_to_list(MessageUsageList& list, const MessageUsage& u) {
  if (u.id) {
    if (auto at = list.by_id.find(*u.id)) {
      list.entries[*at].tokens = u.tokens;
      return;
    }
  }
  MessageUsage kept = u;
  // Most messages name the model the one before named.
  kept.model = !list.entries.empty() && list.entries.back().model == u.model ? list.entries.back().model
                                                                            : list.texts.keep(u.model);
  if (u.id) {
    kept.id = list.texts.keep(*u.id);
    list.by_id.set(*kept.id, static_cast<uint32_t>(list.entries.size()));
  }
  list.entries.push_back(kept);
}

// The texts of a failed tool result's blocks joined by spaces, as
// add_tool_error reads them: it keeps only the first and last characters of
// the whitespace-collapsed text, so a long block is clipped to those before
// it is copied (a tool's output can run to megabytes). The answer is the
// one the whole join would give.
std::string join_error_texts(const std::vector<std::string_view>& texts) {
  constexpr size_t kKeptWhole = 4096;
  constexpr size_t kHead = kErrorHeadChars + 1;  // one more tells that the text goes on
  constexpr size_t kTail = kErrorTailChars + 1;
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back(' ');
    std::string_view t = texts[i];
    // The parser has checked the text's UTF-8, which collapsed_tail needs
    // to walk it from the end.
    if (t.size() <= kKeptWhole) {
      out.append(t);
      continue;
    }
    bool more;
    out.append(text::collapsed_head(t, kHead, &more));
    if (!more) continue;  // all of it, whitespace collapsed
    out.push_back(' ');
    out.append(text::collapsed_tail(t, kTail));
  }
  return out;
}

// What the reader reads of a line (see line_fields, message_fields,
// tool_use, tool_result and the text helpers above): a tool's output in
// `toolUseResult`, thinking, the bodies of edits and writes are never read,
// and a tool result's output only when it failed.
constexpr jsonl::Member kInputMembers[] = {
    {"file_path", &jsonl::kWhole}, {"notebook_path", &jsonl::kWhole}, {"command", &jsonl::kWhole}};
constexpr jsonl::Shape kInputShape{jsonl::Shape::Kind::object, kInputMembers};
constexpr jsonl::Member kBlockMembers[] = {
    {"type", &jsonl::kWhole},        {"text", &jsonl::kWhole},     {"name", &jsonl::kWhole},
    {"id", &jsonl::kWhole},          {"input", &kInputShape},      {"tool_use_id", &jsonl::kWhole},
    {"is_error", &jsonl::kWhole},    {"content", &jsonl::kWhole, true}};
constexpr jsonl::Shape kBlockShape{jsonl::Shape::Kind::object, kBlockMembers, "is_error"};
constexpr jsonl::Shape kBlocksShape{jsonl::Shape::Kind::array, {}, {}, &kBlockShape};
constexpr jsonl::Member kMessageMembers[] = {{"model", &jsonl::kWhole},
                                             {"usage", &jsonl::kWhole},
                                             {"id", &jsonl::kWhole},
                                             {"content", &kBlocksShape},
                                             {"stop_reason", &jsonl::kWhole}};
constexpr jsonl::Shape kMessageShape{jsonl::Shape::Kind::object, kMessageMembers};
constexpr jsonl::Member kAttachmentMembers[] = {{"type", &jsonl::kWhole},
                                                {"prompt", &jsonl::kWhole},
                                                {"timestamp", &jsonl::kWhole},
                                                {"commandMode", &jsonl::kWhole},
                                                {"origin", &jsonl::kWhole}};
constexpr jsonl::Shape kAttachmentShape{jsonl::Shape::Kind::object, kAttachmentMembers};
constexpr jsonl::Member kLineMembers[] = {
    {"type", &jsonl::kWhole},        {"timestamp", &jsonl::kWhole},   {"cwd", &jsonl::kWhole},
    {"gitBranch", &jsonl::kWhole},   {"isSidechain", &jsonl::kWhole}, {"message", &kMessageShape},
    {"toolDenialKind", &jsonl::kWhole}, {"isMeta", &jsonl::kWhole},   {"subtype", &jsonl::kWhole},
    {"content", &jsonl::kWhole},     {"aiTitle", &jsonl::kWhole},     {"customTitle", &jsonl::kWhole},
    {"summary", &jsonl::kWhole},     {"isCompactSummary", &jsonl::kWhole},
    {"isVisibleInTranscriptOnly", &jsonl::kWhole}, {"forkedFrom", &jsonl::kWhole},
    {"requestSessionId", &jsonl::kWhole}, {"toolCallEnded", &jsonl::kWhole}, {"attachment", &kAttachmentShape}};
constexpr jsonl::Shape kClaudeLineShape{jsonl::Shape::Kind::object, kLineMembers};

// The top-level members of a transcript line that the reader uses, taken in
// one walk.
struct LineFields {
  std::string_view type;
  std::optional<element> timestamp, cwd, git_branch, is_sidechain, message, tool_denial_kind, is_meta, subtype,
      content, ai_title, custom_title, summary, is_compact_summary, transcript_only, forked_from, request_session,
      tool_call_ended, attachment;
};

LineFields line_fields(simdjson::dom::object obj) {
  LineFields l;
  for (auto f : obj) {
    std::string_view k = f.key;
    switch (k.size()) {
      case 3:
        if (k == "cwd") l.cwd = f.value;
        break;
      case 4:
        if (k == "type") l.type = as_text(f.value).value_or(std::string_view());
        break;
      case 6:
        if (k == "isMeta") l.is_meta = f.value;
        break;
      case 7:
        if (k == "message")
          l.message = f.value;
        else if (k == "subtype")
          l.subtype = f.value;
        else if (k == "content")
          l.content = f.value;
        else if (k == "aiTitle")
          l.ai_title = f.value;
        else if (k == "summary")
          l.summary = f.value;
        break;
      case 9:
        if (k == "timestamp")
          l.timestamp = f.value;
        else if (k == "gitBranch")
          l.git_branch = f.value;
        break;
      case 10:
        if (k == "forkedFrom")
          l.forked_from = f.value;
        else if (k == "attachment")
          l.attachment = f.value;
        break;
      case 13:
        if (k == "toolCallEnded") l.tool_call_ended = f.value;
        break;
      case 11:
        if (k == "isSidechain")
          l.is_sidechain = f.value;
        else if (k == "customTitle")
          l.custom_title = f.value;
        break;
      case 14:
        if (k == "toolDenialKind") l.tool_denial_kind = f.value;
        break;
      case 16:
        if (k == "isCompactSummary")
          l.is_compact_summary = f.value;
        else if (k == "requestSessionId")
          l.request_session = f.value;
        break;
      case 25:
        if (k == "isVisibleInTranscriptOnly") l.transcript_only = f.value;
        break;
      default:
        break;
    }
  }
  return l;
}

std::optional<uint64_t> line_moment(const LineFields& l) {
  if (!l.timestamp) return std::nullopt;
  auto s = as_text(*l.timestamp);
  if (!s) return std::nullopt;
  return parse_rfc3339_ms(*s);
}

// The session that wrote a line this transcript holds as a copy. Claude
// Code marks every answer it copies with the session that made the call
// (`requestSessionId`), and `/branch` every line it copies with the
// session it copied it from (`forkedFrom`, which may hold it as a copy
// too). A line of the file's own names none, or its own session.
std::optional<std::string_view> copied_from(const LineFields& l, std::string_view own) {
  std::optional<std::string_view> maker;
  if (l.request_session) maker = as_text(*l.request_session);
  if ((!maker || maker->empty()) && l.forked_from) {
    simdjson::dom::element id;
    if (!(*l.forked_from)["sessionId"].get(id)) maker = as_text(id);
  }
  if (!maker || maker->empty() || *maker == own) return std::nullopt;
  return maker;
}

// A tool result the client wrote because the user stopped the call: at
// its permission prompt, or with Escape while it ran.
bool is_stopped_call(const LineFields& l) {
  return l.tool_denial_kind && l.tool_denial_kind->type() == element_type::STRING;
}

// A permission the user declined: a call stopped at its prompt, before it
// ran. Escape on a call already running (one that needed no asking, or
// was allowed) stops the request but declines nothing.
bool is_declined_permission(const LineFields& l) {
  return is_stopped_call(l) && !(l.tool_call_ended && as_text(*l.tool_call_ended) == "stopped_during_run");
}

// The line Claude Code writes in the user's stead when the user stops a
// request that was under way (Ctrl-C, or Escape once the answer has begun).
bool is_interruption(std::string_view prompt) { return text::starts_with(prompt, "[Request interrupted"); }

// Text between `<tag>` and `</tag>` in `s`, if both are there.
std::optional<std::string_view> tagged(std::string_view s, std::string_view open, std::string_view close) {
  size_t from = s.find(open);
  if (from == std::string_view::npos) return std::nullopt;
  from += open.size();
  size_t to = s.find(close, from);
  if (to == std::string_view::npos) return std::nullopt;
  return s.substr(from, to - from);
}

// The text of a user line's content: a string, or its first text block.
std::optional<std::string_view> first_text(element content) {
  if (auto s = as_text(content)) return *s;
  if (content.type() != element_type::ARRAY) return std::nullopt;
  simdjson::dom::array blocks = content.get_array().value_unsafe();
  auto it = blocks.begin();
  return next_text_block(it, blocks.end());
}

// A command the user typed, which is a request only once the lines after
// it show it went to the model: a slash command ("/greet world", its name
// and arguments written in tags) by the prompt the client expands it into,
// a shell command typed after `!` by the model's answer to its output.
struct TypedCommand {
  std::string text;
  bool shell = false;
};

std::optional<TypedCommand> typed_command(element content) {
  auto text = first_text(content);
  if (!text) return std::nullopt;
  std::string_view whole = text::trim(*text);
  if (text::starts_with(whole, "<bash-input>")) {
    auto typed = tagged(whole, "<bash-input>", "</bash-input>");
    if (!typed || text::trim(*typed).empty()) return std::nullopt;
    return TypedCommand{"!" + std::string(text::trim(*typed)), true};
  }
  if (!text::starts_with(whole, "<command-")) return std::nullopt;
  auto name = tagged(whole, "<command-name>", "</command-name>");
  if (!name || text::trim(*name).empty()) return std::nullopt;
  std::string out(text::trim(*name));
  if (out.front() != '/') out.insert(out.begin(), '/');
  if (auto args = tagged(whole, "<command-args>", "</command-args>"); args && !text::trim(*args).empty()) {
    out.push_back(' ');
    out.append(text::trim(*args));
  }
  return TypedCommand{std::move(out)};
}

// A user line Claude Code writes itself, in a wrapper of its own: a
// command's output between the command and what the model makes of it,
// and the note that a background task finished (`origin` kind
// "task-notification"), which starts a turn no one typed.
bool is_clients_own_text(element content) {
  static constexpr std::string_view kWrappers[] = {"<bash-stdout>",          "<bash-stderr>",
                                                   "<local-command-stdout>", "<local-command-stderr>",
                                                   "<local-command-caveat>", "<task-notification>"};
  auto text = first_text(content);
  if (!text) return false;
  std::string_view t = text::trim(*text);
  for (std::string_view w : kWrappers)
    if (text::starts_with(t, w)) return true;
  return false;
}

// What one transcript tells about one window. A file is read once for any
// number of windows (read_transcript below): the line is parsed and its
// usage collected once, and each reader whose window holds the line's
// moment takes it.
class ClaudeReader {
 public:
  ClaudeReader(const fs::path& path, const DayWindow& window) : window_(window) {
    s_.agent = "claude";
    s_.session = path.stem().native();
  }

  SessionDigest& session() { return s_; }
  const DayWindow& window() const { return window_; }
  bool holds(uint64_t moment) const { return moment >= window_.start && moment < window_.end; }

  // Whether a file edit made in the window still waits for its result,
  // which may come on a line after the window's end.
  bool awaits_results() const { return !pending_.empty(); }

  // A user line outside the window: only what it tells of the calls made
  // inside it.
  void results_only(const MessageFields& m) {
    simdjson::dom::array blocks;
    if (!m.content || m.content->get_array().get(blocks)) return;
    for (element b : blocks) {
      auto fields = result_fields(b);
      if (!fields || !fields->tool_use_id) continue;
      if (auto at = tool_labels_.find(*fields->tool_use_id)) settle_edit(*at, fields->is_error);
    }
  }

  // A line whose moment lies inside the window and that is not a
  // sidechain's; `m` is its message's members. The requests and stops a
  // user line makes come apart (request, stopped): what makes one is told
  // by the lines around it, and a stop may fall in another window than the
  // request it ends.
  void line(const LineFields& l, const MessageFields& m, uint64_t moment) {
    // Assigned in place: every line names them again.
    if (l.cwd)
      if (auto cwd = as_text(*l.cwd)) s_.cwd.assign(*cwd);
    if (l.git_branch)
      if (auto b = as_text(*l.git_branch); b && !b->empty()) assign_text(s_.branch, *b);

    if (l.type == "assistant") {
      assistant_line(m, moment);
    } else if (l.type == "user") {
      user_line(l, m, moment);
    } else if (l.type == "system" && l.subtype && as_text(*l.subtype) == "away_summary" && l.content) {
      if (auto c = as_text(*l.content)) push_clipped(s_.recaps, *c, kRecapsClip, kRecapsKept);
    }
  }

  // A request the user made at `moment`, inside the window.
  void request(uint64_t moment, std::string_view prompt) { start_prompted_turn(s_, moment, prompt); }

  // The result of a call the user stopped, whose request lies inside the
  // window though the line may not: the decline and the call's error go to
  // the request, as the stop line that follows does.
  void stopped_call(const LineFields& l, const MessageFields& m, uint64_t moment) { user_line(l, m, moment); }

  void stopped(std::optional<uint64_t> request, uint64_t moment) { stop_request(s_, window_, request, moment); }

  // The request made at `moment` got no answer before the next request or
  // the end of the file: the user took it back. Nothing opens a turn
  // between a request and its answer, so it is still the last one.
  void request_taken_back(uint64_t moment) {
    if (!s_.turns.empty() && s_.turns.back().start == moment) s_.turns.back().interrupted = true;
  }

 private:
  void assistant_line(const MessageFields& m, uint64_t moment) {
    note_activity(s_, moment);
    simdjson::dom::array blocks;
    bool has_blocks = m.content && !m.content->get_array().get(blocks);
    if (has_blocks) {
      for (element b : blocks) tool_use(b, moment);
    }
    if (m.stop_reason && as_text(*m.stop_reason) == "end_turn") {
      std::string joined;
      if (has_blocks) {
        bool first = true;
        for (element b : blocks) {
          auto t = block_text(b);
          if (!t) continue;
          if (!first) joined.push_back('\n');
          joined.append(*t);
          first = false;
        }
      }
      if (!text::trim(joined).empty()) {
        set_reply(s_, moment, joined);
      }
    }
  }

  void tool_use(element block, uint64_t moment) {
    simdjson::dom::object obj;
    if (block.get_object().get(obj)) return;
    std::optional<std::string_view> type, name, id;
    std::optional<element> input;
    for (auto f : obj) {
      std::string_view k = f.key;
      if (k == "type")
        type = as_text(f.value);
      else if (k == "name")
        name = as_text(f.value);
      else if (k == "id")
        id = as_text(f.value);
      else if (k == "input")
        input = f.value;
    }
    if (type != "tool_use") return;
    s_.tool_calls = saturating_add(s_.tool_calls, 1);
    Turn& turn = current_turn(s_, moment);
    turn.tool_calls = saturating_add(turn.tool_calls, 1);

    std::string_view tool = name.value_or(std::string_view());
    std::optional<std::string_view> file_path, notebook_path, command;
    simdjson::dom::object args;
    if (input && !input->get_object().get(args)) {
      for (auto f : args) {
        std::string_view k = f.key;
        if (k == "file_path")
          file_path = as_text(f.value);
        else if (k == "notebook_path")
          notebook_path = as_text(f.value);
        else if (k == "command")
          command = as_text(f.value);
      }
    }
    std::string label;
    std::optional<PendingEdit> edit;
    if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit") {
      auto path = file_path ? file_path : notebook_path;
      if (path) {
        label = fmt::format("{} {}", tool, last_path_component(*path));
        // The file counts once its call is known to have worked (its result
        // came back without an error): a refused or failed edit, or one
        // still waiting for the user's leave, changed nothing.
        if (id) edit = PendingEdit{std::string(*path), s_.turns.size() - 1};
      } else {
        label = std::string(tool);
      }
    } else if (tool == "Bash" && command) {
      label = fmt::format("Bash `{}`", text::clip_text(*command, kLabelCommandClip));
      push_clipped(s_.commands, *command, kCommandsClip, kCommandsKept);
    } else {
      label = std::string(tool);
    }
    if (id) {
      uint32_t at;
      if (auto known = tool_labels_.find(*id)) {
        at = *known;
        labels_[at] = std::move(label);
        pending_.erase(at);
      } else {
        at = static_cast<uint32_t>(labels_.size());
        tool_labels_.set(label_ids_.keep(*id), at);
        labels_.push_back(std::move(label));
      }
      if (edit) pending_.insert_or_assign(at, std::move(*edit));
    }
  }

  void user_line(const LineFields& l, const MessageFields& m, uint64_t moment) {
    if (is_declined_permission(l)) {
      s_.denials = saturating_add(s_.denials, 1);
      Turn& turn = current_turn(s_, moment);
      turn.denials = saturating_add(turn.denials, 1);
    }
    if (!m.content) return;
    simdjson::dom::array blocks;
    if (!m.content->get_array().get(blocks)) {
      for (element b : blocks) tool_result(b, moment);
    }
  }

  // The members of a `tool_result` block that the reader uses.
  struct ResultFields {
    std::optional<std::string_view> tool_use_id;
    std::optional<element> content;
    bool is_error = false;
  };

  static std::optional<ResultFields> result_fields(element block) {
    simdjson::dom::object obj;
    if (block.get_object().get(obj)) return std::nullopt;
    std::optional<std::string_view> type;
    ResultFields r;
    for (auto f : obj) {
      std::string_view k = f.key;
      if (k == "type")
        type = as_text(f.value);
      else if (k == "is_error")
        r.is_error = is_true(f.value);
      else if (k == "tool_use_id")
        r.tool_use_id = as_text(f.value);
      else if (k == "content")
        r.content = f.value;
    }
    if (type != "tool_result") return std::nullopt;
    return r;
  }

  void tool_result(element block, uint64_t moment) {
    auto fields = result_fields(block);
    if (!fields) return;
    auto& [tool_use_id, content, is_error] = *fields;
    std::optional<uint32_t> at;
    if (tool_use_id) at = tool_labels_.find(*tool_use_id);
    if (at) settle_edit(*at, is_error);
    if (!is_error) return;
    std::string_view label = at ? std::string_view(labels_[*at]) : std::string_view("도구");
    std::string joined;
    std::string_view message;
    if (content) {
      if (auto s = as_text(*content)) {
        message = *s;
      } else if (content->type() == element_type::ARRAY) {
        joined = join_error_texts(collect_block_texts(content->get_array().value_unsafe()));
        message = joined;
      }
    }
    add_tool_error(s_, moment, label, message);
  }

  // A file edit whose call has no result yet: the file and the turn the
  // call was made in.
  struct PendingEdit {
    std::string path;
    size_t turn = 0;
  };

  // The result of call `at` came: a file it edited counts when it worked.
  void settle_edit(uint32_t at, bool failed) {
    auto it = pending_.find(at);
    if (it == pending_.end()) return;
    PendingEdit edit = std::move(it->second);
    pending_.erase(it);
    if (failed) return;
    if (s_.files.size() < kFilesKept) s_.files.insert(edit.path);
    Turn& turn = s_.turns[edit.turn];
    if (turn.files.size() < kFilesKept && std::find(turn.files.begin(), turn.files.end(), edit.path) == turn.files.end())
      turn.files.push_back(std::move(edit.path));
  }

  DayWindow window_;
  SessionDigest s_;
  // Keyed by ids kept in blocks: a label for every tool call, though only
  // a failed call's result looks one up.
  TextStore label_ids_;
  TextIndex tool_labels_;  // into labels_
  std::vector<std::string> labels_;
  // By the call's place in labels_; an edit leaves once its result came, so
  // this holds the few calls still running.
  std::unordered_map<uint32_t, PendingEdit> pending_;
};

// The folders a file's lines name, in file order, each with the moment of
// the line that named it after another: where the session was on a day it
// only spent tokens (its subagent still ran after its last request), so
// that the day's use goes to the session's project, or to none when the
// folder is excluded.
class CwdTrail {
 public:
  void note(std::string_view cwd, uint64_t moment) {
    if (cwd.empty() || (!trail_.empty() && trail_.back().second == cwd)) return;
    trail_.emplace_back(moment, std::string(cwd));
  }
  // The folder the last line before `end` named; else the first named.
  std::optional<std::string_view> before(uint64_t end) const {
    if (trail_.empty()) return std::nullopt;
    std::string_view out = trail_.front().second;
    for (const auto& [moment, cwd] : trail_)
      if (moment < end) out = cwd;
    return out;
  }

 private:
  std::vector<std::pair<uint64_t, std::string>> trail_;
};

// What a line of the transcript is to its session.
enum class LineCopy {
  kOwn,        // written by this session
  kMakersOwn,  // a copy of a line its maker's transcript still holds
  kOnlyCopy,   // a copy, its maker's transcript gone: it counts here
};

// What a transcript tells about the session as a whole, whatever the
// window: its names, and the request still waiting for its first answer.
struct FileState {
  // The names Claude Code gives a session, each the latest of its lines:
  // the one the user chose (/rename), the one it made up, and the summary
  // it lists a conversation under.
  std::optional<std::string> custom_title, ai_title, summary;
  // The session's first request, which names it when Claude Code did not
  // (a one-shot `claude -p` run never gets a title).
  std::optional<std::string> first_request;
  // The moment of the latest request, while no line of the agent's has
  // come after it.
  std::optional<uint64_t> unanswered;
  // The moment of the latest request, which a stop line ends.
  std::optional<uint64_t> open_request;
  // A command just typed, while the line that tells whether it went to the
  // model may still come.
  struct Command {
    uint64_t moment;
    TypedCommand typed;
  };
  std::optional<Command> command;

  std::optional<std::string> title() const {
    return first_title({&custom_title, &ai_title, &summary, &first_request});
  }
};

// A name line's text, kept when it names something.
void take_name(std::optional<std::string>& to, const std::optional<element>& member) {
  if (!member) return;
  if (auto t = as_text(*member); t && !text::trim(*t).empty()) to = std::string(*t);
}

// Escape once the answer has begun makes Claude Code write the partial
// answer and a "[Request interrupted" line at once. Escape before the
// agent wrote anything takes the request back: the prompt goes back into
// the input box and no line says so then (an explicit `last-prompt` note
// may follow the next request, and nothing follows /exit). So a request is
// taken back once the next request, or the end of the session, comes with
// no line of the agent's in between; one the agent started on is stopped
// only by the client's own line.
void take_back_unanswered(std::span<ClaudeReader> readers, FileState& file) {
  if (!file.unanswered) return;
  for (ClaudeReader& r : readers)
    if (r.holds(*file.unanswered)) r.request_taken_back(*file.unanswered);
  file.unanswered.reset();
}

// A request the user made at `moment`: it takes back the one before if that
// got no answer, and is the one the next stop line ends.
void made_request(std::span<ClaudeReader> readers, FileState& file, uint64_t moment, std::string_view prompt) {
  take_back_unanswered(readers, file);
  file.unanswered = moment;
  file.open_request = moment;
  if (!file.first_request) file.first_request = std::string(prompt);
  for (ClaudeReader& r : readers)
    if (r.holds(moment)) r.request(moment, prompt);
}

// Whether a user line, outside every window, may still tell something of
// a window: the file's first request, the fate of an unanswered request, a
// typed command's, or the stop of a request made inside a window.
bool user_line_matters(std::span<const ClaudeReader> readers, const FileState& file) {
  if (!file.first_request || file.unanswered || file.command) return true;
  if (!file.open_request) return false;
  for (const ClaudeReader& r : readers)
    if (r.holds(*file.open_request)) return true;
  return false;
}

// One parsed line for every reader of its file. The titles hold whatever
// the window; usage counts whatever the window and the sidechain say (the
// window is applied to the message's first line when the session is
// booked).
void feed_line(const LineFields& l, std::span<ClaudeReader> readers, MessageUsageList& usage, CwdTrail& cwds,
               FileState& file, LineCopy copy) {
  if (l.type == "ai-title") {
    take_name(file.ai_title, l.ai_title);
    return;
  }
  if (l.type == "custom-title") {
    take_name(file.custom_title, l.custom_title);
    return;
  }
  if (l.type == "summary") {
    take_name(file.summary, l.summary);
    return;
  }
  auto moment = line_moment(l);
  if (!moment) return;
  if (l.cwd)
    if (auto cwd = as_text(*l.cwd)) cwds.note(*cwd, *moment);
  MessageFields m;
  bool have_message = false;
  if (l.type == "assistant" && l.message) {
    m = message_fields(*l.message);
    have_message = true;
    if (auto u = message_usage(m, *moment)) {
      u->copy = copy != LineCopy::kOwn;
      add_to_list(usage, *u);
    }
  }
  // A copy of a line its maker's transcript still holds is that
  // session's: here it only offers its message's use, for when no
  // transcript that wrote it is read.
  if (copy == LineCopy::kMakersOwn) return;
  if (l.is_sidechain && is_true(*l.is_sidechain)) return;
  if (l.type == "assistant") {
    // The model answers the output of a shell command typed just before:
    // it was a request, and this is its answer.
    if (file.command && file.command->typed.shell) {
      FileState::Command typed = std::move(*file.command);
      file.command.reset();
      made_request(readers, file, typed.moment, typed.typed.text);
    }
    file.unanswered.reset();
  }

  // A prompt typed while a tool ran, which the client hands to the model
  // with the tool's result: a request at the moment it was typed,
  // answered by the rest of the turn.
  if (l.type == "attachment" && l.attachment) {
    if (auto queued = claude_queued_prompt(*l.attachment)) made_request(readers, file, queued->at.value_or(*moment), queued->text);
  }

  bool held_by_any = false;
  for (const ClaudeReader& r : readers) held_by_any = held_by_any || r.holds(*moment);
  // What a user line says of the requests, read once for every reader.
  std::optional<std::string> prompt;
  bool expanded = false;
  if (l.type == "user" && l.message && (held_by_any || user_line_matters(readers, file))) {
    m = message_fields(*l.message);
    have_message = true;
    const bool meta = l.is_meta && is_true(*l.is_meta);
    const bool clients_own = (l.is_compact_summary && is_true(*l.is_compact_summary)) ||
                             (l.transcript_only && is_true(*l.transcript_only));
    if (m.content) {
      ClaudeUserLine u =
          read_claude_user_line(meta, clients_own, *m.content, file.command && !file.command->typed.shell);
      using Kind = ClaudeUserLine::Kind;
      expanded = u.kind == Kind::kExpansion;
      if (u.kind == Kind::kPrompt || u.kind == Kind::kStop || u.kind == Kind::kNothing || u.kind == Kind::kCommand)
        file.command.reset();
      if (u.kind == Kind::kPrompt || u.kind == Kind::kStop) prompt = std::move(u.text);
      if (u.kind == Kind::kCommand) file.command = FileState::Command{*moment, TypedCommand{std::move(u.text), u.shell}};
    }
  }
  // A stopped call belongs to its request's day, wherever midnight falls.
  std::optional<uint64_t> request_of_stop;
  if (l.type == "user" && file.open_request && is_stopped_call(l)) request_of_stop = file.open_request;
  for (ClaudeReader& r : readers) {
    const bool held = r.holds(*moment);
    const bool holds_request = request_of_stop && r.holds(*request_of_stop);
    if (!held && !holds_request && !(l.type == "user" && r.awaits_results())) continue;
    if (!have_message && l.type == "user" && l.message) {
      m = message_fields(*l.message);
      have_message = true;
    }
    if (request_of_stop && held != holds_request) {
      if (holds_request)
        r.stopped_call(l, m, *moment);
      else
        r.results_only(m);
    } else if (held) {
      r.line(l, m, *moment);
    } else {
      r.results_only(m);
    }
  }
  if (expanded) {
    FileState::Command typed = std::move(*file.command);
    file.command.reset();
    made_request(readers, file, typed.moment, typed.typed.text);
  } else if (prompt && is_interruption(*prompt)) {
    file.unanswered.reset();
    for (ClaudeReader& r : readers) r.stopped(file.open_request, *moment);
  } else if (prompt) {
    made_request(readers, file, *moment, *prompt);
  }
}

// Subagent transcripts add usage only. A file that fails to read midway
// adds nothing. With `cwds` (a session whose own transcript is gone), the
// folders their lines name go there, in time order.
void read_subagent_usage(const fs::path& transcript, JsonlReader& reader, MessageUsageList& usage,
                         CwdTrail* cwds = nullptr) {
  std::vector<std::pair<uint64_t, std::string>> named;
  fs::path dir = transcript;
  dir.replace_extension();
  dir /= "subagents";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!reader.open(it->path())) continue;
    // Kept apart until the whole file has read.
    MessageUsageList found;
    while (auto line = reader.next_line()) {
      if (line->find("\"assistant\"") == std::string_view::npos) continue;
      simdjson::dom::object obj;
      if (reader.parse_kept(*line, kClaudeLineShape).get_object().get(obj)) continue;
      LineFields l = line_fields(obj);
      if (l.type != "assistant" || !l.message) continue;
      auto moment = line_moment(l);
      if (!moment) continue;
      if (cwds && l.cwd)
        if (auto cwd = as_text(*l.cwd); cwd && !cwd->empty() && (named.empty() || named.back().second != *cwd))
          named.emplace_back(*moment, *cwd);
      if (auto u = message_usage(message_fields(*l.message), *moment)) add_to_list(found, *u);
    }
    if (reader.failed()) continue;
    for (const MessageUsage& u : found.entries) add_to_list(usage, u);
  }
  if (!cwds) return;
  // The files come in the folder's order: the folders go by time.
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [moment, cwd] : named) cwds->note(cwd, moment);
}

// Whether a transcript's session is over: nothing was written to it for
// longer than a break in work lasts. A file whose last line is a request
// may be a session waiting for its first answer right now; that request is
// not called taken back until the wait has gone on that long.
bool session_ended(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  const int64_t written_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return static_cast<int64_t>(now_ms()) - written_ms > static_cast<int64_t>(kWorkGapMs);
}

// The file is not there at all (as opposed to there but unreadable).
bool is_missing(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A session id as a file name in its transcript's folder: the ids a
// transcript names are outside input.
bool plain_session_name(std::string_view id) {
  return !id.empty() && id.front() != '.' && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// The lines of a forked or branched transcript that are copies of other
// sessions' lines: the client writes them first, all at once, with the
// uuids, message ids and times they had, and every copied answer names
// the session that made it. So the copies run through the last line that
// names its maker; a line after it that a maker's transcript holds too
// (a request the copy ends with, which got no answer there) is a copy as
// well.
struct CopyPlan {
  size_t through = 0;        // lines [0, through] are copies
  std::vector<size_t> also;  // later copies, ascending
  // The sessions the copies name, and whether each one's transcript is on
  // disk (where the line counts, as its own or as its only copy).
  std::vector<std::pair<std::string, bool>> makers;
  bool any_maker_on_disk = false;

  // Line `at`, which names the sessions in `names`. A copy counts with
  // the nearest session that holds it: where a session it names is on
  // disk, that one's read decides (as its own line, or as a copy it holds
  // in turn); a copy that names none counts with the sessions the file
  // copied from.
  LineCopy of(size_t at, const std::array<std::optional<std::string_view>, 2>& names) const {
    if (at > through && !std::binary_search(also.begin(), also.end(), at)) return LineCopy::kOwn;
    bool named = false, on_disk = false;
    for (const auto& n : names) {
      if (!n) continue;
      for (const auto& [m, there] : makers)
        if (m == *n) {
          named = true;
          on_disk = on_disk || there;
        }
    }
    if (!named) on_disk = any_maker_on_disk;
    return on_disk ? LineCopy::kMakersOwn : LineCopy::kOnlyCopy;
  }
};

// The sessions a line names as those it was copied from and whose call
// it records (see copied_from), other than `own`.
std::array<std::optional<std::string_view>, 2> copy_names(const LineFields& l, std::string_view own) {
  std::array<std::optional<std::string_view>, 2> names;
  if (l.request_session) names[0] = as_text(*l.request_session);
  simdjson::dom::element id;
  if (l.forked_from && !(*l.forked_from)["sessionId"].get(id)) names[1] = as_text(id);
  for (auto& n : names)
    if (n && (n->empty() || *n == own)) n.reset();
  return names;
}

CopyPlan plan_copies(JsonlReader& reader, const fs::path& path) {
  CopyPlan plan;
  const std::string own = path.stem().native();
  // A key in the line (inside a JSON string its quotes would be escaped).
  auto names_a_maker = [](std::string_view line) {
    return line.find("\"forkedFrom\"") != std::string_view::npos ||
           line.find("\"requestSessionId\"") != std::string_view::npos;
  };
  if (!reader.open(path)) return plan;
  size_t at = 0;
  while (auto line = reader.next_line()) {
    const size_t k = at++;
    if (!names_a_maker(*line)) continue;
    simdjson::dom::object obj;
    if (reader.parse_kept(*line, kClaudeLineShape).get_object().get(obj)) continue;
    const LineFields l = line_fields(obj);
    if (!copied_from(l, own)) continue;
    plan.through = k;
    for (const auto& n : copy_names(l, own))
      if (n && std::find_if(plan.makers.begin(), plan.makers.end(), [&](const auto& m) { return m.first == *n; }) ==
                   plan.makers.end())
        plan.makers.emplace_back(std::string(*n), false);
  }
  reader.close();
  std::vector<fs::path> maker_files;
  for (auto& [m, there] : plan.makers)
    if (plain_session_name(m))
      if (fs::path f = path.parent_path() / (m + ".jsonl"); !is_missing(f)) {
        there = true;
        maker_files.push_back(std::move(f));
      }
  plan.any_maker_on_disk = !maker_files.empty();
  if (maker_files.empty()) return plan;

  // The lines after the last named copy, up to this session's own first
  // answer, by their uuids.
  std::vector<std::pair<size_t, std::string>> after;
  if (!reader.open(path)) return plan;
  at = 0;
  while (auto line = reader.next_line()) {
    const size_t k = at++;
    if (k <= plan.through) continue;
    simdjson::dom::object obj;
    if (reader.parse(*line).get_object().get(obj)) continue;
    simdjson::dom::element type, uuid;
    if (!obj["type"].get(type) && as_text(type) == "assistant") break;
    if (!obj["uuid"].get(uuid))
      if (auto id = as_text(uuid); id && !id->empty()) after.emplace_back(k, fmt::format("\"uuid\":\"{}\"", *id));
  }
  reader.close();
  for (const fs::path& f : maker_files) {
    if (after.empty() || !reader.open(f)) continue;
    while (auto line = reader.next_line()) {
      std::erase_if(after, [&](const auto& a) {
        if (line->find(a.second) == std::string_view::npos) return false;
        plan.also.push_back(a.first);
        return true;
      });
      if (after.empty()) break;
    }
    reader.close();
  }
  std::sort(plan.also.begin(), plan.also.end());
  return plan;
}

enum class LineRun { kDone, kFork, kFailed };

// Feeds every line of the open transcript. Without `copies`, a line naming
// another session as its maker stops the read: the file is a fork, to be
// read again knowing which of its lines are copies.
LineRun read_lines(JsonlReader& reader, std::string_view own, std::span<ClaudeReader> readers, MessageUsageList& usage,
                   CwdTrail& cwds, FileState& file, const CopyPlan* copies) {
  size_t at = 0;
  while (auto line = reader.next_line()) {
    const size_t k = at++;
    simdjson::dom::object obj;
    if (reader.parse_kept(*line, kClaudeLineShape).get_object().get(obj)) continue;
    LineFields l = line_fields(obj);
    LineCopy copy = LineCopy::kOwn;
    if (copies)
      copy = copies->of(k, copy_names(l, own));
    else if ((l.forked_from || l.request_session) && copied_from(l, own))
      return LineRun::kFork;
    feed_line(l, readers, usage, cwds, file, copy);
  }
  return reader.failed() ? LineRun::kFailed : LineRun::kDone;
}

}  // namespace

std::optional<QueuedPrompt> claude_queued_prompt(element attachment) {
  simdjson::dom::object a;
  if (attachment.get_object().get(a)) return std::nullopt;
  std::optional<std::string_view> type, prompt, mode, at, origin;
  for (auto f : a) {
    std::string_view k = f.key;
    if (k == "type")
      type = as_text(f.value);
    else if (k == "prompt")
      prompt = as_text(f.value);
    else if (k == "commandMode")
      mode = as_text(f.value);
    else if (k == "timestamp")
      at = as_text(f.value);
    else if (k == "origin") {
      simdjson::dom::element kind;
      if (!f.value["kind"].get(kind)) origin = as_text(kind);
    }
  }
  if (type != "queued_command" || !prompt || (mode && *mode != "prompt") || (origin && *origin != "human"))
    return std::nullopt;
  std::string_view text = text::trim(*prompt);
  if (text.empty()) return std::nullopt;
  std::optional<uint64_t> moment;
  if (at) moment = parse_rfc3339_ms(*at);
  return QueuedPrompt{moment, std::string(text)};
}

ClaudeUserLine read_claude_user_line(bool meta, bool clients_own, element content, bool slash_waiting) {
  using Kind = ClaudeUserLine::Kind;
  // A typed command the client expanded into a prompt for the model (a
  // custom command, a skill) is the user's request, in the words they
  // typed, even when it is stopped before any answer. Every other meta
  // line is the client's own (a caveat, an image's source), and so are the
  // summary `/compact` leaves and the lines shown in the transcript only.
  if (meta) {
    if (!slash_waiting) return {Kind::kClients};
    // The caveat the client puts around a local command's lines is no
    // expansion of it.
    auto text = extract_prompt_text(content);
    const bool caveat = text && (text::starts_with(*text, "<local-command-caveat>") || text::starts_with(*text, "Caveat:"));
    return {text && !caveat ? Kind::kExpansion : Kind::kClients};
  }
  if (clients_own) return {Kind::kClients};
  // The client answered a command itself: it was never sent.
  if (auto text = first_text(content); text && (text::starts_with(text::trim(*text), "<local-command-stdout>") ||
                                                text::starts_with(text::trim(*text), "<local-command-stderr>")))
    return {Kind::kNothing};
  if (is_clients_own_text(content)) return {Kind::kClients};
  if (auto typed = typed_command(content)) return {Kind::kCommand, std::move(typed->text), typed->shell};
  // The user's next line: a command before it that the model was never
  // given stays out (a built-in command the client answered itself).
  // Whatever else the user wrote is a request, whatever it begins with.
  if (auto prompt = extract_prompt_text(content))
    return {is_interruption(*prompt) ? Kind::kStop : Kind::kPrompt, std::move(*prompt)};
  return {Kind::kNothing};
}

size_t TextIndex::slot_of(std::string_view key) const {
  const size_t mask = slots_.size() - 1;
  size_t i = KeyedHash{}(key) & mask;
  while (slots_[i].used && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

size_t TextIndex::probes(std::string_view key) const {
  if (slots_.empty()) return 0;
  const size_t mask = slots_.size() - 1;
  size_t n = 1;
  for (size_t i = KeyedHash{}(key) & mask; slots_[i].used && slots_[i].key != key; i = (i + 1) & mask) ++n;
  return n;
}

std::optional<uint32_t> TextIndex::find(std::string_view key) const {
  if (slots_.empty()) return std::nullopt;
  const Slot& s = slots_[slot_of(key)];
  if (!s.used) return std::nullopt;
  return s.value;
}

void TextIndex::set(std::string_view key, uint32_t value) {
  // At most half full, so that a look-up ends soon after where it starts.
  if (2 * (size_ + 1) > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(16, old.size() * 2), Slot{});
    for (const Slot& s : old)
      if (s.used) slots_[slot_of(s.key)] = s;
  }
  Slot& s = slots_[slot_of(key)];
  if (!s.used) {
    s = {key, value, true};
    ++size_;
  } else {
    s.value = value;
  }
}

std::string_view TextStore::keep(std::string_view s) {
  if (s.empty()) return {};
  if (room_ - used_ < s.size()) {
    constexpr size_t kBlock = 16u << 10;
    room_ = std::max(kBlock, s.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(room_));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, s.data(), s.size());
  used_ += s.size();
  return {at, s.size()};
}

std::optional<std::vector<ClaudeFileRead>> read_claude_file_windows(const fs::path& path,
                                                                    std::span<const DayWindow> windows,
                                                                    bool subagents) {
  if (path.filename().empty()) return std::nullopt;
  JsonlReader& reader = JsonlReader::of_this_thread();
  struct Closer {
    JsonlReader& r;
    ~Closer() { r.close(true); }
  } closer{reader};
  // A session whose transcript is gone still has its subagents' use: the
  // session of that name, in the folder their lines name.
  const bool own_file = static_cast<bool>(reader.open(path));
  if (!own_file && (!subagents || !is_missing(path))) return std::nullopt;
  std::vector<ClaudeReader> readers;
  readers.reserve(windows.size());
  for (const DayWindow& w : windows) readers.emplace_back(path, w);
  MessageUsageList usage;
  CwdTrail cwds;
  FileState file;
  std::optional<CopyPlan> copies;
  if (own_file) {
    const std::string own = path.stem().native();
    for (;;) {
      LineRun run = read_lines(reader, own, readers, usage, cwds, file, copies ? &*copies : nullptr);
      if (run == LineRun::kFailed) return std::nullopt;
      if (run == LineRun::kDone) break;
      // A fork: what was read of it is read again.
      reader.close();
      copies = plan_copies(reader, path);
      readers.clear();
      for (const DayWindow& w : windows) readers.emplace_back(path, w);
      usage = MessageUsageList{};
      cwds = CwdTrail{};
      file = FileState{};
      if (!reader.open(path)) return std::nullopt;
    }
    if (file.unanswered && session_ended(path)) take_back_unanswered(readers, file);
  }
  if (auto title = file.title())
    for (ClaudeReader& r : readers) r.session().title = *title;
  if (copies)
    for (ClaudeReader& r : readers) {
      SessionDigest::Copies& c = r.session().copies;
      for (const auto& [m, there] : copies->makers) {
        c.from.push_back(m);
        c.counted = c.counted || !there;
      }
    }
  if (subagents) read_subagent_usage(path, reader, usage, own_file ? nullptr : &cwds);
  if (!own_file && usage.entries.empty()) return std::nullopt;
  // A window in which the session did nothing itself may still hold its
  // usage: it is booked under the folder the session was in.
  for (ClaudeReader& r : readers) {
    SessionDigest& s = r.session();
    if (s.activity.empty() && s.cwd.empty())
      if (auto cwd = cwds.before(r.window().end)) s.cwd.assign(*cwd);
  }

  usage.by_id = {};  // needed while reading only
  auto shared = std::make_shared<const MessageUsageList>(std::move(usage));
  std::vector<ClaudeFileRead> out;
  out.reserve(readers.size());
  for (ClaudeReader& r : readers) out.push_back({std::move(r.session()), shared});
  return out;
}

std::optional<ClaudeFileRead> read_claude_file(const fs::path& path, const DayWindow& window,
                                               const std::vector<std::string>& excluded_dirs) {
  auto reads = read_claude_file_windows(path, std::span<const DayWindow>(&window, 1));
  if (!reads || is_under_any(reads->front().session.cwd, excluded_dirs)) return std::nullopt;
  return std::move(reads->front());
}

void book_claude_messages(ClaudeFileRead& read, const DayWindow& window, int64_t offset_seconds,
                          MessageIdSet& seen_message_ids, bool copies) {
  SessionDigest& s = read.session;
  for (const MessageUsage& u : read.usage->entries) {
    if (u.copy != copies || u.t < window.start || u.t >= window.end) continue;
    if (u.id && !seen_message_ids.insert(*u.id)) continue;
    add_message_usage(s, u.t, u.model, u.tokens, offset_seconds);
    if (copies) {
      SessionDigest part;
      add_message_usage(part, u.t, u.model, u.tokens, offset_seconds);
      add_usage(s.copies.usage, part.usage);
    }
  }
}

std::optional<SessionDigest> finish_claude_session(ClaudeFileRead read) {
  SessionDigest& s = read.session;
  finish_turns(s);
  if (s.activity.empty() && s.usage.tokens.total() == 0) return std::nullopt;
  return std::move(s);
}

std::optional<SessionDigest> book_claude_usage(ClaudeFileRead read, const DayWindow& window, int64_t offset_seconds,
                                               MessageIdSet& seen_message_ids) {
  book_claude_messages(read, window, offset_seconds, seen_message_ids, false);
  book_claude_messages(read, window, offset_seconds, seen_message_ids, true);
  return finish_claude_session(std::move(read));
}

std::optional<SessionDigest> read_claude_session(const fs::path& path, const DayWindow& window,
                                                 int64_t offset_seconds, MessageIdSet& seen_message_ids,
                                                 const std::vector<std::string>& excluded_dirs) {
  auto read = read_claude_file(path, window, excluded_dirs);
  if (!read) return std::nullopt;
  auto s = book_claude_usage(std::move(*read), window, offset_seconds, seen_message_ids);
  if (!s || s->activity.empty()) return std::nullopt;
  return s;
}

}  // namespace kelto
