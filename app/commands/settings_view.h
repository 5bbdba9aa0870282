// The one record through which the settings screen sees everything it shows:
// the settings, the excluded folders, the hook entries per agent file, the
// hook program's copy, the status line for the user and per project, and the
// note mirror. Every command that changes any of them answers a fresh one.
#pragma once

#include "codex_hook_trust.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/install.h"
#include "agents/statusline.h"
#include "commands/dispatch.h"
#include "notes/writer.h"
#include "settings.h"
#include "shared/paths.h"

namespace kelto::commands {

struct AgentHooks {
  std::string agent;  // claude or codex
  bool present = false;
  std::vector<HookStatus> targets;
};

struct MirrorView {
  std::optional<std::string> dir;
  std::optional<ObsidianVault> vault;  // the connected vault, when Obsidian lists it
  bool vault_missing = false;
  std::optional<std::string> last_error;
  // Reports whose note is not written, each until a write of it succeeds.
  uint64_t failed = 0;
  uint64_t notes = 0;
  uint64_t left_behind = 0;  // notes at the paths of a layout since changed, no longer written
  uint64_t beside = 0;  // notes written beside a file of the user's with the note's name
  // Temporary files of the mirror folder that hold a save of the user's a
  // write cut short left there, below the folder; told until the user
  // moves or removes them (kelto never does).
  std::vector<std::string> stranded;
  std::optional<uint64_t> last_saved;
  std::vector<std::string> samples;  // today's day, week and month note
  std::vector<NotesElsewhere> elsewhere;  // former folders that still hold notes
};

struct SettingsView {
  Settings settings;
  std::vector<std::string> models;
  std::vector<std::string> excluded;
  std::vector<AgentHooks> agents;  // claude, then codex
  std::string data_dir;
  std::string hook_binary;
  bool hook_binary_present = false;
  std::string statusline;  // off, on or disconnected
  bool statusline_had_original = false;
  // Claude Code's user settings hold a status line of the user's own now:
  // before kelto's is switched on, the user is told theirs stays visible.
  bool statusline_user_line = false;
  bool statusline_show_line = true;
  MirrorView mirror;
  std::vector<StatuslineProject> statusline_projects;
  // Codex homes whose hooks.json holds kelto entries Codex does not run yet.
  std::vector<CodexHookTrust> codex_untrusted;
  // Temporary files beside the agents' settings and the projects' settings
  // that hold a save of the user's a change could not put back (a killed
  // change, a program that made the file anew meanwhile): told until the
  // user moves or removes them (kelto never does).
  std::vector<std::string> settings_stranded;
};

// Reads every source afresh; never fails (what cannot be read falls back).
SettingsView build_settings_snapshot();
// The same at a given instant and local UTC offset.
SettingsView build_settings_snapshot_at(uint64_t now, int64_t offset_seconds);

Json serialize_settings_view(const SettingsView& view);

// The answer of every command that ends with a fresh view. `warning`: the
// command's own save is in place but its flush to the disk failed
// (Error::in_place); the view carries the text for the screen to show.
Result<Json> settings_view_answer(std::optional<std::string> warning = std::nullopt);

// What a command does with its save's outcome: nothing to warn of (saved),
// a warning (in place, its flush failed), or the error it answers (not
// saved).
Result<std::optional<std::string>> save_outcome(const Status& saved);

// The rest of `path` after the folder `base`, whole components compared
// (empty components ignored); nothing when `path` is not inside `base`.
// A path equal to `base` gives an empty rest.
std::optional<std::string> path_inside(const std::filesystem::path& path, const std::filesystem::path& base);

// Whether the metadata of a path can be read (links followed), and whether
// it is a folder: the views' "present" facts.
bool metadata_readable(const std::filesystem::path& p);
bool is_folder(const std::filesystem::path& p);

// "off", "on" or "disconnected" from the saved state and Claude Code's
// user settings as they are now.
std::string statusline_state_name();

}  // namespace kelto::commands
