// kelto-hook: started by the agents on every event and as Claude Code's
// status line. Whatever happens it prints nothing in hook mode and exits 0:
// a problem here must never disturb the agent.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "hook_mode.h"
#include "shared/paths.h"
#include "shared/process.h"
#include "statusline_mode.h"

namespace {

// The copy the app installed writes into the app's folder, whatever data
// folder the agent's terminal would name (an XDG_DATA_HOME set only in a
// shell's start-up file, a sandboxed editor's own).
void meet_the_app() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return;
  std::string_view self(buf, static_cast<size_t>(n));
  // A copy replaced by a refresh while this run started it.
  constexpr std::string_view kDeleted = " (deleted)";
  if (self.size() > kDeleted.size() && self.substr(self.size() - kDeleted.size()) == kDeleted)
    self.remove_suffix(kDeleted.size());
  if (auto folder = kelto::data_dir_of_hook_copy(std::string(self))) kelto::pin_data_dir(std::move(*folder));
}

}  // namespace

int main(int argc, char** argv) {
  kelto::process::ignore_sigpipe();
  try {
    meet_the_app();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && args[0] == "statusline")
      kelto::hook::statusline_main(args);
    else
      kelto::hook::hook_main(args);
  } catch (...) {
  }
  return 0;
}
