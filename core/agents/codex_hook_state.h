// What Codex's config.toml says of kelto's entries in the hooks.json beside
// it: Codex runs an entry only once the user trusted it (its startup review,
// `t` in /hooks), and not while the user has switched it off in /hooks
// (space or Enter there). Both files are the user's and Codex's: only read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto {

// "PreToolUse" -> "pre_tool_use", as Codex names an event in its keys.
std::string codex_event_key(std::string_view event);

// One `[hooks.state."<key>"]` table of a config.toml.
struct CodexHookState {
  std::string trusted_hash;
  bool enabled = true;
};

// The `[hooks.state."<key>"]` tables of a config.toml, key by key. A file
// Codex could not read either holds none.
std::vector<std::pair<std::string, CodexHookState>> read_codex_hook_states(std::string_view toml);

// One of kelto's entries in a Codex hooks.json, with what config.toml
// holds for it (none: never reviewed).
struct CodexOwnEntry {
  std::string event;  // as hooks.json names it
  std::string command;
  std::optional<CodexHookState> state;
};

// kelto's entries of one Codex hooks.json, in the file's order; none when
// it does not read.
std::vector<CodexOwnEntry> codex_own_entries(const std::filesystem::path& hooks_json);

// Whether the user switched kelto's entry for `event` off in /hooks in the
// Codex home `codex_home` (every such entry there). Cached by the two
// files' identity, size and times.
bool codex_hook_switched_off(const std::filesystem::path& codex_home, std::string_view event);

}  // namespace kelto
