// Taking a name for a note's bytes without replacing anyone's: the
// temporary note, the exchange judged by what it moved out, the move aside
// where names cannot be exchanged.
#include <sys/random.h>

#include <atomic>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "notes/note_place.h"
#include "shared/files.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto::mirror_detail {

namespace {

// What a name in the note's folder holds for this note.
enum class Slot {
  free,   // nothing: the note may take it
  same,   // exactly the note's bytes already: nothing to write
  ours,   // the recorded path, still holding the bytes recorded for it
  taken,  // anything else: the user's file, our note edited, a link
};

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
  if (recorded && files::content_hash(*bytes) == *recorded) return Slot::ours;
  return Slot::taken;
}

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
      if (!rename_unsupported(errno)) return errno;
      // A file system without the flag: a hard link is refused just as
      // surely when the name is taken.
      if (::linkat(dir_, tmp_.c_str(), dir_, name.c_str(), 0) == 0) {
        drop();
        return 0;
      }
      if (!rename_unsupported(errno)) return errno;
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
    if (known && files::exchange_refused(folder.st_dev)) return replace_by_moving_aside(name, recorded);
    if (auto e = give_name(name); e != 0) return err(errno_text(e));
    if (::renameat2(dir_, tmp_.c_str(), dir_, name.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno == ENOENT) return place_freed(name);
      if (!rename_unsupported(errno)) return err(errno_text(errno));
      if (known) files::remember_exchange_refused(folder.st_dev);
      return replace_by_moving_aside(name, recorded);
    }
    // The exchange moved out exactly what the name held at that instant:
    // if it is the note as recorded, nobody has touched it. It is held
    // open from here on, so no other file can come to have its inode
    // number while it is judged.
    struct stat out_st;
    Fd out_fd = open_regular(dir_, tmp_, out_st);
    std::optional<std::string> out = out_fd.ok() ? read_open(out_fd.get()) : std::nullopt;
    auto as_recorded = [&](std::string_view b) { return files::content_hash(b) == recorded; };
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
    if (!out || files::content_hash(*out) != recorded) {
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

}  // namespace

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

}  // namespace kelto::mirror_detail
