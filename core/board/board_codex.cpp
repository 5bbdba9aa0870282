// What Codex tells only its rollout file: a turn the user interrupted. Codex
// runs no hook when an approval is declined (Esc) or a turn is stopped
// (Ctrl-C); it writes an `event_msg` of type `turn_aborted` with the reason
// "interrupted" into the rollout that its events name.
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "board/board.h"
#include "board/board_grown.h"
#include "shared/files.h"
#include "shared/keyed_hash.h"
#include "shared/time.h"

namespace kelto {

namespace {

constexpr uint64_t kWindows[] = {128u << 10, 1u << 20, 4u << 20};
constexpr std::string_view kAborted = "\"turn_aborted\"";

struct ScanResult {
  std::optional<uint64_t> aborted;  // the latest interruption at `since` or later
  bool reaches_since = false;       // a line before `since` was read: nothing earlier matters
};

std::optional<uint64_t> line_time(simdjson::dom::element doc) {
  std::string_view ts;
  if (doc["timestamp"].get_string().get(ts)) return std::nullopt;
  return parse_rfc3339_ms(ts);
}

ScanResult scan_rollout_window(std::string bytes, bool mid_file, uint64_t since) {
  const size_t len = bytes.size();
  bytes.resize(len + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser parser;
  ScanResult r;
  bool first = true;
  bool dated = false;  // the window's first whole line with a time was read
  for (size_t i = 0; i < len;) {
    const char* start = bytes.data() + i;
    const void* nl = std::memchr(start, '\n', len - i);
    size_t j = nl ? static_cast<size_t>(static_cast<const char*>(nl) - bytes.data()) : len;
    const std::string_view line(start, j - i);
    const bool cut = first && mid_file;
    first = false;
    i = j + 1;
    if (cut || line.empty()) continue;
    // Rollout lines are in time order: only the first one's time and the
    // aborted turns' lines need parsing.
    const bool aborted = line.find(kAborted) != std::string_view::npos;
    if (dated && !aborted) continue;
    simdjson::dom::element doc;
    if (parser.parse(start, line.size(), false).get(doc)) continue;
    auto t = line_time(doc);
    if (!t) continue;
    if (!dated) {
      dated = true;
      if (*t < since) r.reaches_since = true;
    }
    if (!aborted || *t < since) continue;
    std::string_view type, kind, reason;
    if (doc["type"].get_string().get(type) || type != "event_msg") continue;
    auto payload = doc["payload"];
    if (payload["type"].get_string().get(kind) || kind != "turn_aborted") continue;
    // A turn replaced by the next prompt is followed by that prompt's own
    // event; only the user's interruption ends the turn without one.
    if (payload["reason"].get_string().get(reason) || reason != "interrupted") continue;
    r.aborted = r.aborted ? std::max(*r.aborted, *t) : *t;
  }
  return r;
}

// What the last look at a rollout found: the latest interruption at `since`
// or later, up to the mark.
struct Looked {
  uint64_t since = 0;
  uint64_t size = 0;
  GrownMark mark;
  std::optional<uint64_t> aborted;
};

struct Cache {
  std::mutex mu;
  // By rollout path: a text from the agent's events.
  std::unordered_map<std::string, Looked, KeyedHash> by_path;
};

Cache& cache() {
  static Cache* c = new Cache();  // never destroyed: builds may run while the process exits
  return *c;
}

// From the end of the file back, in growing windows, as far as `since`.
Looked scan_rollout(const fs::path& rollout, const files::FileIdentity& id, uint64_t size, uint64_t since) {
  Looked l{since, size, {}, std::nullopt};
  for (uint64_t window : kWindows) {
    const uint64_t offset = size > window ? size - window : 0;
    auto bytes = files::read_range(rollout, offset, window);
    if (!bytes) return Looked{since, size, {}, std::nullopt};
    if (window == kWindows[0]) l.mark = mark_after(id, offset, *bytes);
    ScanResult r = scan_rollout_window(std::move(*bytes), offset > 0, since);
    if (r.aborted || r.reaches_since || offset == 0) {
      l.aborted = r.aborted;
      break;
    }
  }
  return l;
}

}  // namespace

std::optional<uint64_t> codex_interrupted_since(const fs::path& rollout, uint64_t since) {
  struct stat st;
  if (::stat(rollout.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const files::FileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  Cache& c = cache();
  std::optional<Looked> known;
  {
    std::lock_guard lock(c.mu);
    auto it = c.by_path.find(rollout.native());
    if (it != c.by_path.end() && it->second.since == since && it->second.mark.id == id) known = it->second;
  }
  if (known && known->size == size) return known->aborted;
  // A turn writes the rollout all along: only its new lines are read, and an
  // interruption among them is the latest.
  std::optional<Grown> grown;
  if (known) grown = read_grown(rollout, known->mark, kWindows[std::size(kWindows) - 1]);
  Looked next;
  if (grown) {
    next = *known;
    next.size = size;
    next.mark = grown->mark;
    if (auto at = scan_rollout_window(std::move(grown->lines), false, since).aborted) next.aborted = at;
  } else {
    next = scan_rollout(rollout, id, size, since);
  }
  std::lock_guard lock(c.mu);
  c.by_path[rollout.native()] = next;
  return next.aborted;
}

void settle_codex_interrupt(SessionRecord& rec) {
  if (rec.state != SessionState::permission && rec.state != SessionState::running) return;
  if (!rec.log || fs::path(*rec.log).extension() != ".jsonl") return;
  auto at = codex_interrupted_since(*rec.log, rec.state_since);
  if (!at) return;
  rec.set_state(SessionState::turn_done, *at);
  rec.pending.reset();
}

}  // namespace kelto
