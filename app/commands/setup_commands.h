// Agent set-up: the hook program shipped beside the application, and the
// checks on what the page asks to change in the agents' files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/result.h"

namespace kelto::commands {

// `kelto-hook` beside the running executable, when it is there.
std::optional<std::filesystem::path> find_hook_helper();

// At start-up: when a copy of the hook program is installed, brings it up to
// the shipped one. Nothing is installed when there is no copy yet; every
// failure is passed over (the next install reports it).
void refresh_installed_hook_program();

// Project roots that the page may switch: absolute folders without control
// characters that the project list shows or statusline.json holds. An empty
// list stands for "every listed project" and passes.
Status check_statusline_roots(const std::vector<std::string>& roots, uint64_t now);

}  // namespace kelto::commands
