// The walk below the mirror folder that never leaves it, and the note write
// at its end.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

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

// Reads a regular file whole, through no link; nothing when it is not one
// or is larger than a note can be.
std::optional<std::string> read_regular(int dir, const std::string& name) {
  Fd in(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!in.ok() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxNoteBytes)
    return std::nullopt;
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaxNoteBytes) return std::nullopt;
  }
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

// Errors of a file system that lacks a kind of rename or link: a FUSE
// pass-through, sshfs and several cloud mounts offer only the plain rename.
bool unsupported(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM; }

// A name for a temporary file that no file of the user's can have: made
// with an exclusive create, so whatever is found at such a name was put
// there by someone else and is never removed.
std::string random_temp_name(const std::string& name) {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<uint64_t> counter{0};
    r = (static_cast<uint64_t>(::getpid()) << 32) ^ now_ms() ^ (counter.fetch_add(1) * 0x9e3779b97f4a7c15ull);
  }
  return fmt::format(".{}.{:016x}.kelto-tmp", name, r);
}

constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kNameTries = 16;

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

// The note's bytes on the disk in the note's folder before any name points
// at them. Where the file system can, the file has no name at all until it
// is linked at the note's name (O_TMPFILE): a crash leaves nothing behind
// and a tool that watches the vault sees only the note appear. Elsewhere it
// has a random name of its own.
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
    if (auto e = give_name(); e != 0) return err(errno_text(e));
    if (::renameat2(dir_, tmp_.c_str(), dir_, name.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno == ENOENT) {  // removed since the look: a free name now
        int e = place_at(name);
        if (e == 0) return Swap::done;
        if (e == EEXIST) return Swap::kept;
        return err(errno_text(e));
      }
      if (!unsupported(errno)) return err(errno_text(errno));
      return replace_by_plain_rename(name, recorded);
    }
    // The exchange moved out exactly what the name held at that instant:
    // if it is the note as recorded, nobody has touched it.
    auto out = read_regular(dir_, tmp_);
    if (out && note_content_hash(*out) == recorded) {
      remove_moved_out();
      return Swap::done;
    }
    // The user saved over the note after it was looked at: their file
    // goes back.
    struct stat users;
    if (::fstatat(dir_, tmp_.c_str(), &users, AT_SYMLINK_NOFOLLOW) != 0) return err(errno_text(errno));
    if (::renameat2(dir_, tmp_.c_str(), dir_, name.c_str(), RENAME_EXCHANGE) != 0) return kept_at_temp(errno);
    if (is_same_file(dir_, tmp_, fd_.get()) && read_regular(dir_, tmp_) == std::optional<std::string>(text_))
      return Swap::kept;  // our bytes are back at the temporary name
    // And saved once more in the instant the note stood at the name: that
    // save is the newest; it goes back too, and the one before it, which
    // the editor's own save replaced, goes.
    if (::renameat2(dir_, tmp_.c_str(), dir_, name.c_str(), RENAME_EXCHANGE) != 0) return kept_at_temp(errno);
    struct stat older;
    if (::fstatat(dir_, tmp_.c_str(), &older, AT_SYMLINK_NOFOLLOW) != 0 || older.st_dev != users.st_dev ||
        older.st_ino != users.st_ino)
      return kept_at_temp(0);
    remove_moved_out();
    return Swap::kept;
  }

  // Our bytes no longer stand anywhere to be placed (the user's save took
  // their file): a new temporary file is needed for the next name.
  bool spent() const { return spent_; }

 private:
  TempNote(int dir, std::string name, std::string_view text) : dir_(dir), name_(std::move(name)), text_(text) {}

  int create_named() {
    for (int i = 0; i < kNameTries; ++i) {
      std::string tmp = random_temp_name(name_);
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

  // A temporary name for the exchange, for a file that has none.
  int give_name() {
    if (!tmp_.empty()) return 0;
    for (int i = 0; i < kNameTries; ++i) {
      std::string tmp = random_temp_name(name_);
      int e = link_anonymous(tmp);
      if (e == 0) {
        tmp_ = std::move(tmp);
        return 0;
      }
      if (e != EEXIST) break;
    }
    // Cannot be linked: the bytes again, into a file with a name.
    if (int e = create_named(); e != 0) return e;
    return put_bytes(fd_.get(), text_);
  }

  // The last way to a free name where neither the rename that keeps a
  // name nor a hard link exists: the note is created there exclusively and
  // written in place. It still never replaces a file; a reader may see it
  // half written for a moment, and a crash meanwhile leaves it short (then
  // it is the user's to the next write, which goes beside it).
  int copy_to_new(const std::string& name) {
    Fd out(::openat(dir_, name.c_str(), kCreate, 0666));
    if (!out.ok()) return errno;
    int e = put_bytes(out.get(), text_);
    if (e != 0 && is_same_file(dir_, name, out.get())) ::unlinkat(dir_, name.c_str(), 0);
    if (e == 0) drop();
    return e;
  }

  // Without the exchange the name is read once more right before a plain
  // rename: a save that lands between that read and the rename (a few
  // microseconds) is still replaced.
  Result<Swap> replace_by_plain_rename(const std::string& name, const std::string& recorded) {
    auto now = read_regular(dir_, name);
    if (!now || note_content_hash(*now) != recorded) return Swap::kept;
    if (::renameat(dir_, tmp_.c_str(), dir_, name.c_str()) != 0) return err(errno_text(errno));
    tmp_.clear();
    drop();
    return Swap::done;
  }

  // A user's save stands at the temporary name and cannot be put back
  // safely: it stays there, never removed, and the write says where.
  Result<Swap> kept_at_temp(int e) {
    std::string where = tmp_;
    tmp_.clear();
    spent_ = true;
    return err(fmt::format(fmt::runtime(kUsersSaveAside), where, e ? errno_text(e) : std::string("-")));
  }

  // Removes what an exchange moved out to the temporary name, once judged.
  void remove_moved_out() {
    ::unlinkat(dir_, tmp_.c_str(), 0);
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

}  // namespace

// ---------------------------------------------------------------------------
// The walk below the mirror folder. Every step opens the next folder
// relative to the one before with O_NOFOLLOW, so a symbolic link planted
// anywhere on the way (or swapped in after a check) stops the write instead
// of redirecting it.

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The plain components of a note path, or nothing when it starts at the
// root, starts with ".", holds ".." or names nothing.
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

// Opens the folder that holds the note. With `create`, missing folders are
// made on the way; without, the walk stops quietly at the first one.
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

Result<Placement> put_note(const fs::path& folder, const std::vector<std::string>& parts, std::string_view note_path,
                           std::string_view text, const std::map<std::string, std::string>* recorded,
                           const std::string* beside) {
  WalkResult w = walk_to_note_folder(folder, parts, true);
  if (w.fault == WalkFault::link) return err(fmt::format(fmt::runtime(kThroughLink), note_path));
  if (w.fault == WalkFault::error) return Error{w.error};
  int dir = w.dir.get();
  const std::string& name = parts.back();
  // The note's path as recorded, and its folder's part, which the names
  // beside it share.
  std::string_view own = note_path;
  while (!own.empty() && own.back() == '/') own.remove_suffix(1);
  size_t slash = own.rfind('/');
  std::string prefix(slash == std::string_view::npos ? std::string_view() : own.substr(0, slash + 1));
  auto path_of = [&](const std::string& n) { return n == name ? std::string(note_path) : prefix + n; };
  auto hash_of = [&](const std::string& path) -> const std::string* {
    if (!recorded) return nullptr;
    auto it = recorded->find(path);
    return it == recorded->end() ? nullptr : &it->second;
  };

  // Where an earlier write put the note instead comes first, then its own
  // name, then the free names beside it.
  std::vector<std::string> names;
  if (beside && text::starts_with(*beside, prefix) && is_plain_name(std::string_view(*beside).substr(prefix.size())) &&
      beside->substr(prefix.size()) != name)
    names.push_back(beside->substr(prefix.size()));
  names.push_back(name);
  const size_t known = names.size();
  for (uint64_t n = 1; n <= kBesideNames; ++n) names.push_back(beside_name(name, n));

  std::vector<std::optional<Slot>> slots(names.size());
  auto slot = [&](size_t i) {
    if (!slots[i]) slots[i] = look_at(dir, names[i], text, hash_of(path_of(names[i])));
    return *slots[i];
  };
  Placement placed;
  // A place that already holds the note wins over a free one, so a note
  // whose own name came free again does not leave a copy beside.
  std::optional<size_t> pick;
  for (size_t i = 0; i < known; ++i) {
    Slot here = slot(i);
    if (!pick && (here == Slot::same || here == Slot::ours)) pick = i;
    // A recorded note the user has changed, or replaced, is theirs now.
    if (here == Slot::taken && hash_of(path_of(names[i]))) placed.disowned.push_back(path_of(names[i]));
  }

  std::optional<TempNote> temp;
  for (size_t i = pick ? *pick : 0; i < names.size(); ++i) {
    Slot here = slot(i);
    const std::string* recorded_here = hash_of(path_of(names[i]));
    if (here == Slot::taken) {
      if (i >= known && recorded_here) placed.disowned.push_back(path_of(names[i]));
      continue;
    }
    placed.path = path_of(names[i]);
    // A note that already holds exactly these bytes is left as it is: a
    // full rewrite after a small change then touches only the notes that
    // changed, and tools that watch the folder see no change where there
    // is none.
    if (here == Slot::same) return placed;
    if (!temp || temp->spent()) {
      auto made = TempNote::write(dir, name, text);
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
    if (::fsync(dir) != 0 && errno != EINVAL) placed.error = errno_text(errno);
    return placed;
  }
  return err(fmt::format(fmt::runtime(kNoFreeName), note_path));
}

}  // namespace kelto::mirror_detail
