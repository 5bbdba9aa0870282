#include "shell/startup.h"

#include <cstdint>
#include <cstdio>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "shared/paths.h"

namespace kelto::shell {

namespace fs = std::filesystem;

void move_former_data_folder() {
  std::string ignored;
  if (env_get("KELTO_HOME", &ignored)) return;
  fs::path home = home_dir();
  if (home.empty()) return;
  // Into the folder the data-folder rule names now, so the app and the hook
  // program meet there: a folder at the former place of our own name would
  // be chosen first, and then nothing moves.
  fs::path ours = data_dir(), former = home / "Library/Application Support/wrenfold";
  std::error_code ec;
  bool ours_there = fs::symlink_status(ours, ec).type() != fs::file_type::not_found && !ec;
  if (ours_there) return;
  ec.clear();
  if (!fs::is_directory(former, ec)) return;
  fs::create_directories(ours.parent_path(), ec);
  // On another file system the rename fails and the former folder stays
  // as it is: nothing is copied half-way.
  fs::rename(former, ours, ec);
}

std::string instance_key(const fs::path& data_folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(data_folder, ec);
  if (ec) abs = data_folder;
  // The folder itself, not the way to it: reached through a symbolic link
  // it is still the one folder, and two instances would write the same
  // reports.
  fs::path real = fs::weakly_canonical(abs, ec);
  if (!ec) abs = real;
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

namespace {

// A folder only this user can enter: a real folder (not a link), ours, with
// no permission for group or others. Created (0700) when `create` and
// missing.
bool private_folder(const fs::path& dir, bool create) {
  if (dir.empty() || !dir.is_absolute()) return false;
  if (create) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
  }
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

Result<fs::path> private_runtime_folder() {
  std::string runtime, tmp, cache;
  if (env_get("XDG_RUNTIME_DIR", &runtime) && private_folder(runtime, false)) return fs::path(runtime);
  // The shared temporary folder only through a folder of our own: a name
  // anyone can predict is checked to be ours, and passed over when not.
  if (!env_get("TMPDIR", &tmp) || tmp.empty() || tmp.front() != '/') tmp = "/tmp";
  fs::path in_tmp = fs::path(tmp) / ("kelto-" + std::to_string(::getuid()));
  if (private_folder(in_tmp, true)) return in_tmp;
  if (!env_get("XDG_CACHE_HOME", &cache) || cache.empty() || cache.front() != '/') cache = (home_dir() / ".cache").string();
  fs::path in_cache = fs::path(cache) / "kelto-run";
  if (private_folder(in_cache, true)) return in_cache;
  return err(fmt::format("실행 잠금을 둘 개인 폴더가 없습니다: {}와 {}가 이 사용자만의 폴더가 아닙니다", in_tmp.string(),
                         in_cache.string()));
}

}  // namespace kelto::shell
