// What crashed writes left of a note: temporary files judged by their
// bytes, a user's save put back, a note placed and never recorded adopted.
// Not for use outside core/notes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notes/note_dir.h"
#include "notes/note_names.h"

namespace kelto::mirror_detail {

struct Leftover {
  std::string file;  // its name in the folder
  std::string name;  // the name of the note it served
  bool only_ours = false;  // a ".kelto-new": never held anything but the note
};

// A temporary file's name read back; nothing for any other name.
std::optional<Leftover> parse_leftover(std::string_view file);
// The temporary files' names in a folder (whatever they are).
std::vector<Leftover> list_leftovers(int dir);

// Whether bytes found in the folder are kelto's own for the note name
// given: they hash to what mirror.json records or intends for it.
using KeltoBytes = std::function<bool(const std::string& name, const std::string& bytes)>;

// Whether a temporary file holds a save of the user's: a regular file that
// is no ".kelto-new", holds no bytes of kelto's own, is no second name of
// the file at the note's name and differs from what that name holds.
bool is_stranded(int dir, const Leftover& l, const KeltoBytes& ours);

// Finishes what crashed writes left of one note, whose possible names are
// `names`: a temporary file that holds no save of the user's is removed;
// a save of the user's goes back to its name while the name is free, or
// takes back its place from the note a write meant to put there
// (`intended`, not recorded yet); anything else is left where it is
// (find_stranded_saves tells of it).
void settle_leftovers(int dir, const std::vector<Leftover>& all, const std::vector<std::string>& names,
                      const KeltoBytes& ours, const std::string* intended);

// The first of `names` whose file hashes to `intended`: where a write that
// ended before it could record its note had put it. The names from
// `known` on are the ones beside, taken in order, so the look stops at the
// first of them that is free. The names before `from` are not looked at.
std::optional<std::string> find_intended(int dir, const std::vector<std::string>& names, size_t known,
                                         std::string_view intended, size_t from);

// The temporary files of the note folders a full rewrite has listed, each
// folder once (by device and inode).
struct LeftoverScan {
  std::map<std::pair<dev_t, ino_t>, std::vector<Leftover>> by_folder;
};

// Finishes what crashed writes left of the note (through `scan` when
// given): leftovers are settled by the owner rule (`ours`), and a note a
// write placed under `intended` and never recorded is found where it
// stands: its path is answered, and it heads the note's names.
std::optional<std::string> recover(int dir, NoteNames& names, const KeltoBytes& ours,
                                   const std::optional<std::string>& intended, std::string_view text,
                                   LeftoverScan* scan);

}  // namespace kelto::mirror_detail
