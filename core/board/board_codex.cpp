// What Codex tells only its own files. A turn the user interrupted: Codex
// runs no hook when an approval is declined (Esc) or a turn is stopped
// (Ctrl-C); it writes an `event_msg` of type `turn_aborted` with the reason
// "interrupted" into the rollout that its events name. A turn done: its
// `task_complete`, which a Stop hook the user switched off in /hooks no
// longer tells. And whether a session is still open: see
// codex_session_alive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "board/board.h"
#include "board/board_cache.h"
#include "agents/codex_hook_state.h"
#include "board/board_grown.h"
#include "shared/files.h"
#include "shared/keyed_hash.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

namespace {

constexpr uint64_t kWindows[] = {128u << 10, 1u << 20, 4u << 20};
constexpr std::string_view kAborted = "\"turn_aborted\"";
constexpr std::string_view kComplete = "\"task_complete\"";
constexpr std::string_view kOutput = "\"function_call_output\"";
constexpr std::string_view kEscalated = "require_escalated";

struct ScanResult {
  std::optional<CodexTurnEnd> end;  // the latest end at `since` or later
  std::optional<uint64_t> output;   // the latest tool call's output at `since` or later
  std::optional<CodexAsk> asks;     // the latest call that asks to run outside the sandbox
  bool reaches_since = false;       // a line before `since` was read: nothing earlier matters
};

// The later of two ends; at one instant, the one read last.
void keep_latest(std::optional<CodexTurnEnd>& into, const CodexTurnEnd& end) {
  if (!into || end.at >= into->at) into = end;
}

std::optional<uint64_t> line_time(simdjson::dom::element doc) {
  std::string_view ts;
  if (doc["timestamp"].get_string().get(ts)) return std::nullopt;
  return parse_rfc3339_ms(ts);
}

// Calls `f` with each whole line of a window read from a rollout (padded
// for the parser): the first line of a window that starts inside the file
// is cut.
template <class F>
void each_line(std::string& bytes, bool mid_file, F&& f) {
  const size_t len = bytes.size();
  bytes.resize(len + simdjson::SIMDJSON_PADDING);
  bool first = true;
  for (size_t i = 0; i < len;) {
    const char* start = bytes.data() + i;
    const void* nl = std::memchr(start, '\n', len - i);
    size_t j = nl ? static_cast<size_t>(static_cast<const char*>(nl) - bytes.data()) : len;
    const std::string_view line(start, j - i);
    const bool cut = first && mid_file;
    first = false;
    i = j + 1;
    if (!cut && !line.empty()) f(line);
  }
}

ScanResult scan_rollout_window(std::string bytes, bool mid_file, uint64_t since) {
  simdjson::dom::parser parser;
  ScanResult r;
  bool dated = false;  // the window's first whole line with a time was read
  // Tool calls' outputs are many and long; only the latest one counts, and
  // the lines are in time order: they are parsed from the last back.
  std::vector<std::string_view> outputs;
  each_line(bytes, mid_file, [&](std::string_view line) {
    // Rollout lines are in time order: only the first one's time and the
    // turns' ends need parsing.
    const bool aborted = line.find(kAborted) != std::string_view::npos;
    const bool complete = !aborted && line.find(kComplete) != std::string_view::npos;
    const bool escalated = !aborted && !complete && line.find(kEscalated) != std::string_view::npos;
    if (dated && !aborted && !complete && !escalated) {
      if (line.find(kOutput) != std::string_view::npos) outputs.push_back(line);
      return;
    }
    simdjson::dom::element doc;
    if (parser.parse(line.data(), line.size(), false).get(doc)) return;
    auto t = line_time(doc);
    if (!t) return;
    if (!dated) {
      dated = true;
      if (*t < since) r.reaches_since = true;
      if (!aborted && !complete && line.find(kOutput) != std::string_view::npos) outputs.push_back(line);
    }
    if ((!aborted && !complete && !escalated) || *t < since) return;
    std::string_view type, kind, reason;
    if (doc["type"].get_string().get(type)) return;
    auto payload = doc["payload"];
    if (payload["type"].get_string().get(kind)) return;
    if (escalated) {
      // A command the model asks to run outside the sandbox, which Codex
      // puts to the user (`sandbox_permissions` in the call's arguments).
      std::string_view id;
      if (type == "response_item" && kind == "function_call" && !payload["call_id"].get_string().get(id))
        r.asks = CodexAsk{*t, std::string(id)};
      return;
    }
    if (type != "event_msg") return;
    if (kind == "task_complete") {
      keep_latest(r.end, CodexTurnEnd{*t, false});
      return;
    }
    if (kind != "turn_aborted") return;
    // A turn replaced by the next prompt is followed by that prompt's own
    // event; only the user's interruption ends the turn without one.
    if (payload["reason"].get_string().get(reason) || reason != "interrupted") return;
    keep_latest(r.end, CodexTurnEnd{*t, true});
  });
  for (auto line = outputs.rbegin(); line != outputs.rend(); ++line) {
    simdjson::dom::element doc;
    if (parser.parse(line->data(), line->size(), false).get(doc)) continue;
    std::string_view type, kind;
    if (doc["type"].get_string().get(type) || type != "response_item") continue;
    if (doc["payload"]["type"].get_string().get(kind) || kind != "function_call_output") continue;
    auto t = line_time(doc);
    if (t && *t >= since) r.output = *t;
    break;
  }
  return r;
}

// What the last look at a rollout found at `since` or later, up to the
// mark.
struct Looked {
  uint64_t since = 0;
  uint64_t size = 0;
  GrownMark mark;
  CodexTurnSince turn;
};

// By rollout path: a text from the agent's events.
BoardCache<Looked>& cache() {
  static auto* c = new BoardCache<Looked>();  // never destroyed: builds may run while the process exits
  return *c;
}

// From the end of the file back, in growing windows, as far as `since`.
Looked scan_rollout(const fs::path& rollout, const files::FileIdentity& id, uint64_t size, uint64_t since) {
  Looked l{since, size, {}, {}};
  for (uint64_t window : kWindows) {
    const uint64_t offset = size > window ? size - window : 0;
    auto bytes = files::read_range(rollout, offset, window);
    if (!bytes) return Looked{since, size, {}, {}};
    if (window == kWindows[0]) l.mark = mark_after(id, offset, *bytes);
    ScanResult r = scan_rollout_window(std::move(*bytes), offset > 0, since);
    if (r.end || r.reaches_since || offset == 0) {
      l.turn = {r.end, r.output, r.asks};
      break;
    }
  }
  return l;
}

}  // namespace

CodexTurnSince codex_turn_since(const fs::path& rollout, uint64_t since) {
  struct stat st;
  if (::stat(rollout.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const files::FileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  BoardCache<Looked>& c = cache();
  std::optional<Looked> known = c.find(rollout.native());
  if (known && !(known->since == since && known->mark.id == id)) known.reset();
  if (known && known->size == size) return known->turn;
  // A turn writes the rollout all along: only its new lines are read, and an
  // end among them is the latest.
  std::optional<Grown> grown;
  if (known) grown = read_grown(rollout, known->mark, kWindows[std::size(kWindows) - 1]);
  Looked next;
  if (grown) {
    next = *known;
    next.size = size;
    next.mark = grown->mark;
    ScanResult r = scan_rollout_window(std::move(grown->lines), false, since);
    if (r.end) next.turn.end = r.end;
    if (r.output) next.turn.output = r.output;
    if (r.asks) next.turn.asks = r.asks;
  } else {
    next = scan_rollout(rollout, id, size, since);
  }
  c.store(rollout.native(), next);
  return next.turn;
}

namespace {

constexpr std::string_view kTaskStarted = "\"task_started\"";

constexpr std::string_view kTurnContext = "\"turn_context\"";

struct TriggerScan {
  std::optional<std::string> trigger;  // of the last turn started in the window
  bool turn_seen = false;              // a turn began in it: a Codex that names runs named it there
};

TriggerScan last_trigger(std::string bytes, bool mid_file) {
  simdjson::dom::parser parser;
  TriggerScan r;
  std::optional<std::string>& trigger = r.trigger;
  each_line(bytes, mid_file, [&](std::string_view line) {
    if (line.find(kTurnContext) != std::string_view::npos) r.turn_seen = true;
    if (line.find(kTaskStarted) == std::string_view::npos) return;
    simdjson::dom::element doc;
    if (parser.parse(line.data(), line.size(), false).get(doc)) return;
    std::string_view type, kind, by;
    if (doc["type"].get_string().get(type) || type != "event_msg") return;
    auto payload = doc["payload"];
    if (payload["type"].get_string().get(kind) || kind != "task_started") return;
    if (payload["turn_attribution"]["turn_trigger"].get_string().get(by)) return;
    trigger = std::string(by);
  });
  return r;
}

struct Triggered {
  uint64_t size = 0;
  GrownMark mark;
  std::optional<std::string> trigger;
};

// By rollout path: a text from the agent's events.
BoardCache<Triggered>& trigger_cache() {
  static auto* c = new BoardCache<Triggered>();  // never destroyed: builds may run while the process exits
  return *c;
}

}  // namespace

std::optional<std::string> codex_turn_trigger(const fs::path& rollout) {
  struct stat st;
  if (::stat(rollout.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const files::FileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  BoardCache<Triggered>& c = trigger_cache();
  std::optional<Triggered> known = c.find(rollout.native());
  if (known && !(known->mark.id == id)) known.reset();
  if (known && known->size == size) return known->trigger;
  std::optional<Grown> grown;
  if (known) grown = read_grown(rollout, known->mark, kWindows[std::size(kWindows) - 1]);
  Triggered next{size, {}, std::nullopt};
  if (grown) {
    next.mark = grown->mark;
    next.trigger = known->trigger;
    if (auto by = last_trigger(std::move(grown->lines), false).trigger) next.trigger = std::move(by);
  } else {
    for (uint64_t window : kWindows) {
      const uint64_t offset = size > window ? size - window : 0;
      auto bytes = files::read_range(rollout, offset, window);
      if (!bytes) break;
      if (window == kWindows[0]) next.mark = mark_after(id, offset, *bytes);
      // An earlier Codex starts its turns without naming their run: the
      // window that holds the latest turn's start tells all there is.
      TriggerScan scan = last_trigger(std::move(*bytes), offset > 0);
      next.trigger = std::move(scan.trigger);
      if (next.trigger || scan.turn_seen || offset == 0) break;
    }
  }
  c.store(rollout.native(), next);
  return next.trigger;
}

bool codex_one_shot(const SessionRecord& rec, const TranscriptHead& head) {
  if (rec.log && fs::path(*rec.log).extension() == ".jsonl")
    if (auto trigger = codex_turn_trigger(*rec.log)) return *trigger == "exec";
  return head.one_shot == true;
}

namespace {

// The kernel's table of locks, whole. It hands the table out a page per
// read, each page made afresh: a lock taken or released by anyone between
// two pages moves the rest, and an entry at the page's edge can be skipped.
std::optional<std::string> read_lock_table() {
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Whether the table names a lock (not a waiter) on `file` ("1: FLOCK
// ADVISORY WRITE 1291 fe:00:5768276 0 EOF"; a waiter's line has "->" after
// the number).
bool table_names(std::string_view table, std::string_view file) {
  text::LineCursor lines(table);
  while (auto line = text::next_nonempty_line(lines)) {
    // number, class, mode, kind, pid, device:inode, start, end
    std::string_view words[6];
    size_t n = 0;
    for (size_t at = 0; at < line->size() && n < 6;) {
      const size_t end = std::min(line->find(' ', at), line->size());
      if (end > at) words[n++] = line->substr(at, end - at);
      at = end + 1;
    }
    if (n == 6 && words[1] != "->" && words[5] == file) return true;
  }
  return false;
}

// Whether some process holds a lock on the file `st` describes. Nothing when
// the table cannot be read, or never holds still long enough to tell. Only
// read: a lock taken to test would stand in Codex's way. A torn read can only
// miss an entry, never make one up: a lock seen is held. One missed is
// believed gone only on evidence a tear cannot give: the same table twice
// over, nothing taken or let go between the two reads.
std::optional<bool> locked_by_anyone(const struct stat& st) {
  constexpr int kReads = 16;
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::optional<std::string> before;
  for (int look = 0; look < kReads; ++look) {
    auto table = read_lock_table();
    if (!table) return std::nullopt;
    if (table_names(*table, file)) return true;
    if (before && *before == *table) return false;
    before = std::move(table);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// CODEX_HOME of a rollout at CODEX_HOME/sessions/YYYY/MM/DD/rollout-….jsonl.
std::optional<fs::path> codex_home_of(const fs::path& rollout) {
  const fs::path sessions = rollout.parent_path().parent_path().parent_path().parent_path();
  if (sessions.filename() != "sessions") return std::nullopt;
  return sessions.parent_path();
}

// The folder itself, whatever spelling led to it.
std::optional<files::FileIdentity> folder_identity(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return files::FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<bool> codex_thread_open(const fs::path& rollout, std::string_view session) {
  auto home = codex_home_of(rollout);
  if (!home || !is_plain_name(session)) return std::nullopt;
  const fs::path dir = *home / "thread-writer-locks";
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const fs::path lock = dir / fmt::format("{}.lock", session);
  if (::stat(lock.c_str(), &st) != 0) return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
  return locked_by_anyone(st);
}

std::optional<bool> codex_session_alive(const SessionRecord& rec) {
  const bool rollout = rec.log && fs::path(*rec.log).extension() == ".jsonl";
  const std::optional<bool> held = rollout ? codex_thread_open(*rec.log, rec.session) : std::nullopt;
  if (held == false) return false;
  // A turn typed in a screen: the daemon holds the thread for a minute or
  // more after the screen is quit, and no file ties a screen to its thread.
  // While no screen of its CODEX_HOME runs, it is closed.
  // Codex reports its home as the real folder, while a screen's environment
  // keeps the user's spelling (a link, `..`, a trailing slash, a path
  // relative to its folder): a home is the folder the kernel finds.
  if (rollout && codex_turn_trigger(*rec.log) == "user") {
    auto home = codex_home_of(*rec.log);
    auto folder = home ? folder_identity(*home) : std::nullopt;
    auto screens = folder ? codex_screen_homes() : std::nullopt;
    if (screens && std::find(screens->begin(), screens->end(), *folder) == screens->end()) return false;
  }
  if (held) return true;
  if (rec.process) return still_runs(*rec.process);
  return std::nullopt;
}

void settle_codex_turn(SessionRecord& rec) {
  if (rec.state != SessionState::permission && rec.state != SessionState::running) return;
  if (!rec.log || fs::path(*rec.log).extension() != ".jsonl") return;
  // A prompt typed after an ended turn keeps the state `running` and with
  // it the older clock: the new turn began at its own prompt, and an end
  // before that ended only the turn before.
  const uint64_t since = std::max(rec.state_since, rec.turn_started_at.value_or(0));
  const CodexTurnSince turn = codex_turn_since(*rec.log, since);
  if (const auto& end = turn.end) {
    rec.set_state(SessionState::turn_done, end->at);
    rec.pending.reset();
    // Done, as its Stop would have told: the answer waits to be read. An
    // interrupted turn is the user's own doing.
    if (!end->interrupted) {
      rec.needs_ack = true;
      rec.turn_done_at = std::max(rec.turn_done_at.value_or(0), end->at);
    }
    return;
  }
  // The call it waited on ran, as its PostToolUse would have told: the
  // approval was given.
  if (rec.state == SessionState::permission && turn.output) {
    rec.set_state(SessionState::running, *turn.output);
    rec.pending.reset();
    return;
  }
  // A command put to the user that has not run, where the user switched
  // kelto's PermissionRequest off in /hooks: the approval waits, as that
  // hook would have told. Where the hook runs it tells, and a command the
  // user let run for the session (no question) is no wait.
  if (rec.state == SessionState::running && turn.asks && (!turn.output || *turn.output < turn.asks->at)) {
    auto home = codex_home_of(*rec.log);
    if (home && codex_hook_switched_off(*home, "PermissionRequest")) {
      rec.set_state(SessionState::permission, turn.asks->at);
      rec.pending = Pending{turn.asks->call, "Bash"};
    }
  }
}

}  // namespace kelto
