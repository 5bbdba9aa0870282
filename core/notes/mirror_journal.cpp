// mirror.json: its lock, its reading and saving, the record of each write
// and outcome, and the owner rule; the journal is the only way into the
// file (its bytes are mirror_state_json.cpp's).
#include "notes/mirror_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "safe_write.h"
#include "shared/locks.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto::mirror_detail {

StateFileReader read_state_file = files::read_file;

namespace {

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

// The stored state from the file's bytes (`text`, when it was read). A
// missing file is the empty state; a file that reads but does not parse
// gives the empty state and sets `damaged`; a file that is there but does
// not read gives kUnreadableState.
Result<MirrorState> state_of(const fs::path& state_path, const Result<std::string>& text, bool& damaged) {
  damaged = false;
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

void tell_remaining_failure(MirrorState& s) {
  if (s.failed.empty()) {
    s.last_error.reset();
    return;
  }
  for (const auto& [_, message] : s.failed)
    if (message == s.last_error) return;
  s.last_error = s.failed.rbegin()->second;
}

// "NAME (kelto).md", "NAME (kelto 7).md" -> "NAME.md"; nothing for any
// other name.
std::optional<std::string> own_name_of_beside(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view name = path.substr(dir.size());
  size_t open = name.rfind(" (kelto");
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = name.find(')', open);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(open + 7, close - open - 7);
  if (!digits.empty() && (digits.front() != ' ' || digits.find_first_not_of("0123456789", 1) != std::string_view::npos))
    return std::nullopt;
  std::string rest(name.substr(close + 1));
  if (!rest.empty() && rest.front() != '.') return std::nullopt;
  return std::string(dir) + std::string(name.substr(0, open)) + rest;
}

}  // namespace

Result<MirrorJournal> MirrorJournal::open(const fs::path& state_path, std::string folder_key) {
  MirrorJournal j = closed(state_path);
  auto read = j.lock();
  if (!read) return Error{read.error()};
  if (!folder_key.empty()) j.use_folder(std::move(folder_key));
  return j;
}

void JournalEdit::use_folder(std::string folder_key) {
  folder_ = std::move(folder_key);
  // An older state's flat record moves under the folder being written to,
  // the first time the state is saved again.
  if (s_->files.empty()) return;
  auto& notes = s_->roots[folder_];
  for (auto& [path, hash] : s_->files) notes[path] = std::move(hash);
  s_->files.clear();
}

Result<bool> MirrorJournal::lock() {
  auto taken = take_mirror_lock(path_);
  if (!taken) return Error{taken.error()};
  lock_ = std::move(*taken);
  // Between two saves of a full rewrite the file mostly holds what this
  // journal last read or saved: the same bytes are not parsed again.
  auto text = read_state_file(path_);
  if (text && known_ && *text == *known_) return false;
  known_.reset();
  bool damaged = false;
  auto s = state_of(path_, text, damaged);
  if (!s) {
    lock_.reset();
    return Error{s.error()};
  }
  // The records of earlier mirror folders live only here: a file that no
  // longer parses is kept aside, not replaced by the empty state.
  lock_->state_damaged = damaged;
  *s_ = std::move(*s);
  if (!folder_.empty()) use_folder(folder_);
  if (text && !damaged) known_ = std::move(*text);
  // What was recorded since the last save goes on top of what another
  // writer saved meanwhile.
  for (const PendingRecord& r : unsaved_) apply(r);
  return true;
}

bool JournalView::owns(const std::string& note, const std::string& path, std::string_view bytes) const {
  const std::string h = note_content_hash(bytes);
  const std::string* r = recorded(path);
  if (r && *r == h) return true;
  auto meant = intended(note);
  return meant && *meant == h;
}

const std::string* JournalView::recorded(const std::string& path) const {
  if (is_temporary_form(path)) return nullptr;
  const auto* notes = find_in(r_->roots, folder_);
  return notes ? find_in(*notes, path) : nullptr;
}

const std::string* JournalView::beside(const std::string& note) const {
  const auto* notes = find_in(r_->beside, folder_);
  const std::string* placed = notes ? find_in(*notes, note) : nullptr;
  return placed && is_beside_place(note, *placed) ? placed : nullptr;
}

std::optional<std::string> JournalView::intended(const std::string& note) const {
  const auto* notes = find_in(r_->intent, folder_);
  const std::string* h = notes ? find_in(*notes, note) : nullptr;
  return h ? std::optional<std::string>(*h) : std::nullopt;
}

std::string JournalView::note_at(const std::string& path) const {
  if (const auto* notes = find_in(r_->beside, folder_))
    for (const auto& [note, placed] : *notes)
      if (placed == path && is_beside_place(note, placed)) return note;
  if (auto own = own_name_of_beside(path)) return *own;
  return path;
}

LinkNames JournalView::link_names() const {
  return [this](const std::string& note_path) {
    const std::string* placed = beside(note_path);
    std::string_view name = placed ? *placed : note_path;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (text::ends_with(name, ".md")) name.remove_suffix(3);
    return std::string(name);
  };
}

void JournalEdit::intend(const std::string& note, const std::string& hash, const FoundNote& found) {
  // The note a crashed write had placed, found where it stands: recorded
  // there before the intent it was placed under is replaced.
  if (found) {
    s_->roots[folder_][found->first] = found->second;
    if (found->first != note) s_->beside[folder_][note] = found->first;
  }
  s_->intent[folder_][note] = hash;
}

void JournalEdit::commit(const std::string& note, const Placement& placed, const std::string& hash,
                           const std::optional<std::string>& intended) {
  if (placed.adopted && intended) {
    s_->roots[folder_][*placed.adopted] = *intended;
    if (*placed.adopted != note) s_->beside[folder_][note] = *placed.adopted;
  }
  auto& notes = s_->roots[folder_];
  for (const std::string& gone : placed.disowned) notes.erase(gone);
  notes[placed.path] = hash;
  if (placed.path != note) {
    s_->beside[folder_][note] = placed.path;
  } else if (auto it = s_->beside.find(folder_); it != s_->beside.end()) {
    it->second.erase(note);
    if (it->second.empty()) s_->beside.erase(it);
  }
  drop_intent(note, hash);
  if (intended) drop_intent(note, *intended);
}

void JournalEdit::outcome(std::string_view key, const Result<std::string>& result, uint64_t at_ms) {
  std::string k(key);
  // A note in place whose folder's flush failed is written: its warning
  // goes with the answer of the job that wrote it.
  if (!result && !result.in_place()) {
    s_->last_error = result.error();
    s_->failed[k] = result.error();
    return;
  }
  s_->last[k] = "written";
  s_->failed.erase(k);
  s_->last_saved = at_ms;
  tell_remaining_failure(*s_);
}

void JournalEdit::clear_failures() {
  s_->last_error.reset();
  s_->failed.clear();
}

bool JournalEdit::forget_failures(const std::function<bool(std::string_view key)>& gone) {
  bool changed = false;
  for (auto it = s_->failed.begin(); it != s_->failed.end();) {
    if (gone(it->first)) {
      it = s_->failed.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) tell_remaining_failure(*s_);
  return changed;
}

bool JournalEdit::intend_ahead(const std::string& note, const std::string& hash) {
  return s_->intent[folder_].try_emplace(note, hash).second;
}

void JournalEdit::drop_intent(const std::string& note, const std::string& hash) {
  auto it = s_->intent.find(folder_);
  if (it == s_->intent.end()) return;
  auto n = it->second.find(note);
  if (n == it->second.end() || n->second != hash) return;
  it->second.erase(n);
  if (it->second.empty()) s_->intent.erase(it);
}

Status MirrorJournal::save() {
  if (!lock_) return err(fmt::format(fmt::runtime(kLockUnusable), path_text(path_), "잠그지 않은 채 저장하려 했습니다"));
  if (lock_->state_damaged) {
    auto aside = keep_aside(path_);
    if (!aside) return Error{aside.error()};
    lock_->state_damaged = false;
  }
  std::string text = serialize_mirror_state(*s_);
  Status saved = write_atomic(path_, text);
  // In place with its flush failed is saved: writing it again would gain
  // nothing.
  if (saved_in_place(saved)) {
    known_ = std::move(text);
    unsaved_.clear();
  } else {
    known_.reset();
  }
  return saved;
}

namespace {

// The record at the path where `r` placed its note.
const std::string* recorded_at(const JournalView& j, const PendingRecord& r) {
  const auto* notes = find_in(j.state().roots, j.folder_key());
  return notes ? find_in(*notes, r.placement->path) : nullptr;
}

// Whether another writer recorded the note placed by `r` after it: the
// record at its path is none the journal saw or saved there (the hash it
// placed, or a crashed write's note it found there).
bool recorded_since(const JournalView& j, const PendingRecord& r) {
  const std::string* now = recorded_at(j, r);
  if (!now) return r.was.has_value();
  return *now != r.hash && *now != r.was && *now != r.intended;
}

}  // namespace

void MirrorJournal::apply(const PendingRecord& r) {
  if (r.tried && r.placement && !recorded_since(*this, r)) commit(r.note_path, *r.placement, r.hash, r.intended);
  // Another writer may have saved a later note meanwhile.
  if (r.record_key) outcome(*r.record_key, r.result, std::max(r.at_ms, s_->last_saved.value_or(0)));
}

void MirrorJournal::record(PendingRecord r) {
  if (r.tried && r.placement)
    if (const std::string* was = recorded_at(*this, r)) r.was = *was;
  apply(r);
  unsaved_.push_back(std::move(r));
}

}  // namespace kelto::mirror_detail

namespace kelto {

using namespace mirror_detail;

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
  return state_of(state_path, read_state_file(state_path), damaged);
}

void clear_mirror_error(const fs::path& state_path) {
  auto j = MirrorJournal::open(state_path);
  if (!j) return;
  j->clear_failures();
  (void)j->save();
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
  auto j = MirrorJournal::open(state_path);
  if (!j) return;
  j->outcome(key, result, now_ms());
  (void)j->save();
}

}  // namespace kelto
