// kelto-hook's hook mode: one agent event becomes one line of the day's
// event log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/agent_process.h"

namespace kelto::hook {

// Reads at most this much of standard input.
inline constexpr size_t kMaxInput = 8u << 20;
// Longest text value, in bytes, that an event records.
inline constexpr size_t kMaxValue = 1024;

struct HookArgs {
  bool has_agent = false;
  std::string agent;
  bool has_event = false;
  std::string event;
};

HookArgs scan_hook_args(const std::vector<std::string>& args);

// Whether `cwd` is dropped by the text of the `excluded` file.
bool is_excluded(std::string_view cwd, std::string_view excluded_text);

// Reads standard input to its end, but never more than `limit` bytes.
std::string read_stdin(size_t limit);

// Builds the event line (with its line feed) for the given input, or an
// empty text when the event is excluded. `excluded_text` is consulted only
// when a cwd was found; pass nullptr to read it from the data folder.
struct EventContext {
  uint64_t t = 0;
  uint32_t ppid = 0;
  // The agent's own process, recorded as `agent_pid` and `agent_start`.
  std::optional<AgentProcess> agent;
};
std::string build_event_line(const HookArgs& args, std::string_view input, const EventContext& ctx,
                             const std::string* excluded_text);

// The whole hook mode; never throws, never prints.
void hook_main(const std::vector<std::string>& args);

}  // namespace kelto::hook
