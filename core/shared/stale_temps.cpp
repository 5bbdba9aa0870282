// The sweep of the temporary files kelto leaves when it is killed
// mid-save: only its own names, only where their writer is gone.
#include "shared/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "shared/fd.h"
#include "shared/files_parts.h"
#include "shared/side_names.h"

namespace kelto::files {

using detail::errno_error;

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

uint64_t number_of(std::string_view digits) {
  uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n;
}

// When the process `pid` started, in seconds of the wall clock, from its
// start in clock ticks after boot (/proc/<pid>/stat) and the boot time
// (/proc/stat): good to about a second.
std::optional<int64_t> process_start_seconds(pid_t pid) {
  static const int64_t boot = [] {
    auto text = read_file("/proc/stat");
    if (!text) return int64_t{-1};
    size_t at = text->find("\nbtime ");
    if (at == std::string::npos) return int64_t{-1};
    std::string_view rest = std::string_view(*text).substr(at + 7);
    rest = rest.substr(0, rest.find('\n'));
    return all_digits(rest) ? static_cast<int64_t>(number_of(rest)) : int64_t{-1};
  }();
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || ticks <= 0) return std::nullopt;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold anything, ")" too, so
  // the fields are counted from the last one; the start time is the 22nd.
  size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(paren + 1);
  for (int field = 3; field < 22; ++field) {
    size_t space = rest.find(' ', 1);
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space);
  }
  rest.remove_prefix(1);
  rest = rest.substr(0, rest.find(' '));
  if (!all_digits(rest)) return std::nullopt;
  return boot + static_cast<int64_t>(number_of(rest) / static_cast<uint64_t>(ticks));
}

}  // namespace

// The start time is known to about a second, so only a start well after
// the write clears it.
bool detail::may_be_writing(pid_t pid, int64_t written) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  auto started = process_start_seconds(pid);
  return !started || *started <= written + 2;
}

using detail::may_be_writing;

std::optional<pid_t> temp_file_writer(std::string_view name) {
  auto side = side_of(name);
  if (!side || (side->kind != Side::temp && side->kind != Side::json_temp)) return std::nullopt;
  return side->parts.pid;
}

size_t remove_stale_temp_files(const fs::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return 0;
  DIR* d = ::fdopendir(dir.get());
  if (!d) return 0;
  dir.release();
  size_t removed = 0;
  const uid_t me = ::geteuid();
  while (struct dirent* e = ::readdir(d)) {
    auto pid = temp_file_writer(e->d_name);
    if (!pid) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
      continue;
    if (may_be_writing(*pid, st.st_mtim.tv_sec)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

void sweep_stale_temp_files_of(const fs::path& folder) {
  static std::mutex m;
  static std::vector<std::pair<fs::path, std::chrono::steady_clock::time_point>> swept;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard l(m);
    auto it = std::find_if(swept.begin(), swept.end(), [&](const auto& s) { return s.first == folder; });
    if (it != swept.end() && now - it->second < kStaleTempSweepEvery) return;
    if (it != swept.end())
      it->second = now;
    else
      swept.emplace_back(folder, now);
  }
  (void)remove_stale_temp_files(folder);
}

}  // namespace kelto::files
