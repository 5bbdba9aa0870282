// A note's write: the protocol's five steps on the journal (lock and read
// mirror.json; recover the note's names; save the intent; place the note
// without replacing anyone's bytes; record it, drop the intent, save), and
// the batch that saves the records of one note or of a full rewrite's many.
#include "notes/mirror_write.h"

#include <algorithm>

#include <fmt/format.h>

#include "notes/writer.h"
#include "shared/time.h"

namespace kelto {

namespace mirror_detail {

namespace {

// The answer of a placed note: the written file's full path, or the error
// text. A note in place whose folder's flush failed answers an error
// marked in_place: written and recorded, its surviving a power cut unknown.
Result<std::string> placed_answer(const fs::path& folder, const Result<Placement>& placed) {
  if (!placed) return Error{placed.error()};
  if (placed->error) return Error{*placed->error, true};
  return path_text(folder / fs::path(placed->path));
}

}  // namespace

PendingRecord MirrorJournal::write_note(const NoteWrite& w, std::optional<std::string> record_key,
                                        const std::function<Status()>& save_intent, LeftoverScan* scan) {
  PendingRecord r;
  r.record_key = std::move(record_key);
  r.note_path = w.note_path;
  auto done = [&](Result<std::string> result) {
    r.result = std::move(result);
    r.at_ms = now_ms();
    if (r.record_key || r.placement) record(r);
    return r;
  };
  // No first look for a link: the walk refuses one.
  auto parts = note_components(w.note_path);
  if (!parts) return done(err(fmt::format(fmt::runtime(kOutsidePath), w.note_path)));

  // 1. Lock and read mirror.json. A state that cannot be read now is not
  // replaced, and no note is written: without its records no file can be
  // told from the user's.
  if (auto read = lock(); !read) return done(Error{read.error()});
  const std::string text = w.make_text(link_names());
  r.tried = true;
  r.hash = note_content_hash(text);
  r.intended = intended(w.note_path);
  WalkResult walk = walk_to_note_folder(w.folder, *parts, true);
  if (walk.fault == WalkFault::link) return done(err(fmt::format(fmt::runtime(kThroughLink), w.note_path)));
  if (walk.fault == WalkFault::error) return done(Error{walk.error});
  const int dir = walk.dir.get();
  NoteNames names = note_names(w.note_path, parts->back(), beside(w.note_path));

  // 2. Recover the note's names by the owner rule.
  Placement found;
  found.adopted = recover(dir, names,
                          [&](const std::string& name, const std::string& bytes) {
                            return bytes == text || owns(w.note_path, names.path_of(name), bytes);
                          },
                          r.intended, text, scan);
  // The hash kelto knows a path of this note by: the note it meant to put
  // there (found there), else the one recorded.
  const HashOf hash_of = [&](const std::string& path) -> const std::string* {
    if (found.adopted && *found.adopted == path) return &*r.intended;
    return recorded(path);
  };

  // 3. Save the intent before the first change to the disk, unless the
  // note stands as written (a rewrite after a small change saves nothing
  // for the notes it leaves), or mirror.json intends these bytes already
  // and no killed write's note was found (whose record must reach the disk
  // before the intent it was placed under is replaced).
  NotePlan plan = look_at_names(dir, names, text, hash_of, found);
  if (!plan.stands && (found.adopted || r.intended != r.hash)) {
    intend(w.note_path, r.hash,
           found.adopted && r.intended ? FoundNote({*found.adopted, *r.intended}) : std::nullopt);
    if (Status saved = save_intent(); !saved_in_place(saved)) return done(Error{saved.error()});
  }

  // 4. Place the note without replacing anyone's bytes.
  auto placed = place(dir, names, text, hash_of, std::move(plan), scan);
  if (placed) r.placement = *placed;

  // 5. Record it, drop the intent, record the outcome.
  return done(placed_answer(w.folder, placed));
}

Result<std::string> MirrorBatch::folder_key() {
  if (!folder_) return err("");
  if (!folder_key_) {
    auto ready = ensure_mirror_folder(*folder_);
    folder_key_ = ready ? Result<std::string>(canonical_path_key(*folder_)) : Result<std::string>(Error{ready.error()});
  }
  return *folder_key_;
}

Result<std::string> MirrorBatch::write(std::optional<std::string_view> record_key, const std::string& note_path,
                                       const NoteText& make_text) {
  std::optional<std::string> key_of_record;
  if (record_key) key_of_record = std::string(*record_key);
  PendingRecord r;
  if (auto key = folder_key(); !key) {
    r.record_key = std::move(key_of_record);
    r.note_path = note_path;
    r.result = Error{key.error()};
    r.at_ms = now_ms();
    if (r.record_key) journal_.record(r);
  } else {
    journal_.use_folder(*key);
    r = journal_.write_note({*folder_, note_path, make_text}, std::move(key_of_record),
                            [&] { return save(Saving::intent); }, &leftovers_);
  }
  // Saved now in a batch of one, which still holds the lock.
  Status saved = add();
  journal_.unlock();
  if (r.result && !saved) return Error{saved.error()};
  return r.result;
}

void MirrorBatch::add_failure(const std::string& key, const std::string& why) {
  PendingRecord r;
  r.record_key = key;
  r.result = Error{why};
  r.at_ms = now_ms();
  journal_.record(std::move(r));
  (void)add();
}

Status MirrorBatch::add() {
  if (journal_.unsaved() == 0) return {};
  if (!first_) first_ = std::chrono::steady_clock::now();
  if (journal_.unsaved() >= per_save_ || std::chrono::steady_clock::now() - *first_ >= kBatchAge)
    return save(Saving::records);
  return {};
}

void MirrorBatch::finish() { (void)save(Saving::last); }

Status MirrorBatch::save(Saving what) {
  const bool last = what == Saving::last;
  if (what != Saving::intent && journal_.unsaved() == 0 && !gone_ && !(last && !meant_.empty())) return {};
  const bool held = journal_.locked();
  if (!held)
    if (auto read = journal_.lock(); !read) return Error{read.error()};
  bool changed = journal_.unsaved() != 0 || what == Saving::intent;
  if (gone_) changed = journal_.forget_failures(gone_) || changed;
  if (!last && ahead_) {
    for (Intended& n : ahead_(journal_)) {
      // A crashed write's intent stays until that note is written: its
      // note may be at one of the note's names.
      bool fresh = journal_.intend_ahead(n.note_path, n.hash);
      if (!fresh && journal_.intended(n.note_path) != n.hash) continue;
      changed = changed || fresh;
      meant_.push_back(std::move(n));
    }
  }
  if (last) {
    for (const Intended& n : meant_) journal_.drop_intent(n.note_path, n.hash);
    changed = changed || !meant_.empty();
  }
  Status saved;
  if (changed) saved = journal_.save();
  if (!held) journal_.unlock();
  if (!saved_in_place(saved)) return saved;
  first_.reset();
  gone_ = nullptr;
  if (last) meant_.clear();
  return saved;
}

}  // namespace mirror_detail

Result<std::string> write_mirror_note(const fs::path& state_path, const fs::path& folder, std::string_view note_path,
                                      std::string_view text) {
  mirror_detail::MirrorBatch one(state_path, folder, 1);
  return one.write(std::nullopt, std::string(note_path), [&](const mirror_detail::LinkNames&) { return std::string(text); });
}

}  // namespace kelto
