// build_board: the whole board from the files on disk, on every call. The
// event logs and acks.jsonl only ever grow, so what was parsed of them is
// kept per file and only the lines appended since are parsed again.
#include "board/board.h"
#include "board/board_cache.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "shared/files.h"
#include "shared/keyed_hash.h"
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
// Files are read in pieces of this size: the first build of the day reads
// megabytes, and holding them whole only to parse them once costs memory.
constexpr size_t kReadBlock = 1u << 20;

// Cuts a stream of blocks into whole lines, keeping the unfinished end.
class LineSplitter {
 public:
  LineSplitter(const std::function<void(std::string_view)>& lines, uint64_t consumed, std::string seam)
      : lines_(lines), consumed_(consumed), seam_(std::move(seam)) {}

  void feed(std::string_view block) {
    if (!carry_.empty()) {
      size_t nl = block.find('\n');
      if (nl == std::string_view::npos) {
        carry_.append(block);
        return;
      }
      carry_.append(block.substr(0, nl + 1));
      emit(carry_);
      carry_.clear();
      block.remove_prefix(nl + 1);
    }
    size_t last = block.rfind('\n');
    if (last == std::string_view::npos) {
      carry_.append(block);
      return;
    }
    emit(block.substr(0, last + 1));
    carry_.append(block.substr(last + 1));
  }

  Seen seen(const files::FileIdentity& id) const { return Seen{id, consumed_, seam_}; }
  const std::string& unfinished() const { return carry_; }

 private:
  void emit(std::string_view whole) {
    consumed_ += whole.size();
    if (whole.size() >= kSeamBytes) {
      seam_.assign(whole.substr(whole.size() - kSeamBytes));
    } else {
      seam_.append(whole);
      if (seam_.size() > kSeamBytes) seam_.erase(0, seam_.size() - kSeamBytes);
    }
    lines_(whole);
  }

  const std::function<void(std::string_view)>& lines_;
  uint64_t consumed_;
  std::string seam_;
  std::string carry_;
};

struct Appended {
  bool restart = true;      // the lines handed over were the whole file's
  Seen seen;                // how far the file is parsed now
  std::string unfinished;   // its last line, still being written
};

// Hands the whole lines that the file holds beyond `seen` to `lines` (all
// of them when `seen` is null or no longer matches). Nothing when the file
// cannot be read; lines already handed over are then to be dropped.
std::optional<Appended> read_appended(const fs::path& file, const Seen* seen,
                                      const std::function<void(std::string_view)>& lines) {
  auto reader = files::BlockReader::open(file);
  if (!reader) return std::nullopt;
  bool go_on = seen && seen->consumed > 0 && reader->id() == seen->id && reader->size() >= seen->consumed;
  if (go_on) {
    auto at_seam = reader->read(seen->consumed - seen->seam.size(), seen->seam.size());
    go_on = at_seam && *at_seam == seen->seam;
  }
  Appended a;
  a.restart = !go_on;
  LineSplitter split(lines, go_on ? seen->consumed : 0, go_on ? seen->seam : std::string());
  for (uint64_t at = go_on ? seen->consumed : 0;;) {
    auto block = reader->read(at, kReadBlock);
    if (!block) return std::nullopt;
    if (block->empty()) break;
    split.feed(*block);
    at += block->size();
  }
  a.seen = split.seen(reader->id());
  a.unfinished = split.unfinished();
  return a;
}

// The events of one stretch of a day file, as the state machine reads them.
// Their texts live once each in the chunk's own pool: a day repeats the same
// sessions, folders and transcripts thousands of times.
struct EventChunk {
  std::unordered_set<std::string, KeyedHash> pool;  // nodes never move; texts from the agents' events
  std::vector<EventRef> events;

  const std::string* keep(const std::string& s) {
    auto it = pool.find(s);
    if (it == pool.end()) it = pool.insert(s).first;
    return &*it;
  }

  // The event with its texts in the pool.
  void add(const Event& ev) {
    EventRef r = event_ref(ev);
    for (const std::string** text : {&r.agent, &r.event, &r.session, &r.tool, &r.cwd, &r.log, &r.tool_use,
                                     &r.subagent_id, &r.note, &r.term_program, &r.term_pane, &r.agent_start})
      if (*text) *text = keep(**text);
    events.push_back(r);
  }

  void parse(std::string_view text, uint64_t& bad_lines) {
    events.reserve(events.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    each_event(text, [&](Event&& ev) { add(ev); }, bad_lines);
  }
};
using Chunk = std::shared_ptr<const EventChunk>;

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
    auto fresh = std::make_shared<EventChunk>();
    uint64_t fresh_bad = 0;
    auto a = read_appended(file, known ? &known->seen : nullptr,
                           [&](std::string_view lines) { fresh->parse(lines, fresh_bad); });
    if (!a) {
      std::lock_guard lock(c.mu);
      c.events.erase(key);
      continue;
    }
    if (a->restart) known = nullptr;
    if (!known || a->seen.consumed != known->seen.consumed) {
      auto next = std::make_shared<EventFile>();
      if (known) *next = *known;
      next->seen = std::move(a->seen);
      next->bad_lines += fresh_bad;
      if (!fresh->events.empty()) next->chunks.push_back(std::move(fresh));
      known = next;
      std::lock_guard lock(c.mu);
      c.events[key] = known;
    }
    set.chunks.insert(set.chunks.end(), known->chunks.begin(), known->chunks.end());
    set.bad_lines += known->bad_lines;
    if (!a->unfinished.empty()) {
      auto rest = std::make_shared<EventChunk>();
      rest->parse(a->unfinished, set.bad_lines);
      if (!rest->events.empty()) set.chunks.push_back(std::move(rest));
    }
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
  AckMap fresh;
  auto a = read_appended(file, known ? &known->seen : nullptr,
                         [&](std::string_view lines) { merge_acks(fresh, parse_acks(lines)); });
  if (!a) return {};
  if (a->restart) known = nullptr;
  if (!known || a->seen.consumed != known->seen.consumed) {
    auto next = std::make_shared<AckFile>();
    if (known) *next = *known;
    next->seen = std::move(a->seen);
    merge_acks(next->acks, fresh);
    known = next;
    std::lock_guard lock(c.mu);
    c.acks = known;
    c.acks_path = file.native();
  }
  AckMap acks = known->acks;
  merge_acks(acks, parse_acks(a->unfinished));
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

// A time-ordered id (UUID version 7, as Codex's) begins with its time, so
// sessions started within a minute share their first bytes: its random end
// tells them apart.
std::string_view title_id(std::string_view id) {
  const bool time_first = id.size() == 36 && id[8] == '-' && id[13] == '-' && id[14] == '7' && id[18] == '-' &&
                          id[23] == '-';
  return time_first ? id.substr(id.size() - kTitleIdBytes) : id_prefix(id, kTitleIdBytes);
}

std::string default_title(const SessionRecord& r) {
  std::string_view place = "?";
  if (r.cwd) {
    place = *r.cwd;
    size_t slash = place.rfind('/');
    if (slash != std::string_view::npos) place.remove_prefix(slash + 1);
  }
  return fmt::format("{} {}", place, title_id(r.session));
}

// A session found over by other means than its SessionEnd: its clock keeps
// the last real change.
void end_session(SessionRecord& r) {
  if (r.state == SessionState::ended) return;
  r.state = SessionState::ended;
  r.pending.reset();
  r.subagents.clear();
  r.background = false;
}

// Claude Code's transcripts name no context window: its models hold 200K
// tokens unless run with the 1M window, which a context past 200K shows.
// The status line's share, when there is one, is exact and comes first; this
// keeps every row in one unit.
constexpr uint64_t kClaudeWindow = 200000;
constexpr uint64_t kClaudeLongWindow = 1000000;
uint64_t claude_window(uint64_t tokens) { return tokens > kClaudeWindow ? kClaudeLongWindow : kClaudeWindow; }

// ---------------------------------------------------------------------------
// The names the registry gave, shared by every build of the process (the
// menu-bar count and the UI's polls)

struct NameStore {
  std::mutex mu;
  RegistryNames names;
};

NameStore& name_store() {
  static NameStore* r = new NameStore();  // never destroyed: builds may outlive exit's destructors
  return *r;
}

// The names of the Claude sessions still on the board's days.
RegistryNames recalled_names(const SessionMap& sessions) {
  NameStore& store = name_store();
  std::lock_guard lock(store.mu);
  std::erase_if(store.names, [&](const auto& kv) {
    return !sessions.count(std::pair<std::string_view, std::string_view>("claude", kv.first));
  });
  return store.names;
}

// Two builds at once each add what they saw.
void remember_names(const RegistryNames& names) {
  NameStore& store = name_store();
  std::lock_guard lock(store.mu);
  for (const auto& [session, name] : names) store.names[session] = name;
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

BoardSources board_sources() { return BoardSources{{claude_dir()}, true, true, read_excluded_list()}; }

Board build_board(uint64_t now, const BoardSources& sources) {
  Board board;
  board.now = now;
  BoardCounters& counters = board.counters;

  const Live live = sources.live ? read_live_file() : Live{};

  // Replay: every event of the last three UTC days in time order; equal
  // times keep their order of day and line.
  EventSet events = board_events(now);
  counters.bad_lines = events.bad_lines;
  std::vector<const EventRef*> order;
  size_t total = 0;
  for (const auto& c : events.chunks) total += c->events.size();
  order.reserve(total);
  for (const auto& c : events.chunks)
    for (const EventRef& ev : c->events) order.push_back(&ev);
  auto earlier = [](const EventRef* a, const EventRef* b) { return a->t < b->t; };
  // The logs are appended in time order but for a few racing lines.
  if (!std::is_sorted(order.begin(), order.end(), earlier)) std::stable_sort(order.begin(), order.end(), earlier);

  SessionMap sessions;
  for (const EventRef* ev : order) {
    switch (apply_event(sessions, *ev)) {
      case ApplyResult::no_session: ++counters.orphan_events; break;
      case ApplyResult::unknown_event: ++counters.unknown_events[fmt::format("{}:{}", *ev->agent, *ev->event)]; break;
      case ApplyResult::applied:
      case ApplyResult::ignored: break;
    }
  }

  // What a Claude session's transcript says of its run, before the registry
  // speaks: an interruption it records outdates the statuses before it.
  std::map<std::string_view, ClaudeRun> runs;
  for (auto& [key, rec] : sessions) {
    if (rec.agent != "claude" || !rec.log || !(rec.needs_ack || rec.state != SessionState::ended)) continue;
    if (fs::path(*rec.log).extension() != ".jsonl") continue;
    const ClaudeRun& run = runs[rec.session] = claude_run(*rec.log);
    settle_claude_interrupt(rec, run);
  }

  const std::vector<RegistryEntry> registry = read_session_registry(sources.claude_dirs);
  RegistryNames names = recalled_names(sessions);
  const RegistryView reg = apply_registry(registry, list_process_starts(registry), sessions, &names, now);
  counters.from_registry_only = reg.from_registry_only;
  remember_names(names);

  const AckMap acks = board_acks();

  std::vector<BoardEntry> rows;
  for (auto& [key, rec] : sessions) {
    if (rec.agent == "codex") settle_codex_turn(rec);
    if (rec.turn_done_at) {
      auto it = acks.find(key);
      if (it != acks.end() && it->second >= *rec.turn_done_at) rec.needs_ack = false;
    }

    // A one-shot run (`claude -p`, `codex exec`) ends with its turn, in the
    // terminal the user watched it in: its end is no news to them. Claude
    // Code keeps no registry entry for it, so the registry cannot tell
    // whether it still runs; the start of its transcript tells what it is.
    // A session already ended with nothing to acknowledge is not shown
    // whatever its start says: most of the days' sessions, left unread. The
    // menu bar's count reads the same starts as the page, or a one-shot run
    // that waits on the user would be ended there for want of a registry entry.
    // Claude Code resumes sessions into the same file, so what a Claude
    // session is comes from its latest lines; a screen of it that runs now
    // (a registry entry) is interactive, whatever the last turn was.
    TranscriptHead head;
    if (rec.log && (rec.needs_ack || rec.state != SessionState::ended)) head = board_row_head(rec);
    // A thread Codex runs for a session (a review) writes a rollout of its
    // own and runs the hooks under its own id: it is that session's work,
    // in a session the user never opened.
    if (head.parent && *head.parent != rec.session) continue;
    const bool claude = rec.agent == "claude";
    const bool on_screen = claude && reg.alive_sessions.count(rec.session) > 0;
    bool one_shot = head.one_shot == true;
    if (claude) {
      auto run = runs.find(rec.session);
      one_shot = run != runs.end() && run->second.one_shot == true;
    } else if (rec.agent == "codex") {
      one_shot = codex_one_shot(rec, head);
    }
    if (one_shot) rec.needs_ack = false;
    if (one_shot && !on_screen) {
      if (rec.state == SessionState::turn_done || rec.state == SessionState::failed) end_session(rec);
    }

    // Claude Code's registry names its live sessions; Codex's end hook comes
    // a minute after its screen is quit, and only once the user trusted it.
    std::optional<bool> alive;
    if (claude && !(one_shot && !on_screen))
      alive = on_screen;
    else if (rec.agent == "codex")
      alive = codex_session_alive(rec);
    if (alive == false) end_session(rec);  // its clock keeps the last real change

    const uint64_t age = now > rec.last_event_at ? now - rec.last_event_at : 0;
    const bool shown =
        rec.needs_ack || (rec.state != SessionState::ended && (age < kShownQuietMs || alive == true));
    if (!shown) continue;
    // The user asked to keep this folder's work out of kelto; a session that
    // was already running when the folder was added still has events.
    if (rec.cwd && std::any_of(sources.excluded_dirs.begin(), sources.excluded_dirs.end(),
                               [&](const std::string& f) { return is_under(*rec.cwd, f); }))
      continue;

    // A turn that left work running is read when that work is done: a
    // session at work has nothing to acknowledge yet.
    if (rec.state == SessionState::running) rec.needs_ack = false;

    BoardEntry e;
    e.alive = alive;
    e.stale = rec.state == SessionState::running && age > kStaleMs;
    // The registry names a session while its process runs; the name is kept
    // for when it has ended, and a session never named goes by what it was
    // first asked.
    auto title = reg.registry_titles.find(rec.session);
    auto named = claude ? names.find(rec.session) : names.end();
    if (title != reg.registry_titles.end())
      e.title = title->second;
    else if (named != names.end())
      e.title = named->second;
    else if (head.first_prompt)
      e.title = *head.first_prompt;
    else
      e.title = default_title(rec);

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
      const std::optional<uint64_t> window =
          (tail.context_window && *tail.context_window != 0) ? tail.context_window
          : rec.agent == "claude"                           ? std::optional<uint64_t>(claude_window(*tail.context_tokens))
                                                            : std::nullopt;
      if (window)
        e.context_percent = 100.0 * static_cast<double>(*tail.context_tokens) / static_cast<double>(*window);
      else
        e.context_tokens = tail.context_tokens;
    }
    e.last_prompt = std::move(tail.last_prompt);
    e.ask = std::move(tail.ask);
    e.rec = std::move(rec);
    rows.push_back(std::move(e));
  }

  // What was read of the files of sessions gone from the board's days goes.
  BoardKeys keys;
  auto name = [&](const SessionRecord& r) {
    if (!r.session.empty()) keys.insert(r.session);
    if (r.log) keys.insert(*r.log);
  };
  for (const auto& [key, rec] : sessions) name(rec);
  for (const BoardEntry& e : rows) name(e.rec);
  keep_board_keys(keys);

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

uint64_t count_attention(uint64_t now, const std::vector<fs::path>& claude_dirs,
                         const std::vector<std::string>& excluded_dirs) {
  return count_attention(build_board(now, BoardSources{claude_dirs, false, false, excluded_dirs}));
}

uint64_t count_attention() {
  BoardSources sources = board_sources();
  return count_attention(now_ms(), sources.claude_dirs, sources.excluded_dirs);
}

}  // namespace kelto
