// Claude Code's own registry of running sessions (one small JSON file per
// process, only ever read here) and the test whether those processes still
// run.
#include <algorithm>
#include <map>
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
  e.started_at = opt_u64(o, "startedAt");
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

namespace {

enum class Move { running, idle, question, permission, menu };

std::optional<Move> move_of(const RegistryEntry& e) {
  if (!e.status) return std::nullopt;
  const std::string& st = *e.status;
  if (st == "busy") return Move::running;
  if (st == "idle" || st == "shell") return Move::idle;  // at its prompt; "shell": a background shell runs on
  if (st != "waiting") return std::nullopt;
  if (e.waiting_for && *e.waiting_for == "input needed") return Move::question;
  if (e.waiting_for && *e.waiting_for == kMenuOpen) return Move::menu;
  return Move::permission;
}

// What the live processes of one session say together: a wait in any of
// them holds until that process answers it, work in any of them keeps the
// session at work; only when none waits or works does a prompt or a menu of
// the user's speak. Each process's status is outdated only by its own events.
void apply_statuses(SessionRecord& r, const std::vector<const RegistryEntry*>& live) {
  struct Said {
    Move move;
    uint64_t t;
  };
  std::optional<Said> best;
  // A prompt or a menu tells only of its own process: it ends no turn that
  // another process's events put in flight.
  const uint32_t owner = r.turn_owner;
  auto speaks_for_turn = [&](const RegistryEntry& e) { return live.size() == 1 || owner == 0 || owner == e.pid; };
  auto rank = [](Move m) {
    switch (m) {
      case Move::permission: return 0;
      case Move::question: return 1;
      case Move::running: return 2;
      case Move::menu: return 3;
      case Move::idle: return 4;
    }
    return 4;
  };
  for (const RegistryEntry* e : live) {
    auto move = move_of(*e);
    if (!move) continue;
    // Only events that speak to the state outdate the status: a notification
    // that the session waits must not hide that it waits.
    const uint64_t t = e->time();
    if (t < r.state_event_at(e->pid)) continue;
    if ((*move == Move::idle || *move == Move::menu) && !speaks_for_turn(*e)) continue;
    if (!best || rank(*move) < rank(best->move) || (rank(*move) == rank(best->move) && t > best->t))
      best = Said{*move, t};
  }
  if (!best) return;
  const uint64_t t = best->t;
  switch (best->move) {
    case Move::running:
      r.set_state(SessionState::running, t);
      r.pending.reset();
      break;
    case Move::idle: end_turn(r, t); break;
    case Move::question: r.set_state(SessionState::question, t); break;
    case Move::permission: r.set_state(SessionState::permission, t); break;
    case Move::menu:
      // The user's own menu waits on nobody, and shows the session at its
      // prompt: a turn that ended with only a shell left running in the
      // background is over (as the registry's `shell` said before the menu
      // hid it). Within a turn in flight the same words may stand for a
      // dialog of the turn, which does wait; a background subagent works on.
      if (r.state == SessionState::running && !r.background)
        r.set_state(SessionState::permission, t);
      else if (r.state == SessionState::running && r.subagents.empty())
        end_turn(r, t);
      break;
  }
}

// A wait of a live process holds until that process answers it: by its
// events, or (a decline runs no hook) by a status it wrote since. Another
// process of the session going idle, working or ending answers nothing; nor
// does it end a turn this one has in flight.
void hold_process_waits(SessionRecord& r, const std::vector<const RegistryEntry*>& live) {
  const SessionRecord::ProcessWait* held = nullptr;
  for (const RegistryEntry* e : live) {
    auto w = r.process_waits.find(e->pid);
    if (w == r.process_waits.end()) continue;
    auto move = move_of(*e);
    const bool moved_on = move && e->time() > w->second.since &&
                          (*move == Move::idle || *move == Move::running || *move == Move::menu);
    if (moved_on) continue;
    if (!held || w->second.state < held->state || (w->second.state == held->state && w->second.since < held->since))
      held = &w->second;
  }
  if (held) {
    if (r.state == held->state) return;
    r.set_state(held->state, held->since);
    r.pending = held->pending;
    return;
  }
  // A turn another process ended or refused leaves this one's at work.
  if (r.state != SessionState::turn_done) return;
  for (const RegistryEntry* e : live) {
    auto turn = r.process_turns.find(e->pid);
    if (turn == r.process_turns.end()) continue;
    auto move = move_of(*e);
    if (move && move == Move::idle && e->time() > turn->second) continue;
    r.set_state(SessionState::running, turn->second);
    return;
  }
}

}  // namespace

RegistryView apply_registry(const std::vector<RegistryEntry>& entries, const ProcessStarts& starts,
                            SessionMap& sessions, RegistryNames* names, uint64_t now) {
  RegistryView view;
  // The live processes of each session, in listing order.
  std::map<std::string_view, std::vector<const RegistryEntry*>> by_session;
  std::vector<std::string_view> order;
  for (const auto& e : entries) {
    auto started = starts.find(e.pid);
    if (started == starts.end()) continue;
    if (e.proc_start && text::collapse_whitespace(*e.proc_start) != started->second) continue;
    auto& live = by_session[e.session_id];
    if (live.empty()) order.push_back(e.session_id);
    live.push_back(&e);
  }

  for (std::string_view session : order) {
    const std::vector<const RegistryEntry*>& live = by_session[session];
    const RegistryEntry& first = *live.front();
    auto it = sessions.find(std::pair<std::string_view, std::string_view>("claude", session));
    // A session no hook and no status has spoken of yet, just started: it
    // may be the fresh id `claude -c` names before the one it continues.
    auto newborn = [&](const RegistryEntry* e) {
      return !e->status && e->started_at && now >= *e->started_at && now - *e->started_at < kRegistryNewbornMs;
    };
    if (it == sessions.end() && std::all_of(live.begin(), live.end(), newborn)) continue;
    view.alive_sessions.insert(first.session_id);
    for (const RegistryEntry* e : live)
      if (e->name) {
        view.registry_titles[e->session_id] = *e->name;
        if (names) (*names)[e->session_id] = *e->name;
      }

    if (it == sessions.end()) {
      ++view.from_registry_only;
      Event start;
      start.v = 1;
      start.t = first.time();
      start.agent = "claude";
      start.event = "SessionStart";
      start.session = first.session_id;
      start.cwd = first.cwd;
      start.log = first.log_path;
      apply_event(sessions, start);
      it = sessions.find(std::pair<std::string_view, std::string_view>("claude", session));
    }
    SessionRecord& r = it->second;
    for (const RegistryEntry* e : live) {
      if (!r.cwd && e->cwd) r.cwd = e->cwd;
      if (!r.log && e->log_path) r.log = e->log_path;
    }

    // A session ends with its last process: the end one of them sent leaves
    // it open in another that still runs.
    if (r.state == SessionState::ended && r.process &&
        std::any_of(live.begin(), live.end(), [&](const RegistryEntry* e) { return e->pid != r.process->pid; })) {
      r.state = SessionState::turn_done;
      r.state_since = r.turn_done_at.value_or(r.state_since);
    }
    apply_statuses(r, live);
    hold_process_waits(r, live);
  }
  return view;
}

}  // namespace kelto
