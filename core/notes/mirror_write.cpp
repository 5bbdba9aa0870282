// A note's write: the protocol in five calls on the journal (lock and read
// mirror.json; recover the note's names; save the intent; place the note
// without replacing anyone's bytes; record it, drop the intent, save), for
// one note as for a full rewrite's many.
#include "notes/mirror_write.h"

#include <algorithm>

#include <fmt/format.h>

#include "notes/writer.h"
#include "shared/time.h"

namespace kelto {

namespace mirror_detail {

namespace {

// The note's folder walked to, its leftovers recovered, the note placed.
Result<Placement> put_note(const fs::path& folder, const std::vector<std::string>& parts, std::string_view text,
                           const JournalView& j, const std::string& note, const BeforePlacing& before,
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

// The record at the path where `r` placed its note.
const std::string* recorded_at(const JournalView& j, const PendingRecord& r) {
  const auto* notes = find_in(j.state().roots, j.folder_key());
  return notes ? find_in(*notes, r.placement->path) : nullptr;
}

// Whether another writer recorded the note placed by `r` after it: the
// record at its path is none the batch saw or saved there (the hash it
// placed, or a crashed write's note it found there).
bool recorded_since(const JournalView& j, const PendingRecord& r) {
  const std::string* now = recorded_at(j, r);
  if (!now) return r.was.has_value();
  return *now != r.hash && *now != r.was && *now != r.intended;
}

}  // namespace

Result<std::string> MirrorBatch::folder_key() {
  if (!folder_) return err("");
  if (!folder_key_) {
    auto ready = ensure_mirror_folder(*folder_);
    folder_key_ = ready ? Result<std::string>(canonical_path_key(*folder_)) : Result<std::string>(Error{ready.error()});
  }
  return *folder_key_;
}

Status MirrorBatch::lock() {
  auto fresh = journal_.lock();
  if (!fresh) return Error{fresh.error()};
  if (*fresh)
    for (const PendingRecord& r : pending_) apply(r);
  return {};
}

Result<std::string> MirrorBatch::write(std::optional<std::string_view> record_key, const std::string& note_path,
                                       const NoteText& make_text) {
  PendingRecord r;
  if (record_key) r.record_key = std::string(*record_key);
  r.note_path = note_path;
  // No first look for a link: the write's own walk refuses one.
  auto key = folder_key();
  auto parts = note_components(note_path);
  if (!key) {
    r.result = Error{key.error()};
  } else if (!parts) {
    r.result = err(fmt::format(fmt::runtime(kOutsidePath), note_path));
  } else {
    // 1. Lock and read mirror.json. A state that cannot be read now is not
    // replaced, and no note is written: without its records no file can
    // be told from the user's.
    journal_.use_folder(*key);
    if (Status locked = lock(); !locked) {
      r.result = Error{locked.error()};
    } else {
      std::string text = make_text(journal_.link_names());
      r.tried = true;
      r.hash = note_content_hash(text);
      r.intended = journal_.intended(note_path);
      // 2-4. Recover the note's names, save the intent (unless mirror.json
      // intends these bytes already and no crashed write's note was found:
      // that record must reach the disk before the intent it replaces is
      // gone), place the note without replacing anyone's bytes.
      auto placed = put_note(
          *folder_, *parts, text, journal_, note_path,
          [&](const Placement& so_far) -> Status {
            if (!so_far.adopted && r.intended == r.hash) return {};
            journal_.intend(note_path, r.hash,
                            so_far.adopted && r.intended ? FoundNote({*so_far.adopted, *r.intended}) : std::nullopt);
            intending_ = true;
            Status saved = flush();
            if (saved_in_place(saved)) return {};
            intending_ = false;  // the note is not placed: nothing to intend
            return saved;
          },
          &leftovers_);
      if (placed) {
        r.placement = *placed;
        if (const std::string* was = recorded_at(journal_, r)) r.was = *was;
      }
      r.result = placed_answer(*folder_, placed);
    }
  }
  r.at_ms = now_ms();
  Result<std::string> result = r.result;
  // 5. Record it, drop the intent, record the outcome; saved now in a
  // batch of one, which still holds the lock.
  Status saved = add(std::move(r));
  journal_.unlock();
  if (result && !saved) return Error{saved.error()};
  return result;
}

void MirrorBatch::add_failure(const std::string& key, const std::string& why) {
  PendingRecord r;
  r.record_key = key;
  r.result = Error{why};
  r.at_ms = now_ms();
  (void)add(std::move(r));
}

void MirrorBatch::apply(const PendingRecord& r) {
  if (r.tried && r.placement && !recorded_since(journal_, r))
    journal_.commit(r.note_path, *r.placement, r.hash, r.intended);
  // Another writer may have saved a later note meanwhile.
  if (r.record_key)
    journal_.outcome(*r.record_key, r.result, std::max(r.at_ms, journal_.state().last_saved.value_or(0)));
}

Status MirrorBatch::add(PendingRecord r) {
  // A note that is neither placed nor has an outcome kept leaves nothing
  // to record.
  if (!r.record_key && !r.placement) return {};
  if (pending_.empty()) first_ = std::chrono::steady_clock::now();
  apply(r);
  pending_.push_back(std::move(r));
  if (pending_.size() >= per_save_ || std::chrono::steady_clock::now() - first_ >= kBatchAge) return flush();
  return {};
}

void MirrorBatch::finish() {
  finishing_ = true;
  (void)flush();
}

Status MirrorBatch::flush() {
  if (pending_.empty() && !gone_ && !intending_ && !(finishing_ && !meant_.empty())) return {};
  const bool held = journal_.locked();
  if (!held)
    if (Status locked = lock(); !locked) return locked;
  bool changed = !pending_.empty() || intending_;
  if (gone_) changed = journal_.forget_failures(gone_) || changed;
  if (!finishing_ && ahead_) {
    for (Intended& n : ahead_(journal_)) {
      // A crashed write's intent stays until that note is written: its
      // note may be at one of the note's names.
      bool fresh = journal_.intend_ahead(n.note_path, n.hash);
      if (!fresh && journal_.intended(n.note_path) != n.hash) continue;
      changed = changed || fresh;
      meant_.push_back(std::move(n));
    }
  }
  if (finishing_) {
    for (const Intended& n : meant_) journal_.drop_intent(n.note_path, n.hash);
    changed = changed || !meant_.empty();
  }
  Status saved;
  if (changed) saved = journal_.save();
  if (!held) journal_.unlock();
  // In place with its flush failed is saved: writing it again would gain
  // nothing.
  if (!saved_in_place(saved)) return saved;
  pending_.clear();
  intending_ = false;
  gone_ = nullptr;
  if (finishing_) meant_.clear();
  return saved;
}

}  // namespace mirror_detail

Result<std::string> write_mirror_note(const fs::path& state_path, const fs::path& folder, std::string_view note_path,
                                      std::string_view text) {
  mirror_detail::MirrorBatch one(state_path, folder, 1);
  return one.write(std::nullopt, std::string(note_path), [&](const mirror_detail::LinkNames&) { return std::string(text); });
}

}  // namespace kelto
