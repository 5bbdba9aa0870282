// The pieces of the note mirror that its three files share: the lock and
// save of mirror.json, the link-safe walk below the mirror folder, and how a
// write's outcome is kept in the state. Not for use outside core/notes.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notes/writer.h"
#include "shared/files.h"
#include "shared/locks.h"

namespace kelto::mirror_detail {

inline constexpr std::string_view kOutsidePath = "폴더 밖을 가리키는 경로라 쓰지 않았습니다: {}";
inline constexpr std::string_view kThroughLink = "폴더 밖을 가리키는 링크가 있어 쓰지 않았습니다: {}";

std::string errno_text(int e);
std::string path_text(const fs::path& p);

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
// The state under the lock; a file that reads but does not parse gives the
// empty state and marks the lock.
MirrorState load_state(MirrorLock& lock, const fs::path& state_path);
// Saves the state; a damaged file read under the lock is kept aside first,
// and when it cannot be, nothing is saved.
Status save_state(MirrorLock& lock, const fs::path& state_path, const MirrorState& s);

// A write's outcome as the state keeps it.
void apply_result(MirrorState& s, std::string_view key, const Result<std::string>& result, uint64_t at_ms);

// An older state's flat `files` record moves under the folder being
// written to, the first time the state is saved again.
void migrate_files(MirrorState& s, const std::string& folder_key);

// ---------------------------------------------------------------------------
// The walk below the mirror folder.

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_;
};

// The plain components of a note path, or nothing when it starts at the
// root, starts with ".", holds ".." or names nothing.
std::optional<std::vector<std::string>> note_components(std::string_view note_path);

enum class WalkFault { none, link, error };
struct WalkResult {
  Fd dir;
  WalkFault fault = WalkFault::none;
  std::string error;
  bool incomplete = false;  // a folder on the way does not exist yet
};

// Opens the folder that holds the note. With `create`, missing folders are
// made on the way; without, the walk stops quietly at the first one.
WalkResult walk_to_note_folder(const fs::path& folder, const std::vector<std::string>& parts, bool create);

// Writes the note through its temporary file and one rename inside the
// folder that holds it. Answers the error text, or nothing.
std::optional<std::string> put_note(const fs::path& folder, const std::vector<std::string>& parts,
                                    std::string_view note_path, std::string_view text);

}  // namespace kelto::mirror_detail
