// kelto-hook: started by the agents on every event and as Claude Code's
// status line. Whatever happens it prints nothing in hook mode and exits 0:
// a problem here must never disturb the agent.
#include <string>
#include <vector>

#include "hook_mode.h"
#include "shared/process.h"
#include "statusline_mode.h"

int main(int argc, char** argv) {
  kelto::process::ignore_sigpipe();
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && args[0] == "statusline")
      kelto::hook::statusline_main(args);
    else
      kelto::hook::hook_main(args);
  } catch (...) {
  }
  return 0;
}
