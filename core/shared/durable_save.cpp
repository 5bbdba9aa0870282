// Saves that reach the disk: a temporary file beside the target, flushed,
// renamed over it, and the folder flushed as Flush says.
#include "shared/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "shared/time.h"

#include "shared/fd.h"
#include "shared/files_parts.h"
#include "shared/side_names.h"

namespace kelto::files {

using detail::errno_error;

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) return Error{describe_errno(EIO)};
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}


namespace detail {

// A flush of the folder (or of its whole file system) that did not work:
// the new file is in place, but whether it is there after a power cut is
// not known, and the save says so. Only a file system that cannot flush a
// folder at all (EINVAL) makes this no failure.
Status flushed(int result) {
  if (result == 0 || errno == EINVAL) return {};
  return unflushed_error(errno);
}

}  // namespace detail

using detail::flushed;

Error unflushed_error(int e) {
  return Error{"저장했지만 디스크에 다 기록되었는지 확인하지 못해, 전원이 나가면 잃을 수 있습니다: " + describe_errno(e),
               true};
}

Status finish_save_at(int dir, int fd, const char* tmp, const char* name, std::string_view bytes, Flush flush,
                      int flush_dir, std::optional<FileStamp>* written) {
  Fd file(fd);
  if (written) written->reset();
  Status s = write_all(file.get(), bytes);
  // The data first, then the name: a rename that reaches the disk before
  // the bytes it names leaves an empty file after a power cut.
  if (s && flush != Flush::none && ::fsync(file.get()) != 0) s = errno_error();
  // A second descriptor for the stamp, so the close below still reports
  // what it reports; the rename changes the file's times, so the stamp is
  // taken after it.
  Fd stamp_fd(s && written ? ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0) : -1);
  // Kept open when the file system is flushed through it.
  if (s && flush != Flush::file_system && ::close(file.release()) != 0) s = errno_error();
  if (s && ::renameat(dir, tmp, dir, name) != 0) s = errno_error();
  if (s && stamp_fd.ok()) {
    struct stat st;
    if (::fstat(stamp_fd.get(), &st) == 0) *written = stamp_of(st);
  }
  if (s && flush == Flush::folder && flush_dir >= 0) s = flushed(::fsync(flush_dir));
  if (s && flush == Flush::file_system) s = flushed(::syncfs(file.get()));
  if (s && file.ok() && ::close(file.release()) != 0) s = errno_error();
  return s;
}

namespace {
thread_local FolderFlushes* t_folder_flushes = nullptr;
}  // namespace

FolderFlushes::Scope::Scope(FolderFlushes& flushes) : outer_(t_folder_flushes) { t_folder_flushes = &flushes; }

FolderFlushes::Scope::~Scope() { t_folder_flushes = outer_; }

FolderFlushes::~FolderFlushes() { (void)flush(); }

void FolderFlushes::add(const fs::path& folder) {
  std::lock_guard l(m_);
  if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
}

Status FolderFlushes::flush() {
  std::vector<fs::path> folders;
  {
    std::lock_guard l(m_);
    folders.swap(folders_);
  }
  Status first;
  for (const fs::path& folder : folders) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Status s = dir.get() < 0 ? Status(unflushed_error(errno)) : flushed(::fsync(dir.get()));
    if (!s && first) first = s;
  }
  return first;
}

Status write_through_temp(const fs::path& target, const fs::path& tmp, std::string_view bytes, mode_t mode,
                          bool exact_mode, Sync sync, std::optional<FileStamp>* written) {
  Fd folder;
  Flush flush = Flush::none;
  if (sync == Sync::durable) {
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    folder.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    flush = Flush::folder;
    if (!folder.ok()) {
      // A folder the user may write and enter but not list (-wx) cannot be
      // opened to flush it; the save goes ahead and its file system is
      // flushed instead, which takes the new name with it.
      if (errno != EACCES && errno != EPERM) return errno_error();
      flush = Flush::file_system;
    } else if (t_folder_flushes) {
      // Taken before the save: a folder flushed once too often costs a
      // wait, one left out a rename after a power cut.
      t_folder_flushes->add(parent);
      flush = Flush::file;
    }
  }
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (raw < 0) return errno_error();
  Status s;
  if (exact_mode && ::fchmod(raw, mode) != 0) {
    s = errno_error();
    ::close(raw);
  } else {
    s = finish_save_at(AT_FDCWD, raw, tmp.c_str(), target.c_str(), bytes, flush, folder.get(), written);
  }
  if (!s) ::unlink(tmp.c_str());
  return s;
}

Result<mode_t> file_mode(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno_error();
  return static_cast<mode_t>(st.st_mode & 07777);
}

fs::path follow_links(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) break;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

Status replace_file(const fs::path& path, std::string_view bytes, mode_t new_mode,
                    const std::function<fs::path(const fs::path& target)>& tmp_for,
                    std::optional<FileStamp>* written, Sync sync) {
  const fs::path target = follow_links(path);
  // Never in a folder a link led to: that is the user's (dotfiles), and
  // what looks like a leftover there is theirs to judge.
  if (target == path) sweep_stale_temp_files_of(target.parent_path());
  struct stat st;
  bool existed = ::stat(target.c_str(), &st) == 0;
  if (!existed && errno != ENOENT) return errno_error();
  mode_t mode = existed ? static_cast<mode_t>(st.st_mode & 07777) : new_mode;
  return write_through_temp(target, tmp_for ? tmp_for(target) : temp_sibling(target), bytes, mode, existed, sync,
                            written);
}

fs::path temp_sibling(const fs::path& target) {
  return target.parent_path() /
         side_name(target.filename().native(), Side::temp, {.ms = now_ms(), .pid = ::getpid()});
}

}  // namespace kelto::files
