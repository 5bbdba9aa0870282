// The walk below the mirror folder that never leaves it, and the note write
// at its end.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "notes/mirror_journal.h"
#include "notes/writer_mirror_parts.h"
#include "shared/files.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto::mirror_detail {

namespace {

bool is_link_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// A note is a few kilobytes; a bigger file at a note's name is not one of
// ours, whatever its bytes.
constexpr uint64_t kMaxNoteBytes = 64ull << 20;
// "name (kelto).md" up to "name (kelto 100).md".
constexpr uint64_t kBesideNames = 100;

// What a name in the note's folder holds for this note.
enum class Slot {
  free,   // nothing: the note may take it
  same,   // exactly the note's bytes already: nothing to write
  ours,   // the recorded path, still holding the bytes recorded for it
  taken,  // anything else: the user's file, our note edited, a link
};

// The rest of an open regular file, or nothing past a note's size.
std::optional<std::string> read_open(int fd) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaxNoteBytes) return std::nullopt;
  }
}

// Opens a regular file for reading, through no link; `st` is its metadata.
Fd open_regular(int dir, const std::string& name, struct stat& st) {
  Fd in(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxNoteBytes)
    return Fd();
  return in;
}

// Reads a regular file whole, through no link; nothing when it is not one
// or is larger than a note can be.
std::optional<std::string> read_regular(int dir, const std::string& name) {
  struct stat st;
  Fd in = open_regular(dir, name, st);
  if (!in.ok()) return std::nullopt;
  return read_open(in.get());
}

// `recorded`: the hash mirror.json keeps for this path in this folder.
Slot look_at(int dir, const std::string& name, std::string_view text, const std::string* recorded) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Slot::free : Slot::taken;
  if (!S_ISREG(st.st_mode)) return Slot::taken;
  // A file the record does not name is only ever ours when it holds
  // exactly the note: then writing it would change nothing. A record
  // without a matching hash (an older or hand-edited state) is judged the
  // same way.
  if (!recorded && static_cast<uint64_t>(st.st_size) != text.size()) return Slot::taken;
  auto bytes = read_regular(dir, name);
  if (!bytes) return Slot::taken;
  if (*bytes == text) return Slot::same;
  if (recorded && note_content_hash(*bytes) == *recorded) return Slot::ours;
  return Slot::taken;
}

// "2025-03-12 (kelto).md", "2025-03-12 (kelto 2).md", ...
std::string beside_name(const std::string& name, uint64_t n) {
  std::string_view stem = name, ext;
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = std::string_view(name).substr(0, dot);
    ext = std::string_view(name).substr(dot);
  }
  return n < 2 ? fmt::format("{} (kelto){}", stem, ext) : fmt::format("{} (kelto {}){}", stem, n, ext);
}

// A plain file name of the note's own folder, as a hand-edited state might
// not give.
bool is_plain_name(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

// File systems (by device) that refused to exchange two names: every note
// there is replaced by moving the old one aside, without asking again.
struct RefusedExchanges {
  std::mutex m;
  std::set<dev_t> devices;
};
RefusedExchanges& refused_exchanges() {
  static RefusedExchanges r;
  return r;
}

// Errors of a file system that lacks a kind of rename or link: a FUSE
// pass-through, sshfs and several cloud mounts offer only the plain rename.
bool unsupported(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM; }

bool exchange_refused(dev_t dev) {
  std::lock_guard l(refused_exchanges().m);
  return refused_exchanges().devices.count(dev) != 0;
}
void remember_exchange_refused(dev_t dev) {
  std::lock_guard l(refused_exchanges().m);
  refused_exchanges().devices.insert(dev);
}

constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kNameTries = 16;

// A name for a temporary file, beside the note it serves: made fresh (an
// exclusive create, or a look that nothing has it before a rename to it),
// so whatever is found at such a name was put there by a write of kelto.
std::string temp_name(const std::string& name, std::string_view suffix) {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<uint64_t> counter{0};
    r = (static_cast<uint64_t>(::getpid()) << 32) ^ now_ms() ^ (counter.fetch_add(1) * 0x9e3779b97f4a7c15ull);
  }
  return fmt::format(".{}.{:016x}{}", name, r, suffix);
}

// A temporary name that nothing has now, for a rename to it.
int unused_temp_name(int dir, const std::string& name, std::string& out) {
  for (int i = 0; i < kNameTries; ++i) {
    std::string t = temp_name(name, kMovedSuffix);
    struct stat st;
    if (::fstatat(dir, t.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      out = std::move(t);
      return 0;
    }
  }
  return EEXIST;
}

// All of `text` into `fd`, then on the disk: 0 or the errno.
int put_bytes(int fd, std::string_view text) {
  errno = 0;
  if (!files::write_all(fd, text)) return errno ? errno : EIO;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Whether `name` in `dir` is the very file open as `fd`.
bool is_same_file(int dir, const std::string& name, int fd) {
  struct stat a, b;
  return ::fstatat(dir, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file created at a free name and written there: it never replaces
// anything, but a reader may see it half written for a moment (and a crash
// meanwhile leaves it short). 0, EEXIST or the errno.
int copy_to_free_name(int dir, const std::string& name, std::string_view bytes) {
  Fd out(::openat(dir, name.c_str(), kCreate, 0666));
  if (!out.ok()) return errno;
  int e = put_bytes(out.get(), bytes);
  if (e != 0 && is_same_file(dir, name, out.get())) ::unlinkat(dir, name.c_str(), 0);
  return e;
}

// Gives the file at `from` the name `to` as long as nothing has that name,
// and never replaces what has it: a hard link, a rename that keeps a name,
// or, where the file system has neither, a copy into a file created at the
// free name. 0 (and `from` is gone), EEXIST or the errno.
int put_back(int dir, const std::string& from, const std::string& to) {
  struct stat st;
  if (::fstatat(dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // A folder has no hard links; the rename that keeps a name is its way.
  if (!S_ISDIR(st.st_mode)) {
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
      ::unlinkat(dir, from.c_str(), 0);
      return 0;
    }
    if (errno == EEXIST || !unsupported(errno)) return errno;
  }
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST || !unsupported(errno)) return errno;
  if (S_ISREG(st.st_mode)) {
    auto bytes = read_regular(dir, from);
    if (!bytes) return EIO;
    int e = copy_to_free_name(dir, to, *bytes);
    if (e == 0) ::unlinkat(dir, from.c_str(), 0);
    return e;
  }
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = ::readlinkat(dir, from.c_str(), target, sizeof target - 1);
    if (n < 0) return errno;
    target[n] = '\0';
    if (::symlinkat(target, dir, to.c_str()) != 0) return errno;
    ::unlinkat(dir, from.c_str(), 0);
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    // A plain rename of a folder replaces at most an empty folder.
    if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0) return 0;
    return errno == ENOTEMPTY || errno == ENOTDIR ? EEXIST : errno;
  }
  return EINVAL;
}

// Whether no process but this one has the file open as `fd` (as a path
// below /proc tells), so nobody else may still write into it; false where
// /proc cannot be read or a process has it.
bool open_here_only(int fd) {
  struct stat mine;
  if (::fstat(fd, &mine) != 0) return false;
  DIR* procs = ::opendir("/proc");
  if (!procs) return false;
  const std::string self = std::to_string(::getpid());
  bool alone = true;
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
        alone = false;
        break;
      }
    }
    ::closedir(d);
    if (!alone) break;
  }
  ::closedir(procs);
  return alone;
}

}  // namespace

Removal remove_judged(int dir, const std::string& name, int held, const std::function<bool(std::string_view)>& removable) {
  // A read lease is granted only while nobody has the file open for
  // writing; while it is held, an open for writing waits for it to be let
  // go, which comes right after the removal (the kernel tells the holder
  // with SIGIO, which must not end the process). Where the file system
  // grants none, the open files of the processes are looked through.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    struct sigaction sa {};
    if (::sigaction(SIGIO, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) {
      sa.sa_handler = SIG_IGN;
      ::sigemptyset(&sa.sa_mask);
      sa.sa_flags = 0;
      (void)::sigaction(SIGIO, &sa, nullptr);
    }
  });
  const bool leased = ::fcntl(held, F_SETLEASE, F_RDLCK) == 0;
  if (!leased && (errno == EAGAIN || !open_here_only(held))) return Removal::held;
  // `held` keeps the file's inode number from any other file, so the same
  // number at the name is the same file.
  Removal r = Removal::changed;
  if (is_same_file(dir, name, held) && ::lseek(held, 0, SEEK_SET) == 0) {
    auto bytes = read_open(held);
    if (bytes && removable(*bytes)) r = ::unlinkat(dir, name.c_str(), 0) == 0 ? Removal::removed : Removal::held;
  }
  if (leased) ::fcntl(held, F_SETLEASE, F_UNLCK);
  return r;
}

namespace {

// The note's bytes on the disk in the note's folder before any name points
// at them. Where the file system can, the file has no name at all until it
// is linked at the note's name (O_TMPFILE): a crash leaves nothing behind
// and a tool that watches the vault sees only the note appear. Elsewhere it
// has a temporary name of its own that only ever holds these bytes.
class TempNote {
 public:
  static Result<TempNote> write(int dir, const std::string& name, std::string_view text) {
    TempNote t(dir, name, text);
    t.fd_ = Fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!t.fd_.ok()) {
      if (int e = t.create_named(); e != 0) return err(errno_text(e));
    }
    if (int e = put_bytes(t.fd_.get(), text); e != 0) return err(errno_text(e));
    return t;
  }
  TempNote(TempNote&&) = default;
  TempNote& operator=(TempNote&&) = default;
  ~TempNote() { drop(); }

  // Gives the bytes the name `name` only while nothing has it: 0, EEXIST,
  // or the errno.
  int place_at(const std::string& name) {
    if (tmp_.empty()) {
      int e = link_anonymous(name);
      if (e == 0 || e == EEXIST) return e;
    } else {
      if (::renameat2(dir_, tmp_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE) == 0) {
        tmp_.clear();
        return 0;
      }
      if (!unsupported(errno)) return errno;
      // A file system without the flag: a hard link is refused just as
      // surely when the name is taken.
      if (::linkat(dir_, tmp_.c_str(), dir_, name.c_str(), 0) == 0) {
        drop();
        return 0;
      }
      if (!unsupported(errno)) return errno;
    }
    return copy_to_new(name);
  }

  // Puts the bytes at `name`, which held `recorded` (the note as last
  // written) when it was looked at, unless the user saved something else
  // there since: done, the user's file kept in place (`kept`), or an error.
  enum class Swap { done, kept };
  Result<Swap> replace(const std::string& name, const std::string& recorded) {
    struct stat folder {};
    const bool known = ::fstat(dir_, &folder) == 0;
    if (known && exchange_refused(folder.st_dev)) return replace_by_moving_aside(name, recorded);
    if (auto e = give_name(name); e != 0) return err(errno_text(e));
    if (::renameat2(dir_, tmp_.c_str(), dir_, name.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno == ENOENT) return place_freed(name);
      if (!unsupported(errno)) return err(errno_text(errno));
      if (known) remember_exchange_refused(folder.st_dev);
      return replace_by_moving_aside(name, recorded);
    }
    // The exchange moved out exactly what the name held at that instant:
    // if it is the note as recorded, nobody has touched it. It is held
    // open from here on, so no other file can come to have its inode
    // number while it is judged.
    struct stat out_st;
    Fd out_fd = open_regular(dir_, tmp_, out_st);
    std::optional<std::string> out = out_fd.ok() ? read_open(out_fd.get()) : std::nullopt;
    auto as_recorded = [&](std::string_view b) { return note_content_hash(b) == recorded; };
    if (out && as_recorded(*out)) {
      // An editor that has the note open (to append to it) may still write
      // into it: then it stays at the temporary name, and the next write
      // judges it by what it holds by then.
      if (remove_judged(dir_, tmp_, out_fd.get(), as_recorded) == Removal::changed) return kept_at_temp(0);
      forget_moved_out();
      return Swap::done;
    }
    // The user saved over the note after it was looked at: their file
    // goes back.
    if (::fstatat(dir_, tmp_.c_str(), &out_st, AT_SYMLINK_NOFOLLOW) != 0) return err(errno_text(errno));
    if (::renameat2(dir_, tmp_.c_str(), dir_, name.c_str(), RENAME_EXCHANGE) != 0) return kept_at_temp(errno);
    if (is_same_file(dir_, tmp_, fd_.get()) && read_regular(dir_, tmp_) == std::optional<std::string>(text_))
      return Swap::kept;  // our bytes are back at the temporary name
    // And saved once more in the instant the note stood at the name: that
    // save is the newest; it goes back too, and the one before it, which
    // the editor's own save replaced, goes, but only while it is the very
    // file moved out first, holds what it held then, and nobody may still
    // be writing into it (an editor that has just opened it to save
    // again): otherwise it stays, and the write says where.
    if (!out) return kept_at_temp(0);
    if (::renameat2(dir_, tmp_.c_str(), dir_, name.c_str(), RENAME_EXCHANGE) != 0) return kept_at_temp(errno);
    if (remove_judged(dir_, tmp_, out_fd.get(), [&](std::string_view b) { return b == *out; }) != Removal::removed)
      return kept_at_temp(0);
    forget_moved_out();
    return Swap::kept;
  }

  // Our bytes no longer stand anywhere to be placed (the user's save took
  // their file): a new temporary file is needed for the next name.
  bool spent() const { return spent_; }

 private:
  TempNote(int dir, std::string name, std::string_view text) : dir_(dir), name_(std::move(name)), text_(text) {}

  // A named file for the bytes alone: the exchange never takes it.
  int create_named() {
    for (int i = 0; i < kNameTries; ++i) {
      std::string tmp = temp_name(name_, kNewSuffix);
      fd_ = Fd(::openat(dir_, tmp.c_str(), kCreate, 0666));
      if (fd_.ok()) {
        tmp_ = std::move(tmp);
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  // Links the nameless file at `name`; the /proc link needs no privilege,
  // AT_EMPTY_PATH works where /proc is missing and the process may.
  int link_anonymous(const std::string& name) {
    std::string self = fmt::format("/proc/self/fd/{}", fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    if (::linkat(fd_.get(), "", dir_, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
  }

  // A temporary name for the exchange, which may come to hold what the
  // note's name held: never the name of the bytes alone.
  // It is named after `slot`, the name it is exchanged with.
  int give_name(const std::string& slot) {
    if (!tmp_.empty() && !text::ends_with(tmp_, kNewSuffix)) return 0;
    if (tmp_.empty()) {
      for (int i = 0; i < kNameTries; ++i) {
        std::string tmp = temp_name(slot, kMovedSuffix);
        int e = link_anonymous(tmp);
        if (e == 0) {
          tmp_ = std::move(tmp);
          return 0;
        }
        if (e != EEXIST) break;
      }
      // Cannot be linked: the bytes again, into a file with a name.
      if (int e = create_named(); e != 0) return e;
      if (int e = put_bytes(fd_.get(), text_); e != 0) return e;
    }
    std::string moved;
    if (int e = unused_temp_name(dir_, slot, moved); e != 0) return e;
    if (::renameat(dir_, tmp_.c_str(), dir_, moved.c_str()) != 0) return errno;
    tmp_ = std::move(moved);
    return 0;
  }

  // The last way to a free name where neither the rename that keeps a
  // name nor a hard link exists: the note is created there exclusively and
  // written in place. It still never replaces a file; a reader may see it
  // half written for a moment, and a kill before its bytes are in leaves it
  // short: nothing tells that from a file of the user's, so the next write
  // leaves it be and goes beside.
  int copy_to_new(const std::string& name) {
    int e = copy_to_free_name(dir_, name, text_);
    if (e == 0) drop();
    return e;
  }

  // Where the names cannot be exchanged: whatever the name holds at that
  // instant moves whole to a temporary name of its own in one plain rename
  // and is judged there, while the name stands free; the note then takes
  // the name only with a call that fails on a taken one (a hard link, or an
  // exclusive create). A save of the user's goes back the same way. No
  // step replaces a file at the name, so an editor's save at any moment is
  // kept: made before the move, it is what was moved and goes back; made
  // after it, it holds the name and the note goes beside.
  Result<Swap> replace_by_moving_aside(const std::string& name, const std::string& recorded) {
    std::string aside;
    if (int e = unused_temp_name(dir_, name, aside); e != 0) return err(errno_text(e));
    if (::renameat(dir_, name.c_str(), dir_, aside.c_str()) != 0) {
      if (errno != ENOENT) return err(errno_text(errno));
      return place_freed(name);
    }
    struct stat seen;
    Fd held = open_regular(dir_, aside, seen);
    std::optional<std::string> out = held.ok() ? read_open(held.get()) : std::nullopt;
    if (!out || note_content_hash(*out) != recorded) {
      // The user's: back to its name, unless a newer save holds it now.
      int e = put_back(dir_, aside, name);
      if (e == 0) return Swap::kept;
      return kept_aside(aside, e);
    }
    int e = place_at(name);
    if (e != 0 && e != EEXIST) {
      // The note cannot take the name: the former one goes back.
      int back = put_back(dir_, aside, name);
      if (back != 0) return kept_aside(aside, back);
      return err(errno_text(e));
    }
    // An editor that had the note open may have written into it since it
    // was judged: then it is the user's, and stays. One that has it open
    // still may write into it yet: it stays too, and the next write judges
    // it by what it holds by then.
    if (remove_judged(dir_, aside, held.get(), [&](std::string_view b) { return b == *out; }) == Removal::changed)
      return kept_aside(aside, 0);
    return e == 0 ? Swap::done : Swap::kept;
  }

  // The note at `name`, removed since it was looked at: a free name now,
  // unless a save of the user's took it meanwhile.
  Result<Swap> place_freed(const std::string& name) {
    int e = place_at(name);
    if (e == 0) return Swap::done;
    if (e == EEXIST) return Swap::kept;
    return err(errno_text(e));
  }

  // A user's save stands at a temporary name and cannot be put back
  // safely: it stays there, never removed, and the write says where.
  Result<Swap> kept_aside(const std::string& where, int e) {
    return err(fmt::format(fmt::runtime(kUsersSaveAside), where, e ? errno_text(e) : std::string("-")));
  }
  Result<Swap> kept_at_temp(int e) {
    std::string where = tmp_;
    tmp_.clear();
    spent_ = true;
    return kept_aside(where, e);
  }

  // What an exchange moved out to the temporary name is judged and gone,
  // or left there for the next write to judge: the name is not ours.
  void forget_moved_out() {
    tmp_.clear();
    spent_ = true;
  }

  // Removes our temporary name, only while it still names our file.
  void drop() {
    if (!tmp_.empty() && fd_.ok() && is_same_file(dir_, tmp_, fd_.get())) ::unlinkat(dir_, tmp_.c_str(), 0);
    tmp_.clear();
    spent_ = true;
  }

  int dir_;
  std::string name_;  // the note's name, which the temporary names start from
  std::string_view text_;
  Fd fd_;
  std::string tmp_;  // empty while the file has no name
  bool spent_ = false;
};

bool is_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool is_temporary_form(std::string_view name) {
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return text::ends_with(name, kMovedSuffix) || text::ends_with(name, kNewSuffix);
}

void forget_refused_exchanges() {
  std::lock_guard l(refused_exchanges().m);
  refused_exchanges().devices.clear();
}

std::optional<Leftover> parse_leftover(std::string_view file) {
  bool only_ours = text::ends_with(file, kNewSuffix);
  if (!only_ours && !text::ends_with(file, kMovedSuffix)) return std::nullopt;
  if (file.empty() || file.front() != '.') return std::nullopt;
  std::string_view mid = file.substr(1, file.size() - 1 - (only_ours ? kNewSuffix.size() : kMovedSuffix.size()));
  size_t dot = mid.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view name = mid.substr(0, dot), hex = mid.substr(dot + 1);
  // 16 random digits, or (written by an earlier version) a content hash
  // before them, which nothing trusts: what a leftover is, its bytes say.
  if (!is_plain_name(name) || !is_hex(hex) || (hex.size() != 16 && hex.size() != 32)) return std::nullopt;
  return Leftover{std::string(file), std::string(name), only_ours};
}

std::vector<Leftover> list_leftovers(int dir) {
  std::vector<Leftover> out;
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') continue;
    if (auto l = parse_leftover(e->d_name)) out.push_back(std::move(*l));
  }
  ::closedir(d);
  return out;
}

namespace {

// Whether the bytes of a temporary file, open as `fd`, are no save of the
// user's: the note's own bytes, a second name of the file at the note's
// name, or the same bytes as that file.
bool leftover_removable(int dir, const Leftover& l, int fd, std::string_view bytes, const KeltoBytes& ours) {
  if (l.only_ours || ours(l.name, std::string(bytes)) || is_same_file(dir, l.name, fd)) return true;
  return read_regular(dir, l.name) == std::optional<std::string>(bytes);
}

}  // namespace

bool is_stranded(int dir, const Leftover& l, const KeltoBytes& ours) {
  if (l.only_ours) return false;
  struct stat st;
  Fd held = open_regular(dir, l.file, st);
  if (!held.ok()) return false;
  auto bytes = read_open(held.get());
  return bytes && !leftover_removable(dir, l, held.get(), *bytes, ours);
}

void settle_leftovers(int dir, const std::vector<Leftover>& all, const std::vector<std::string>& names,
                      const KeltoBytes& ours, const std::string* intended) {
  for (const Leftover& l : all) {
    if (std::find(names.begin(), names.end(), l.name) == names.end()) continue;
    // A link or folder at such a name is nobody's leftover of ours; a file
    // is held open while it is judged, and removed only while nobody else
    // may still write into it.
    struct stat st;
    Fd held = open_regular(dir, l.file, st);
    if (!held.ok()) continue;
    auto bytes = read_open(held.get());
    if (!bytes) continue;
    auto removable = [&](std::string_view b) { return leftover_removable(dir, l, held.get(), b, ours); };
    if (removable(*bytes)) {
      (void)remove_judged(dir, l.file, held.get(), removable);
      continue;
    }
    // A save of the user's that the write had moved out of the name: back
    // to the name while it is free, or in place of the note the write put
    // there; otherwise it stays, and the settings tell of it.
    struct stat at;
    if (::fstatat(dir, l.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
      (void)put_back(dir, l.file, l.name);
      continue;
    }
    auto at_name = read_regular(dir, l.name);
    if (intended && at_name && note_content_hash(*at_name) == *intended &&
        ::renameat2(dir, l.file.c_str(), dir, l.name.c_str(), RENAME_EXCHANGE) == 0) {
      struct stat back_st;
      Fd back = open_regular(dir, l.file, back_st);
      if (back.ok())
        (void)remove_judged(dir, l.file, back.get(), [&](std::string_view b) { return ours(l.name, std::string(b)); });
    }
  }
}

std::optional<std::string> find_intended(int dir, const std::vector<std::string>& names, size_t known,
                                         std::string_view intended, size_t from) {
  for (size_t i = from; i < names.size(); ++i) {
    struct stat st;
    if (::fstatat(dir, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The names beside are taken in order: past the first free one the
      // write never went.
      if (i >= known) break;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    auto bytes = read_regular(dir, names[i]);
    if (bytes && note_content_hash(*bytes) == intended) return names[i];
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The walk below the mirror folder. Every step opens the next folder
// relative to the one before with O_NOFOLLOW, so a symbolic link planted
// anywhere on the way (or swapped in after a check) stops the write instead
// of redirecting it.

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::vector<std::string>> note_components(std::string_view note_path) {
  if (note_path.empty() || note_path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  bool leading = true;
  size_t i = 0;
  while (i <= note_path.size()) {
    size_t end = note_path.find('/', i);
    if (end == std::string_view::npos) end = note_path.size();
    std::string_view c = note_path.substr(i, end - i);
    i = end + 1;
    if (c.empty()) continue;
    if (c == "..") return std::nullopt;
    if (c == ".") {
      if (leading) return std::nullopt;
      continue;
    }
    if (c.find('\0') != std::string_view::npos) return std::nullopt;
    leading = false;
    parts.emplace_back(c);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

WalkResult walk_to_note_folder(const fs::path& folder, const std::vector<std::string>& parts, bool create) {
  WalkResult w;
  w.dir = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!w.dir.ok()) {
    w.fault = WalkFault::error;
    w.error = errno_text(errno);
    return w;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i];
    Fd next(::openat(w.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok() && errno == ENOENT) {
      if (!create) {
        w.incomplete = true;
        return w;
      }
      if (::mkdirat(w.dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        w.fault = WalkFault::error;
        w.error = errno_text(errno);
        return w;
      }
      next = Fd(::openat(w.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.ok()) {
      int e = errno;
      w.fault = is_link_at(w.dir.get(), name) ? WalkFault::link : WalkFault::error;
      w.error = errno_text(e);
      return w;
    }
    w.dir = std::move(next);
  }
  return w;
}

NoteNames note_names(const MirrorJournal& j, std::string_view note_path, const std::string& name) {
  NoteNames n;
  n.note = std::string(note_path);
  n.own = name;
  // The note's path as recorded, and its folder's part, which the names
  // beside it share.
  std::string_view own = note_path;
  while (!own.empty() && own.back() == '/') own.remove_suffix(1);
  size_t slash = own.rfind('/');
  n.prefix = std::string(slash == std::string_view::npos ? std::string_view() : own.substr(0, slash + 1));
  // Where an earlier write put the note instead comes first, then its own
  // name, then the free names beside it.
  const std::string* beside = j.beside(n.note);
  if (beside && text::starts_with(*beside, n.prefix) &&
      is_plain_name(std::string_view(*beside).substr(n.prefix.size())) && beside->substr(n.prefix.size()) != name)
    n.names.push_back(beside->substr(n.prefix.size()));
  n.names.push_back(name);
  n.known = n.names.size();
  for (uint64_t i = 1; i <= kBesideNames; ++i) n.names.push_back(beside_name(name, i));
  return n;
}

std::optional<std::string> recover(int dir, NoteNames& n, const KeltoBytes& ours,
                                   const std::optional<std::string>& intended, std::string_view text,
                                   LeftoverScan* scan) {
  // What a write cut short by a crash left of this note is finished first.
  std::vector<Leftover> listed_here;
  const std::vector<Leftover>* listed = &listed_here;
  struct stat folder_st;
  if (scan && ::fstat(dir, &folder_st) == 0) {
    auto [it, fresh] = scan->by_folder.try_emplace({folder_st.st_dev, folder_st.st_ino});
    if (fresh) it->second = list_leftovers(dir);
    listed = &it->second;
  } else {
    listed_here = list_leftovers(dir);
  }
  if (!listed->empty()) settle_leftovers(dir, *listed, n.names, ours, intended ? &*intended : nullptr);
  // A note a write placed and could not record before it ended: kelto's,
  // where it stands; a note found beside is where the note is now.
  if (!intended) return std::nullopt;
  // The note being written is the one intended: where it stands at a name
  // of its own, it is the same note there.
  const size_t from = *intended == note_content_hash(text) ? n.known : 0;
  auto found = find_intended(dir, n.names, n.known, *intended, from);
  if (!found) return std::nullopt;
  if (auto at = std::find(n.names.begin(), n.names.end(), *found); at - n.names.begin() >= static_cast<long>(n.known)) {
    n.names.erase(at);
    n.names.insert(n.names.begin(), *found);
    ++n.known;
  }
  return n.path_of(*found);
}

Result<Placement> place(int dir, const NoteNames& n, std::string_view text,
                        const std::function<const std::string*(const std::string& path)>& hash_of,
                        Placement placed, const BeforePlacing& before) {
  const std::vector<std::string>& names = n.names;
  const size_t known = n.known;
  std::vector<std::optional<Slot>> slots(names.size());
  auto slot = [&](size_t i) {
    if (!slots[i]) slots[i] = look_at(dir, names[i], text, hash_of(n.path_of(names[i])));
    return *slots[i];
  };
  // A place that already holds the note wins over a free one, so a note
  // whose own name came free again does not leave a copy beside.
  std::optional<size_t> pick;
  for (size_t i = 0; i < known; ++i) {
    Slot here = slot(i);
    if (!pick && (here == Slot::same || here == Slot::ours)) pick = i;
    // A recorded note the user has changed, or replaced, is theirs now.
    if (here == Slot::taken && hash_of(n.path_of(names[i]))) placed.disowned.push_back(n.path_of(names[i]));
  }

  std::optional<TempNote> temp;
  bool announced = false;
  for (size_t i = pick ? *pick : 0; i < names.size(); ++i) {
    Slot here = slot(i);
    const std::string* recorded_here = hash_of(n.path_of(names[i]));
    if (here == Slot::taken) {
      if (i >= known && recorded_here) placed.disowned.push_back(n.path_of(names[i]));
      continue;
    }
    placed.path = n.path_of(names[i]);
    // A note that already holds exactly these bytes is left as it is: a
    // full rewrite after a small change then touches only the notes that
    // changed, and tools that watch the folder see no change where there
    // is none.
    if (here == Slot::same) return placed;
    // Nothing is placed before kelto has on the disk that it means to.
    if (!announced) {
      if (auto ready = before(placed); !ready) return Error{ready.error()};
      announced = true;
    }
    if (!temp || temp->spent()) {
      auto made = TempNote::write(dir, n.own, text);
      if (!made) return Error{made.error()};
      temp.emplace(std::move(*made));
    }
    if (here == Slot::ours) {
      // The user may save between the look and the replacement (an editor
      // that saves as they type): what the name holds is judged again at
      // the replacement itself.
      auto swapped = temp->replace(names[i], *recorded_here);
      if (!swapped) return Error{swapped.error()};
      if (*swapped == TempNote::Swap::kept) {
        placed.disowned.push_back(placed.path);
        continue;
      }
    } else if (int e = temp->place_at(names[i]); e == EEXIST) {
      continue;  // taken since the look: the next name
    } else if (e != 0) {
      return err(errno_text(e));
    }
    // Some file systems cannot flush a folder (EINVAL); the note is in
    // place either way, and is recorded, but a save that may not survive a
    // power cut says so.
    if (::fsync(dir) != 0 && errno != EINVAL) placed.error = files::unflushed_error(errno).message;
    return placed;
  }
  return err(fmt::format(fmt::runtime(kNoFreeName), n.note));
}

Result<Placement> put_note(const fs::path& folder, const std::vector<std::string>& parts, std::string_view text,
                           const MirrorJournal& j, const std::string& note, const BeforePlacing& before,
                           LeftoverScan* scan) {
  WalkResult w = walk_to_note_folder(folder, parts, true);
  if (w.fault == WalkFault::link) return err(fmt::format(fmt::runtime(kThroughLink), note));
  if (w.fault == WalkFault::error) return Error{w.error};
  const int dir = w.dir.get();
  NoteNames names = note_names(j, note, parts.back());
  const std::optional<std::string> intended = j.intended(note);
  Placement placed;
  placed.adopted = recover(dir, names,
                           [&](const std::string& name, const std::string& bytes) {
                             return bytes == text || j.owns(note, names.path_of(name), bytes);
                           },
                           intended, text, scan);
  // The hash kelto knows a path of this note by: the note it meant to put
  // there (found there), else the one recorded.
  auto hash_of = [&](const std::string& path) -> const std::string* {
    if (placed.adopted && *placed.adopted == path) return &*intended;
    return j.recorded(path);
  };
  return place(dir, names, text, hash_of, placed, before);
}

}  // namespace kelto::mirror_detail

namespace kelto {

using namespace mirror_detail;

std::vector<std::string> find_stranded_saves(const MirrorState& s, const fs::path& folder) {
  const std::string key = canonical_path_key(folder);
  MirrorState view = s;
  migrate_files(view, key);
  const MirrorJournal j(view, key);
  // The folders that hold recorded notes, each with one note path in it (a
  // save of the user's is only ever moved out of a note recorded first).
  std::map<std::string, std::string> folders;
  if (auto it = view.roots.find(key); it != view.roots.end())
    for (const auto& [path, _] : it->second) {
      size_t slash = path.rfind('/');
      folders.try_emplace(slash == std::string::npos ? std::string() : path.substr(0, slash + 1), path);
    }
  std::vector<std::string> out;
  for (const auto& [prefix, any_note] : folders) {
    auto parts = note_components(any_note);
    if (!parts) continue;
    WalkResult w = walk_to_note_folder(folder, *parts, false);
    if (w.fault != WalkFault::none || w.incomplete) continue;
    int dir = w.dir.get();
    auto ours = [&](const std::string& name, const std::string& bytes) {
      const std::string path = prefix + name;
      return j.owns(j.note_at(path), path, bytes);
    };
    for (const Leftover& l : list_leftovers(dir))
      if (is_stranded(dir, l, ours)) out.push_back(prefix + l.file);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelto
