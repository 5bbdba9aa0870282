// The end of a session's transcript: last prompt, model, context use and
// what a session waiting for permission asks to do. Read in growing windows
// from the end of the file and cached by the file's size.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "board/board.h"
#include "board/board_cache.h"
#include "board/board_grown.h"
#include "digest/digest.h"
#include "shared/files.h"
#include "shared/keyed_hash.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"
#include "digest/usage.h"

namespace kelto {

namespace {

constexpr size_t kPromptChars = 160;
constexpr size_t kDetailChars = 120;
constexpr uint64_t kWindows[] = {128u << 10, 1u << 20, 4u << 20};

using Element = simdjson::dom::element;

bool is_true(simdjson::simdjson_result<Element> v) {
  bool b = false;
  return !v.get_bool().get(b) && b;
}

std::optional<std::string_view> str(simdjson::simdjson_result<Element> v) {
  std::string_view s;
  if (v.get_string().get(s)) return std::nullopt;
  return s;
}

std::optional<std::string_view> str(Element v) {
  std::string_view s;
  if (v.get_string().get(s)) return std::nullopt;
  return s;
}

std::optional<uint64_t> count(simdjson::simdjson_result<Element> v) {
  uint64_t n;
  if (v.get_uint64().get(n)) return std::nullopt;
  return n;
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The first question an AskUserQuestion call puts, one line.
std::optional<std::string> question_text(Element input) {
  simdjson::dom::array questions;
  if (input["questions"].get_array().get(questions)) return std::nullopt;
  for (Element q : questions) {
    auto t = str(q["question"]);
    if (t && !text::trim(*t).empty()) return text::clip_text(*t, kDetailChars);
  }
  return std::nullopt;
}

struct Call {
  std::string id;
  std::string detail;
};

// "Bash · <command>": the tool and what it works on, one line; the tool
// alone when that is blank.
std::string detail_text(std::string_view name, std::optional<std::string_view> value) {
  if (!value || text::trim(*value).empty()) return std::string(name);
  return fmt::format("{} · {}", name, text::clip_text(*value, kDetailChars));
}

// The requests Claude Code's lines make, one line after another, by the
// reports' rule: a prompt typed, or a command typed once the next lines
// send it to the model; never the client's own lines (a compaction summary,
// a command's output or expansion, an interruption).
class ClaudeRequests {
 public:
  // The request a user line makes, if any.
  std::optional<std::string> user(Element doc) {
    Element content;
    if (is_true(doc["isSidechain"]) || doc["message"]["content"].get(content)) return std::nullopt;
    using Kind = ClaudeUserLine::Kind;
    const bool clients_own = is_true(doc["isCompactSummary"]) || is_true(doc["isVisibleInTranscriptOnly"]);
    ClaudeUserLine u = read_claude_user_line(is_true(doc["isMeta"]), clients_own, content, command_ && !shell_);
    switch (u.kind) {
      case Kind::kClients:
        return std::nullopt;
      case Kind::kExpansion:
        return std::exchange(command_, std::nullopt);
      case Kind::kCommand:
        command_ = std::move(u.text);
        shell_ = u.shell;
        return std::nullopt;
      case Kind::kPrompt:
        command_.reset();
        return std::move(u.text);
      case Kind::kStop:
      case Kind::kNothing:
        command_.reset();
        return std::nullopt;
    }
    return std::nullopt;
  }

  // The request an attachment line makes: a prompt typed while a tool ran.
  std::optional<std::string> attachment(Element doc) {
    Element a;
    if (is_true(doc["isSidechain"]) || doc["attachment"].get(a)) return std::nullopt;
    auto queued = claude_queued_prompt(a);
    if (!queued) return std::nullopt;
    return std::move(queued->text);
  }

  // The request an assistant line makes: the model answering the output of
  // a shell command typed just before.
  std::optional<std::string> assistant(Element doc) {
    if (is_true(doc["isSidechain"]) || !command_ || !shell_) return std::nullopt;
    return std::exchange(command_, std::nullopt);
  }

 private:
  std::optional<std::string> command_;
  bool shell_ = false;
};

// One pass over one window.
class TailScan {
 public:
  // A scan that goes on from what earlier lines gave.
  explicit TailScan(bool permission, TailSummary from = {}) : permission_(permission), sum_(std::move(from)) {}

  void line(simdjson::dom::parser& parser, const char* p, size_t n) {
    Element doc;
    if (parser.parse(p, n, false).get(doc)) return;
    auto type = str(doc["type"]);
    if (!type) return;
    if (*type == "assistant") {
      assistant(doc);
    } else if (*type == "user") {
      user(doc);
    } else if (*type == "attachment") {
      if (auto t = requests_.attachment(doc)) sum_.last_prompt = text::clip_text(*t, kPromptChars);
    } else if (*type == "turn_context") {
      if (auto m = str(doc["payload"]["model"])) sum_.model = std::string(*m);
    } else if (*type == "event_msg" || *type == "response_item") {
      Element payload;
      if (doc["payload"].get(payload)) return;
      if (*type == "event_msg") {
        event_msg(payload);
      } else if (permission_) {
        const auto kind = str(payload["type"]);
        if (kind == "function_call") {
          codex_call(payload);
        } else if (kind == "function_call_output") {
          if (auto id = str(payload["call_id"])) answered_.emplace(*id);
        }
      }
      if (auto t = codex_line_request(*type, payload, false)) sum_.last_prompt = text::clip_text(*t, kPromptChars);
    }
  }

  TailSummary finish(const std::optional<Pending>& pending) {
    if (!permission_) return std::move(sum_);
    const std::optional<std::string>* wanted = pending ? &pending->tool_use : nullptr;
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      bool hit = (wanted && *wanted) ? it->id == **wanted : !answered_.count(it->id);
      if (hit) {
        sum_.ask = it->detail;
        break;
      }
    }
    return std::move(sum_);
  }

 private:
  void assistant(Element doc) {
    if (auto t = requests_.assistant(doc)) sum_.last_prompt = text::clip_text(*t, kPromptChars);
    if (is_true(doc["isSidechain"])) return;
    auto message = doc["message"];
    if (auto m = str(message["model"]); m && !text::starts_with(*m, "<")) sum_.model = std::string(*m);
    Element usage;
    if (!message["usage"].get(usage) && usage.is_object()) {
      Tokens k = parse_claude_tokens(usage);
      sum_.context_tokens = sat_add(sat_add(k.input, k.cache_read), sat_add(k.cache_write_5m, k.cache_write_1h));
    }
    if (!permission_) return;
    simdjson::dom::array content;
    if (message["content"].get_array().get(content)) return;
    for (Element block : content) {
      if (str(block["type"]) != "tool_use") continue;
      auto id = str(block["id"]);
      auto name = str(block["name"]);
      if (!id || !name) continue;
      Element input;
      std::string detail;
      if (block["input"].get(input))
        detail = std::string(*name);
      else if (*name == "AskUserQuestion")
        detail = question_text(input).value_or(std::string(*name));
      else
        detail = tool_call_detail(*name, input);
      calls_.push_back(Call{std::string(*id), std::move(detail)});
    }
  }

  // A command Codex asks to run: its hooks name it `Bash` with the command
  // as its `command`, and a Claude row tells it alike. The call's arguments
  // are JSON in a text: `cmd` a text (0.177.3's `exec_command`), or
  // `command` a list (the earlier `shell`: "bash", "-lc", the script).
  void codex_call(Element payload) {
    auto id = str(payload["call_id"]);
    auto name = str(payload["name"]);
    auto arguments = str(payload["arguments"]);
    if (!id || !name) return;
    std::optional<std::string> command;
    simdjson::dom::parser inner;
    Element args;
    if (arguments && !inner.parse(arguments->data(), arguments->size()).get(args)) {
      if (auto cmd = str(args["cmd"])) command = std::string(*cmd);
      simdjson::dom::array words;
      if (!command && !args["command"].get_array().get(words)) {
        std::vector<std::string_view> w;
        for (Element word : words)
          if (auto t = str(word)) w.push_back(*t);
        if (w.size() == 3 && (w[1] == "-lc" || w[1] == "-c"))
          command = std::string(w[2]);
        else if (!w.empty())
          command = fmt::format("{}", fmt::join(w, " "));
      }
    }
    calls_.push_back(Call{std::string(*id), command ? detail_text("Bash", *command) : std::string(*name)});
  }

  void user(Element doc) {
    if (auto t = requests_.user(doc)) sum_.last_prompt = text::clip_text(*t, kPromptChars);
    if (is_true(doc["isMeta"]) || is_true(doc["isSidechain"])) return;
    Element content;
    if (doc["message"]["content"].get(content)) return;
    simdjson::dom::array blocks;
    if (!content.get_array().get(blocks))
      for (Element block : blocks)
        if (auto id = str(block["tool_use_id"])) answered_.emplace(*id);
  }

  void event_msg(Element payload) {
    if (str(payload["type"]) != "token_count") return;
    auto info = payload["info"];
    if (auto n = count(info["last_token_usage"]["input_tokens"])) sum_.context_tokens = *n;
    if (auto n = count(info["model_context_window"])) sum_.context_window = *n;
  }

  bool permission_;
  TailSummary sum_;
  std::vector<Call> calls_;
  std::set<std::string, std::less<>> answered_;
  ClaudeRequests requests_;
};

TailSummary scan_window(std::string bytes, bool mid_file, bool permission, const std::optional<Pending>& pending,
                        TailSummary from = {}) {
  if (!text::is_valid_utf8(bytes)) bytes = text::lossy_utf8(bytes);
  const size_t len = bytes.size();
  // simdjson reads a little past each line: the rest of the window, and
  // this padding after the last one.
  bytes.resize(len + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser parser;
  TailScan scan(permission, std::move(from));
  size_t i = 0;
  bool first = true;
  while (i < len) {
    const char* start = bytes.data() + i;
    const void* nl = std::memchr(start, '\n', len - i);
    size_t j = nl ? static_cast<size_t>(static_cast<const char*>(nl) - bytes.data()) : len;
    // The first line of a window that starts inside the file is cut.
    if (!(first && mid_file) && j > i) scan.line(parser, start, j - i);
    first = false;
    i = j + 1;
  }
  return scan.finish(pending);
}

constexpr uint64_t kHeadBytes = 64u << 10;

// What the lines of a transcript's start read so far tell of its requests.
struct HeadRequests {
  ClaudeRequests claude;
  // Codex: the first request a message item makes, which names the session
  // when no `user_message` event does.
  std::optional<std::string> first_item;
};

// One line of a transcript's start.
void head_line(simdjson::dom::parser& parser, std::string_view line, TranscriptHead& head, HeadRequests& requests) {
  Element doc;
  if (parser.parse(line.data(), line.size(), false).get(doc)) return;
  auto type = str(doc["type"]);
  if (!head.one_shot) {
    // Claude Code: "cli" is its own screen; `-p` writes "sdk-cli" and the
    // Agent SDK "sdk-ts", "sdk-py" and the like.
    if (auto entry = str(doc["entrypoint"])) head.one_shot = text::starts_with(*entry, "sdk");
    if (type == "session_meta") {
      auto payload = doc["payload"];
      auto originator = str(payload["originator"]);
      auto source = str(payload["source"]);
      if (originator || source) head.one_shot = originator == "codex_exec" || source == "exec";
    }
  }
  Element meta;
  if (type == "session_meta" && !doc["payload"].get(meta)) head.parent = codex_parent_thread(meta);
  if (head.first_prompt || !type) return;
  std::optional<std::string> prompt;
  if (*type == "user") {
    prompt = requests.claude.user(doc);
  } else if (*type == "assistant") {
    prompt = requests.claude.assistant(doc);
  } else if (*type == "attachment") {
    prompt = requests.claude.attachment(doc);
  } else if (*type == "event_msg" || *type == "response_item") {
    // Codex: the words of a `user_message` event (earlier versions write
    // one for each prompt) name the session; else its first request.
    Element payload;
    if (doc["payload"].get(payload)) return;
    if (*type == "event_msg") prompt = codex_typed_message(payload);
    if (!prompt && !requests.first_item)
      if (auto item = codex_line_request(*type, payload, head.parent.has_value()))
        requests.first_item = text::clip_text(*item, kPromptChars);
  }
  if (prompt) head.first_prompt = text::clip_text(*prompt, kPromptChars);
}

// Found transcripts and tails outlive a build; each lock is held only for one
// lookup or one store, never while a file is read.
struct Tail {
  TailStamp stamp;
  TailSummary sum;
  GrownMark mark;
};

struct Caches {
  // By session id: the transcript found for it.
  BoardCache<std::string> transcript_path;
  // By transcript path: texts from the agents' events.
  BoardCache<Tail> tail;
  // By transcript path: the size read and what its start told.
  BoardCache<std::pair<uint64_t, TranscriptHead>> head;
};

Caches& caches() {
  static Caches* c = new Caches();  // never destroyed: builds may run while the process exits
  return *c;
}

}  // namespace

std::string tool_call_detail(std::string_view name, Element input) {
  std::optional<std::string_view> value;
  if (name == "Bash") {
    value = str(input["command"]);
  } else if (name == "Read" || name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
    auto path = str(input["file_path"]);
    if (!path) path = str(input["notebook_path"]);
    if (path) {
      size_t slash = path->rfind('/');
      value = slash == std::string_view::npos ? *path : path->substr(slash + 1);
    }
  } else if (name == "WebFetch") {
    value = str(input["url"]);
  } else if (name == "WebSearch") {
    value = str(input["query"]);
  } else {
    simdjson::dom::object obj;
    if (!input.get_object().get(obj))
      for (auto field : obj)
        if (auto s = str(field.value)) {
          value = s;
          break;
        }
  }
  return detail_text(name, value);
}

std::optional<fs::path> find_claude_transcript(const std::vector<fs::path>& claude_dirs, std::string_view session) {
  // The id becomes part of a file name: anything but a plain name could
  // point elsewhere.
  if (!is_plain_name(session)) return std::nullopt;
  const std::string file = fmt::format("{}.jsonl", session);
  for (const auto& dir : claude_dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir / "projects", ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      fs::path candidate = it->path() / file;
      std::error_code fec;
      if (fs::is_regular_file(candidate, fec)) return candidate;
    }
  }
  return std::nullopt;
}

namespace {

// The tail and the mark of the file's end as read.
TailSummary read_tail_marked(const fs::path& path, const files::FileIdentity& id, uint64_t size, SessionState state,
                             const std::optional<Pending>& pending, GrownMark* mark) {
  const bool permission = state == SessionState::permission || state == SessionState::question;
  TailSummary sum;
  for (uint64_t window : kWindows) {
    uint64_t offset = size > window ? size - window : 0;
    auto bytes = files::read_range(path, offset, window);
    if (bytes && mark && window == kWindows[0]) *mark = mark_after(id, offset, *bytes);
    sum = bytes ? scan_window(std::move(*bytes), offset > 0, permission, pending) : TailSummary{};
    if (window >= size || sum.last_prompt) break;
  }
  return sum;
}

}  // namespace

TailSummary read_transcript_tail(const fs::path& path, uint64_t size, SessionState state,
                                 const std::optional<Pending>& pending) {
  return read_tail_marked(path, {}, size, state, pending, nullptr);
}

TailSummary board_row_tail(SessionRecord& rec, const std::vector<fs::path>& claude_dirs) {
  Caches& c = caches();
  if (!rec.log && rec.agent == "claude") {
    std::optional<std::string> hit = c.transcript_path.find(rec.session);
    if (!hit) {
      if (auto found = find_claude_transcript(claude_dirs, rec.session)) {
        hit = found->string();
        c.transcript_path.store(rec.session, *hit);
      }
    }
    if (hit) rec.log = std::move(hit);
  }
  if (!rec.log || rec.state == SessionState::ended || fs::path(*rec.log).extension() != ".jsonl") return {};

  TailStamp stamp;
  stamp.path = *rec.log;
  struct stat st;
  files::FileIdentity id;
  if (::stat(stamp.path.c_str(), &st) == 0) {
    stamp.size = static_cast<uint64_t>(st.st_size);
    id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  if (rec.pending) stamp.pending_tool_use = rec.pending->tool_use;
  stamp.waits = rec.state == SessionState::permission || rec.state == SessionState::question;
  std::optional<Tail> known = c.tail.find(stamp.path);
  if (known && known->stamp == stamp) return known->sum;
  // A session at work grows its transcript between two looks: its new lines
  // go on from what the earlier ones gave, each member taking its latest
  // value. What a waiting session asks is read afresh: its calls and their
  // answers are matched over the whole window.
  Tail next{stamp, {}, {}};
  std::optional<Grown> grown;
  if (known && !stamp.waits && !known->stamp.waits && known->mark.id == id && stamp.size > known->stamp.size)
    grown = read_grown(stamp.path, known->mark, kWindows[std::size(kWindows) - 1]);
  if (grown) {
    next.sum = scan_window(std::move(grown->lines), false, false, std::nullopt, std::move(known->sum));
    next.mark = grown->mark;
  } else {
    next.sum = read_tail_marked(stamp.path, id, stamp.size, rec.state, rec.pending, &next.mark);
  }
  c.tail.store(stamp.path, next);
  return next.sum;
}

}  // namespace kelto

namespace kelto {

TranscriptHead read_transcript_head(const fs::path& path) {
  TranscriptHead head;
  auto bytes = files::read_range(path, 0, kHeadBytes);
  if (!bytes) return head;
  std::string text = std::move(*bytes);
  // A line cut by the window's end, or still being written, is left out.
  size_t end = text.rfind('\n');
  text.resize(end == std::string::npos ? 0 : end + 1);
  if (!text::is_valid_utf8(text)) text = text::lossy_utf8(text);
  const size_t len = text.size();
  text.resize(len + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser parser;
  HeadRequests requests;
  for (size_t i = 0; i < len && !(head.one_shot && head.first_prompt);) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos || j > len) j = len;
    if (j > i) head_line(parser, std::string_view(text.data() + i, j - i), head, requests);
    i = j + 1;
  }
  if (!head.first_prompt) head.first_prompt = std::move(requests.first_item);
  return head;
}

TranscriptHead board_row_head(const SessionRecord& rec) {
  if (!rec.log || fs::path(*rec.log).extension() != ".jsonl") return {};
  Caches& c = caches();
  const std::string& path = *rec.log;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A start that told all it can, or that the file has outgrown, stays.
  if (auto known = c.head.find(path)) {
    const auto& [seen_size, head] = *known;
    if (seen_size == size || (head.one_shot && head.first_prompt) || seen_size >= kHeadBytes) return head;
  }
  TranscriptHead head = read_transcript_head(path);
  c.head.store(path, {size, head});
  return head;
}

}  // namespace kelto

namespace kelto {

namespace {

constexpr std::string_view kInterrupted = "[Request interrupted";
// Beyond this much growth between two looks, the end of the file is read
// as if it were new: only the latest lines matter.
constexpr uint64_t kRunAppendLimit = 4u << 20;

bool interrupts(Element content) {
  if (auto s = str(content)) return text::starts_with(*s, kInterrupted);
  simdjson::dom::array blocks;
  if (content.get_array().get(blocks)) return false;
  for (Element block : blocks)
    if (str(block["type"]) == "text")
      if (auto s = str(block["text"]); s && text::starts_with(*s, kInterrupted)) return true;
  return false;
}

// The id of the call a user line's failed tool result answers: a refusal,
// or a call stopped while it ran.
std::optional<std::string_view> refused_call(Element content) {
  simdjson::dom::array blocks;
  if (content.get_array().get(blocks)) return std::nullopt;
  std::optional<std::string_view> id;
  for (Element block : blocks)
    if (str(block["type"]) == "tool_result" && is_true(block["is_error"]))
      if (auto call = str(block["tool_use_id"])) id = call;
  return id;
}

// Folds whole lines (the first one skipped when `cut`) into `run`; true when
// a line named its entrypoint.
bool scan_run(std::string bytes, bool cut, ClaudeRun& run) {
  if (!text::is_valid_utf8(bytes)) bytes = text::lossy_utf8(bytes);
  const size_t len = bytes.size();
  bytes.resize(len + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser parser;
  bool named = false;
  for (size_t i = 0; i < len;) {
    const char* start = bytes.data() + i;
    const void* nl = std::memchr(start, '\n', len - i);
    const size_t j = nl ? static_cast<size_t>(static_cast<const char*>(nl) - bytes.data()) : len;
    const std::string_view line(start, j - i);
    const bool skip = cut;
    cut = false;
    i = j + 1;
    if (skip || line.empty()) continue;
    Element doc;
    if (parser.parse(start, line.size(), false).get(doc)) continue;
    if (auto entry = str(doc["entrypoint"])) {
      run.one_shot = text::starts_with(*entry, "sdk");
      named = true;
    }
    const auto type = str(doc["type"]);
    if ((type != "user" && type != "assistant") || is_true(doc["isSidechain"])) continue;
    // The model went on after a failed call: an interruption now stops
    // what it writes, not that call.
    if (type == "assistant") {
      run.refused_call.reset();
      continue;
    }
    Element content;
    if (doc["message"]["content"].get(content)) continue;
    if (line.find(kInterrupted) == std::string_view::npos) {
      if (line.find("\"is_error\":true") != std::string_view::npos)
        if (auto call = refused_call(content)) run.refused_call = std::string(*call);
      continue;
    }
    if (!interrupts(content)) continue;
    auto ts = str(doc["timestamp"]);
    auto at = ts ? parse_rfc3339_ms(*ts) : std::nullopt;
    if (at && *at >= run.interrupted_at.value_or(0)) {
      run.interrupted_at = *at;
      run.interrupted_call = run.refused_call;
    }
    run.refused_call.reset();
  }
  return named;
}

struct RunSeen {
  uint64_t size = 0;  // the file's size at the last look
  GrownMark mark;     // how far it was read then
  ClaudeRun run;
};

// By transcript path: a text from the agents' events.
BoardCache<RunSeen>& run_cache() {
  static auto* c = new BoardCache<RunSeen>();  // never destroyed: builds may run while the process exits
  return *c;
}

}  // namespace

ClaudeRun claude_run(const fs::path& transcript) {
  struct stat st;
  if (::stat(transcript.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const files::FileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  BoardCache<RunSeen>& c = run_cache();
  std::optional<RunSeen> known = c.find(transcript.native());
  if (known && known->mark.id == id && known->size == size) return known->run;

  RunSeen seen{size, {}, {}};
  std::optional<Grown> grown;
  if (known) grown = read_grown(transcript, known->mark, kRunAppendLimit);
  if (grown) {
    // Only what was appended since.
    seen.mark = grown->mark;
    seen.run = known->run;
    scan_run(std::move(grown->lines), false, seen.run);
  } else {
    // The end of the file, in growing windows until a line names its run.
    for (uint64_t window : kWindows) {
      const uint64_t offset = size > window ? size - window : 0;
      auto bytes = files::read_range(transcript, offset, window);
      if (!bytes) return {};
      seen.mark = mark_after(id, offset, *bytes);
      bytes->resize(seen.mark.end > offset ? seen.mark.end - offset : 0);
      seen.run = {};
      if (scan_run(std::move(*bytes), offset > 0, seen.run) || offset == 0) break;
    }
  }
  c.store(transcript.native(), seen);
  return seen.run;
}

void settle_claude_interrupt(SessionRecord& rec, const ClaudeRun& run) {
  if (!run.interrupted_at) return;
  const uint64_t at = *run.interrupted_at;
  uint32_t writer = rec.turn_owner;
  if (run.interrupted_call)
    if (auto call = rec.calls.find(*run.interrupted_call); call != rec.calls.end()) writer = call->second;
  if (writer != 0) {
    // The writer went on since (a prompt typed after it): old news.
    if (auto own = rec.state_events.find(writer); own != rec.state_events.end() && own->second > at) return;
    if (auto w = rec.process_waits.find(writer); w != rec.process_waits.end() && w->second.since <= at)
      rec.process_waits.erase(w);
    if (auto turn = rec.process_turns.find(writer); turn != rec.process_turns.end() && turn->second <= at)
      rec.process_turns.erase(turn);
    // Its own statuses older than the line are about the turn it ended.
    rec.note_state_event(writer, at);
    // The state is another process's: its wait or turn goes on.
    if (writer != rec.turn_owner) return;
  }
  const SessionState s = rec.state;
  if (s != SessionState::permission && s != SessionState::question && s != SessionState::running) return;
  // A prompt typed after the interruption began a turn of its own, though
  // the events never left `running` in between.
  const uint64_t since = std::max(rec.state_since, rec.turn_started_at.value_or(0));
  if (at < since) return;
  rec.set_state(SessionState::turn_done, at);
  rec.pending.reset();
  rec.background = false;
  if (writer != 0) return;
  // Events that name no process: the line is the session's.
  rec.note_state_event(0, at);
  std::erase_if(rec.process_waits, [&](const auto& w) { return w.second.since <= at; });
  std::erase_if(rec.process_turns, [&](const auto& turn) { return turn.second <= at; });
}

}  // namespace kelto
