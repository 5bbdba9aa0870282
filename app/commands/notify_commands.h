// Notifications about reports: what a click on one opens, and the desktop's
// own notification settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "summary/schedule.h"

namespace kelto::commands {

// A click on a report's notification (GUI thread): the note in Obsidian, or
// the main window at the report, as the settings and Obsidian's vault list
// say at the moment of the click.
void on_notification_click(ReportKind kind, const std::string& key);

// The program that opens the notification settings of the desktop named in
// XDG_CURRENT_DESKTOP (a ":"-separated list), or nothing for a desktop
// without a known one.
std::optional<std::vector<std::string>> notification_settings_program(std::string_view current_desktop);

}  // namespace kelto::commands
