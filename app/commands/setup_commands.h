// Agent set-up: the hook program shipped beside the application.
#pragma once

#include <filesystem>
#include <optional>

namespace kelto::commands {

// `kelto-hook` beside the running executable, when it is there.
std::optional<std::filesystem::path> find_hook_helper();

// At start-up: when a copy of the hook program is installed, brings it up to
// the shipped one. Nothing is installed when there is no copy yet; every
// failure is passed over (the next install reports it).
void refresh_installed_hook_program();

}  // namespace kelto::commands
