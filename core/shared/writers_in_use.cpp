// Is anyone writing: the kernel's leases where it grants them, else the
// walk of /proc/*/fd, else a look at the file's stamp over a short pause;
// and the reads and removals that wait for a writer or keep clear of one.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "shared/fd.h"
#include "shared/files.h"
#include "shared/files_parts.h"
#include "shared/swap_parts.h"

namespace kelto::files {

using detail::errno_error;

namespace {

// How long a file is watched for a change where the kernel cannot say
// whether it is open for writing.
constexpr std::chrono::milliseconds kSettle{25};

enum class Openers { none, others, unknown };

// Whether another process has the file open as `fd` open, as the links
// below /proc tell; unknown where /proc cannot be read.
Openers others_with_open(int fd) {
  struct stat mine;
  if (::fstat(fd, &mine) != 0) return Openers::unknown;
  DIR* procs = ::opendir("/proc");
  if (!procs) return Openers::unknown;
  const std::string self = std::to_string(::getpid());
  Openers found = Openers::none;
  while (const dirent* p = ::readdir(procs)) {
    if (p->d_name[0] < '1' || p->d_name[0] > '9' || self == p->d_name) continue;
    int fds = ::openat(::dirfd(procs), fmt::format("{}/fd", p->d_name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) continue;  // gone, or another user's
    DIR* d = ::fdopendir(fds);
    if (!d) {
      ::close(fds);
      continue;
    }
    while (const dirent* e = ::readdir(d)) {
      struct stat st;
      if (e->d_name[0] != '.' && ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && st.st_dev == mine.st_dev &&
          st.st_ino == mine.st_ino) {
        found = Openers::others;
        break;
      }
    }
    ::closedir(d);
    if (found == Openers::others) break;
  }
  ::closedir(procs);
  return found;
}

// may_be_written where the kernel grants no lease.
bool written_without_lease(int fd) {
  switch (others_with_open(fd)) {
    case Openers::none:
      return false;
    case Openers::others:
      return true;
    case Openers::unknown:
      break;
  }
  struct stat a, b;
  if (::fstat(fd, &a) != 0) return true;
  std::this_thread::sleep_for(kSettle);
  if (::fstat(fd, &b) != 0) return true;
  return !(stamp_of(a) == stamp_of(b));
}

bool lease_refused_for_writer(int e) { return e == EAGAIN || e == EBUSY; }

}  // namespace

// A lease is how the kernel says whether a file is open for writing; its
// break is signalled with SIGIO, whose default would end the process. A
// lease is held only for a moment, but a break in it must not kill us.
void ignore_lease_breaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    if (::sigaction(SIGIO, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) {
      sa.sa_handler = SIG_IGN;
      ::sigemptyset(&sa.sa_mask);
      sa.sa_flags = 0;
      (void)::sigaction(SIGIO, &sa, nullptr);
    }
  });
}

std::optional<std::string> read_all(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  std::string out;
  if (!detail::read_fd(fd, out, UINT64_MAX)) return std::nullopt;
  return out;
}

Held hold(int dir, const std::string& at, uint64_t max) {
  Held h;
  h.fd.reset(::openat(dir, at.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!h.fd.ok()) {
    h.fd.reset(::openat(dir, at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return h;
  }
  struct stat st;
  h.regular = ::fstat(h.fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (h.regular && static_cast<uint64_t>(st.st_size) <= max) {
    std::string b;
    if (::lseek(h.fd.get(), 0, SEEK_SET) == 0 && detail::read_fd(h.fd.get(), b, max == UINT64_MAX ? max : max + 1) &&
        b.size() <= max)
      h.bytes = std::move(b);
  }
  return h;
}

bool may_be_written(int fd) {
  switch (writer_of(fd)) {
    case Writer::none:
      return false;
    case Writer::writing:
      return true;
    case Writer::unknown:
      break;
  }
  return written_without_lease(fd);
}

Removal remove_if_unwritten(int dir, const std::string& name, int held,
                            const std::function<bool(std::string_view)>& removable, uint64_t max_bytes) {
  ignore_lease_breaks();
  const bool leased = ::fcntl(held, F_SETLEASE, F_RDLCK) == 0;
  if (!leased && (lease_refused_for_writer(errno) || written_without_lease(held))) return Removal::held;
  Removal r = Removal::changed;
  std::string bytes;
  if (is_same_file(dir, name, held) && ::lseek(held, 0, SEEK_SET) == 0 &&
      detail::read_fd(held, bytes, max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1) && bytes.size() <= max_bytes &&
      removable(bytes) &&
      // A writer that opened it meanwhile waits for the lease: it must not
      // write into a file gone from every name.
      (!leased || ::fcntl(held, F_GETLEASE) == F_RDLCK))
    r = ::unlinkat(dir, name.c_str(), 0) == 0 ? Removal::removed : Removal::held;
  if (leased) (void)::fcntl(held, F_SETLEASE, F_UNLCK);
  return r;
}

Writer writer_of(int fd) {
  ignore_lease_breaks();
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return Writer::none;
  }
  return lease_refused_for_writer(errno) ? Writer::writing : Writer::unknown;
}

Result<std::string> read_settled(const fs::path& path, std::chrono::milliseconds max_wait) {
  ignore_lease_breaks();
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  int vanished = 0;
  for (;;) {
    auto opened = open_regular(path);
    if (!opened) {
      // A rename save on FUSE shows the name missing for a moment.
      if (opened.error() == describe_errno(ENOENT) && ++vanished < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return Error{opened.error()};
    }
    Fd fd(*opened);
    // The lease is held across the read: a writer that opens the file
    // meanwhile waits until the read is done.
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
      auto bytes = read_all(fd.get());
      (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
      if (!bytes) return errno_error();
      return std::move(*bytes);
    }
    const bool writing = lease_refused_for_writer(errno);
    // Without leases (FUSE), another process with the file open may be in
    // the middle of an in-place save.
    const bool busy = writing || others_with_open(fd.get()) == Openers::others;
    if (busy && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto bytes = read_all(fd.get());
    if (!bytes) return errno_error();
    if (!writing) {
      // Nobody to ask: the file must read the same a moment later. By its
      // bytes: a FUSE mount's cached stamps may not move while it is written.
      std::this_thread::sleep_for(kSettle);
      auto again = read_all(fd.get());
      if (again && *again != *bytes && std::chrono::steady_clock::now() < deadline) continue;
      if (again) bytes = std::move(again);
    }
    return std::move(*bytes);
  }
}

}  // namespace kelto::files
