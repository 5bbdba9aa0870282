#include "shell/startup.h"

#include <cstdint>
#include <cstdio>
#include <system_error>

#include "shared/paths.h"

namespace kelto::shell {

namespace fs = std::filesystem;

void move_former_data_folder() {
  std::string ignored;
  if (env_get("KELTO_HOME", &ignored)) return;
  fs::path base = home_dir() / "Library/Application Support";
  std::error_code ec;
  fs::path ours = base / "kelto", former = base / "wrenfold";
  bool ours_there = fs::symlink_status(ours, ec).type() != fs::file_type::not_found && !ec;
  if (ours_there) return;
  ec.clear();
  if (!fs::exists(former, ec)) return;
  fs::rename(former, ours, ec);
}

std::string instance_key(const fs::path& data_folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(data_folder, ec);
  if (ec) abs = data_folder;
  uint64_t h = 1469598103934665603ull;
  std::string text = abs.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string("kelto-") + buf;
}

}  // namespace kelto::shell
