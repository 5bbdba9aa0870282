// kelto-hook's status-line mode: Claude Code runs it after each turn with
// the session's status on standard input. It keeps the live file current
// and prints the status line: the user's own command when they had one,
// else kelto's short status text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.h"
#include "shared/live.h"
#include "shared/statusline_state.h"

namespace kelto::hook {

// A session stays in the live file while its last run is at most this old.
inline constexpr uint64_t kSessionKeepMs = 48ull * 3600 * 1000 - 1;
// How long a run waits for another run's update of the live file before it
// goes on without the lock: the status line must never hang.
inline constexpr std::chrono::milliseconds kLiveLockWait{200};

// The argument after the first "--project", if any.
std::optional<std::string> find_project(const std::vector<std::string>& args);

// One window of the input's `rate_limits`; nothing without a numeric
// `used_percentage`. `resets_at` comes in whole seconds.
std::optional<Window> read_rate_window(const json::Json& value);

// Folds one status input into the live file's content at `now`: the rate
// limits when the input brings any window, this session's entry, and the
// removal of sessions not seen for 48 hours.
void merge_status_input(Live& live, const json::Json& input, uint64_t now);

// The user's own status-line command that kelto's took the place of: the
// stored project's one with a project, else the user-level one.
std::optional<std::string> original_statusline_command(const Saved& saved, const std::optional<std::string>& project);

// The status input as the status line reads it: its value with only the
// members that merge_status_input and status_text read (null when the text
// is not JSON). Linear in the input's size, whatever its keys; every answer
// drawn from it equals the one from the whole parse_ordered value.
json::Json parse_status_input(std::string_view input);

// Updates the live file from the input, then answers kelto's status text
// when it is to be printed: no user command to run, no project, and
// `show_line` on.
std::optional<std::string> run_statusline(std::string_view input, const std::optional<std::string>& project,
                                          const Saved& saved);

// The whole mode; never throws. Prints the status line, nothing else.
void statusline_main(const std::vector<std::string>& args);

}  // namespace kelto::hook
