// The launcher and the app icon, the Linux stand-in for an application
// bundle's icon: kelto.desktop and the icon in the freedesktop icon-theme
// sizes ship in app/desktop/ (and in the release package under share/), are
// built into the program, and are installed for the user by
// `kelto --install-desktop`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <QIcon>
#include <QString>

#include "shared/result.h"

namespace kelto::platform {

// The name of the launcher (kelto.desktop) without its ending: the
// notification's desktop-entry hint, the icon's name in the theme.
inline constexpr char DESKTOP_ID[] = "kelto";

// The icon's sizes as shipped, in pixels; the scalable SVG beside them.
const std::vector<int>& icon_sizes();

// The app icon at every shipped size: the window icon.
QIcon app_icon();

// Where the user's launchers and icons go: $XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share; empty without a home.
std::filesystem::path user_data_home();

// The shipped launcher with Exec naming `program` (quoted as the format
// asks); refused for a path that cannot be written on one line.
Result<std::string> launcher_entry(std::string_view program);

// applications/kelto.desktop below `prefix` (user_data_home()).
std::filesystem::path launcher_file(const std::filesystem::path& prefix);

// At start: kelto's own launcher in the user's application menu for
// another program path (the program moved, or an earlier install's) is
// rewritten for the running program; any other launcher is left alone.
Status launcher_follow_program();

// Writes applications/kelto.desktop (starting `program`) and
// icons/hicolor/<size>/apps/kelto.{png,svg} below `prefix`, each through a
// temporary file; answers the files written.
Result<std::vector<std::filesystem::path>> install_desktop_files(const std::filesystem::path& prefix,
                                                                 std::string_view program);

// The image file a notification names as its icon: the installed PNG where
// the desktop looks for the launcher's icon, else a copy in the cache folder
// (written when missing), so a notification never goes out bare.
QString notification_icon();

}  // namespace kelto::platform
