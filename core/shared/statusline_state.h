// `statusline.json`: what the installation of kelto's status line replaced,
// so that kelto-hook can still run the user's own status line and the
// change can be undone. kelto writes it; kelto-hook only reads it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared/json.h"
#include "shared/result.h"

namespace kelto {

namespace fs = std::filesystem;

// Recognises our own status-line command wherever it was installed.
inline constexpr std::string_view STATUSLINE_MARKER = "# kelto statusline";

// A project whose own status line kelto wraps.
struct ProjectWrap {
  json::Json original;      // the project's own status-line value (null: none)
  json::Json local_before;  // settings.local.json's statusLine before ours (null: none)
  bool created_file = false;
  bool excluded = false;
  bool operator==(const ProjectWrap&) const = default;
};

struct Saved {
  bool enabled = false;
  json::Json original;  // the user's statusLine before ours (null: none)
  bool original_null = false;  // ... written as null by the user, not absent
  // The user's statusLine given back when kelto's line was switched off: a
  // copy saved back that was read while kelto's line was in brings kelto's
  // command back, and the user's own line must still be there to give back.
  std::optional<json::Json> released_original;
  bool show_line = true;
  std::map<std::string, ProjectWrap> projects;  // by folder, byte order
  // Projects kelto unwrapped, as their wrap was: a program that saves a
  // copy read while kelto's line was in (an editor's old buffer, Claude
  // Code's own save) brings kelto's command back, and the project's own line
  // must still be there to give back. Written only when there is one.
  std::map<std::string, ProjectWrap> released;
  bool operator==(const Saved&) const = default;
};

fs::path statusline_state_path();

// The text as a Saved, or nothing when it is not one (a repeated key, a
// missing `enabled`, a project without `original`, a wrong type).
std::optional<Saved> parse_statusline_state(std::string_view text);

// Never fails: anything unreadable is the default state.
Saved load_statusline_state();

// The pretty two-space form, keys in their fixed order, no final line feed.
std::string serialize_statusline_state(const Saved& state);

// Replaces the file through a temporary file and a rename: a reader (the
// status line runs at any moment) must never see half a file, which would
// read as the default state and forget the user's own command.
Status save_statusline_state(const Saved& state);

// Whether a statusLine value is one of ours: an object whose `command` is a
// text holding STATUSLINE_MARKER.
bool is_own_statusline(const json::Json& value);

// Takes `statusLine` out of a settings object (other keys keep their order)
// and answers it, or nothing when there was none.
std::optional<json::Json> remove_statusline_key(json::Json& settings);

}  // namespace kelto
