// One note's write, the protocol on the journal. Not for use outside
// core/notes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notes/mirror_journal.h"
#include "notes/note_place.h"
#include "notes/note_recover.h"

namespace kelto::mirror_detail {

// A note's text, made once the names of the notes it links are known.
using NoteText = std::function<std::string(const LinkNames&)>;

// The note's folder walked to, its leftovers recovered, the note placed.
Result<Placement> put_note(const fs::path& folder, const std::vector<std::string>& parts, std::string_view text,
                           const MirrorJournal& journal, const std::string& note, const BeforePlacing& before,
                           LeftoverScan* scan = nullptr);

// The answer of a placed note: the written file's full path, or the error
// text. A note in place whose folder's flush failed answers an error
// marked in_place: written and recorded, its surviving a power cut unknown.
Result<std::string> placed_answer(const fs::path& folder, const Result<Placement>& placed);

// put_note for the note as `j` knows it. Before the note is placed, `save`
// saves the intent to place it with where a crashed write's note was found
// for it (that record must reach the disk before the intent it replaces is
// gone), unless mirror.json intends these bytes already and none was.
Result<Placement> place_intended(const MirrorJournal& j, const fs::path& folder, const std::vector<std::string>& parts,
                                 const std::string& note_path, std::string_view text, const std::string& hash,
                                 const std::optional<std::string>& intended,
                                 const std::function<Status(const FoundNote&)>& save, LeftoverScan* scan = nullptr);

// write_mirror_note; with `record_key`, the outcome is recorded in the same
// pass over the state. `recorded` tells whether that record was saved.
Result<std::string> write_note(const fs::path& state_path, const fs::path& folder, std::string_view note_path,
                               const NoteText& make_text, std::optional<std::string_view> record_key, bool& recorded);

}  // namespace kelto::mirror_detail
