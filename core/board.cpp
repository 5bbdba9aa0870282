// build_board: the whole board from the files on disk, on every call. The
// event logs and acks.jsonl only ever grow, so what was parsed of them is
// kept per file and only the lines appended since are parsed again.
#include "board.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "shared/files.h"
#include "shared/paths.h"
#include "shared/time.h"

namespace kelto {

namespace {

constexpr uint64_t kShownQuietMs = 12ull * 3600 * 1000;
constexpr uint64_t kStaleMs = 600000;
constexpr uint64_t kLiveEntryMs = 6ull * 3600 * 1000;
constexpr size_t kTitleIdBytes = 8;

// ---------------------------------------------------------------------------
// Append-only files, parsed once

// How far an append-only file was parsed: its identity, the end of its last
// whole line, and the bytes just before that end. A file that was replaced
// or rewritten shows up as another identity, a shorter file or other bytes
// at the seam, and is parsed again from its start.
struct Seen {
  files::FileIdentity id;
  uint64_t consumed = 0;
  std::string seam;
};
constexpr size_t kSeamBytes = 64;

struct Appended {
  bool restart = true;  // `bytes` are the whole file
  files::FileIdentity id;
  uint64_t from = 0;
  std::string bytes;
  size_t whole = 0;  // bytes[0, whole) are whole lines; the rest is unfinished

  std::string_view whole_lines() const { return std::string_view(bytes).substr(0, whole); }
  std::string_view unfinished() const { return std::string_view(bytes).substr(whole); }

  std::string before;  // the seam this growth continues

  Seen seen_after() const {
    Seen s;
    s.id = id;
    s.consumed = from + whole;
    std::string joined = before + bytes.substr(0, whole);
    size_t keep = std::min(kSeamBytes, joined.size());
    s.seam = joined.substr(joined.size() - keep);
    return s;
  }
};

// What the file holds beyond `seen` (everything when `seen` is null or no
// longer matches). Nothing when the file cannot be read.
std::optional<Appended> read_appended(const fs::path& file, const Seen* seen) {
  Appended a;
  if (seen && seen->consumed > 0) {
    const uint64_t at = seen->consumed - seen->seam.size();
    auto g = files::read_growth(file, seen->id, at);
    if (!g) return std::nullopt;
    if (g->id == seen->id && g->from == at &&
        std::string_view(g->bytes).substr(0, seen->seam.size()) == seen->seam) {
      a.restart = false;
      a.id = g->id;
      a.from = seen->consumed;
      a.before = seen->seam;
      g->bytes.erase(0, seen->seam.size());
      a.bytes = std::move(g->bytes);
    } else if (g->from == 0) {
      a.id = g->id;
      a.bytes = std::move(g->bytes);
    }
  }
  if (a.restart && a.bytes.empty()) {
    auto g = files::read_growth(file, files::FileIdentity{}, 0);
    if (!g) return std::nullopt;
    a.id = g->id;
    a.bytes = std::move(g->bytes);
  }
  size_t nl = a.bytes.rfind('\n');
  a.whole = nl == std::string::npos ? 0 : nl + 1;
  return a;
}

using Chunk = std::shared_ptr<const std::vector<Event>>;

// What is known of one day file: its events up to its last line feed, in
// chunks (one per build that found new lines), shared with builds that are
// still using them.
struct EventFile {
  Seen seen;
  uint64_t bad_lines = 0;
  std::vector<Chunk> chunks;
};

struct AckFile {
  Seen seen;
  AckMap acks;
};

// The lock is held for one lookup or one store, never while a file is read:
// two builds at once may both parse the same new lines, and the later store
// wins; both hold the same answer.
struct FileCaches {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const EventFile>> events;
  std::shared_ptr<const AckFile> acks;
  std::string acks_path;
};

FileCaches& file_caches() {
  static FileCaches* c = new FileCaches();  // never destroyed: builds may outlive exit's destructors
  return *c;
}

// The events of the board's days, in file order, plus the bad-line count;
// holds the chunks it points into.
struct EventSet {
  std::vector<Chunk> chunks;
  uint64_t bad_lines = 0;
};

EventSet board_events(uint64_t now) {
  FileCaches& c = file_caches();
  EventSet set;
  std::vector<std::string> visited;
  for (const fs::path& file : event_day_files(now, 3)) {
    const std::string key = file.native();
    visited.push_back(key);
    std::shared_ptr<const EventFile> known;
    {
      std::lock_guard lock(c.mu);
      auto it = c.events.find(key);
      if (it != c.events.end()) known = it->second;
    }
    auto a = read_appended(file, known ? &known->seen : nullptr);
    if (!a) {
      std::lock_guard lock(c.mu);
      c.events.erase(key);
      continue;
    }
    if (a->restart) known = nullptr;
    if (a->whole > 0 || !known) {
      auto next = std::make_shared<EventFile>();
      if (known) *next = *known;
      next->seen = a->seen_after();
      auto chunk = std::make_shared<std::vector<Event>>();
      parse_event_text(a->whole_lines(), *chunk, next->bad_lines);
      // Kept for as long as the day is shown: only what the board uses.
      for (Event& ev : *chunk) {
        ev.turn.reset();
        ev.note.reset();
        ev.subagent_type.reset();
        ev.why.reset();
        std::vector<std::string>().swap(ev.keys);
      }
      chunk->shrink_to_fit();
      if (!chunk->empty()) next->chunks.push_back(std::move(chunk));
      known = next;
      std::lock_guard lock(c.mu);
      c.events[key] = known;
    }
    set.chunks.insert(set.chunks.end(), known->chunks.begin(), known->chunks.end());
    set.bad_lines += known->bad_lines;
    auto rest = std::make_shared<std::vector<Event>>();
    parse_event_text(a->unfinished(), *rest, set.bad_lines);
    if (!rest->empty()) set.chunks.push_back(std::move(rest));
  }
  // Only the board's days stay cached.
  std::lock_guard lock(c.mu);
  std::erase_if(c.events, [&](const auto& kv) {
    return std::find(visited.begin(), visited.end(), kv.first) == visited.end();
  });
  return set;
}

void merge_acks(AckMap& into, const AckMap& from) {
  for (const auto& [k, t] : from) {
    auto [it, fresh] = into.emplace(k, t);
    if (!fresh) it->second = std::max(it->second, t);
  }
}

AckMap board_acks() {
  FileCaches& c = file_caches();
  const fs::path file = acks_path();
  std::shared_ptr<const AckFile> known;
  {
    std::lock_guard lock(c.mu);
    if (c.acks_path == file.native()) known = c.acks;
  }
  auto a = read_appended(file, known ? &known->seen : nullptr);
  if (!a) return {};
  if (a->restart) known = nullptr;
  if (a->whole > 0 || !known) {
    auto next = std::make_shared<AckFile>();
    if (known) *next = *known;
    next->seen = a->seen_after();
    merge_acks(next->acks, parse_acks(a->whole_lines()));
    known = next;
    std::lock_guard lock(c.mu);
    c.acks = known;
    c.acks_path = file.native();
  }
  AckMap acks = known->acks;
  merge_acks(acks, parse_acks(a->unfinished()));
  return acks;
}

// ---------------------------------------------------------------------------
// Rows

// The first `n` bytes of an id, never ending inside a character.
std::string_view id_prefix(std::string_view id, size_t n) {
  if (id.size() <= n) return id;
  while (n > 0 && (static_cast<unsigned char>(id[n]) & 0xC0) == 0x80) --n;
  return id.substr(0, n);
}

std::string default_title(const SessionRecord& r) {
  std::string_view place = "?";
  if (r.cwd) {
    place = *r.cwd;
    size_t slash = place.rfind('/');
    if (slash != std::string_view::npos) place.remove_prefix(slash + 1);
  }
  return fmt::format("{} {}", place, id_prefix(r.session, kTitleIdBytes));
}

// ---------------------------------------------------------------------------
// JSON

json::Json entry_json(const BoardEntry& e) {
  const SessionRecord& r = e.rec;
  json::Json j = json::Json::object();
  j["agent"] = r.agent;
  j["session"] = r.session;
  j["state"] = std::string(state_name(r.state));
  j["needs_ack"] = r.needs_ack;
  j["turn_done_at"] = json::or_null(r.turn_done_at);
  if (r.pending) {
    json::Json p = json::Json::object();
    p["tool_use"] = json::or_null(r.pending->tool_use);
    p["tool"] = json::or_null(r.pending->tool);
    j["pending"] = std::move(p);
  } else {
    j["pending"] = nullptr;
  }
  j["subagents"] = json::Json::array();
  for (const auto& s : r.subagents) j["subagents"].push_back(s);
  j["first_event_at"] = r.first_event_at;
  j["last_event_at"] = r.last_event_at;
  j["cwd"] = json::or_null(r.cwd);
  j["log"] = json::or_null(r.log);
  j["term_program"] = json::or_null(r.term_program);
  j["term_pane"] = json::or_null(r.term_pane);
  j["state_since"] = r.state_since;
  j["turn_started_at"] = json::or_null(r.turn_started_at);
  j["turn_errors"] = r.turn_errors;
  j["title"] = e.title;
  j["alive"] = json::or_null(e.alive);
  j["stale"] = e.stale;
  j["last_prompt"] = json::or_null(e.last_prompt);
  j["model"] = json::or_null(e.model);
  j["context_percent"] =
      (e.context_percent && std::isfinite(*e.context_percent)) ? json::Json(*e.context_percent) : json::Json(nullptr);
  j["context_tokens"] = json::or_null(e.context_tokens);
  j["ask"] = json::or_null(e.ask);
  return j;
}

}  // namespace

BoardSources board_sources() { return BoardSources{{claude_dir()}, true, true}; }

Board build_board(uint64_t now, const BoardSources& sources) {
  Board board;
  board.now = now;
  BoardCounters& counters = board.counters;

  const Live live = sources.live ? read_live_file() : Live{};

  // Replay: every event of the last three UTC days in time order; equal
  // times keep their order of day and line.
  EventSet events = board_events(now);
  counters.bad_lines = events.bad_lines;
  std::vector<const Event*> order;
  size_t total = 0;
  for (const auto& c : events.chunks) total += c->size();
  order.reserve(total);
  for (const auto& c : events.chunks)
    for (const Event& ev : *c) order.push_back(&ev);
  std::stable_sort(order.begin(), order.end(), [](const Event* a, const Event* b) { return a->t < b->t; });

  SessionMap sessions;
  for (const Event* ev : order) {
    switch (apply_event(sessions, *ev)) {
      case ApplyResult::no_session: ++counters.orphan_events; break;
      case ApplyResult::unknown_event: ++counters.unknown_events[fmt::format("{}:{}", ev->agent, ev->event)]; break;
      case ApplyResult::applied:
      case ApplyResult::ignored: break;
    }
  }

  const std::vector<RegistryEntry> registry = read_session_registry(sources.claude_dirs);
  const RegistryView reg = apply_registry(registry, list_process_starts(registry), sessions);
  counters.from_registry_only = reg.from_registry_only;

  const AckMap acks = board_acks();

  std::vector<BoardEntry> rows;
  for (auto& [key, rec] : sessions) {
    if (rec.turn_done_at) {
      auto it = acks.find(key);
      if (it != acks.end() && it->second >= *rec.turn_done_at) rec.needs_ack = false;
    }

    std::optional<bool> alive;
    if (rec.agent == "claude") {
      alive = reg.alive_sessions.count(rec.session) > 0;
      if (!*alive && rec.state != SessionState::ended) {
        rec.state = SessionState::ended;  // its clock keeps the last real change
        rec.pending.reset();
        rec.subagents.clear();
      }
    }

    const uint64_t age = now > rec.last_event_at ? now - rec.last_event_at : 0;
    const bool shown =
        rec.needs_ack || (rec.state != SessionState::ended && (age < kShownQuietMs || alive == true));
    if (!shown) continue;

    BoardEntry e;
    e.alive = alive;
    e.stale = rec.state == SessionState::running && age > kStaleMs;
    auto title = reg.registry_titles.find(rec.session);
    e.title = title != reg.registry_titles.end() ? title->second : default_title(rec);

    TailSummary tail;
    if (sources.live) tail = board_row_tail(rec, sources.claude_dirs);

    const SessionLive* fig = nullptr;
    if (auto it = live.sessions.find(rec.session); it != live.sessions.end()) {
      const SessionLive& l = it->second;
      if (l.at > now || now - l.at < kLiveEntryMs) fig = &l;
    }
    e.model = (fig && fig->model) ? fig->model : tail.model;
    if (fig && fig->context_percent) {
      e.context_percent = fig->context_percent;
    } else if (tail.context_tokens) {
      if (tail.context_window && *tail.context_window != 0)
        e.context_percent = 100.0 * static_cast<double>(*tail.context_tokens) / static_cast<double>(*tail.context_window);
      else
        e.context_tokens = tail.context_tokens;
    }
    e.last_prompt = std::move(tail.last_prompt);
    e.ask = std::move(tail.ask);
    e.rec = std::move(rec);
    rows.push_back(std::move(e));
  }

  board.worktrees = group_worktrees(std::move(rows), sources.git);
  return board;
}

json::Json board_json(const Board& board) {
  json::Json j = json::Json::object();
  j["now"] = board.now;
  j["worktrees"] = json::Json::array();
  for (const auto& g : board.worktrees) {
    json::Json gj = json::Json::object();
    gj["root"] = g.root;
    gj["branch"] = json::or_null(g.branch);
    gj["dirty"] = json::or_null(g.dirty);
    gj["entries"] = json::Json::array();
    for (const auto& e : g.entries) gj["entries"].push_back(entry_json(e));
    j["worktrees"].push_back(std::move(gj));
  }
  json::Json c = json::Json::object();
  c["bad_lines"] = board.counters.bad_lines;
  c["orphan_events"] = board.counters.orphan_events;
  c["unknown_events"] = json::Json::object();
  for (const auto& [k, n] : board.counters.unknown_events) c["unknown_events"][k] = n;
  c["from_registry_only"] = board.counters.from_registry_only;
  j["counters"] = std::move(c);
  return j;
}

uint64_t count_attention(const Board& board) {
  uint64_t n = 0;
  for (const auto& g : board.worktrees)
    for (const auto& e : g.entries) {
      switch (e.rec.state) {
        case SessionState::permission:
        case SessionState::question:
        case SessionState::failed: ++n; break;
        case SessionState::running: break;
        case SessionState::turn_done:
        case SessionState::ended:
          if (e.rec.needs_ack) ++n;
          break;
      }
    }
  return n;
}

uint64_t count_attention(uint64_t now, const std::vector<fs::path>& claude_dirs) {
  return count_attention(build_board(now, BoardSources{claude_dirs, false, false}));
}

uint64_t count_attention() { return count_attention(now_ms(), board_sources().claude_dirs); }

}  // namespace kelto
