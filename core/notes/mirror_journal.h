// mirror.json for the notes of one mirror folder: what kelto recorded it
// wrote, where a note went beside a file of the user's, the intent of a
// write under way, and each report's outcome; and the one rule by which a
// file in the folder is known for kelto's. Not for use outside core/notes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "notes/writer.h"
#include "notes/writer_mirror_parts.h"

namespace kelto::mirror_detail {

class MirrorJournal {
 public:
  // Takes mirror.lock and reads mirror.json. A file that is there and does
  // not read stops the write (nothing may be saved over it); one that does
  // not parse is the empty state, kept aside at the next save. An older
  // state's flat record moves under the folder.
  static Result<MirrorJournal> open(const fs::path& state_path, std::string folder_key);
  // The journal over a state that someone else reads and saves (a full
  // rewrite's view): `save` is not for it; over a const state, only the
  // reading calls are.
  MirrorJournal(MirrorState& state, std::string folder_key)
      : s_(&state), r_(&state), folder_(std::move(folder_key)) {}
  MirrorJournal(const MirrorState& state, std::string folder_key) : r_(&state), folder_(std::move(folder_key)) {}

  MirrorJournal(MirrorJournal&&) = default;
  MirrorJournal& operator=(MirrorJournal&&) = default;

  const MirrorState& state() const { return *r_; }
  const std::string& folder_key() const { return folder_; }

  // The owner rule: bytes found at `path` (below the mirror folder) for the
  // note `note` are kelto's when they hash to what is recorded at that path
  // or intended for that note.
  bool owns(const std::string& note, const std::string& path, std::string_view bytes) const;
  // The hash recorded at `path`; nothing for a path of a temporary file's
  // form, whatever the file says.
  const std::string* recorded(const std::string& path) const;
  // Where an earlier write put `note` instead of its own path, when that is
  // a name a note may have.
  const std::string* beside(const std::string& note) const;
  // The hash a write meant to place for `note` and has not recorded.
  std::optional<std::string> intended(const std::string& note) const;
  // The note a name in the folder serves: the one placed there beside, the
  // one whose beside name ("NAME (kelto N).md") it is, or its own.
  std::string note_at(const std::string& path) const;
  // Link names as the notes of the folder are placed.
  LinkNames link_names() const;

  // Before `note` is placed: kelto means to put `hash` there, and where a
  // crashed write's note was found for it is recorded.
  void intend(const std::string& note, const std::string& hash, const FoundNote& found);
  // `note` placed (`intended`: what mirror.json meant to place for it
  // before this write): recorded where it went, the paths it disowned
  // forgotten, its intent dropped.
  void commit(const std::string& note, const Placement& placed, const std::string& hash,
              const std::optional<std::string>& intended);
  // A report's outcome; `at_ms` the moment of a success.
  void outcome(std::string_view key, const Result<std::string>& result, uint64_t at_ms);
  // Drops the intent of `note` when it is `hash` (a newer one, left by a
  // crash, stays).
  void drop_intent(const std::string& note, const std::string& hash);
  // Saves mirror.json under the lock taken by open (an error marked
  // in_place: saved, its flush failed).
  Status save();

 private:
  MirrorJournal(MirrorLock lock, fs::path path, std::unique_ptr<MirrorState> owned, std::string folder_key)
      : lock_(std::move(lock)), path_(std::move(path)), owned_(std::move(owned)), s_(owned_.get()), r_(s_),
        folder_(std::move(folder_key)) {}

  std::optional<MirrorLock> lock_;
  fs::path path_;
  std::unique_ptr<MirrorState> owned_;
  MirrorState* s_ = nullptr;  // for the calls that change it
  const MirrorState* r_;
  std::string folder_;
};

}  // namespace kelto::mirror_detail
