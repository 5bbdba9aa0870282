// Claude Code's status line as kelto installs it: the commands written into
// the user's and a project's settings, which start kelto-hook's status-line
// mode behind a guard so that a missing program shows nothing instead of an
// error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "install.h"

namespace kelto {

// The user-level status-line command for the hook program at `program`.
std::string user_statusline_command(const std::filesystem::path& program = hook_program_path());

// The status-line command of the project at `folder`.
std::string project_statusline_command(std::string_view folder,
                                       const std::filesystem::path& program = hook_program_path());

}  // namespace kelto
