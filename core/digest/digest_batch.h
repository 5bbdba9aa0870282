// Reading a day's transcripts on many threads, and many days' transcripts
// in one pass: a Claude Code transcript split into the read of the file,
// which depends on nothing else, and the booking of its usage, which runs
// in reading order; and the batch that lets the digests of several days
// share one read of each file.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "digest/digest.h"

namespace kelto {

// A Claude Code transcript read on its own for one window: the session
// before any usage is booked, and every message's usage in the order first
// seen (the same list for every window of one read). Reading depends on
// nothing but the file, so many files can be read at once.
struct ClaudeFileRead {
  SessionDigest session;
  std::shared_ptr<const MessageUsageList> usage;
};

// None when the file cannot be read or its folder is excluded.
std::optional<ClaudeFileRead> read_claude_file(const fs::path& path, const DayWindow& window,
                                               const std::vector<std::string>& excluded_dirs);

// One read of the file for each window, in order, from a single pass over
// it: what read_claude_file gives for each window, before the exclusion
// check. None when the file cannot be read. Without `subagents` the
// session's subagent folder is known to be missing and is not looked for.
std::optional<std::vector<ClaudeFileRead>> read_claude_file_windows(const fs::path& path,
                                                                    std::span<const DayWindow> windows,
                                                                    bool subagents = true);

// Books a read file's usage inside the window, skipping message ids a file
// booked before has counted (and adding the ids it counts), and ends its
// turns; none when nothing happened inside the window. A session that did
// nothing itself inside the window but whose usage lies there (a subagent
// that ran on after the session's last request) comes back with no
// activity and no turns, only its usage, under the folder it was last in.
// Files are booked in reading order, so which file counts a shared message
// never depends on which was read first.
std::optional<SessionDigest> book_claude_usage(ClaudeFileRead read, const DayWindow& window, int64_t offset_seconds,
                                               MessageIdSet& seen_message_ids);

// book_claude_usage in its steps, for many files at once: a message a
// forked transcript copied counts with the session that made the call, so
// every file's own messages are booked (`copies` false, in reading order)
// before any copied one (`copies` true), which counts only where no
// transcript booked it, and then each session is finished.
void book_claude_messages(ClaudeFileRead& read, const DayWindow& window, int64_t offset_seconds,
                          MessageIdSet& seen_message_ids, bool copies);
std::optional<SessionDigest> finish_claude_session(ClaudeFileRead read);

// While a batch lives, the day digests of its windows, on any thread, read
// each Claude Code transcript once for all of them: the first digest that
// needs a file reads it for every window of the batch (a transcript may
// hold any day, so every day would otherwise read every later file again)
// and the others take their part. A file is known by its path, size and
// modification time, so one that changed in between is read again. What a
// digest answers does not change.
//
// After read_ahead the digests of the batch's windows (over the folders it
// listed) take their files from that listing, as they were then, and look
// at none again: every day of one report reads the same state of the
// folder, and a report over 30 days looks at each file once, not twice a
// day.
class TranscriptBatch {
 public:
  explicit TranscriptBatch(std::vector<DayWindow> windows);
  ~TranscriptBatch();
  TranscriptBatch(const TranscriptBatch&) = delete;
  TranscriptBatch& operator=(const TranscriptBatch&) = delete;

  // Lists and reads every transcript below `claude_dirs` that any of the
  // windows may need, one file per job on all threads, before the digests
  // ask: digests that run side by side would otherwise wait for each
  // other's reads of the same big files one by one.
  void read_ahead(const std::vector<fs::path>& claude_dirs);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelto
