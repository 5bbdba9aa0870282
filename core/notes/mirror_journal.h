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

#include <mutex>

#include "notes/note_dir.h"
#include "notes/note_place.h"
#include "notes/writer.h"
#include "shared/files.h"

namespace kelto::mirror_detail {

// mirror.json and the system's reason.
inline constexpr std::string_view kUnreadableState = "노트 기록을 읽을 수 없어 노트를 쓰지 않았습니다: {} ({})";
// mirror.lock and the system's reason.
inline constexpr std::string_view kLockUnusable = "노트 기록을 잠글 수 없어 노트를 쓰지 않았습니다: {} ({})";

template <class M>
const typename M::mapped_type* find_in(const M& m, const typename M::key_type& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// mirror.lock with flock, plus a mutex per lock path so threads of this
// process queue in memory instead of on the file.
struct MirrorLock {
  std::unique_lock<std::mutex> in_process;
  files::FileLock file;
  // The state read under this lock did not parse: the file goes aside
  // before the next save takes its place.
  bool state_damaged = false;
};

Result<MirrorLock> take_mirror_lock(const fs::path& state_path);

// How the state file is read; a test puts a failing reader here.
using StateFileReader = Result<std::string> (*)(const fs::path&);
extern StateFileReader read_state_file;

// The stored state. A missing file is the empty state; a file that reads
// but does not parse gives the empty state and sets `damaged`; a file that
// is there but does not read gives kUnreadableState.
Result<MirrorState> read_state(const fs::path& state_path, bool& damaged);
// read_state under the lock; a damaged file marks the lock. Nothing is
// saved after an error.
Result<MirrorState> load_state(MirrorLock& lock, const fs::path& state_path);
// Saves the state; a damaged file read under the lock is kept aside first,
// and when it cannot be, nothing is saved.
Status save_state(MirrorLock& lock, const fs::path& state_path, const MirrorState& s);

// last_error after a failed note was written or dropped: another note that
// is still not written stays told (the message already shown when it is
// one of theirs); none once every note is written.
void tell_remaining_failure(MirrorState& s);

// A write's outcome as the state keeps it; a note in place whose flush
// failed (Error::in_place) counts as written.
void apply_result(MirrorState& s, std::string_view key, const Result<std::string>& result, uint64_t at_ms);

// An older state's flat `files` record moves under the folder being
// written to, the first time the state is saved again.
void migrate_files(MirrorState& s, const std::string& folder_key);

// The name a note is linked under from another note: its file name
// without ".md", the one it took beside a file of the user's when it did.
using LinkNames = std::function<std::string(const std::string& note_path)>;

// Where a crashed write's note was found for the note being written, and
// its hash.
using FoundNote = std::optional<std::pair<std::string, std::string>>;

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
