#include "shell/startup.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "shared/files.h"
#include "shared/paths.h"

namespace kelto::shell {

namespace fs = std::filesystem;

namespace {

// A folder's entries made durable: its own flush after theirs.
bool sync_path(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// One regular file, bytes, mode and times, flushed before it counts.
bool copy_file_synced(const fs::path& from, const fs::path& to, const struct stat& st) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  bool ok = out >= 0;
  char buf[1 << 16];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = files::write_all(out, std::string_view(buf, static_cast<size_t>(n))).ok();
  }
  if (ok) {
    // The umask may have taken bits off at creation.
    ok = ::fchmod(out, st.st_mode & 07777) == 0;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out, times);
    ok = ok && ::fsync(out) == 0;
  }
  if (out >= 0) ok = ::close(out) == 0 && ok;
  ::close(in);
  return ok;
}

// The whole tree below `from` into the new folder `to`: folders, files and
// links as links; anything else (a socket, a pipe) is nobody's data. Every
// file and folder is on the disk when this answers true.
bool copy_tree_synced(const fs::path& from, const fs::path& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::mkdir(to.c_str(), 0700) != 0) return false;
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& src = it->path();
    fs::path dst = to / src.filename();
    struct stat est;
    if (::lstat(src.c_str(), &est) != 0) return false;
    if (S_ISDIR(est.st_mode)) {
      if (!copy_tree_synced(src, dst)) return false;
    } else if (S_ISREG(est.st_mode)) {
      if (!copy_file_synced(src, dst, est)) return false;
    } else if (S_ISLNK(est.st_mode)) {
      fs::path target = fs::read_symlink(src, ec);
      if (ec) return false;
      fs::create_symlink(target, dst, ec);
      if (ec) return false;
    }
  }
  if (ec) return false;
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return false;
  return sync_path(to, O_DIRECTORY);
}

}  // namespace

fs::path moving_copy_path(const fs::path& ours) { return ours.parent_path() / ("." + ours.filename().string() + "-moving"); }
fs::path moved_former_path(const fs::path& former) {
  return former.parent_path() / ("." + former.filename().string() + "-moved");
}

void move_former_data_folder() {
  std::string ignored;
  if (env_get("KELTO_HOME", &ignored)) return;
  fs::path home = home_dir();
  if (home.empty()) return;
  // Into the folder the data-folder rule names now, so the app and the hook
  // program meet there: a folder at the former place of our own name would
  // be chosen first, and then nothing moves.
  fs::path ours = data_dir(), former = home / "Library/Application Support/wrenfold";
  const fs::path copy = moving_copy_path(ours), moved = moved_former_path(former);
  std::error_code ec;
  // What a start cut short left: a copy that never became ours (made again
  // below from the former folder, which is still whole), or the former
  // folder set aside after the copy had become ours.
  fs::remove_all(copy, ec);
  fs::remove_all(moved, ec);
  bool ours_there = fs::symlink_status(ours, ec).type() != fs::file_type::not_found && !ec;
  if (ours_there) return;
  ec.clear();
  if (!fs::is_directory(former, ec)) return;
  fs::create_directories(ours.parent_path(), ec);
  if (::rename(former.c_str(), ours.c_str()) == 0) {
    (void)sync_path(ours.parent_path(), O_DIRECTORY);
    return;
  }
  // Another file system ($XDG_DATA_HOME, or a linked ~/.local, on its own
  // disk): copied beside ours under a name the data-folder rule never
  // names, and only a whole copy, on the disk, takes our name. The former
  // folder stays until then.
  if (errno != EXDEV) return;
  if (!copy_tree_synced(former, copy) || ::rename(copy.c_str(), ours.c_str()) != 0 ||
      !sync_path(ours.parent_path(), O_DIRECTORY)) {
    fs::remove_all(copy, ec);
    // A copy that cannot be made (a full disk): the former folder is kept
    // in use through a link by our name, rather than the app starting
    // empty beside it and never looking at it again.
    if (::symlink(former.c_str(), ours.c_str()) == 0) (void)sync_path(ours.parent_path(), O_DIRECTORY);
    return;
  }
  // Set aside in one step before it is emptied: a start cut short here
  // leaves a name that is removed, never half a former folder.
  if (::rename(former.c_str(), moved.c_str()) == 0) fs::remove_all(moved, ec);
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
