// Claude Code's own registry of running sessions (one small JSON file per
// process, only ever read here) and the test whether those processes still
// run.
#include <algorithm>
#include <system_error>

#include "board/board.h"
#include "shared/files.h"
#include "shared/json.h"
#include "shared/text.h"

namespace kelto {

uint64_t RegistryEntry::time() const {
  if (status_updated_at) return *status_updated_at;
  if (updated_at) return *updated_at;
  return 0;
}

namespace {

std::optional<std::string> opt_text(const json::Json& obj, std::string_view key) {
  const json::Json* v = json::member(obj, key);
  if (!v) return std::nullopt;
  const std::string* s = json::as_string(*v);
  if (!s) return std::nullopt;
  return *s;
}

std::optional<uint64_t> opt_u64(const json::Json& obj, std::string_view key) {
  const json::Json* v = json::member(obj, key);
  return v ? json::as_u64(*v) : std::nullopt;
}

}  // namespace

std::optional<RegistryEntry> parse_registry_entry(std::string_view text) {
  auto parsed = json::parse_ordered(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& o = *parsed;
  const json::Json* pid = json::member(o, "pid");
  const json::Json* sid = json::member(o, "sessionId");
  if (!pid || !sid) return std::nullopt;
  auto p = json::as_u32(*pid);
  const std::string* s = json::as_string(*sid);
  if (!p || !s) return std::nullopt;

  RegistryEntry e;
  e.pid = *p;
  e.session_id = *s;
  e.cwd = opt_text(o, "cwd");
  e.proc_start = opt_text(o, "procStart");
  e.waiting_for = opt_text(o, "waitingFor");
  e.log_path = opt_text(o, "logPath");
  e.status = opt_text(o, "status");
  e.status_updated_at = opt_u64(o, "statusUpdatedAt");
  e.updated_at = opt_u64(o, "updatedAt");
  e.name = opt_text(o, "name");
  return e;
}

RegistryFolder::RegistryFolder(const fs::path& claude_dir) {
  std::error_code ec;
  fs::directory_iterator it(claude_dir / "sessions", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") files_.push_back(it->path());
  }
}

std::optional<RegistryEntry> RegistryFolder::next_registry_entry() {
  while (next_ < files_.size()) {
    auto bytes = files::read_file(files_[next_++]);
    if (!bytes) continue;
    if (auto e = parse_registry_entry(*bytes)) return e;
  }
  return std::nullopt;
}

std::vector<RegistryEntry> read_session_registry(const std::vector<fs::path>& claude_dirs) {
  std::vector<RegistryEntry> out;
  for (const auto& dir : claude_dirs) {
    RegistryFolder folder(dir);
    while (auto e = folder.next_registry_entry()) out.push_back(std::move(*e));
  }
  return out;
}

ProcessStarts list_process_starts(const std::vector<RegistryEntry>& entries) {
  ProcessStarts out;
  for (const auto& e : entries) {
    if (out.count(e.pid)) continue;
    if (auto start = process_start_text(e.pid)) out[e.pid] = text::collapse_whitespace(*start);
  }
  return out;
}

namespace {

bool waits(SessionState s) { return s == SessionState::permission || s == SessionState::question; }

// The registry's `idle` at `t`: a turn still in flight by the events ended
// then, and whatever it waited on with it.
void end_turn(SessionRecord& r, uint64_t t) {
  if (waits(r.state) || r.state == SessionState::running) {
    r.set_state(SessionState::turn_done, t);
    r.pending.reset();
    r.background = false;
  }
}

}  // namespace

RegistryView apply_registry(const std::vector<RegistryEntry>& entries, const ProcessStarts& starts,
                            SessionMap& sessions, RegistryNames* names) {
  RegistryView view;
  for (const auto& e : entries) {
    auto started = starts.find(e.pid);
    if (started == starts.end()) continue;
    if (e.proc_start && text::collapse_whitespace(*e.proc_start) != started->second) continue;

    view.alive_sessions.insert(e.session_id);
    if (e.name) {
      view.registry_titles[e.session_id] = *e.name;
      if (names) (*names)[e.session_id] = *e.name;
    }

    const uint64_t t = e.time();
    auto it = sessions.find(std::pair<std::string_view, std::string_view>("claude", e.session_id));
    if (it == sessions.end()) {
      ++view.from_registry_only;
      Event start;
      start.v = 1;
      start.t = t;
      start.agent = "claude";
      start.event = "SessionStart";
      start.session = e.session_id;
      start.cwd = e.cwd;
      start.log = e.log_path;
      apply_event(sessions, start);
      it = sessions.find(std::pair<std::string_view, std::string_view>("claude", e.session_id));
    }
    SessionRecord& r = it->second;
    if (!r.cwd && e.cwd) r.cwd = e.cwd;
    if (!r.log && e.log_path) r.log = e.log_path;


    if (!e.status) continue;
    enum class Move { running, idle, question, permission, menu } move;
    const std::string& st = *e.status;
    if (st == "busy")
      move = Move::running;
    else if (st == "idle" || st == "shell")  // at its prompt; "shell": a background shell runs on
      move = Move::idle;
    else if (st == "waiting" && e.waiting_for && *e.waiting_for == "input needed")
      move = Move::question;
    else if (st == "waiting" && e.waiting_for && *e.waiting_for == kMenuOpen)
      move = Move::menu;
    else if (st == "waiting")
      move = Move::permission;
    else
      continue;
    // Only events that speak to the state outdate the status: a notification
    // that the session waits must not hide that it waits.
    if (t < r.state_event_at) continue;

    switch (move) {
      case Move::running:
        r.set_state(SessionState::running, t);
        r.pending.reset();
        break;
      case Move::idle: end_turn(r, t); break;
      case Move::question: r.set_state(SessionState::question, t); break;
      case Move::permission: r.set_state(SessionState::permission, t); break;
      case Move::menu:
        // The user's own menu waits on nobody. Within a turn in flight the
        // same words may stand for a dialog of the turn, which does wait.
        if (r.state == SessionState::running && !r.background) r.set_state(SessionState::permission, t);
        break;
    }
  }
  return view;
}

}  // namespace kelto
