/*
 * Reads the files other processes append for the live board: the daily event logs and acks.jsonl.
 * Text is split at line feeds, and each line is parsed by the calling thread's simdjson parser. A
 * line counts only if its root is an object with no repeated key at any depth. Every known member
 * must then have its expected type, so one wrong member drops the whole line, while unknown
 * members are ignored. read_events reads the day files oldest first, parses them into one reserved
 * vector, and sorts by `t` only when the events are out of order. Acks keep the latest time per
 * pair.
 */
#include "events.h"

#include <algorithm>

#include <simdjson.h>

#include "shared/files.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

namespace dom = simdjson::dom;

fs::path events_dir() { return data_dir() / "events"; }
fs::path acks_path() { return data_dir() / "acks.jsonl"; }

namespace {

// The event logs are the largest files the board reads on every build, so
// their lines go through simdjson; its DOM checks UTF-8, syntax and trailing
// text, and the checks below add what our formats require beyond that.

bool keys_unique(dom::object obj);

// No object anywhere inside `v` repeats a key.
bool all_keys_unique(dom::element v) {
  // Mutually recursive with keys_unique: objects are checked there (which itself descends into
  // their values), arrays element by element, and scalars pass.
  switch (v.type()) {
    case dom::element_type::OBJECT: {
      dom::object obj;
      return v.get_object().get(obj) == simdjson::SUCCESS && keys_unique(obj);
    }
    case dom::element_type::ARRAY: {
      dom::array arr;
      if (v.get_array().get(arr) != simdjson::SUCCESS) return false;
      for (dom::element e : arr)
        if (!all_keys_unique(e)) return false;
      return true;
    }
    default:
      return true;
  }
}

// The first 32 keys are compared pairwise as they arrive. From the 33rd key on, every key, those
// 32 included, goes into `big`, which is sorted once at the end, so a 40th key equal to the 3rd is
// still caught. Nested values are checked as each member is visited, so a deep repeat returns
// early.
bool keys_unique(dom::object obj) {
  // Objects of ours hold a dozen keys or so: a pairwise check on the stack
  // beats sorting.
  constexpr size_t kSmall = 32;
  std::string_view small[kSmall];
  std::vector<std::string_view> big;
  size_t n = 0;
  for (dom::key_value_pair kv : obj) {
    if (n < kSmall) {
      for (size_t i = 0; i < n; ++i)
        if (small[i] == kv.key) return false;
      small[n] = kv.key;
    } else {
      if (big.empty()) big.assign(small, small + kSmall);
      big.push_back(kv.key);
    }
    ++n;
    if (!all_keys_unique(kv.value)) return false;
  }
  if (!big.empty()) {
    std::sort(big.begin(), big.end());
    if (std::adjacent_find(big.begin(), big.end()) != big.end()) return false;
  }
  return true;
}

// Per thread: the board builds on several threads at once.
dom::parser& line_parser() {
  thread_local dom::parser p;
  return p;
}

// The line as one object whose keys never repeat, or nothing.
std::optional<dom::object> parse_object_line(std::string_view line) {
  dom::element root;
  // The `true` asks simdjson to copy the line into padded memory, since a string_view slice has no
  // readable padding past its end. The object returned lives in this thread's parser and is valid
  // only until that parser's next parse.
  if (line_parser().parse(line.data(), line.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  if (!keys_unique(obj)) return std::nullopt;
  return obj;
}

bool read_text(dom::element v, std::string* out) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out->assign(s);
  return true;
}

// Text or null (null leaves the member absent).
bool read_optional_text(dom::element v, std::optional<std::string>* out) {
  // Null is accepted as a value and leaves the member empty.
  if (v.is_null()) {
    out->reset();
    return true;
  }
  std::string s;
  if (!read_text(v, &s)) return false;
  *out = std::move(s);
  return true;
}

bool read_u64(dom::element v, uint64_t* out) { return v.get_uint64().get(*out) == simdjson::SUCCESS; }

bool read_u32(dom::element v, uint32_t* out) {
  uint64_t u;
  // Values above 2^32-1, such as 4294967296, fail rather than wrap.
  if (!read_u64(v, &u) || u > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(u);
  return true;
}

bool read_term(dom::element v, Term* out) {
  dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  using PaneMember = std::optional<std::string> Term::*;
  static constexpr std::pair<std::string_view, PaneMember> kMembers[] = {
      {"program", &Term::program},
      {"vimo_pane", &Term::vimo_pane},
      {"tmux_pane", &Term::tmux_pane},
      {"iterm_session", &Term::iterm_session},
  };
  // Keys other than the four are ignored; a pane key that is neither text nor null fails the whole
  // Term, and so the whole event.
  for (dom::key_value_pair kv : obj) {
    for (const auto& [k, m] : kMembers)
      if (kv.key == k && !read_optional_text(kv.value, &(out->*m))) return false;
  }
  return true;
}

bool read_keys(dom::element v, std::vector<std::string>* out) {
  dom::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return false;
  for (dom::element e : arr) {
    std::string s;
    if (!read_text(e, &s)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

using TextMember = std::optional<std::string> Event::*;

// The event's members that hold a text or nothing, by key.
TextMember optional_text_member(std::string_view key) {
  static constexpr std::pair<std::string_view, TextMember> kMembers[] = {
      {"session", &Event::session},         {"tool", &Event::tool},
      {"cwd", &Event::cwd},                 {"log", &Event::log},
      {"tool_use", &Event::tool_use},       {"turn", &Event::turn},
      {"note", &Event::note},               {"subagent_id", &Event::subagent_id},
      {"subagent_type", &Event::subagent_type}, {"why", &Event::why},
      {"agent_start", &Event::agent_start},
  };
  // A null member pointer for any other key lets event_from go on to its remaining key checks.
  for (const auto& [k, m] : kMembers)
    if (k == key) return m;
  return nullptr;
}

std::optional<Event> event_from(dom::object obj) {
  Event ev;
  bool has_v = false, has_t = false, has_agent = false, has_event = false;
  for (dom::key_value_pair kv : obj) {
    std::string_view k = kv.key;
    dom::element v = kv.value;
    bool ok = true;
    // `ok = has_x = read...` makes one failed read both mark the member missing and end the line
    // at the check below; the four required members have no null form.
    if (k == "v") {
      ok = has_v = read_u32(v, &ev.v);
    } else if (k == "t") {
      ok = has_t = read_u64(v, &ev.t);
    } else if (k == "agent") {
      ok = has_agent = read_text(v, &ev.agent);
    } else if (k == "event") {
      ok = has_event = read_text(v, &ev.event);
    } else if (auto slot = optional_text_member(k)) {
      ok = read_optional_text(v, &(ev.*slot));
    } else if (k == "background") {
      // Null here keeps the member absent instead of failing, unlike term and keys.
      if (!v.is_null()) {
        uint64_t n;
        ok = read_u64(v, &n);
        if (ok) ev.background = n;
      }
    } else if (k == "ppid" || k == "agent_pid") {
      if (!v.is_null()) {
        uint32_t p;
        ok = read_u32(v, &p);
        // The conditional yields a reference, so it picks which member receives `p`.
        if (ok) (k == "ppid" ? ev.ppid : ev.agent_pid) = p;
      }
    } else if (k == "term") {
      Term term;
      ok = read_term(v, &term);  // null is not a Term
      if (ok) ev.term = std::move(term);
    } else if (k == "keys") {
      ok = read_keys(v, &ev.keys);  // null is not a list
    }
    if (!ok) return std::nullopt;
  }
  // Any of v, t, agent or event missing drops the line.
  if (!has_v || !has_t || !has_agent || !has_event) return std::nullopt;
  return ev;
}

bool is_blank(std::string_view line) { return text::trim(line).empty(); }

// Hands over each line without its line feed: a, line feed, line feed, b gives a, an empty line
// and b. A final line feed yields no empty last line, since the loop stops at the end of the text.
template <class F>
void for_each_line(std::string_view text, F f) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    f(text.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

std::vector<fs::path> event_day_files(uint64_t now, uint32_t days) {
  if (days < 1) days = 1;
  std::vector<fs::path> out;
  fs::path dir = events_dir();
  // Counts k down from days-1 to 0 so the files come out oldest first; with days=3 the instants
  // are now minus two days, now minus one day, then now. An instant before the epoch clamps to 0.
  for (uint32_t k = days; k-- > 0;) {
    uint64_t back = static_cast<uint64_t>(k) * 86400000ull;
    uint64_t at = now > back ? now - back : 0;
    fs::path file = dir / (ms_to_date(at) + ".jsonl");
    // Near the epoch the clamped instants share a day: read that file once.
    if (out.empty() || out.back() != file) out.push_back(std::move(file));
  }
  return out;
}

std::optional<Event> parse_event_line(std::string_view line) {
  auto obj = parse_object_line(line);
  if (!obj) return std::nullopt;
  return event_from(*obj);
}

void each_event(std::string_view text, const std::function<void(Event&&)>& take, uint64_t& bad_lines) {
  for_each_line(text, [&](std::string_view line) {
    // Blank lines are skipped without counting as bad.
    if (is_blank(line)) return;
    auto ev = parse_event_line(line);
    if (ev)
      take(std::move(*ev));
    else
      ++bad_lines;
  });
}

void parse_event_text(std::string_view text, std::vector<Event>& out, uint64_t& bad_lines) {
  // Events are large records: one allocation for the whole text, not a
  // series of copies as the list grows.
  out.reserve(out.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  each_event(text, [&](Event&& ev) { out.push_back(std::move(ev)); }, bad_lines);
}

std::vector<Event> read_events(uint64_t now, uint32_t days, uint64_t& bad_lines) {
  std::vector<std::string> texts;
  size_t lines = 0;
  for (const fs::path& file : event_day_files(now, days)) {
    auto text = files::read_file(file);
    if (!text) continue;
    // Line feeds plus one is an upper bound on the events each file can yield, so the single
    // reserve below covers them all.
    lines += static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) + 1;
    texts.push_back(std::move(*text));
  }
  std::vector<Event> out;
  out.reserve(lines);
  for (const std::string& text : texts) parse_event_text(text, out, bad_lines);
  auto earlier = [](const Event& a, const Event& b) { return a.t < b.t; };
  // The logs are appended in time order save for a few racing lines, and
  // events are large: sort positions, then move each event once.
  if (std::is_sorted(out.begin(), out.end(), earlier)) return out;
  // Indices are stable-sorted by `t`, so equal times keep their day and line order; each event is
  // then moved once into `sorted`, and the moved-from shells left in `out` are discarded.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return earlier(out[a], out[b]); });
  std::vector<Event> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

Live read_live_file() { return load_live(live_file_path()); }

AckMap parse_acks(std::string_view text) {
  AckMap acks;
  // Unlike event lines, an unusable ack line is dropped without being counted anywhere.
  for_each_line(text, [&](std::string_view line) {
    auto obj = parse_object_line(line);
    if (!obj) return;
    std::string agent, session;
    uint64_t t = 0;
    bool has_agent = false, has_session = false, has_t = false;
    for (dom::key_value_pair kv : *obj) {
      bool ok = true;
      if (kv.key == "agent")
        ok = has_agent = read_text(kv.value, &agent);
      else if (kv.key == "session")
        ok = has_session = read_text(kv.value, &session);
      else if (kv.key == "t")
        ok = has_t = read_u64(kv.value, &t);
      if (!ok) return;
    }
    if (!has_agent || !has_session || !has_t) return;
    // A new pair starts at 0 and std::max keeps the largest time, so several acks of one pair
    // leave the latest, whatever their order in the file.
    uint64_t& slot = acks[{std::move(agent), std::move(session)}];
    slot = std::max(slot, t);
  });
  return acks;
}

AckMap read_acks() {
  auto text = files::read_file(acks_path());
  if (!text) return {};
  return parse_acks(*text);
}

}  // namespace kelto
