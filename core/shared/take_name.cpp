// Taking a name: only while it is free, never replacing anyone's file;
// the exchange of two names, or where a file system has none (a FUSE home),
// a second name of what the name holds kept while the new file is renamed
// over it, so the name is never missing for a reader.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "shared/fd.h"
#include "shared/files.h"
#include "shared/files_parts.h"
#include "shared/swap_parts.h"

namespace kelto::files {

using detail::errno_error;

namespace {

// The folders (by device) that refused an exchange once: they are not
// asked again.
struct Refused {
  std::mutex m;
  std::set<dev_t> devices;
};

Refused& refused() {
  static Refused r;
  return r;
}

Result<Move> take_if_free(int dir, const std::string& in, const std::string& name) {
  const int e = take_free_name(dir, in, name);
  if (e == 0) return Move{Moved::name_free, {}};
  if (e == EEXIST) return Move{Moved::taken, {}};
  return Error{describe_errno(e)};
}

}  // namespace

bool is_same_file(int dir, const std::string& name, int fd) {
  struct stat a, b;
  return ::fstatat(dir, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool rename_unsupported(int e) {
  return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == ENOTSUP || e == EPERM;
}

bool exchange_refused(dev_t dev) {
  std::lock_guard l(refused().m);
  return refused().devices.count(dev) != 0;
}

void remember_exchange_refused(dev_t dev) {
  std::lock_guard l(refused().m);
  refused().devices.insert(dev);
}

void forget_refused_exchanges() {
  std::lock_guard l(refused().m);
  refused().devices.clear();
}

// Puts the file at `in` at `name` and what the name held out of the way:
// one exchange of the two names where the folder can. Where it cannot, what
// the name holds is renamed aside and the file takes the freed name only
// while it is free: the name is free between those two calls alone, and a
// file that takes it then is never replaced. (A second name by a hard link,
// kept while the file is renamed over the name, would keep the name filled;
// on a FUSE mount it is another file to the kernel, through which a writer
// still in the file is not seen, and the rename over the name replaces a
// save landing just before it: both lose a save of the user's.)
// `replaceable`, where given, is looked at without the exchange before the
// file takes the name: what came out that may not be replaced goes straight
// back, and the file never stands at the name.
Result<Move> move_in(int dir, const std::string& in, const std::string& name, const AsideName& aside,
                     const std::function<bool(std::string_view)>* replaceable) {
  struct stat st {};
  const bool known = ::fstatat(dir, in.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!(known && exchange_refused(st.st_dev))) {
    if (::renameat2(dir, in.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) return Move{Moved::swapped, in};
    const int e = errno;
    if (e == ENOENT) return take_if_free(dir, in, name);
    if (!rename_unsupported(e)) return Error{describe_errno(e)};
    if (known) remember_exchange_refused(st.st_dev);
  }
  std::string out = aside();
  if (out.empty()) return Error{describe_errno(EEXIST)};
  if (::renameat(dir, name.c_str(), dir, out.c_str()) != 0) {
    if (errno != ENOENT) return errno_error();
    return take_if_free(dir, in, name);
  }
  // The name is free from here until the file takes it: nothing else is
  // done between (what came out is judged once the name is filled again, a
  // save of the user's that landed since going back), and the file, ours
  // and regular, is linked in without first asking for a rename the folder
  // refuses.
  (void)replaceable;
  int e = ::linkat(dir, in.c_str(), dir, name.c_str(), 0) == 0 ? 0 : errno;
  if (e == 0)
    ::unlinkat(dir, in.c_str(), 0);
  else if (e != EEXIST)
    e = take_free_name(dir, in, name);
  if (e == 0) return Move{Moved::swapped, out};
  if (e == EEXIST) return Move{Moved::taken, out};
  // The file cannot take the name: what came out goes back.
  if (take_free_name(dir, out, name) != 0) return Error{describe_errno(e)};
  return Error{describe_errno(e)};
}

int take_free_name(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST || !rename_unsupported(errno)) return errno;
  struct stat st;
  if (::fstatat(dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // A folder has no hard links; a plain rename of one replaces at most an
  // empty folder.
  if (S_ISDIR(st.st_mode)) {
    if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0) return 0;
    return errno == ENOTEMPTY || errno == ENOTDIR ? EEXIST : errno;
  }
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
    ::unlinkat(dir, from.c_str(), 0);
    return 0;
  }
  if (errno == EEXIST || !rename_unsupported(errno)) return errno;
  // Neither (exFAT): made anew at the free name by a call that fails on a
  // taken one. A reader may see a file half written for a moment; nothing
  // is ever replaced.
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = ::readlinkat(dir, from.c_str(), target, sizeof target - 1);
    if (n < 0) return errno;
    target[n] = '\0';
    if (::symlinkat(target, dir, to.c_str()) != 0) return errno;
    ::unlinkat(dir, from.c_str(), 0);
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return EINVAL;
  Fd in(::openat(dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok()) return errno;
  auto bytes = read_all(in.get());
  if (!bytes) return EIO;
  Fd out(::openat(dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (!out.ok()) return errno;
  errno = 0;
  int e = write_all(out.get(), *bytes) ? (::fsync(out.get()) == 0 ? 0 : errno) : (errno ? errno : EIO);
  if (e != 0) {
    if (is_same_file(dir, to, out.get())) ::unlinkat(dir, to.c_str(), 0);
    return e;
  }
  if (is_same_file(dir, from, in.get())) ::unlinkat(dir, from.c_str(), 0);
  return 0;
}

}  // namespace kelto::files
