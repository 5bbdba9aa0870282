// What the settings view shows of the mirror: the notes here, beside the
// user's files, and in folders the mirror used before, and the saves of
// the user's that only a temporary name still holds.

#include <fmt/format.h>

#include <algorithm>

#include "notes/mirror_journal.h"
#include "notes/note_recover.h"
#include "notes/writer.h"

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
  const std::string key = canonical_path_key(folder);
  const auto* beside = find_in(s.beside, key);
  if (!beside) return 0;
  const JournalView j(s, key);
  std::map<std::string, std::string> placed;
  for (const auto& [note, _] : *beside)
    if (const std::string* path = j.beside(note)) placed.emplace(*path, note);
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

std::vector<std::string> find_stranded_saves(const MirrorState& s, const fs::path& folder) {
  const std::string key = canonical_path_key(folder);
  MirrorState view = s;
  JournalEdit j(view, {});
  j.use_folder(key);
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

MirrorOverview read_mirror_overview(const fs::path& state_path, const std::optional<fs::path>& folder,
                                    std::vector<std::string> note_paths) {
  MirrorOverview m;
  // A state file that cannot be read now stops every note write: it is
  // told as a failed write is.
  auto read = read_mirror_state(state_path);
  const MirrorState state = read ? std::move(*read) : MirrorState{};
  m.last_error = read ? state.last_error : std::optional<std::string>(read.error());
  m.failed = state.failed.size();
  m.last_saved = state.last_saved;
  if (folder) {
    // A lock that cannot be taken stops every write before its error could
    // be recorded: it is told as long as it is in the way.
    if (auto blocked = mirror_lock_problem(state_path)) m.last_error = std::move(blocked);
    m.notes = count_existing_notes(state, *folder);
    m.beside = count_notes_beside(state, *folder);
    m.stranded = find_stranded_saves(state, *folder);
    m.elsewhere = find_notes_elsewhere(state, *folder);
    const JournalView j(state, canonical_path_key(*folder));
    for (std::string& note : note_paths)
      if (const std::string* placed = j.beside(note)) note = *placed;
  }
  m.placed = std::move(note_paths);
  return m;
}

}  // namespace kelto
