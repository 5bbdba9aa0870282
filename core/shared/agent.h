// The two coding agents the system watches and installs into.
#pragma once

#include <string_view>

namespace kelto {

enum class Agent { claude, codex };

// The agent's name as it appears in files and commands.
constexpr std::string_view agent_name(Agent a) { return a == Agent::claude ? "claude" : "codex"; }

// The shell comment that ends every hook command kelto writes, and the one
// it wrote under its former name.
inline constexpr std::string_view kHookMarker = "# kelto";
inline constexpr std::string_view kFormerHookMarker = "# wrenfold";

}  // namespace kelto
