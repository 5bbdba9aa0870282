// Taking a name for a note's bytes without replacing anyone's: the names
// looked at, then each taken through the one change of a file of the
// user's, by the notes' owner rule.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "notes/note_place.h"
#include "shared/files.h"
#include "shared/user_file_change.h"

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

// The note put at `name` through the one change of a file of the user's:
// where the name is free, or holds bytes kelto may replace (`kelto`),
// exchanged and judged by what came out (a user's save landing meanwhile
// stays); where it holds the note already, left as it is; where it holds
// bytes of the user's (a link, a larger file), refused. `shown` names it to
// the user.
files::UserFileChange note_change(int dir, const std::string& name, const std::string& shown,
                                  files::Judge kelto, files::LeftoverScan* scan) {
  files::UserFileChange c{files::UserFileWriter::notes, fs::path(shown)};
  c.at = files::NameIn{dir, name};
  c.max_bytes = kMaxNoteBytes;
  c.replaceable = std::move(kelto);
  c.leftovers = scan;
  return c;
}

}  // namespace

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

Result<Placement> place(int dir, const NoteNames& n, std::string_view text, const HashOf& hash_of, NotePlan plan,
                        files::LeftoverScan* scan) {
  const std::vector<std::string>& names = n.names;
  const size_t known = n.known;
  Placement& placed = plan.placed;
  std::optional<std::string>& leave = plan.leave;
  auto slot = [&](size_t i) {
    if (!plan.slots[i]) plan.slots[i] = look_at(dir, names[i], text, hash_of(n.path_of(names[i])));
    return *plan.slots[i];
  };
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
    // The user may save between the look and the change (an editor that
    // saves as they type): what the name holds is judged again by the
    // change itself, and the bytes that come off the name.
    auto kelto = [text, recorded_here](std::string_view b) {
      return b == text || (recorded_here && files::content_hash(b) == *recorded_here);
    };
    auto answer = note_change(dir, names[i], placed.path, kelto, scan).run([&](const files::UserFileRead&) {
      return Result<files::UserFileNew>(files::UserFileNew(std::string(text)));
    });
    // Some file systems cannot flush a folder; the note is in place
    // either way, and is recorded, but a save that may not survive a power
    // cut says so.
    if (!answer && answer.in_place()) {
      placed.error = answer.error();
    } else if (!answer) {
      return Error{answer.error()};
    } else if (*answer == files::UserFileAnswer::refused || *answer == files::UserFileAnswer::kept_changing) {
      // A save of the user's took the name since the look: theirs now, and
      // the note goes to the next name.
      if (here == Slot::ours) placed.disowned.push_back(placed.path);
      continue;
    }
    if (leave) {
      // Removed through the same change, by the same rule: only while it
      // holds the note or what was recorded there, and nobody writes into
      // it.
      const std::string* was = hash_of(n.path_of(*leave));
      auto kelto_wrote = [text, was](std::string_view b) {
        return b == text || (was && files::content_hash(b) == *was);
      };
      auto gone = note_change(dir, *leave, n.path_of(*leave), kelto_wrote, scan).run([](const files::UserFileRead&) {
        return Result<files::UserFileNew>(files::UserFileNew::removal());
      });
      if (gone && *gone == files::UserFileAnswer::changed) placed.disowned.push_back(n.path_of(*leave));
    }
    return placed;
  }
  return err(fmt::format(fmt::runtime(kNoFreeName), n.note));
}

}  // namespace kelto::mirror_detail
