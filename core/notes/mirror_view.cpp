// What the settings view shows of the mirror: the notes here, beside the
// user's files, and in folders the mirror used before.

#include <fmt/format.h>

#include "notes/mirror_journal.h"
#include "notes/writer.h"
#include "notes/writer_mirror_parts.h"

namespace kelto {

using namespace mirror_detail;

namespace {

// Recorded notes below `folder` that are still regular files. A recorded
// path that would leave the folder (a hand-edited file) counts as none.
uint64_t count_notes_under(const fs::path& folder, const std::map<std::string, std::string>& notes) {
  uint64_t n = 0;
  for (const auto& [path, _] : notes) {
    if (!note_components(path)) continue;
    std::error_code ec;
    if (fs::is_regular_file(folder / fs::path(path), ec)) ++n;
  }
  return n;
}

}  // namespace

uint64_t count_existing_notes(const MirrorState& s, const fs::path& folder) {
  auto it = s.roots.find(canonical_path_key(folder));
  return count_notes_under(folder, it != s.roots.end() ? it->second : s.files);
}

uint64_t count_notes_beside(const MirrorState& s, const fs::path& folder) {
  const auto* beside = find_in(s.beside, canonical_path_key(folder));
  if (!beside) return 0;
  std::map<std::string, std::string> placed;
  for (const auto& [note, path] : *beside)
    if (!is_temporary_form(path)) placed.emplace(path, note);
  return count_notes_under(folder, placed);
}

std::vector<NotesElsewhere> find_notes_elsewhere(const MirrorState& s, const fs::path& current_folder) {
  std::string current = canonical_path_key(current_folder);
  std::vector<NotesElsewhere> out;
  for (const auto& [key, notes] : s.roots) {
    if (key == current) continue;
    if (uint64_t n = count_notes_under(fs::path(key), notes); n > 0) out.push_back({key, n});
  }
  return out;
}

}  // namespace kelto
