// The judged swap: a file of the user's (an agent's settings, a note) is
// replaced only while it holds what its writer read, and what comes out is
// removed only once it is known to be that and no writer holds it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "shared/fd.h"
#include "shared/files.h"
#include "shared/files_parts.h"
#include "shared/time.h"

namespace kelto::files {

using detail::errno_error;

std::string content_hash(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", h);
}

bool is_same_file(int dir, const std::string& name, int fd) {
  struct stat a, b;
  return ::fstatat(dir, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool rename_unsupported(int e) {
  return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == ENOTSUP || e == EPERM;
}

namespace {

constexpr std::string_view kSwapSuffix = ".kelto-swap.tmp";
constexpr std::string_view kNoFile = "none";
// How long a file is watched for a change where the kernel cannot say
// whether it is open for writing.
constexpr std::chrono::milliseconds kSettle{25};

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

// The part of a long name that the names of its swaps begin with: a name
// near the limit of 255 bytes leaves no room for the rest, so its head and
// a hash of the whole stand for it.
std::string swap_base(const std::string& name) {
  if (name.size() <= 160) return name;
  return name.substr(0, 140) + "~" + content_hash(name);
}

// "<name>.<pid>-<ms>-<n>.<read>-<made>.kelto-swap.tmp": the writer, and the
// hashes of the file it read (or "none") and of the bytes it put in, so a
// leftover can be judged with no other record.
std::string swap_name(const std::string& name, uint64_t ms, unsigned n, std::string_view read, std::string_view made) {
  return fmt::format("{}.{}-{}-{}.{}-{}{}", swap_base(name), static_cast<long>(::getpid()), ms, n, read, made,
                     kSwapSuffix);
}

struct SwapMark {
  pid_t pid = 0;
  std::string read;  // "none" where the name was free
  std::string made;
};

bool is_hex16(std::string_view s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<uint64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n;
}

std::optional<SwapMark> parse_swap_name(std::string_view file, const std::string& base) {
  if (file.size() <= base.size() + kSwapSuffix.size() + 1 || file.compare(0, base.size(), base) != 0 ||
      file[base.size()] != '.' || file.substr(file.size() - kSwapSuffix.size()) != kSwapSuffix)
    return std::nullopt;
  std::string_view rest = file.substr(base.size() + 1, file.size() - base.size() - 1 - kSwapSuffix.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view who = rest.substr(0, dot), hashes = rest.substr(dot + 1);
  const size_t d1 = who.find('-'), d2 = who.find('-', d1 == std::string_view::npos ? 0 : d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos) return std::nullopt;
  auto pid = number(who.substr(0, d1));
  if (!pid || *pid == 0 || *pid > (1u << 22) || !number(who.substr(d1 + 1, d2 - d1 - 1)) || !number(who.substr(d2 + 1)))
    return std::nullopt;
  const size_t dash = hashes.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view read = hashes.substr(0, dash), made = hashes.substr(dash + 1);
  if ((read != kNoFile && !is_hex16(read)) || !is_hex16(made)) return std::nullopt;
  return SwapMark{static_cast<pid_t>(*pid), std::string(read), std::string(made)};
}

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

std::optional<std::string> read_all(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  std::string out;
  if (!detail::read_fd(fd, out, UINT64_MAX)) return std::nullopt;
  return out;
}

// Holds the file at `at` open for reading: whether it is a regular file,
// and its bytes up to `max` (none past it, or where it is no file). Anything
// else at the name (the user put a link there) is held all the same, so it
// is known where it goes, and is never a file that may be dropped.
struct Held {
  Fd fd;
  bool regular = false;
  std::optional<std::string> bytes;
};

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

// The names this process's swaps are using now: a leftover of our own pid
// at one of them is a swap under way; at any other it was left behind.
struct InUse {
  std::mutex m;
  std::set<std::string> names;
};
InUse& in_use() {
  static InUse u;
  return u;
}
void use_name(const std::string& n) {
  std::lock_guard l(in_use().m);
  in_use().names.insert(n);
}
void release_name(const std::string& n) {
  std::lock_guard l(in_use().m);
  in_use().names.erase(n);
}
bool name_in_use(const std::string& n) {
  std::lock_guard l(in_use().m);
  return in_use().names.count(n) != 0;
}

enum class Moved {
  swapped,    // the file went in; what the name held is at `out`
  name_free,  // nothing stood at the name: the file took it
  taken,      // another file took the name in the moment it was free;
              // the file is where it was (what the name held, if
              // anything, is at `out`)
  back,       // without the exchange: what the name held was not to be
              // replaced, and went back at once; nothing moved
};
struct Move {
  Moved how;
  std::string out;
};

Result<Move> take_if_free(int dir, const std::string& in, const std::string& name) {
  const int e = take_free_name(dir, in, name);
  if (e == 0) return Move{Moved::name_free, {}};
  if (e == EEXIST) return Move{Moved::taken, {}};
  return Error{describe_errno(e)};
}

// Puts the file at `in` at `name` and what the name held out of the way:
// one exchange of the two names where the folder can. Where it cannot, what
// the name holds is renamed aside and the file takes the freed name only
// while it is free: the name is free between those two calls alone, and a
// file that takes it then is never replaced.
// `replaceable`, where given, is looked at without the exchange before the
// file takes the name: what came out that may not be replaced goes straight
// back, and the file never stands at the name.
Result<Move> move_in(int dir, const std::string& in, const std::string& name, const AsideName& aside,
                     const std::function<bool(std::string_view)>* replaceable = nullptr) {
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
  if (replaceable) {
    Fd out_fd(::openat(dir, out.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    auto bytes = out_fd.ok() ? read_all(out_fd.get()) : std::nullopt;
    if (!bytes || !(*replaceable)(*bytes)) {
      const int b = take_free_name(dir, out, name);
      if (b == 0) return Move{Moved::back, {}};
      if (b == EEXIST) return Move{Moved::taken, out};
      return Error{describe_errno(b)};
    }
  }
  const int e = take_free_name(dir, in, name);
  if (e == 0) return Move{Moved::swapped, out};
  if (e == EEXIST) return Move{Moved::taken, out};
  // The file cannot take the name: what came out goes back.
  if (take_free_name(dir, out, name) != 0) return Error{describe_errno(e)};
  return Error{describe_errno(e)};
}

bool is_empty(std::string_view b) { return b.empty(); }

// A file took the name while it stood free for a moment: the file moved
// out of the name to `at` is never dropped for one that holds nothing (an
// editor that creates the name anew when it finds none, and writes nothing
// into it): that one goes, nobody writing into it, and the moved-out file
// takes its place. Where the newcomer is a finished save (bytes in it,
// nobody writing), it is the newest, and the moved-out file goes as any
// older save does: only as it was seen, and unwritten.
// Otherwise it stays beside, to be told.
std::optional<std::string> settle_taken(int dir, const std::string& name, const std::string& at, uint64_t max) {
  Held n = hold(dir, name, max);
  if (n.bytes && n.bytes->empty()) {
    if (remove_if_unwritten(dir, name, n.fd.get(), is_empty, 0) == Removal::removed &&
        take_free_name(dir, at, name) == 0)
      return std::nullopt;
    return at;
  }
  Held out = hold(dir, at, max);
  auto as_seen = [&](std::string_view b) { return out.bytes && b == *out.bytes; };
  if (n.bytes && !may_be_written(n.fd.get()) && out.bytes &&
      remove_if_unwritten(dir, at, out.fd.get(), as_seen, max) == Removal::removed)
    return std::nullopt;
  return at;
}

// A save of the user's, held as `put` at `at`, came out of the name where
// `in` stands now: it goes back. What comes out then must be `in` as
// written, with nobody in it, to go; anything else came to the name while
// `in` stood there (written into it, or saved over it) and is newer: it goes
// back in its turn, and the one before it is expected out, to go only as it
// was seen and unwritten. What cannot be judged stays beside, told.
Exchanged put_back(int dir, const std::string& name, std::string at, Held put, Incoming& in, const AsideName& aside,
                   uint64_t max) {
  Exchanged r;
  std::optional<std::string> expect_bytes(std::string(in.bytes));
  for (int turn = 0; turn < 8; ++turn) {
    auto m = move_in(dir, at, name, aside);
    if (!m) {
      r.stranded.push_back(at);
      return r;
    }
    if (m->how == Moved::taken) {
      if (!m->out.empty()) {
        Held came = hold(dir, m->out, max);
        auto as_expected = [&](std::string_view b) { return expect_bytes && b == *expect_bytes; };
        if (remove_if_unwritten(dir, m->out, came.fd.get(), as_expected, max) != Removal::removed)
          r.stranded.push_back(m->out);
      }
      if (auto s = settle_taken(dir, name, at, max)) r.stranded.push_back(*s);
      return r;
    }
    if (m->how == Moved::name_free) return r;
    at = m->out;
    Held came = hold(dir, at, max);
    auto as_expected = [&](std::string_view b) { return expect_bytes && b == *expect_bytes; };
    // By its bytes: where the folder has neither a rename that keeps a name
    // nor a link, the file that took the name is a copy.
    if (remove_if_unwritten(dir, at, came.fd.get(), as_expected, max) == Removal::removed) return r;
    expect_bytes = std::move(put.bytes);
    put = std::move(came);
  }
  r.stranded.push_back(at);
  return r;
}

std::function<bool(std::string_view)> hashes_to(const std::string& hash) {
  return [&hash](std::string_view b) { return content_hash(b) == hash; };
}

Status flush(int dir, int file, Flush how) {
  switch (how) {
    case Flush::none:
    case Flush::file:
      return {};
    case Flush::folder: {
      if (dir != AT_FDCWD) return detail::flushed(::fsync(dir));
      Fd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (here.ok()) return detail::flushed(::fsync(here.get()));
      return detail::flushed(::syncfs(file));
    }
    case Flush::file_system:
      return detail::flushed(::syncfs(file));
  }
  return {};
}

Result<Swapped> done(int dir, int file, Flush how) {
  if (auto f = flush(dir, file, how); !f) return Error{f.error(), true};
  return Swapped::done;
}

}  // namespace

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

Result<Exchanged> exchange_judged(int dir, const std::string& name, Incoming& in,
                                  const std::function<bool(std::string_view)>& replaceable, const AsideName& aside,
                                  uint64_t max_bytes) {
  Exchanged r;
  // Just before the exchange, the name must still hold what may be
  // replaced: a file made from an older read is never shown at the name.
  {
    Held now = hold(dir, name, max_bytes);
    if (!now.fd.ok() || !now.bytes || !replaceable(*now.bytes)) return r;
  }
  auto m = move_in(dir, in.at, name, aside, &replaceable);
  if (!m) return Error{m.error()};
  if (m->how == Moved::back) return r;
  if (m->how == Moved::name_free) {
    in.at.clear();
    r.placed = true;
    return r;
  }
  if (m->how == Moved::taken) {
    if (!m->out.empty())
      if (auto s = settle_taken(dir, name, m->out, max_bytes)) r.stranded.push_back(*s);
    return r;
  }
  in.at.clear();
  // What the exchange moved out is what the name held at that instant: it
  // goes only while it may be replaced and nobody writes into it.
  Held out = hold(dir, m->out, max_bytes);
  if (out.bytes && replaceable(*out.bytes) &&
      remove_if_unwritten(dir, m->out, out.fd.get(), replaceable, max_bytes) == Removal::removed) {
    r.placed = true;
    return r;
  }
  return put_back(dir, name, m->out, std::move(out), in, aside, max_bytes);
}

Result<Swapped> swap_if_unchanged(int dir, const std::string& name, std::string_view bytes,
                                  const std::optional<std::string>& read_hash, const SwapOptions& options) {
  const std::string made = content_hash(bytes);
  const std::string read = read_hash ? *read_hash : std::string(kNoFile);
  struct stat st;
  const bool exists = ::fstatat(dir, name.c_str(), &st, 0) == 0;
  if (!exists && errno != ENOENT) return errno_error();
  // The name was free and is taken now, or the other way: the read is old.
  if (exists != read_hash.has_value()) return Swapped::changed;
  const mode_t mode = exists ? static_cast<mode_t>(st.st_mode & 07777) : options.new_mode;
  const uint64_t ms = now_ms();
  std::string tmp;
  Fd w;
  for (unsigned n = 0; n < 16 && !w.ok(); ++n) {
    tmp = swap_name(name, ms, n * 100, read, made);
    w.reset(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!w.ok() && errno != EEXIST) return errno_error();
  }
  if (!w.ok()) return Error{describe_errno(EEXIST)};
  std::vector<std::string> used{tmp};
  use_name(tmp);
  struct Release {
    std::vector<std::string>& names;
    ~Release() {
      for (const auto& n : names) release_name(n);
    }
  } release{used};
  Status s;
  if (exists && ::fchmod(w.get(), mode) != 0) s = errno_error();
  if (s) s = write_all(w.get(), bytes);
  // The data first, then the name.
  if (s && options.flush != Flush::none && ::fsync(w.get()) != 0) s = errno_error();
  Fd ours(s ? ::openat(dir, tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (s && !ours.ok()) s = errno_error();
  if (s && ::close(w.release()) != 0) s = errno_error();
  if (!s) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return Error{s.error()};
  }
  if (!read_hash) {
    const int e = take_free_name(dir, tmp, name);
    if (e == 0) return done(dir, ours.get(), options.flush);
    ::unlinkat(dir, tmp.c_str(), 0);
    if (e == EEXIST) return Swapped::changed;
    return Error{describe_errno(e)};
  }
  Incoming in{ours.get(), tmp, bytes};
  unsigned next = 0;
  AsideName aside = [&]() -> std::string {
    for (int tries = 0; tries < 64; ++tries) {
      std::string a = swap_name(name, ms, ++next, read, made);
      struct stat a_st;
      if (::fstatat(dir, a.c_str(), &a_st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        used.push_back(a);
        use_name(a);
        return a;
      }
    }
    return {};
  };
  auto r = exchange_judged(dir, name, in, hashes_to(read), aside);
  // Ours, where it was never placed, goes: nobody else knows its name.
  if (!in.at.empty() && is_same_file(dir, in.at, ours.get())) ::unlinkat(dir, in.at.c_str(), 0);
  if (!r) return Error{r.error()};
  if (r->placed) return done(dir, ours.get(), options.flush);
  return Swapped::changed;
}

namespace {

struct Leftover {
  std::string file;
  SwapMark mark;
  std::string hash;
  int64_t mtime = 0;
  Held held;
};

// What a leftover of a swap is, now that its writer is gone.
enum class Verdict {
  ours,      // kelto's own: the new bytes (whole, or none yet), a second
             // name of the file at the name, or the same bytes as it
  dropped,   // the file that was read, and the change made from it stands
  put_back,  // a save of the user's (or the file read) where the name is free
  replaces,  // a save of the user's that the bytes at the name replaced
  stranded,  // a file of the user's that cannot go back: told, never removed
};

Verdict judge(int dir, const std::string& name, const Held& at_name, bool name_free, const Leftover& l) {
  const std::string& b = *l.held.bytes;
  if (b.empty() || l.hash == l.mark.made || is_same_file(dir, name, l.held.fd.get()) ||
      (at_name.bytes && *at_name.bytes == b))
    return Verdict::ours;
  if (name_free) return Verdict::put_back;
  const bool name_made = at_name.bytes && content_hash(*at_name.bytes) == l.mark.made;
  if (l.hash == l.mark.read) return name_made ? Verdict::dropped : Verdict::stranded;
  return name_made ? Verdict::replaces : Verdict::stranded;
}

// `own_left`: a leftover of this process at a name none of its swaps uses
// now counts as left behind (to be told); otherwise any of a live writer
// is a swap under way.
std::vector<Leftover> leftovers_of(int dir, const std::string& name, bool own_left) {
  std::vector<Leftover> found;
  Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = listing.ok() ? ::fdopendir(listing.get()) : nullptr;
  if (!d) return found;
  listing.release();
  const std::string base = swap_base(name);
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  while (struct dirent* e = ::readdir(d)) {
    auto mark = parse_swap_name(e->d_name, base);
    if (!mark) continue;
    Held h = hold(dir, e->d_name, UINT64_MAX);
    struct stat st;
    if (!h.bytes || ::fstat(h.fd.get(), &st) != 0 || st.st_uid != me) continue;
    // A swap under way, or a save into the file not done yet.
    if (own_left && mark->pid == self ? name_in_use(e->d_name) : detail::may_be_writing(mark->pid, st.st_mtim.tv_sec))
      continue;
    if (may_be_written(h.fd.get())) continue;
    const std::string hash = content_hash(*h.bytes);
    found.push_back({e->d_name, std::move(*mark), hash, st.st_mtim.tv_sec, std::move(h)});
  }
  ::closedir(d);
  return found;
}

}  // namespace

size_t recover_swaps(int dir, const std::string& name, SwapLook look) {
  std::vector<Leftover> found = leftovers_of(dir, name, false);
  if (found.empty()) return 0;
  size_t put_back = 0;
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    // Killed with the live file moved aside: the newest save of the user's
    // goes back, else the file as it was read. Nothing is replaced.
    const Leftover* best = nullptr;
    auto users = [](const Leftover& l) { return l.hash != l.mark.read; };
    for (const Leftover& l : found)
      if (!l.held.bytes->empty() && l.hash != l.mark.made &&
          (!best || users(l) > users(*best) || (users(l) == users(*best) && l.mtime > best->mtime)))
        best = &l;
    if (best && take_free_name(dir, best->file, name) == 0) {
      put_back += users(*best);
      found.erase(found.begin() + (best - found.data()));
    }
  }
  Held at_name = hold(dir, name, UINT64_MAX);
  const bool name_free = !at_name.fd.ok();
  for (Leftover& l : found) {
    switch (judge(dir, name, at_name, name_free, l)) {
      case Verdict::ours:
      case Verdict::dropped:
        (void)remove_if_unwritten(dir, l.file, l.held.fd.get(), [&](std::string_view b) { return b == *l.held.bytes; });
        break;
      case Verdict::put_back:
      case Verdict::stranded:
        break;
      case Verdict::replaces: {
        // A look never swaps anything in: the save waits for the next
        // change, told until then.
        if (look == SwapLook::look) break;
        Incoming in{l.held.fd.get(), l.file, *l.held.bytes};
        const uint64_t ms = now_ms();
        unsigned next = 500;
        AsideName aside = [&]() -> std::string {
          for (int tries = 0; tries < 64; ++tries) {
            std::string a = swap_name(name, ms, ++next, l.mark.made, l.hash);
            struct stat a_st;
            if (::fstatat(dir, a.c_str(), &a_st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return a;
          }
          return {};
        };
        auto r = exchange_judged(dir, name, in, hashes_to(l.mark.made), aside);
        if (r && r->placed) {
          ++put_back;
          at_name = hold(dir, name, UINT64_MAX);
        }
        break;
      }
    }
  }
  return put_back;
}

std::vector<std::string> stranded_swaps(int dir, const std::string& name) {
  std::vector<std::string> out;
  std::vector<Leftover> found = leftovers_of(dir, name, true);
  if (found.empty()) return out;
  Held at_name = hold(dir, name, UINT64_MAX);
  const bool name_free = !at_name.fd.ok();
  for (const Leftover& l : found) {
    const Verdict v = judge(dir, name, at_name, name_free, l);
    if (v != Verdict::ours && v != Verdict::dropped) out.push_back(l.file);
  }
  std::sort(out.begin(), out.end());
  return out;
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
    if (writing && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    struct stat before;
    if (::fstat(fd.get(), &before) != 0) return errno_error();
    auto bytes = read_all(fd.get());
    if (!bytes) return errno_error();
    if (!writing) {
      // Nobody to ask: the file must look the same a moment later.
      std::this_thread::sleep_for(kSettle);
      struct stat after;
      if (::fstat(fd.get(), &after) == 0 && !(stamp_of(before) == stamp_of(after)) &&
          std::chrono::steady_clock::now() < deadline)
        continue;
    }
    return std::move(*bytes);
  }
}

namespace {

// The folder that holds the file `path` names (links followed), opened to
// reach its names; `flush` says how a save there reaches the disk.
Result<Fd> folder_of(const fs::path& target, Flush* flush) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.ok()) return folder;
  // A folder the user may write and enter but not list (-wx): its names
  // are still reached through it, and its file system is flushed.
  if (errno != EACCES && errno != EPERM) return errno_error();
  folder.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return errno_error();
  if (flush) *flush = Flush::file_system;
  return folder;
}

}  // namespace

Result<bool> replace_file_if_unchanged(const fs::path& path, std::string_view bytes,
                                       const std::optional<std::string>& expected, mode_t new_mode) {
  const fs::path target = follow_links(path);
  SwapOptions o;
  o.new_mode = new_mode;
  auto folder = folder_of(target, &o.flush);
  if (!folder) return Error{folder.error()};
  const std::string name = target.filename().native();
  (void)recover_swaps(folder->get(), name, SwapLook::change);
  auto r = swap_if_unchanged(folder->get(), name, bytes,
                             expected ? std::optional<std::string>(content_hash(*expected)) : std::nullopt, o);
  if (!r) return Error{r.error(), r.in_place()};
  return *r == Swapped::done;
}

size_t recover_swaps_at(const fs::path& path, SwapLook look) {
  const fs::path target = follow_links(path);
  auto folder = folder_of(target, nullptr);
  if (!folder) return 0;
  return recover_swaps(folder->get(), target.filename().native(), look);
}

std::vector<fs::path> stranded_swaps_at(const fs::path& path) {
  const fs::path target = follow_links(path);
  std::vector<fs::path> out;
  auto folder = folder_of(target, nullptr);
  if (!folder) return out;
  fs::path parent = target.parent_path();
  for (const auto& n : stranded_swaps(folder->get(), target.filename().native())) out.push_back(parent / n);
  return out;
}

}  // namespace kelto::files
