// Launch at login as an XDG autostart entry: kelto.desktop in the autostart
// folder of the user's configuration folder, which every freedesktop session
// starts at login.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/result.h"

namespace kelto::platform {

// $XDG_CONFIG_HOME/autostart/kelto.desktop when XDG_CONFIG_HOME is an
// absolute path, else ~/.config/autostart/kelto.desktop; nothing without a
// home.
std::optional<std::filesystem::path> autostart_file();

// One argument of a desktop entry's Exec key, quoted as the format asks.
std::string quote_exec_argument(std::string_view arg);

// The entry that starts `program` (quoted as the desktop-entry format asks)
// with no window: kelto starts in the menu bar. A program path that cannot be
// written on one line is refused.
Result<std::string> autostart_entry(std::string_view program);

// Whether an entry text starts the application at login: a [Desktop Entry]
// group that is not switched off by Hidden=true or
// X-GNOME-Autostart-enabled=false.
bool entry_starts_at_login(std::string_view text);

// On when the file is there and its entry is not switched off.
Result<bool> autostart_is_enabled();
// Writes the entry for the running program (replacing any earlier one).
Status autostart_enable();
// Removes the entry; one that is not there is already off.
Status autostart_disable();

// The same for a given file and program, for tests.
Result<bool> autostart_is_enabled_at(const std::filesystem::path& file);
Status autostart_enable_at(const std::filesystem::path& file, std::string_view program);
Status autostart_disable_at(const std::filesystem::path& file);

}  // namespace kelto::platform
