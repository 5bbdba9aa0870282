// The process of an agent: which one runs a session, and whether it still
// runs. kelto-hook names it on every event; the board asks whether it still
// runs. A process id alone may name another program by then: its start time
// tells the two apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/files.h"

namespace kelto {

// The start time of a running process in the form Claude Code writes as
// `procStart` on this system; nothing when the process does not exist. On
// Linux: the 22nd field of /proc/<pid>/stat (clock ticks since boot) as
// decimal text.
std::optional<std::string> process_start_text(uint32_t pid);

struct AgentProcess {
  uint32_t pid = 0;
  std::string start;  // process_start_text when it was named
  bool operator==(const AgentProcess&) const = default;
};

// Whether the process still runs: the same id, started at the same time.
bool still_runs(const AgentProcess& p);

// The agent that ran a hook whose parent process is `parent`. The agents
// run a hook command through a shell of their own (`$SHELL -lc <command>`)
// that lives only as long as the hook: when the parent is such a shell, its
// command being one of kelto's, the agent is the shell's parent; otherwise
// the parent itself. Nothing when the process cannot be looked at, or is
// Codex's shared app-server daemon, which serves every session of its
// CODEX_HOME and outlives them.
std::optional<AgentProcess> hook_agent_process(uint32_t parent);

// The CODEX_HOME of every Codex screen (its terminal client, not `codex
// exec` nor its app-server) that runs now, one entry per screen whose home
// the kernel finds: the folder its environment names (CODEX_HOME, else
// HOME/.codex) as the kernel resolves it for that process, from its own
// root and working folder, links and `..` in the order written. Nothing
// when the processes cannot be looked at.
std::optional<std::vector<files::FileIdentity>> codex_screen_homes();

}  // namespace kelto
