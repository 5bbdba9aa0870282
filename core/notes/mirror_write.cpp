// One note's write: the protocol in five calls on the journal (open and
// read mirror.json; recover the note's names; save the intent; place the
// note without replacing anyone's bytes; record it, drop the intent, save).

#include <fmt/format.h>

#include "notes/mirror_write.h"
#include "notes/writer.h"

namespace kelto {

using namespace mirror_detail;

namespace {


// What a note needs before the state is touched: its path's parts, the
// path answered on success and the folder's key in the state.
struct NotePlan {
  std::vector<std::string> parts;
  std::string target;
  std::string folder_key;
};

Result<NotePlan> plan_note(const fs::path& folder, std::string_view note_path) {
  if (auto s = ensure_mirror_folder(folder); !s) return Error{s.error()};
  auto parts = note_components(note_path);
  if (!parts) return err(fmt::format(fmt::runtime(kOutsidePath), note_path));
  // A first look, before anything changes: the write itself walks again
  // with O_NOFOLLOW, so this only spares the lock and the state for a link
  // that is already there.
  if (walk_to_note_folder(folder, *parts, false).fault == WalkFault::link)
    return err(fmt::format(fmt::runtime(kThroughLink), note_path));
  return NotePlan{std::move(*parts), path_text(folder / fs::path(std::string(note_path))), canonical_path_key(folder)};
}

}  // namespace

namespace mirror_detail {

Result<Placement> put_note(const fs::path& folder, const std::vector<std::string>& parts, std::string_view text,
                           const MirrorJournal& j, const std::string& note, const BeforePlacing& before,
                           LeftoverScan* scan) {
  WalkResult w = walk_to_note_folder(folder, parts, true);
  if (w.fault == WalkFault::link) return err(fmt::format(fmt::runtime(kThroughLink), note));
  if (w.fault == WalkFault::error) return Error{w.error};
  const int dir = w.dir.get();
  NoteNames names = note_names(note, parts.back(), j.beside(note));
  const std::optional<std::string> intended = j.intended(note);
  Placement placed;
  placed.adopted = recover(dir, names,
                           [&](const std::string& name, const std::string& bytes) {
                             return bytes == text || j.owns(note, names.path_of(name), bytes);
                           },
                           intended, text, scan);
  // The hash kelto knows a path of this note by: the note it meant to put
  // there (found there), else the one recorded.
  auto hash_of = [&](const std::string& path) -> const std::string* {
    if (placed.adopted && *placed.adopted == path) return &*intended;
    return j.recorded(path);
  };
  return place(dir, names, text, hash_of, placed, before);
}

// The answer of a placed note: the written file's full path, or the error
// text. A note in place whose folder's flush failed answers an error
// marked in_place: written and recorded, its surviving a power cut unknown.
Result<std::string> placed_answer(const fs::path& folder, const Result<Placement>& placed) {
  if (!placed) return Error{placed.error()};
  if (placed->error) return Error{*placed->error, true};
  return path_text(folder / fs::path(placed->path));
}

Result<Placement> place_intended(const MirrorJournal& j, const fs::path& folder, const std::vector<std::string>& parts,
                                 const std::string& note_path, std::string_view text, const std::string& hash,
                                 const std::optional<std::string>& intended,
                                 const std::function<Status(const FoundNote&)>& save, LeftoverScan* scan) {
  return put_note(
      folder, parts, text, j, note_path,
      [&](const Placement& so_far) -> Status {
        if (!so_far.adopted && intended == hash) return {};
        return save(so_far.adopted && intended ? FoundNote({*so_far.adopted, *intended}) : std::nullopt);
      },
      scan);
}

// write_mirror_note; with `record_key`, the outcome is recorded in the same
// pass over the state. A note that changes costs two replacements of
// mirror.json: its intent before it is placed, its record after.
// `recorded` tells whether that record was saved.
Result<std::string> write_note(const fs::path& state_path, const fs::path& folder, std::string_view note_path,
                               const NoteText& make_text, std::optional<std::string_view> record_key, bool& recorded) {
  recorded = false;
  auto plan = plan_note(folder, note_path);
  if (!plan) return Error{plan.error()};

  // 1. Lock and read mirror.json. A state that cannot be read now is not
  // replaced, and no note is written: without its records no file can be
  // told from the user's.
  auto j = MirrorJournal::open(state_path, plan->folder_key);
  if (!j) return Error{j.error()};
  const std::string path(note_path);
  std::string text = make_text(j->link_names());
  const std::string hash = note_content_hash(text);
  const std::optional<std::string> intended = j->intended(path);
  // 2-4. Recover the note's names, save the intent, place the note
  // without replacing anyone's bytes.
  auto placed = place_intended(*j, folder, plan->parts, path, text, hash, intended, [&](const FoundNote& found) {
    j->intend(path, hash, found);
    Status saved = j->save();
    return saved_in_place(saved) ? Status{} : saved;
  });
  // 5. Record it, drop the intent, record the outcome, save.
  if (placed) j->commit(path, *placed, hash, intended);
  Result<std::string> result = placed_answer(folder, placed);
  if (record_key) j->outcome(*record_key, result, now_ms());
  // Saved either way, so a migrated `files` record is never lost.
  Status saved = j->save();
  recorded = record_key && saved_in_place(saved);
  if (!result) return result;
  if (!saved) return Error{saved.error()};
  return result;
}

}  // namespace mirror_detail

Result<std::string> write_mirror_note(const fs::path& state_path, const fs::path& folder, std::string_view note_path,
                                      std::string_view text) {
  bool recorded;
  return write_note(state_path, folder, note_path, [&](const LinkNames&) { return std::string(text); }, std::nullopt,
                    recorded);
}

}  // namespace kelto
