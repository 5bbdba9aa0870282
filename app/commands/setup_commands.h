// Agent set-up: the hook program shipped beside the application, and the
// checks on what the page asks to change in the agents' files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "shared/result.h"

namespace kelto::commands {

// `kelto-hook` beside the running executable, when it is there.
std::optional<std::filesystem::path> find_hook_helper();
// `kelto-hook` in the folder `dir`, when it is there.
std::optional<std::filesystem::path> hook_helper_in(const std::filesystem::path& dir);

// The body of set_hooks with the shipped program given: an install brings
// the copy up to `helper` first, and without either the copy or `helper` it
// is refused before any agent file is touched.
Result<Json> set_hooks_with(const Json& args, const std::optional<std::filesystem::path>& helper);

// At start-up: when a copy of the hook program is installed, brings it up to
// the shipped one. Nothing is installed when there is no copy yet; every
// failure is passed over (the next install reports it).
void refresh_installed_hook_program();

// Project roots that the page may switch: absolute folders without control
// characters that the project list shows or statusline.json holds. An empty
// list stands for "every listed project" and passes.
Status check_statusline_roots(const std::vector<std::string>& roots, uint64_t now);

// Codex's model list is asked for each time the general tab is shown; a
// Codex that hangs is killed with its whole process group after this long.
inline constexpr std::chrono::milliseconds CODEX_MODELS_LIMIT{20000};

// The models of `codex debug models` output: entries listed as visible with
// a text slug, by priority (entries without a whole priority last, in output
// order), each {slug, name}. Anything else is an empty list.
Json codex_model_list(std::string_view output);

// Runs `codex debug models` with the agent's PATH, its standard error
// dropped, within `limit`; an empty list when it cannot run or runs out of
// time.
Json list_codex_models(const std::filesystem::path& codex, std::chrono::milliseconds limit);

}  // namespace kelto::commands
