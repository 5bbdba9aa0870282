// Installs kelto's hooks into the Claude Code and Codex of HOME and
// CODEX_HOME exactly as the app's own switch does, with the given
// kelto-hook as the program copied into the data folder: the recordings
// watch the clients run the hooks a user of kelto has.
//
//   install_hooks <kelto-hook>
#include <cstdio>
#include <filesystem>

#include "commands/setup_commands.h"
#include "shared/json.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: install_hooks <kelto-hook>\n");
    return 2;
  }
  auto r = kelto::commands::set_hooks_with(kelto::json::Json{{"installThem", true}}, std::filesystem::path(argv[1]));
  if (!r) {
    std::fprintf(stderr, "install_hooks: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("%s\n", kelto::json::dump_compact(*r).c_str());
  return 0;
}
