// File locks: the bounded flock, the lock held by an object, and the
// appends that take turns under it.
#include "shared/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "shared/fd.h"
#include "shared/files_parts.h"

namespace kelto::files {

using detail::errno_error;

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
