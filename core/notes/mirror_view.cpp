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

namespace {

// "2026-W05" as iso_week_label writes it.
bool is_week_label(std::string_view stem) {
  auto digits = [&](size_t from, size_t n) {
    return std::all_of(stem.begin() + from, stem.begin() + from + n, [](char c) { return c >= '0' && c <= '9'; });
  };
  return stem.size() == 8 && digits(0, 4) && stem.substr(4, 2) == "-W" && digits(6, 2) && stem.substr(6) != "00" &&
         stem.substr(6) <= "53";
}

// The recorded notes of `folder` whose path is not where `layout` puts the
// note of their period now: a day, ISO week or month named by the file,
// under the folder of its kind.
std::map<std::string, std::string> notes_of_former_layout(const MirrorState& s, const fs::path& folder,
                                                          const Settings& layout) {
  auto it = s.roots.find(canonical_path_key(folder));
  const std::map<std::string, std::string>& notes = it != s.roots.end() ? it->second : s.files;
  std::map<std::string, std::string> out;
  for (const auto& [path, hash] : notes) {
    const size_t slash = path.rfind('/');
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    if (file.size() < 3 || file.compare(file.size() - 3, 3, ".md") != 0) continue;
    const std::string stem = file.substr(0, file.size() - 3);
    const std::string* pattern = is_real_day(stem)     ? &layout.mirror_daily
                                 : is_real_month(stem) ? &layout.mirror_monthly
                                 : is_week_label(stem) ? &layout.mirror_weekly
                                                       : nullptr;
    if (pattern && note_relative_path(*pattern, stem) != path) out.emplace(path, hash);
  }
  return out;
}

}  // namespace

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
    const int dir = w.dir.get();
    LeftoverScan scan;
    for (const std::string& name : files::names_with_leftovers(dir, &scan)) {
      const std::string path = prefix + name;
      auto ours = [&](std::string_view bytes) { return j.owns(j.note_at(path), path, bytes); };
      for (const std::string& file : files::stranded_leftovers({dir, name}, ours, &scan, kMaxNoteBytes))
        out.push_back(prefix + file);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

MirrorOverview read_mirror_overview(const fs::path& state_path, const std::optional<fs::path>& folder,
                                    std::vector<std::string> note_paths, const Settings& layout) {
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
    m.left_behind = count_notes_under(*folder, notes_of_former_layout(state, *folder, layout));
    m.notes = count_existing_notes(state, *folder) - m.left_behind;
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
