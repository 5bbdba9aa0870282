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

// Gives the file at `from` the name `to` only while nothing has it: 0,
// EEXIST or the errno. A folder without the flag takes a hard link just as
// surely; one without either (exFAT) is looked at just before the rename.
int place_new(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!rename_unsupported(errno)) return errno;
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
    ::unlinkat(dir, from.c_str(), 0);
    return 0;
  }
  if (errno == EEXIST || !rename_unsupported(errno)) return errno;
  struct stat st;
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

// Holds what was moved out of the name to `at`, open for reading: whether
// it is a regular file. Anything else (the user put a link there) is held
// all the same, so it is known where it goes, and is never the file read.
bool hold_moved_out(int dir, const std::string& at, Fd& out) {
  out.reset(::openat(dir, at.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!out.ok()) {
    out.reset(::openat(dir, at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return false;
  }
  struct stat st;
  return ::fstat(out.get(), &st) == 0 && S_ISREG(st.st_mode);
}

std::function<bool(std::string_view)> hashes_to(const std::string& hash) {
  return [&hash](std::string_view b) { return content_hash(b) == hash; };
}

bool any_bytes(std::string_view) { return true; }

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

// Puts the file at `tmp` (open as `ours`) at `name`, which held a file
// hashing to `read` when it was read. `made` is the hash of what `tmp`
// holds; `ms` and `n` name a further aside file where one is needed. With
// `ours_to_drop` the file at `tmp` goes when it is not placed (the caller's
// new bytes); without it, it stays where it was (a save of the user's).
Result<Swapped> swap_in(int dir, const std::string& tmp, int ours, const std::string& name, const std::string& read,
                        const std::string& made, uint64_t ms, unsigned n, Flush how, bool ours_to_drop) {
  auto drop_ours = [&](const std::string& at) {
    if (ours_to_drop && is_same_file(dir, at, ours)) ::unlinkat(dir, at.c_str(), 0);
  };
  struct stat folder {};
  const bool known = ::fstat(dir == AT_FDCWD ? ours : dir, &folder) == 0;
  if (!(known && exchange_refused(folder.st_dev))) {
    if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) {
      // `tmp` names what the name held at that instant: it goes only
      // while it is the file that was read and no writer is in it.
      Fd out;
      if (hold_moved_out(dir, tmp, out) &&
          remove_if_unwritten(dir, tmp, out.get(), hashes_to(read)) == Removal::removed)
        return done(dir, ours, how);
      // A save of the user's came in since it was read, or is being
      // written into it: it goes back, and a writer's bytes land at the
      // name. Whatever comes out must be the file that went in before
      // (ours): a save that took the name in the meantime is newer, and
      // goes back in its turn, in place of the one that went in.
      Fd put = std::move(out);
      Fd expected_out(::fcntl(ours, F_DUPFD_CLOEXEC, 0));
      for (int turn = 0;; ++turn) {
        if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
          // The name is gone for a moment (ours removed): theirs takes it
          // only while it is free, else it stays beside for recover_swaps.
          if (errno == ENOENT) {
            (void)place_new(dir, tmp, name);
            return Swapped::changed;
          }
          return errno_error();
        }
        if (is_same_file(dir, tmp, expected_out.get()) || turn == 8) break;
        Fd newer(::openat(dir, tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!newer.ok()) return errno_error();
        expected_out = std::move(put);
        put = std::move(newer);
      }
      if (is_same_file(dir, tmp, ours)) {
        drop_ours(tmp);
      } else {
        // An older save of the user's, which their newer one replaced.
        (void)remove_if_unwritten(dir, tmp, expected_out.get(), any_bytes);
      }
      return Swapped::changed;
    }
    const int e = errno;
    if (e == ENOENT) {
      drop_ours(tmp);
      return Swapped::changed;
    }
    if (!rename_unsupported(e)) return Error{describe_errno(e)};
    if (known) remember_exchange_refused(folder.st_dev);
  }
  // No exchange here: the live file is moved aside, judged there, and
  // either name is then taken only while it is free.
  std::string aside;
  for (unsigned i = 1; i <= 64; ++i) {
    aside = swap_name(name, ms, n + i, read, made);
    struct stat st;
    if (::fstatat(dir, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) break;
    aside.clear();
  }
  if (aside.empty()) return Error{describe_errno(EEXIST)};
  if (::renameat(dir, name.c_str(), dir, aside.c_str()) != 0) {
    const int e = errno;
    if (e != ENOENT) return Error{describe_errno(e)};
    drop_ours(tmp);
    return Swapped::changed;
  }
  Fd out;
  std::optional<std::string> was;
  if (hold_moved_out(dir, aside, out) && !may_be_written(out.get())) was = read_all(out.get());
  if (was && content_hash(*was) == read) {
    const int e = place_new(dir, tmp, name);
    if (e != 0 && e != EEXIST) {
      (void)place_new(dir, aside, name);
      return Error{describe_errno(e)};
    }
    // The file that was read is of no more use, whether ours or a save
    // that took the name while it was free stands there now; one that a
    // writer came into since it was looked at stays beside, for
    // recover_swaps.
    (void)remove_if_unwritten(dir, aside, out.get(), hashes_to(read));
    if (e == 0) return done(dir, ours, how);
    drop_ours(tmp);
    return Swapped::changed;
  }
  // The user's save goes back. Where a newer one took the name meanwhile,
  // that one stands and this older one goes, unless a writer is still in
  // it: then it stays beside for recover_swaps.
  const int e = place_new(dir, aside, name);
  if (e != 0 && e != EEXIST) return Error{describe_errno(e)};
  if (e == EEXIST && out.ok()) (void)remove_if_unwritten(dir, aside, out.get(), any_bytes);
  drop_ours(tmp);
  return Swapped::changed;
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
      removable(bytes))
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
    const int e = place_new(dir, tmp, name);
    if (e == 0) return done(dir, ours.get(), options.flush);
    ::unlinkat(dir, tmp.c_str(), 0);
    if (e == EEXIST) return Swapped::changed;
    return Error{describe_errno(e)};
  }
  auto r = swap_in(dir, tmp, ours.get(), name, read, made, ms, 0, options.flush, true);
  // Ours, wherever it was left by a failure, goes; another's file never.
  if (!r && is_same_file(dir, tmp, ours.get())) ::unlinkat(dir, tmp.c_str(), 0);
  return r;
}

size_t recover_swaps(int dir, const std::string& name) {
  struct Leftover {
    std::string file;
    SwapMark mark;
    std::string hash;
    int64_t mtime = 0;
    Fd held;
  };
  std::vector<Leftover> found;
  {
    Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = listing.ok() ? ::fdopendir(listing.get()) : nullptr;
    if (!d) return 0;
    listing.release();
    const std::string base = swap_base(name);
    const uid_t me = ::geteuid();
    while (struct dirent* e = ::readdir(d)) {
      auto mark = parse_swap_name(e->d_name, base);
      if (!mark) continue;
      Fd f(::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st;
      if (!f.ok() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
      // A swap under way, or a save into the file not done yet.
      if (detail::may_be_writing(mark->pid, st.st_mtim.tv_sec) || may_be_written(f.get())) continue;
      auto bytes = read_all(f.get());
      if (!bytes) continue;
      found.push_back({e->d_name, std::move(*mark), content_hash(*bytes), st.st_mtim.tv_sec, std::move(f)});
    }
    ::closedir(d);
  }
  if (found.empty()) return 0;
  auto users = [](const Leftover& l) { return l.hash != l.mark.made && l.hash != l.mark.read; };
  size_t put_back = 0;
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, 0) != 0 && errno == ENOENT) {
    // Killed with the live file moved aside: the newest save of the user's
    // goes back, else the file as it was read.
    const Leftover* best = nullptr;
    for (const Leftover& l : found)
      if (l.hash != l.mark.made && (!best || users(l) > users(*best) || (users(l) == users(*best) && l.mtime > best->mtime)))
        best = &l;
    if (best && place_new(dir, best->file, name) == 0) {
      put_back += users(*best);
      found.erase(found.begin() + (best - found.data()));
    }
  }
  for (const Leftover& l : found) {
    if (!users(l)) {
      // The new bytes, or the file they were made from: both kelto's to
      // drop, while they still are.
      (void)remove_if_unwritten(dir, l.file, l.held.get(), [&](std::string_view b) {
        const std::string h = content_hash(b);
        return h == l.mark.made || h == l.mark.read;
      });
      continue;
    }
    // A save of the user's that a swap moved out: it goes back where the
    // name still holds the bytes that replaced it, swapped as carefully as
    // any change; a newer save of theirs at the name leaves it beside.
    Fd held(::openat(dir, l.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!held.ok()) continue;
    auto r = swap_in(dir, l.file, held.get(), name, l.mark.made, l.hash, now_ms(), 500, Flush::folder, false);
    if (r && *r == Swapped::done) ++put_back;
  }
  return put_back;
}

Result<std::string> read_settled(const fs::path& path, std::chrono::milliseconds max_wait) {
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
    const Writer w = writer_of(fd.get());
    if (w == Writer::writing && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    struct stat before;
    if (::fstat(fd.get(), &before) != 0) return errno_error();
    auto bytes = read_all(fd.get());
    if (!bytes) return errno_error();
    if (w == Writer::unknown) {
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

}  // namespace kelto::files
