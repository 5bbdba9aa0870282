// Launch at login as an XDG autostart entry: kelto.desktop in the autostart
// folder of the user's configuration folder, which every freedesktop session
// starts at login. With the launcher's change, the desktop's entries as the
// Qt-free part of the app: both are changes of a user's file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/result.h"
#include "shared/user_file_change.h"

namespace kelto::platform {

// $XDG_CONFIG_HOME/autostart/kelto.desktop when XDG_CONFIG_HOME is an
// absolute path, else ~/.config/autostart/kelto.desktop; nothing without a
// home.
std::optional<std::filesystem::path> autostart_file();

// One argument of a desktop entry's Exec key, quoted as the format asks.
std::string quote_exec_argument(std::string_view arg);

// The value of an entry's Exec key that starts `program` with no arguments:
// the program quoted, or, when its path holds a "%", env with the program
// as its argument. GLib looks for an entry's program before it reads the
// field codes, so it would look for a "%%" folder, find no program and not
// load the entry at all; env it finds, and "%%" then reaches env as "%".
std::string exec_value(std::string_view program);

// The program of an entry's Exec key when it is one argument quoted as
// quote_exec_argument writes it, alone or after env as exec_value writes
// it; nothing otherwise.
std::optional<std::string> exec_program(std::string_view entry);

// A program path an entry can start: absolute, valid UTF-8, and no control
// character (a tab or a line break would make the entry invalid or add a
// key of its own). The refusal names `what` ("실행기", "로그인 항목").
Status check_entry_program(std::string_view program, std::string_view what);

// The entry an app writes for a program path: the login entry, the
// launcher.
using EntryFor = std::function<Result<std::string>(std::string_view program)>;

// Puts `bytes` at `file` through the one change of a user's file, never
// through a link: whatever is there and is not ours (a link, a user's own
// file) is first kept whole beside it under a free "<name>.bak-<ms>" (taken
// without replacing anything), and the entry takes the name only while it
// is free; a file with these very bytes is left alone. An entry is ours
// when `entry_for` (when given) writes exactly it for the program its Exec
// key names: the same app's entry for another program path. A folder by
// that name is an error. `writer`: which of the app's files it is.
Status place_desktop_file(files::UserFileWriter writer, const std::filesystem::path& file, std::string_view bytes,
                          const EntryFor& entry_for = {});

// Our entry at `file` for another program path (an earlier install's,
// which would start the old program) is rewritten by `entry_for` for
// `program`; any other entry, and none, are left alone.
Status follow_desktop_file(files::UserFileWriter writer, const std::filesystem::path& file, std::string_view program,
                           const EntryFor& entry_for);

// The shipped launcher's text `shipped` with its Exec key naming `program`
// (quoted as the format asks); refused for a path that cannot be written on
// one line.
Result<std::string> launcher_entry_from(std::string_view shipped, std::string_view program);

// The entry that starts `program` (quoted as the desktop-entry format asks)
// with no window: kelto starts in the menu bar. A program path that cannot be
// written on one line is refused.
Result<std::string> autostart_entry(std::string_view program);

// Whether an entry text starts the application at login: a [Desktop Entry]
// group that is not switched off by Hidden=true or
// X-GNOME-Autostart-enabled=false.
bool entry_starts_at_login(std::string_view text);

// Whether an entry holds exactly what autostart_entry writes for the
// program its Exec key names: kelto's own, unedited, for any program path.
bool is_own_entry(std::string_view text);

// On when the entry is there, is not switched off and starts the running
// program (an entry for an earlier install's path does not).
Result<bool> autostart_is_enabled();
// Writes the entry for the running program (replacing any earlier one).
Status autostart_enable();
// Removes kelto's own entry and gives back the user's entry that enabling
// kept aside; one that is not there is already off. An entry the user
// edited is not removed: the answer says what to do.
Status autostart_disable();
// At start: kelto's own entry for another program path (an earlier
// install's, which would start the old program at login) is rewritten for
// the running program; any other entry is left alone.
Status autostart_follow_program();

// The same for a given file and program, for tests.
Result<bool> autostart_is_enabled_at(const std::filesystem::path& file, std::string_view program);
Status autostart_enable_at(const std::filesystem::path& file, std::string_view program);
Status autostart_disable_at(const std::filesystem::path& file);
Status autostart_follow_at(const std::filesystem::path& file, std::string_view program);

}  // namespace kelto::platform
