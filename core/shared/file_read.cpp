// Reading files: whole, in ranges, from the end, in blocks; only regular
// files open.
#include "shared/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shared/fd.h"
#include "shared/files_parts.h"

namespace kelto::files {

std::string describe_errno(int e) { return std::strerror(e); }

namespace detail {

Error errno_error() { return Error{describe_errno(errno)}; }

// Appends to `out` until it holds `limit` bytes in all, counting what it already held, or until
// end of file. Reads go in chunks of at most 64 KiB and are retried when interrupted. For example,
// with `out` empty and `limit` 100000, the first read asks for 65536 bytes and the second for
// 34464.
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
  // The descriptor is already open here, so a pipe, device or socket is turned away by its fstat
  // without ever being read.
  if (!S_ISREG(st.st_mode)) return Error{describe_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)};
  if (st_out) *st_out = st;
  if (stay_nonblocking) return fd.release();
  // Reads of a regular file block as usual again (a file system may answer
  // EAGAIN to a non-blocking read).
  int fl = ::fcntl(fd.get(), F_GETFL);
  // Clears only O_NONBLOCK and keeps every other status flag as it was.
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return errno_error();
  return fd.release();
}

// Tries mkdir first and goes to the parent only on ENOENT, so the usual case costs one call.
// EEXIST counts as success only when stat shows a folder.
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
  // A path with no parent, or a root that is its own parent, ends the recursion with the first
  // error.
  if (parent.empty() || parent == dir) return Error{describe_errno(e)};
  auto s = create_dirs(parent, mode);
  if (!s) return s;
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  e = errno;
  // Between the parent's creation and this retry another process may have made the folder; that
  // counts as success.
  if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return Error{describe_errno(e)};
}

Result<std::string> read_file(const fs::path& path) {
  struct stat st;
  auto opened = open_regular(path, &st);
  if (!opened) return Error{opened.error()};
  Fd fd(*opened);
  std::string out;
  // The size is only a hint for the reservation: the read goes on to end of file, so a file that
  // grew after the fstat is still read whole.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  auto s = read_fd(fd.get(), out, UINT64_MAX);
  if (!s) return Error{s.error()};
  return out;
}

Result<BlockReader> BlockReader::open(const fs::path& path) {
  struct stat st;
  auto opened = open_regular(path, &st);
  if (!opened) return Error{opened.error()};
  BlockReader r;
  // Identity and size come from the fstat of the very descriptor later reads use, so they describe
  // the same file even if the path is replaced.
  r.id_ = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  r.size_ = static_cast<uint64_t>(st.st_size);
  r.fd_ = *opened;
  return r;
}

BlockReader::BlockReader(BlockReader&& o) noexcept
    : fd_(o.fd_), id_(o.id_), size_(o.size_), buf_(std::move(o.buf_)) {
  // With -1 the moved-from object's destructor closes nothing.
  o.fd_ = -1;
}

BlockReader::~BlockReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string_view> BlockReader::read(uint64_t at, size_t max) {
  // `buf_` grows to the largest `max` ever asked for and never shrinks, which is why the returned
  // view lasts only until the next read.
  if (buf_.size() < max) buf_.resize(max);
  size_t got = 0;
  while (got < max) {
    // pread leaves the descriptor's offset alone and reads at `at + got`. For example, a 10-byte
    // file read with `at` 4 and `max` 100 gives 6 bytes, and the next pread returns 0.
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
  // An offset past the end is allowed by lseek; the read then returns an empty string.
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return errno_error();
  std::string out;
  auto s = read_fd(fd.get(), out, max_bytes);
  if (!s) return Error{s.error()};
  return out;
}

Result<Tail> read_tail(const fs::path& path, uint64_t max_bytes) {
  struct stat st;
  auto opened = open_regular(path, &st);
  if (!opened) return Error{opened.error()};
  Fd fd(*opened);
  Tail t;
  t.size = static_cast<uint64_t>(st.st_size);
  // For example, a 1000-byte file with `max_bytes` 300 starts at 700, and a 200-byte file starts
  // at 0 and is read whole.
  uint64_t start = t.size > max_bytes ? t.size - max_bytes : 0;
  if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return errno_error();
  // `max_bytes` caps the result even when the file grew after the fstat.
  auto s = read_fd(fd.get(), t.bytes, max_bytes);
  if (!s) return Error{s.error()};
  return t;
}

}  // namespace kelto::files
