// Claude Code's status line as kelto installs it: the commands written into
// the user's and a project's settings, which start kelto-hook's status-line
// mode behind a guard so that a missing program shows nothing instead of an
// error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/install.h"
#include "shared/json.h"
#include "shared/result.h"

namespace kelto {

// The user-level status-line command for the hook program at `program`.
std::string user_statusline_command(const std::filesystem::path& program = hook_program_path());

// The status-line command of the project at `folder`.
std::string project_statusline_command(std::string_view folder,
                                       const std::filesystem::path& program = hook_program_path());

// ---- Project folders ----------------------------------------------------

// A project folder names the files that are rewritten and goes into a shell
// command: only an absolute path in UTF-8 with no "." or ".." part and no
// control character is taken, and, with `must_exist`, only an existing
// folder. The error names the folder quoted as a JSON string.
Status check_project_folder(std::string_view folder, bool must_exist);

// Runs `change`, which records a status line in statusline.json before the
// file it changes carries kelto's command (a file carrying it while the
// line it replaced is stored nowhere would lose that line). When the change
// fails and `stands` finds the file without kelto's command, the record goes
// back to what it was: the settings view reports only what stands, never a
// switch that did not happen as a line another tool took away.
Status change_then_record_what_stands(const std::function<Status()>& change, const std::function<bool()>& stands);

// ---- The user's status line ---------------------------------------------

// Puts kelto's status-line command into Claude Code's user settings, keeping
// the user's own value in statusline.json (on), or puts that value back and
// unwraps every wrapped project (off).
Status switch_user_statusline(bool on, bool show_line);

// ---- Project status lines -----------------------------------------------

// One project with a status line of its own, as the settings view lists it.
struct StatuslineProject {
  std::string root;
  std::string command;
  bool wrapped = false;       // its settings.local.json carries our command
  bool disconnected = false;  // statusline.json has an entry, the file no longer our command
  bool operator==(const StatuslineProject&) const = default;
};

// {root, command, wrapped, disconnected}.
json::Json statusline_project_json(const StatuslineProject& p);

// The folders of Claude Code's events of the last 30 days (byte order), then
// those of statusline.json, each once; a folder without a status line of its
// own gives no row. Never fails.
std::vector<StatuslineProject> list_statusline_projects(uint64_t now);

// Writes the project status-line command into the folder's
// .claude/settings.local.json, records the project's own status line in
// statusline.json and keeps the changed file out of git. An already wrapped
// folder is left as it is.
Status wrap_project_statusline(std::string_view folder);

// Undoes wrap_project_statusline; a folder without an entry in
// statusline.json is no error and nothing is written.
Status unwrap_project_statusline(std::string_view folder);

// Wraps (on) or unwraps the folders in order, stopping at the first error;
// no folders means every listed project whose `wrapped` differs from `on`.
Status set_project_statuslines(const std::vector<std::string>& folders, bool on, uint64_t now);

// ---- Lines in a repository's info/exclude -------------------------------

// The exclude pattern of a project's settings.local.json: "/" and its path
// below the top of the work tree, glob characters escaped; a folder that
// does not lie under `top` gives "/.claude/settings.local.json".
std::string exclude_pattern(const std::filesystem::path& folder, const std::filesystem::path& top);

// `text` with the marker line and `pattern` appended (a line feed first when
// the last line has none), or nothing when a line already is the pattern.
std::optional<std::string> add_exclude_lines(std::string_view text, std::string_view pattern);

// `text` without the marker line that is directly followed by `pattern`
// and without that pattern line (the marker and pattern lines of other
// projects stay), or nothing when there is no such pair. Every other byte
// stays as it was.
std::optional<std::string> remove_exclude_lines(std::string_view text, std::string_view pattern);

}  // namespace kelto
