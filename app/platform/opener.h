// Opening addresses and paths with the desktop's own handlers.
#pragma once

#include <string>
#include <vector>

#include "shared/result.h"

namespace kelto::platform {

// Starts a program with an argument list (no shell), its output dropped,
// and does not wait for it to end. Only a failure to start is reported,
// with the system's text.
Status start_program(const std::vector<std::string>& argv);

// Runs `xdg-open` with the target as its one argument. Only a failure to
// start it is reported; the handler goes on by itself (it may be the browser
// itself, which must not hold up the caller). A target that could be read
// as an option is refused.
Status open_external(const std::string& target);

// Shows an absolute path, normalised, selected in the file manager
// (org.freedesktop.FileManager1 over D-Bus); when no file manager answers,
// opens the nearest existing folder that holds it, never a file.
Status reveal_in_file_manager(const std::string& absolute_path);

}  // namespace kelto::platform
