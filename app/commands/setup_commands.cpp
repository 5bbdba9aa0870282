#include "commands/setup_commands.h"

#include <system_error>

#include "agents/install.h"

namespace kelto::commands {

namespace fs = std::filesystem;

std::optional<fs::path> find_hook_helper() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  fs::path helper = exe.parent_path() / "kelto-hook";
  if (!fs::exists(helper, ec)) return std::nullopt;
  return helper;
}

void refresh_installed_hook_program() {
  std::error_code ec;
  if (!fs::exists(hook_program_path(), ec)) return;
  if (auto helper = find_hook_helper()) (void)refresh_hook_program(*helper);
}

}  // namespace kelto::commands
