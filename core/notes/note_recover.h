// What killed writes left of a note: leftovers judged by their bytes and
// recovered (through the one change's recovery), a note placed and never
// recorded adopted. Not for use outside core/notes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notes/note_dir.h"
#include "notes/note_names.h"
#include "shared/user_file_change.h"

namespace kelto::mirror_detail {

using files::LeftoverScan;

// Whether bytes found in the folder are kelto's own for the note name
// given: they hash to what mirror.json records or intends for it.
using KeltoBytes = std::function<bool(const std::string& name, const std::string& bytes)>;

// The first of `names` whose file hashes to `intended`: where a write that
// ended before it could record its note had put it. The names from
// `known` on are the ones beside, taken in order, so the look stops at the
// first of them that is free. The names before `from` are not looked at.
std::optional<std::string> find_intended(int dir, const std::vector<std::string>& names, size_t known,
                                         std::string_view intended, size_t from);

// Finishes what killed writes left of the note (the folder listed through
// `scan`): each of its names' leftovers recovered by the owner rule
// (`ours`), a save of the user's put back; and a note a write placed under
// `intended` and never recorded is found where it stands: its path is
// answered, and it heads the note's names.
std::optional<std::string> recover(int dir, NoteNames& names, const KeltoBytes& ours,
                                   const std::optional<std::string>& intended, std::string_view text,
                                   LeftoverScan* scan);

}  // namespace kelto::mirror_detail
