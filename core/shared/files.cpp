#include "shared/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "shared/fd.h"
#include "shared/files_parts.h"
#include "shared/time.h"

namespace kelto::files {

std::string describe_errno(int e) { return std::strerror(e); }

namespace detail {

Error errno_error() { return Error{describe_errno(errno)}; }

Status read_fd(int fd, std::string& out, uint64_t limit) {
  char buf[65536];
  while (out.size() < limit) {
    size_t want = std::min<uint64_t>(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

}  // namespace detail

using detail::errno_error;
using detail::read_fd;

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                   st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

Result<int> open_regular(const fs::path& path, struct stat* st_out, bool stay_nonblocking) {
  // O_NONBLOCK: opening a pipe for reading otherwise waits for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errno_error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno_error();
  if (!S_ISREG(st.st_mode)) return Error{describe_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)};
  if (st_out) *st_out = st;
  if (stay_nonblocking) return fd.release();
  // Reads of a regular file block as usual again (a file system may answer
  // EAGAIN to a non-blocking read).
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return errno_error();
  return fd.release();
}

Status create_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int e = errno;
  struct stat st;
  if (e == EEXIST) {
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error{describe_errno(e)};
  }
  if (e != ENOENT) return Error{describe_errno(e)};
  fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return Error{describe_errno(e)};
  auto s = create_dirs(parent, mode);
  if (!s) return s;
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  e = errno;
  if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return Error{describe_errno(e)};
}

Result<std::string> read_file(const fs::path& path) {
  auto opened = open_regular(path);
  if (!opened) return Error{opened.error()};
  Fd fd(*opened);
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  auto s = read_fd(fd.get(), out, UINT64_MAX);
  if (!s) return Error{s.error()};
  return out;
}

Result<BlockReader> BlockReader::open(const fs::path& path) {
  auto opened = open_regular(path);
  if (!opened) return Error{opened.error()};
  Fd fd(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno_error();
  BlockReader r;
  r.id_ = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  r.size_ = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  r.fd_ = fd.release();
  return r;
}

BlockReader::BlockReader(BlockReader&& o) noexcept
    : fd_(o.fd_), id_(o.id_), size_(o.size_), buf_(std::move(o.buf_)) {
  o.fd_ = -1;
}

BlockReader::~BlockReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string_view> BlockReader::read(uint64_t at, size_t max) {
  if (buf_.size() < max) buf_.resize(max);
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::pread(fd_, buf_.data() + got, max - got, static_cast<off_t>(at + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return std::string_view(buf_.data(), got);
}

Result<std::string> read_range(const fs::path& path, uint64_t offset, uint64_t max_bytes) {
  auto opened = open_regular(path);
  if (!opened) return Error{opened.error()};
  Fd fd(*opened);
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return errno_error();
  std::string out;
  auto s = read_fd(fd.get(), out, max_bytes);
  if (!s) return Error{s.error()};
  return out;
}

Result<Tail> read_tail(const fs::path& path, uint64_t max_bytes) {
  auto opened = open_regular(path);
  if (!opened) return Error{opened.error()};
  Fd fd(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno_error();
  Tail t;
  t.size = static_cast<uint64_t>(st.st_size);
  uint64_t start = t.size > max_bytes ? t.size - max_bytes : 0;
  if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return errno_error();
  auto s = read_fd(fd.get(), t.bytes, max_bytes);
  if (!s) return Error{s.error()};
  return t;
}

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

namespace {

// flock has no time limit of its own: without `max_wait` wait as long as it
// takes; with it, poll with short sleeps so a waiter notices a released lock
// within a millisecond or so, and give up after about `max_wait`.
Status flock_within(int fd, std::optional<std::chrono::milliseconds> max_wait) {
  if (!max_wait) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return errno_error();
    }
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + *max_wait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return errno_error();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Error{describe_errno(EWOULDBLOCK)};
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
  }
}

}  // namespace

Status append_line(const fs::path& path, std::string_view line, mode_t mode) {
  // Read-write so the last byte can be looked at through the same descriptor.
  Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!fd.ok()) {
    // A file we may append to but not read: append without the check.
    fd = Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
    if (fd.get() < 0) return errno_error();
  }
  // Appenders take turns: a reader can see another process's write half
  // done, and the torn-line check would then add a stray empty line. The
  // wait is bounded: the agent waits on the hook, so a stuck holder (or a
  // file system that refuses locks) costs at most a stray empty line, never
  // a hung agent.
  (void)flock_within(fd.get(), std::chrono::milliseconds(200));
  bool needs_newline = false;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1) needs_newline = last != '\n';
  }
  Status s;
  if (needs_newline) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.push_back('\n');
    buf.append(line);
    s = write_all(fd.get(), buf);
  } else {
    s = write_all(fd.get(), line);
  }
  if (!s) return s;
  if (::close(fd.release()) != 0) return errno_error();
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
  std::string name = target.native();
  name += ".kelto-";
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(now_ms());
  name += ".tmp";
  return fs::path(std::move(name));
}

Result<bool> replace_file_if_unchanged(const fs::path& path, std::string_view bytes,
                                       const std::optional<std::string>& expected, mode_t new_mode) {
  const fs::path target = follow_links(path);
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  SwapOptions o;
  o.new_mode = new_mode;
  Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) {
    // A folder the user may write and enter but not list (-wx): its names
    // are still reached through it, and its file system is flushed.
    if (errno != EACCES && errno != EPERM) return errno_error();
    folder.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.ok()) return errno_error();
    o.flush = Flush::file_system;
  }
  const std::string name = target.filename().native();
  (void)recover_swaps(folder.get(), name);
  auto r = swap_if_unchanged(folder.get(), name, bytes,
                             expected ? std::optional<std::string>(content_hash(*expected)) : std::nullopt, o);
  if (!r) return Error{r.error(), r.in_place()};
  return *r == Swapped::done;
}

size_t recover_swaps_at(const fs::path& path) {
  const fs::path target = follow_links(path);
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return 0;
  return recover_swaps(folder.get(), target.filename().native());
}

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
  constexpr std::string_view kTmp = ".tmp", kMark = ".kelto-";
  if (name.size() <= kTmp.size() || name.substr(name.size() - kTmp.size()) != kTmp) return std::nullopt;
  name.remove_suffix(kTmp.size());
  size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view n = name.substr(dash + 1);
  size_t mark = name.rfind(kMark, dash);
  if (mark == std::string_view::npos || mark == 0 || mark + kMark.size() > dash) return std::nullopt;
  std::string_view pid = name.substr(mark + kMark.size(), dash - mark - kMark.size());
  // A pid is at most 2^22 on Linux.
  if (!all_digits(pid) || pid.size() > 7 || !all_digits(n) || n.size() > 19) return std::nullopt;
  const uint64_t p = number_of(pid);
  if (p == 0 || p > (1u << 22)) return std::nullopt;
  std::string_view before = name.substr(0, mark);
  constexpr std::string_view kJson = ".json";
  // A numbered save of JSON, or a name with the milliseconds of its making
  // (thirteen digits from 2001 to 2286).
  const bool numbered = before.size() > kJson.size() && before.substr(before.size() - kJson.size()) == kJson;
  if (!numbered && n.size() != 13) return std::nullopt;
  return static_cast<pid_t>(p);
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

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<FileLock> lock_exclusive(const fs::path& path, std::optional<std::chrono::milliseconds> max_wait, mode_t mode) {
  int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (raw < 0) return errno_error();
  FileLock lock(raw);
  auto s = flock_within(raw, max_wait);
  if (!s) return Error{s.error()};
  return lock;
}

}  // namespace kelto::files
