// mirror.json for the notes of one mirror folder: what kelto recorded it
// wrote, where a note went beside a file of the user's, the intent of a
// write under way, and each report's outcome; and the one rule by which a
// file in the folder is known for kelto's. Not for use outside core/notes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notes/note_dir.h"
#include "notes/note_place.h"
#include "notes/note_recover.h"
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

// How the state file is read; a test puts a failing reader here.
using StateFileReader = Result<std::string> (*)(const fs::path&);
extern StateFileReader read_state_file;

// The name a note is linked under from another note: its file name
// without ".md", the one it took beside a file of the user's when it did.
using LinkNames = std::function<std::string(const std::string& note_path)>;

// Where a crashed write's note was found for the note being written, and
// its hash.
using FoundNote = std::optional<std::pair<std::string, std::string>>;

// A note's text, made once the names of the notes it links are known.
using NoteText = std::function<std::string(const LinkNames&)>;

// One note's write and report's outcome, as the journal records them.
struct PendingRecord {
  std::optional<std::string> record_key;  // the period, when the outcome is kept
  bool tried = false;                     // the write was tried under the lock
  std::string note_path;
  std::string hash;
  std::optional<std::string> intended;
  std::optional<Placement> placement;  // set when the note was placed
  // What mirror.json recorded at the placement's path when the note was
  // placed: a record there that is none the journal saw or saved is a newer
  // write's (a report job's, between two saves) and wins.
  std::optional<std::string> was;
  Result<std::string> result = std::string();
  uint64_t at_ms = 0;
};

// The note a write is about: its path below the mirror folder (`folder`,
// whose key the journal uses) and how its text is made.
struct NoteWrite {
  const fs::path& folder;
  const std::string& note_path;
  const NoteText& make_text;
};

// The four ways mirror.json's records are at hand are four types: a view
// of a state read elsewhere (the reading calls only), an edit of a state
// someone else saves (and the changing calls), and the journal itself,
// which owns its state and saves it under mirror.lock, open (locked) or
// closed (to be locked before each save).

// The reading calls over a state.
class JournalView {
 public:
  JournalView(const MirrorState& state, std::string folder_key) : r_(&state), folder_(std::move(folder_key)) {}

  const MirrorState& state() const { return *r_; }
  const std::string& folder_key() const { return folder_; }

  // The owner rule: bytes found at `path` (below the mirror folder) for the
  // note `note` are kelto's when they hash to what is recorded at that path
  // or intended for that note.
  bool owns(const std::string& note, const std::string& path, std::string_view bytes) const;
  // The hash recorded at `path`; nothing for a path of a temporary file's
  // form, whatever the file says.
  const std::string* recorded(const std::string& path) const;
  // Where an earlier write put `note` instead of its own path, when a
  // write would take that place (is_beside_place).
  const std::string* beside(const std::string& note) const;
  // The hash a write meant to place for `note` and has not recorded.
  std::optional<std::string> intended(const std::string& note) const;
  // The note a name in the folder serves: the one placed there beside, the
  // one whose beside name ("NAME (kelto N).md") it is, or its own.
  std::string note_at(const std::string& path) const;
  // Link names as the notes of the folder are placed.
  LinkNames link_names() const;

 protected:
  const MirrorState* r_;
  std::string folder_;
};

// The changing calls over a state that someone else reads and saves (a
// full rewrite's view, the settings view's copy).
class JournalEdit : public JournalView {
 public:
  JournalEdit(MirrorState& state, std::string folder_key) : JournalView(state, std::move(folder_key)), s_(&state) {}

  // The folder the calls below are about, from now on; an older state's
  // flat record moves under it.
  void use_folder(std::string folder_key);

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
  // Every failed note forgotten (the mirror was disconnected).
  void clear_failures();
  // Drops the failed notes whose report file is gone (`gone` of the
  // period key): no write can mend them. Whether any was.
  bool forget_failures(const std::function<bool(std::string_view key)>& gone);
  // Sets the intent of `note` to `hash` unless another intent for it
  // waits (a crashed write's, whose note may be at one of its names).
  // Whether it was set now.
  bool intend_ahead(const std::string& note, const std::string& hash);

 protected:
  MirrorState* s_;
};

// mirror.json itself: its own state, read and saved under mirror.lock.
class MirrorJournal : public JournalEdit {
 public:
  // Takes mirror.lock and reads mirror.json. A file that is there and does
  // not read stops the write (nothing may be saved over it); one that does
  // not parse is the empty state, kept aside at the next save. An older
  // state's flat record moves under the folder.
  static Result<MirrorJournal> open(const fs::path& state_path, std::string folder_key = {});
  // A journal that is read and saved again and again (a full rewrite's):
  // nothing is read before lock().
  static MirrorJournal closed(const fs::path& state_path) {
    return MirrorJournal(std::nullopt, state_path, std::make_unique<MirrorState>(), {});
  }

  MirrorJournal(MirrorJournal&&) = default;
  MirrorJournal& operator=(MirrorJournal&&) = default;

  // Takes mirror.lock again and reads mirror.json, unless it still holds
  // the bytes this journal last read or saved: then the state stays as it
  // is, with what was changed since. Answers whether it was read afresh
  // (what was changed since the last save is then gone). A file that does
  // not read leaves the journal unlocked.
  Result<bool> lock();
  // Lets other writers in; the state stays for the next lock().
  void unlock() { lock_.reset(); }
  bool locked() const { return lock_.has_value(); }

  // Saves mirror.json under the lock taken by open or lock() (an error
  // marked in_place: saved, its flush failed). Without the lock nothing is
  // saved: a closed journal never read would put an empty state over the
  // records.
  Status save();

  // One note's write, the protocol in its five steps: (1) lock and read
  // mirror.json, (2) recover the note's names (leftovers of killed writes
  // judged by their bytes, a note a killed write placed adopted), (3) save
  // the intent to place the note, unless mirror.json intends these bytes
  // already and nothing was adopted, or the note stands at its name as
  // written, (4) place the note without replacing anyone's bytes, (5)
  // record it, drop the intent, record the outcome (saved by the caller:
  // a batch saves every few notes). `save_intent` saves the journal at
  // step 3, with whatever the caller adds to it (a batch: the intents of
  // the notes it writes next); `scan` lists each folder's leftovers once
  // for many notes. The journal stays locked: the caller unlocks it once
  // it saved what it means to.
  PendingRecord write_note(const NoteWrite& w, std::optional<std::string> record_key,
                           const std::function<Status()>& save_intent, LeftoverScan* scan);

  // Step 5 of a write (or a report that names no note): the note recorded
  // where it went unless another writer recorded it there since, the
  // outcome kept; applied again on top of the file when lock() reads it
  // afresh, until a save has it.
  void record(PendingRecord r);
  size_t unsaved() const { return unsaved_.size(); }

 private:
  void apply(const PendingRecord& r);

  MirrorJournal(std::optional<MirrorLock> lock, fs::path path, std::unique_ptr<MirrorState> owned,
                std::string folder_key)
      : JournalEdit(*owned, std::move(folder_key)), lock_(std::move(lock)), path_(std::move(path)),
        owned_(std::move(owned)) {}

  std::optional<MirrorLock> lock_;
  fs::path path_;
  // The file's bytes as last read or saved, while the state holds them
  // (with what was changed since on top).
  std::optional<std::string> known_;
  std::unique_ptr<MirrorState> owned_;
  std::vector<PendingRecord> unsaved_;
};

}  // namespace kelto::mirror_detail
