// The reading side of the files that others write for the live board: the
// daily event logs and the live file (written by kelto-hook) and
// `acks.jsonl` (written when the user acknowledges a session). No reader
// here ever fails: what cannot be used is dropped, and event lines dropped
// that way are counted for the board.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/json.h"
#include "shared/live.h"

namespace kelto {

namespace fs = std::filesystem;

// The terminal an agent runs in. The three pane keys are held in the order
// in which a session's pane is picked: vimo, tmux, iTerm.
struct Term {
  std::optional<std::string> program;
  std::optional<std::string> vimo_pane;
  std::optional<std::string> tmux_pane;
  std::optional<std::string> iterm_session;
  bool operator==(const Term&) const = default;
};

// One line of a day file of the event log.
struct Event {
  uint32_t v = 0;
  uint64_t t = 0;  // ms since the epoch
  std::string agent;
  std::string event;
  std::optional<std::string> session;
  std::optional<std::string> tool;
  std::optional<std::string> cwd;
  std::optional<std::string> log;
  std::optional<std::string> tool_use;
  std::optional<std::string> turn;
  std::optional<std::string> note;
  std::optional<std::string> subagent_id;
  std::optional<std::string> subagent_type;
  std::optional<std::string> why;
  // How many background tasks a Stop left running; older lines lack it.
  std::optional<uint64_t> background;
  std::optional<uint32_t> ppid;
  // The agent's own process and its start time (the hook's parent may be a
  // shell that ended with the hook).
  std::optional<uint32_t> agent_pid;
  std::optional<std::string> agent_start;
  std::optional<Term> term;       // absent: no terminal values
  std::vector<std::string> keys;  // absent: empty
  bool operator==(const Event&) const = default;
};

// (agent, session) -> the latest acknowledgement time, ms.
using AckMap = std::map<std::pair<std::string, std::string>, uint64_t>;

// The folder `events` in the data folder; nothing is created.
fs::path events_dir();
// `acks.jsonl` in the data folder; nothing is created.
fs::path acks_path();

// The day files of the last `days` UTC days up to the day of `now`, oldest
// first (`days` below 1 counts as 1).
std::vector<fs::path> event_day_files(uint64_t now, uint32_t days);

// One line of a day file. Fails on anything but one whole, valid event
// object: invalid UTF-8, a repeated key, a wrong type, a missing member,
// trailing text.
std::optional<Event> parse_event_line(std::string_view line);

// Every event in `text` (lines split at line feeds), in order. A blank line
// is skipped; any other line that is not an event adds one to `bad_lines`.
void parse_event_text(std::string_view text, std::vector<Event>& out, uint64_t& bad_lines);
// The same, handing each event to `take` as it is read, for readers that
// keep less than the whole record.
void each_event(std::string_view text, const std::function<void(Event&&)>& take, uint64_t& bad_lines);

// The events of the last `days` UTC days, sorted by `t` (stable: equal times
// keep their order of day and line). A missing or unreadable day file adds
// nothing. One bad line (a torn append, a stray byte) costs that line only.
std::vector<Event> read_events(uint64_t now, uint32_t days, uint64_t& bad_lines);

// The live file; empty when missing, unreadable or invalid.
Live read_live_file();

// Every usable line of acks.jsonl, the latest time per (agent, session).
AckMap read_acks();
// The same from the text of such a file.
AckMap parse_acks(std::string_view text);

// One rate-limit window as a member of the object being written, in the
// live file's form, for answers that carry the windows.
inline void serialize_limit_window(json::Json& obj, std::string_view key, const std::optional<Window>& w) {
  write_window_entry(obj, key, w);
}

}  // namespace kelto
