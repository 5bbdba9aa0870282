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
#include "shared/user_file_change.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto::mirror_detail {

namespace {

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
    if (int e = t.written(); e != 0) return err(errno_text(e));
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
      // Cannot be linked: the bytes again, into a file with a name.
      if (int c = create_named(); c != 0) return c;
      if (int w = written(); w != 0) return w;
    }
    int e = files::take_free_name(dir_, tmp_, name);
    if (e == 0) {
      tmp_.clear();
      spent_ = true;
    }
    return e;
  }

  // Puts the bytes at `name`, which held `recorded` (the note as last
  // written) when it was looked at, unless the user saved something else
  // there since: done, the user's file kept in place (`kept`), or an error
  // that names where a save of the user's stays when it could not go back.
  enum class Swap { done, kept };
  Result<Swap> replace(const std::string& name, const std::string& recorded) {
    if (auto e = give_name(name); e != 0) return err(errno_text(e));
    files::Incoming in{fd_.get(), tmp_, text_};
    auto as_recorded = [&](std::string_view b) { return files::content_hash(b) == recorded; };
    files::AsideName aside = [&]() {
      std::string a;
      return unused_temp_name(dir_, name, a) == 0 ? a : std::string();
    };
    auto r = files::exchange_judged(dir_, name, in, as_recorded, aside, kMaxNoteBytes);
    if (in.at.empty()) {
      tmp_.clear();
      spent_ = true;
    }
    if (!r) return Error{r.error()};
    if (!r->stranded.empty())
      return err(fmt::format(fmt::runtime(kUsersSaveAside), r->stranded.front(), std::string("-")));
    if (r->placed) return Swap::done;
    // The note at `name`, removed since it was looked at: a free name now,
    // unless a save of the user's took it meanwhile.
    struct stat st;
    if (!spent_ && ::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      int e = place_at(name);
      if (e == 0) return Swap::done;
      if (e != EEXIST) return err(errno_text(e));
    }
    return Swap::kept;
  }

  // Our bytes no longer stand anywhere to be placed (the user's save took
  // their file): a new temporary file is needed for the next name.
  bool spent() const { return spent_; }

 private:
  TempNote(int dir, std::string name, std::string_view text) : dir_(dir), name_(std::move(name)), text_(text) {}

  // The bytes into the file, and the file held read-only from then on: a
  // descriptor of ours open for writing would make it look written into
  // when it is judged.
  int written() {
    if (int e = put_bytes(fd_.get(), text_); e != 0) return e;
    Fd ro(::open(fmt::format("/proc/self/fd/{}", fd_.get()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ro.ok() && !tmp_.empty()) ro.reset(::openat(dir_, tmp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (ro.ok()) fd_ = std::move(ro);
    return 0;
  }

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
      if (int e = written(); e != 0) return e;
    }
    std::string moved;
    if (int e = unused_temp_name(dir_, slot, moved); e != 0) return e;
    if (::renameat(dir_, tmp_.c_str(), dir_, moved.c_str()) != 0) return errno;
    tmp_ = std::move(moved);
    return 0;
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

std::string unused_moved_name(int dir, const std::string& name) {
  std::string out;
  return unused_temp_name(dir, name, out) == 0 ? out : std::string();
}

NotePlan look_at_names(int dir, const NoteNames& n, std::string_view text, const HashOf& hash_of,
                       Placement placed) {
  const std::vector<std::string>& names = n.names;
  const size_t known = n.known;
  NotePlan plan;
  plan.slots.resize(names.size());
  auto slot = [&](size_t i) {
    if (!plan.slots[i]) plan.slots[i] = look_at(dir, names[i], text, hash_of(n.path_of(names[i])));
    return *plan.slots[i];
  };
  // A place that already holds the note wins over a free one, so a note
  // whose own name came free again does not leave a copy beside.
  std::optional<size_t> pick;
  // So does a note recorded beside whose place there is free as well: its
  // own name is where it belongs, and the record beside goes.
  if (known == 2 && slot(1) == Slot::free) {
    if (slot(0) == Slot::same || slot(0) == Slot::ours) plan.leave = names[0];
    if (slot(0) == Slot::free && hash_of(n.path_of(names[0]))) placed.disowned.push_back(n.path_of(names[0]));
    if (slot(0) != Slot::taken) pick = 1;
  }
  for (size_t i = 0; i < known; ++i) {
    Slot here = slot(i);
    if (!pick && (here == Slot::same || here == Slot::ours)) pick = i;
    // A recorded note the user has changed, or replaced, is theirs now.
    if (here == Slot::taken && hash_of(n.path_of(names[i]))) placed.disowned.push_back(n.path_of(names[i]));
  }
  // The first name the note may take, past those a file of the user's
  // holds: where it holds the note as written already, nothing is to be
  // done but to record it there.
  size_t i = pick ? *pick : 0;
  for (; i < names.size() && slot(i) == Slot::taken; ++i)
    if (i >= known && hash_of(n.path_of(names[i]))) placed.disowned.push_back(n.path_of(names[i]));
  plan.first = i;
  if (i < names.size() && slot(i) == Slot::same) {
    placed.path = n.path_of(names[i]);
    plan.stands = true;
  }
  plan.placed = std::move(placed);
  return plan;
}

Result<Placement> place(int dir, const NoteNames& n, std::string_view text, const HashOf& hash_of, NotePlan plan) {
  const std::vector<std::string>& names = n.names;
  const size_t known = n.known;
  Placement& placed = plan.placed;
  std::optional<std::string>& leave = plan.leave;
  auto slot = [&](size_t i) {
    if (!plan.slots[i]) plan.slots[i] = look_at(dir, names[i], text, hash_of(n.path_of(names[i])));
    return *plan.slots[i];
  };
  std::optional<TempNote> temp;
  for (size_t i = plan.first; i < names.size(); ++i) {
    Slot here = slot(i);
    const std::string* recorded_here = hash_of(n.path_of(names[i]));
    if (here == Slot::taken) {
      if (i >= known && recorded_here) placed.disowned.push_back(n.path_of(names[i]));
      continue;
    }
    placed.path = n.path_of(names[i]);
    if (leave && *leave == names[i]) leave.reset();
    // A note that already holds exactly these bytes is left as it is: a
    // full rewrite after a small change then touches only the notes that
    // changed, and tools that watch the folder see no change where there
    // is none.
    if (here == Slot::same) return placed;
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
    if (leave) {
      const std::string* was = hash_of(n.path_of(*leave));
      Fd held(::openat(dir, leave->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      auto kelto_wrote = [&](std::string_view b) { return b == text || (was && files::content_hash(b) == *was); };
      if (held.ok() && files::remove_if_unwritten(dir, *leave, held.get(), kelto_wrote, kMaxNoteBytes) ==
                           files::Removal::removed)
        placed.disowned.push_back(n.path_of(*leave));
    }
    return placed;
  }
  return err(fmt::format(fmt::runtime(kNoFreeName), n.note));
}

}  // namespace kelto::mirror_detail
