// The live file `claude-live.json`: the account's rate-limit windows and,
// per Claude Code session, the model and context-window use, as the status
// line last saw them. kelto-hook writes it on every status-line run; kelto
// reads it for the board and the usage figures. One definition for both, so
// that what one writes the other always reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared/json.h"
#include "shared/result.h"

namespace kelto {

namespace fs = std::filesystem;

struct Window {
  double used_percent = 0;
  std::optional<uint64_t> resets_at;  // ms since the epoch
  bool operator==(const Window&) const = default;
};

struct Limits {
  std::optional<Window> five_hour;
  std::optional<Window> seven_day;
  std::optional<Window> spend;
  uint64_t at = 0;  // when these windows were recorded, ms
  bool operator==(const Limits&) const = default;
};

struct SessionLive {
  std::optional<std::string> model;
  std::optional<double> context_percent;
  uint64_t at = 0;  // when the status line last ran for this session, ms
  bool operator==(const SessionLive&) const = default;
};

struct Live {
  std::optional<Limits> limits;
  std::map<std::string, SessionLive> sessions;  // byte order of the id
  bool operator==(const Live&) const = default;
};

// `claude-live.json` in the data folder.
fs::path live_file_path();
// The lock file beside it that orders the status line's read-merge-write.
fs::path live_lock_path();

// The whole text as one Live, strictly: a repeated key, a wrong type, a
// missing required member or trailing text fails the whole file.
std::optional<Live> parse_live(std::string_view text);

// Reads a live file; anything missing, unreadable or invalid is the empty
// Live (no limits, no sessions).
Live load_live(const fs::path& path);

// One window member of the object being written: the key, then null when
// there is no window, else {used_percent, resets_at}. A window whose
// percentage is not finite is written as null: JSON has no number for it,
// and a null `used_percent` would make the whole file unreadable.
void write_window_entry(json::Json& obj, std::string_view key, const std::optional<Window>& w);

// Compact JSON, members in their fixed order, sessions in byte order.
std::string serialize_live(const Live& live);

// Writes the live file through a temporary file beside it and a rename, so
// readers see the old or the new file, never a part of one.
Status write_live_file(const fs::path& path, const Live& live);

}  // namespace kelto
