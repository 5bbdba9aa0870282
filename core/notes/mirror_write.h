// A note's write, the protocol on the journal: one note is a batch of one,
// a full rewrite a batch of many. Not for use outside core/notes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notes/mirror_journal.h"
#include "notes/note_place.h"
#include "notes/note_recover.h"

namespace kelto::mirror_detail {

// A note a full rewrite means to write next: at its path, its hash.
struct Intended {
  std::string note_path;
  std::string hash;
};

// The writes of notes into one mirror folder, their records saved into
// mirror.json together: after every `notes_per_save` notes (a single note
// is a batch of one, recorded before its write answers) or kBatchAge, and
// whatever is left when the batch ends, also through an exception, so a
// rewrite cut short loses the records of few notes and never those of the
// notes before. Each note is written under the mirror lock (no two writers
// share a temporary file), and no note is placed before mirror.json says
// kelto means to place it: the save of its intent also holds the intent of
// the notes that come next (their paths and hashes, rendered ahead), so a
// note placed and not yet recorded when the rewrite is killed is known as
// kelto's at its next write. Each save reads the state afresh under the
// lock and applies the outcomes in their order, so a note another writer
// recorded meanwhile stays.
class MirrorBatch {
 public:
  static constexpr size_t kBatchNotes = 64;
  static constexpr std::chrono::milliseconds kBatchAge{1000};
  // The notes from the last one given up to kBatchNotes past the one being
  // written, as the journal names the notes they link.
  using Ahead = std::function<std::vector<Intended>(const JournalView& view)>;

  MirrorBatch(const fs::path& state_path, std::optional<fs::path> folder, size_t notes_per_save)
      : journal_(MirrorJournal::closed(state_path)), folder_(std::move(folder)), per_save_(notes_per_save) {}
  MirrorBatch(const MirrorBatch&) = delete;
  MirrorBatch& operator=(const MirrorBatch&) = delete;
  ~MirrorBatch() { finish(); }

  void look_ahead(Ahead ahead) { ahead_ = std::move(ahead); }
  // The folder made ready and its key in the state, once per batch.
  Result<std::string> folder_key();

  // Writes one note below the folder and records its hash (write_mirror_note),
  // with the outcome under `record_key` when given. Answers the written
  // file's path or the error text; in a batch of one, also the failure of
  // the record's save.
  Result<std::string> write(std::optional<std::string_view> record_key, const std::string& note_path,
                            const NoteText& make_text);
  // A report that names no note, and why.
  void add_failure(const std::string& key, const std::string& why);
  // At the end: a failed note whose report is `gone` can never be mended
  // by writing it, and is told no longer.
  void forget_failures(std::function<bool(std::string_view key)> gone) { gone_ = std::move(gone); }
  // The last save: what waits, and the intent of notes the batch meant to
  // write and did not is dropped.
  void finish();

 private:
  // What a save holds beside the records: at a note's intent, the intents
  // of the notes that come next; at the end, the intents ahead dropped.
  enum class Saving { records, intent, last };
  // Saves the records the journal keeps when `per_save_` wait or the
  // first is kBatchAge old.
  Status add();
  // Saves what waits, under the lock (taken here when not held); failures
  // of its own are silent to a rewrite (the records stay for the next
  // save).
  Status save(Saving what);

  MirrorJournal journal_;
  std::optional<fs::path> folder_;
  size_t per_save_;
  std::optional<Result<std::string>> folder_key_;
  std::vector<Intended> meant_;  // every intent the batch saved ahead
  Ahead ahead_;
  std::function<bool(std::string_view)> gone_;
  LeftoverScan leftovers_;
  std::optional<std::chrono::steady_clock::time_point> first_;  // the oldest record not saved
};

}  // namespace kelto::mirror_detail
