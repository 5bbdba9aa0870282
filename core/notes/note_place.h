// Taking a name for a note's bytes without replacing anyone's. Not for use
// outside core/notes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notes/note_dir.h"
#include "notes/note_names.h"
#include "shared/result.h"
#include "shared/user_file_change.h"

namespace kelto::mirror_detail {

// The note path.
inline constexpr std::string_view kNoFreeName = "같은 이름의 파일이 많아 노트를 쓸 자리를 찾지 못했습니다: {}";

// Where a note went.
struct Placement {
  std::string path;  // below the mirror folder, as the state records it
  // Recorded paths that hold something else now (the user changed or
  // replaced the note there): no longer the mirror's to replace.
  std::vector<std::string> disowned;
  // The note is in place, but its folder could not be flushed to the disk:
  // the message that says so.
  std::optional<std::string> error;
  // Where the note a write had intended (and not recorded) was found: it
  // holds the intended hash and is kelto's.
  std::optional<std::string> adopted;
};

// The hash kelto knows a path of this note by (recorded, or a crashed
// write's note found there), or none.
using HashOf = std::function<const std::string*(const std::string& path)>;

// What a name in the note's folder holds for this note.
enum class Slot {
  free,   // nothing: the note may take it
  same,   // exactly the note's bytes already: nothing to write
  ours,   // the recorded path, still holding the bytes recorded for it
  taken,  // anything else: the user's file, our note edited, a link
};

// The note's names as looked at before anything changes: the first name
// the note may take, and whether the note already stands there as written
// (then nothing is written, nor intended).
struct NotePlan {
  Placement placed;  // what recovery found, the paths disowned so far
  size_t first = 0;  // the first name the note may take
  bool stands = false;
  // The note stood beside a file of the user's that the user has removed
  // since: it goes back to its own name, and its copy beside goes.
  std::optional<std::string> leave;
  std::vector<std::optional<Slot>> slots;
};

// Looks at the note's names, changing nothing; `placed` carries what
// recovery found.
NotePlan look_at_names(int dir, const NoteNames& names, std::string_view text, const HashOf& hash_of,
                       Placement placed);

// Takes a name for the note's bytes without replacing anyone's, from the
// plan's first name on: its own name when that is free, holds the note
// already, or holds what `hash_of` its path (kelto's record) says;
// otherwise the first such name beside it. Each name is one
// files::UserFileChange at the name in `dir` (no link followed) whose
// replaceable bytes are the note's or the recorded ones: a file of the
// user's there, or a save landing during the change, stays and the next
// name is tried. The note's copy beside that its own name replaces goes by
// a removal through the same change and rule. The caller has the intent
// on the disk before, unless the plan's note stands. `scan` lists each
// folder's leftovers once.
Result<Placement> place(int dir, const NoteNames& names, std::string_view text, const HashOf& hash_of,
                        NotePlan plan, files::LeftoverScan* scan);

}  // namespace kelto::mirror_detail
