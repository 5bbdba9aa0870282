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

std::vector<std::string> find_stranded_saves(const MirrorState& s, const fs::path& folder) {
  const std::string key = canonical_path_key(folder);
  MirrorState view = s;
  migrate_files(view, key);
  const MirrorJournal j(view, key);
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

}  // namespace kelto
