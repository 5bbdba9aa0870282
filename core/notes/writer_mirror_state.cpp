// mirror.json: its lock, its reading and saving, and the record of each
// write's outcome (its bytes are mirror_state_json.cpp's).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "notes/writer.h"
#include "notes/mirror_journal.h"
#include "reports/report_locks.h"
#include "safe_write.h"
#include "shared/files.h"
#include "shared/locks.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

using namespace mirror_detail;

namespace mirror_detail {

std::string lock_problem_text(const fs::path& lock, int e) {
  return fmt::format(fmt::runtime(kLockUnusable), path_text(lock), errno_text(e));
}

Result<MirrorLock> take_mirror_lock(const fs::path& state_path) {
  if (state_path.has_parent_path()) {
    if (auto s = files::create_dirs(state_path.parent_path()); !s) return Error{s.error()};
  }
  fs::path lock_path = mirror_lock_path(state_path);
  std::unique_lock<std::mutex> mine(keyed_mutex("mirror:" + lock_path.string()));
  auto file = files::lock_exclusive(lock_path);
  if (!file) return Error{file.error()};
  return MirrorLock{std::move(mine), std::move(*file)};
}

StateFileReader read_state_file = files::read_file;

Result<MirrorState> read_state(const fs::path& state_path, bool& damaged) {
  damaged = false;
  auto text = read_state_file(state_path);
  if (!text) {
    // Only a file that is not there is the empty state. One that is there
    // and does not read now (a folder in its place, too many open files,
    // no right to read it) still holds the records of every earlier mirror
    // folder: nothing may be saved over it.
    std::error_code ec;
    if (fs::status(state_path, ec).type() == fs::file_type::not_found) return MirrorState{};
    return err(fmt::format(fmt::runtime(kUnreadableState), path_text(state_path), text.error()));
  }
  auto s = parse_mirror_state(*text);
  if (s) return s;
  damaged = true;
  return MirrorState{};
}

Result<MirrorState> load_state(MirrorLock& lock, const fs::path& state_path) {
  bool damaged = false;
  auto s = read_state(state_path, damaged);
  if (damaged) lock.state_damaged = true;
  return s;
}

Status save_state(MirrorLock& lock, const fs::path& state_path, const MirrorState& s) {
  // The records of earlier mirror folders live only here: a file that no
  // longer parses is kept, not replaced by the empty state.
  if (lock.state_damaged) {
    auto aside = keep_aside(state_path);
    if (!aside) return Error{aside.error()};
    lock.state_damaged = false;
  }
  return write_atomic(state_path, serialize_mirror_state(s));
}

void apply_result(MirrorState& s, std::string_view key, const Result<std::string>& result, uint64_t at_ms) {
  std::string k(key);
  // A note in place whose folder's flush failed is written: its warning
  // goes with the answer of the job that wrote it.
  if (!result && !result.in_place()) {
    s.last_error = result.error();
    s.failed[k] = result.error();
    return;
  }
  s.last[k] = "written";
  s.failed.erase(k);
  s.last_saved = at_ms;
  tell_remaining_failure(s);
}

void tell_remaining_failure(MirrorState& s) {
  if (s.failed.empty()) {
    s.last_error.reset();
    return;
  }
  for (const auto& [_, message] : s.failed)
    if (message == s.last_error) return;
  s.last_error = s.failed.rbegin()->second;
}

void migrate_files(MirrorState& s, const std::string& folder_key) {
  if (s.files.empty()) return;
  auto& notes = s.roots[folder_key];
  for (auto& [path, hash] : s.files) notes[path] = std::move(hash);
  s.files.clear();
}

}  // namespace mirror_detail

// ---------------------------------------------------------------------------
// State.

fs::path mirror_state_path() { return data_dir() / "mirror.json"; }

fs::path mirror_lock_path(const fs::path& state_path) {
  fs::path p = state_path;
  p.replace_extension("lock");
  return p;
}

MirrorState load_mirror_state(const fs::path& state_path) {
  auto s = read_mirror_state(state_path);
  return s ? std::move(*s) : MirrorState{};
}

MirrorState load_mirror_state() { return load_mirror_state(mirror_state_path()); }

Result<MirrorState> read_mirror_state(const fs::path& state_path) {
  bool damaged = false;
  return read_state(state_path, damaged);
}

void clear_mirror_error(const fs::path& state_path) {
  auto lock = take_mirror_lock(state_path);
  if (!lock) return;
  auto s = load_state(*lock, state_path);
  if (!s) return;
  s->last_error.reset();
  s->failed.clear();
  (void)save_state(*lock, state_path, *s);
}

std::optional<std::string> mirror_lock_problem(const fs::path& state_path) {
  const fs::path lock = mirror_lock_path(state_path);
  struct stat st;
  if (::stat(lock.c_str(), &st) != 0)
    return errno == ENOENT ? std::nullopt : std::optional<std::string>(lock_problem_text(lock, errno));
  // Opening anything but a file for writing may wait for ever (a pipe) or
  // fail; the write path would stop at it.
  if (S_ISDIR(st.st_mode)) return lock_problem_text(lock, EISDIR);
  if (!S_ISREG(st.st_mode)) return lock_problem_text(lock, EINVAL);
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lock_problem_text(lock, errno);
  ::close(fd);
  return std::nullopt;
}

std::string note_content_hash(std::string_view bytes) { return files::content_hash(bytes); }

void record_mirror_result(const fs::path& state_path, std::string_view key, const Result<std::string>& result) {
  auto lock = take_mirror_lock(state_path);
  if (!lock) return;
  auto s = load_state(*lock, state_path);
  if (!s) return;
  apply_result(*s, key, result, now_ms());
  (void)save_state(*lock, state_path, *s);
}

}  // namespace kelto
