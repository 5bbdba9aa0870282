// The note mirror: where each report's note goes, the write that never
// leaves the mirror folder, and mirror.json, the record of what was written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <simdjson.h>

#include "notes/writer.h"
#include "parallel.h"
#include "reports/report_locks.h"
#include "safe_write.h"
#include "shared/files.h"
#include "shared/locks.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

namespace {

constexpr std::string_view kOutsidePath = "폴더 밖을 가리키는 경로라 쓰지 않았습니다: {}";
constexpr std::string_view kThroughLink = "폴더 밖을 가리키는 링크가 있어 쓰지 않았습니다: {}";
constexpr std::string_view kNoFolder = "폴더를 찾을 수 없습니다: {}";
// A report file whose period is no real day or month (a damaged or foreign
// file) must not name a note or write itself into the front matter.
constexpr std::string_view kBadPeriod = "보고서의 날짜가 올바르지 않아 노트를 쓰지 않았습니다: {}";

std::string errno_text(int e) { return files::describe_errno(e); }

// ---------------------------------------------------------------------------
// mirror.json as text.

void append_json_string(std::string& out, std::string_view s) {
  std::string fixed;
  if (!text::is_valid_utf8(s)) {
    fixed = text::lossy_utf8(s);
    s = fixed;
  }
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += ch;
    }
  }
  out += '"';
}

// A map of texts at the given indent, in the pretty form.
void append_text_map(std::string& out, const std::map<std::string, std::string>& m, int indent) {
  if (m.empty()) {
    out += "{}";
    return;
  }
  std::string pad(static_cast<size_t>(indent) + 2, ' ');
  out += "{\n";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ",\n";
    first = false;
    out += pad;
    append_json_string(out, k);
    out += ": ";
    append_json_string(out, v);
  }
  out += '\n';
  out.append(static_cast<size_t>(indent), ' ');
  out += '}';
}

using simdjson::dom::element;

bool read_text_map(element e, std::map<std::string, std::string>& out) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return false;
  for (auto field : o) {
    std::string_view v;
    if (field.value.get_string().get(v)) return false;
    // A key given twice makes the record unreadable, as in every strict
    // reader of our own files.
    if (!out.emplace(std::string(field.key), std::string(v)).second) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The lock: mirror.lock with flock, plus a mutex per lock path so threads of
// this process queue in memory instead of on the file.

struct MirrorLock {
  std::unique_lock<std::mutex> in_process;
  files::FileLock file;
};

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

Status save_state(const fs::path& state_path, const MirrorState& s) {
  return write_atomic(state_path, serialize_mirror_state(s));
}

// ---------------------------------------------------------------------------
// The walk below the mirror folder. Every step opens the next folder
// relative to the one before with O_NOFOLLOW, so a symbolic link planted
// anywhere on the way (or swapped in after a check) stops the write instead
// of redirecting it.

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
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The plain components of a note path, or nothing when it starts at the
// root, starts with ".", holds ".." or names nothing.
std::optional<std::vector<std::string>> note_components(std::string_view note_path) {
  if (note_path.empty() || note_path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  bool leading = true;
  size_t i = 0;
  while (i <= note_path.size()) {
    size_t end = note_path.find('/', i);
    if (end == std::string_view::npos) end = note_path.size();
    std::string_view c = note_path.substr(i, end - i);
    i = end + 1;
    if (c.empty()) continue;
    if (c == "..") return std::nullopt;
    if (c == ".") {
      if (leading) return std::nullopt;
      continue;
    }
    if (c.find('\0') != std::string_view::npos) return std::nullopt;
    leading = false;
    parts.emplace_back(c);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool is_link_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

enum class WalkFault { none, link, error };
struct WalkResult {
  Fd dir;
  WalkFault fault = WalkFault::none;
  std::string error;
  bool incomplete = false;  // a folder on the way does not exist yet
};

// Opens the folder that holds the note. With `create`, missing folders are
// made on the way; without, the walk stops quietly at the first one.
WalkResult walk_to_note_folder(const fs::path& folder, const std::vector<std::string>& parts, bool create) {
  WalkResult w;
  w.dir = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!w.dir.ok()) {
    w.fault = WalkFault::error;
    w.error = errno_text(errno);
    return w;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i];
    Fd next(::openat(w.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok() && errno == ENOENT) {
      if (!create) {
        w.incomplete = true;
        return w;
      }
      if (::mkdirat(w.dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        w.fault = WalkFault::error;
        w.error = errno_text(errno);
        return w;
      }
      next = Fd(::openat(w.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.ok()) {
      int e = errno;
      w.fault = is_link_at(w.dir.get(), name) ? WalkFault::link : WalkFault::error;
      w.error = errno_text(e);
      return w;
    }
    w.dir = std::move(next);
  }
  if (is_link_at(w.dir.get(), parts.back())) w.fault = WalkFault::link;
  return w;
}

// The temporary name of a note: its extension becomes "md.kelto-tmp".
std::string temp_name_for(const std::string& name) {
  return fs::path(name).replace_extension("md.kelto-tmp").string();
}

// Whether `name` in `dir` is a regular file (not through a link) whose
// bytes are exactly `text`.
bool holds_exactly(int dir, const std::string& name, std::string_view text) {
  Fd in(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!in.ok() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != text.size())
    return false;
  std::string have(text.size() + 1, '\0');
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), have.data() + got, have.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == have.size()) break;
  }
  return got == text.size() && std::string_view(have.data(), got) == text;
}

// Writes the note through its temporary file and one rename inside the
// folder that holds it. Answers the error text, or nothing.
std::optional<std::string> put_note(const fs::path& folder, const std::vector<std::string>& parts,
                                    std::string_view note_path, std::string_view text) {
  WalkResult w = walk_to_note_folder(folder, parts, true);
  if (w.fault == WalkFault::link) return fmt::format(fmt::runtime(kThroughLink), note_path);
  if (w.fault == WalkFault::error) return w.error;
  int dir = w.dir.get();
  const std::string& name = parts.back();
  // A note that already holds exactly these bytes is left as it is: a full
  // rewrite after a small change then touches only the notes that changed,
  // and tools that watch the folder see no change where there is none.
  if (holds_exactly(dir, name, text)) return std::nullopt;
  std::string tmp = temp_name_for(name);
  // A temporary file left by a crash (or planted as a link) is in the way
  // of the exclusive create; it goes, and removing a link removes only the
  // link.
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd out(::openat(dir, tmp.c_str(), kCreate, 0666));
  if (!out.ok() && errno == EEXIST) {
    if (::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) return errno_text(errno);
    out = Fd(::openat(dir, tmp.c_str(), kCreate, 0666));
  }
  if (!out.ok()) return errno_text(errno);
  Status s = files::write_all(out.get(), text);
  out.reset();
  if (s && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) s = err(errno_text(errno));
  if (!s) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return s.error();
  }
  return std::nullopt;
}

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

// ---------------------------------------------------------------------------
// The three reports.

void record_bad_period(const fs::path& state_path, std::string_view key, std::string_view period) {
  record_mirror_result(state_path, key, Error{fmt::format(fmt::runtime(kBadPeriod), period)});
}

Result<std::string> write_note(const fs::path& state_path, const fs::path& folder, std::string_view note_path,
                               std::string_view text, std::optional<std::string_view> record_key, bool& recorded);

// The note and its outcome; a failure before the state was read (or a
// failed save) is recorded on its own.
void write_and_record(const fs::path& folder, std::string_view key, const std::string& note_path,
                      std::string_view text) {
  fs::path state = mirror_state_path();
  bool recorded;
  auto result = write_note(state, folder, note_path, text, key, recorded);
  if (!recorded) record_mirror_result(state, key, result);
}

}  // namespace

// ---------------------------------------------------------------------------
// State.

fs::path mirror_state_path() { return data_dir() / "mirror.json"; }

fs::path mirror_lock_path(const fs::path& state_path) {
  fs::path p = state_path;
  p.replace_extension("lock");
  return p;
}

Result<MirrorState> parse_mirror_state(std::string_view text) {
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  element root;
  if (auto e = parser.parse(padded).get(root); e) return err(simdjson::error_message(e));
  simdjson::dom::object o;
  if (root.get_object().get(o)) return err("mirror state is not an object");
  MirrorState s;
  bool seen[5] = {};
  static constexpr std::string_view kKeys[5] = {"files", "roots", "last", "last_error", "last_saved"};
  for (auto field : o) {
    size_t k = 0;
    while (k < 5 && kKeys[k] != field.key) ++k;
    if (k == 5) continue;  // other keys are not ours to judge
    if (seen[k]) return err(fmt::format("duplicate key {}", field.key));
    seen[k] = true;
    element v = field.value;
    bool ok = true;
    switch (k) {
      case 0: ok = read_text_map(v, s.files); break;
      case 1: {
        simdjson::dom::object roots;
        if (v.get_object().get(roots)) {
          ok = false;
          break;
        }
        for (auto r : roots) {
          std::map<std::string, std::string> notes;
          if (!read_text_map(r.value, notes) || !s.roots.emplace(std::string(r.key), std::move(notes)).second) {
            ok = false;
            break;
          }
        }
        break;
      }
      case 2: ok = read_text_map(v, s.last); break;
      case 3: {
        std::string_view t;
        if (v.is_null()) break;
        ok = !v.get_string().get(t);
        if (ok) s.last_error = std::string(t);
        break;
      }
      case 4: {
        uint64_t n;
        if (v.is_null()) break;
        ok = v.type() != simdjson::dom::element_type::DOUBLE && !v.get_uint64().get(n);
        if (ok) s.last_saved = n;
        break;
      }
    }
    if (!ok) return err(fmt::format("{} has the wrong type", field.key));
  }
  return s;
}

std::string serialize_mirror_state(const MirrorState& s) {
  std::string out = "{\n";
  if (!s.files.empty()) {
    out += "  \"files\": ";
    append_text_map(out, s.files, 2);
    out += ",\n";
  }
  out += "  \"roots\": ";
  if (s.roots.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    bool first = true;
    for (const auto& [folder, notes] : s.roots) {
      if (!first) out += ",\n";
      first = false;
      out += "    ";
      append_json_string(out, folder);
      out += ": ";
      append_text_map(out, notes, 4);
    }
    out += "\n  }";
  }
  out += ",\n  \"last\": ";
  append_text_map(out, s.last, 2);
  out += ",\n  \"last_error\": ";
  if (s.last_error)
    append_json_string(out, *s.last_error);
  else
    out += "null";
  out += ",\n  \"last_saved\": ";
  out += s.last_saved ? fmt::format("{}", *s.last_saved) : std::string("null");
  out += "\n}";
  return out;
}

MirrorState load_mirror_state(const fs::path& state_path) {
  auto text = files::read_file(state_path);
  if (!text) return {};
  auto s = parse_mirror_state(*text);
  return s ? std::move(*s) : MirrorState{};
}

MirrorState load_mirror_state() { return load_mirror_state(mirror_state_path()); }

void clear_mirror_error(const fs::path& state_path) {
  auto lock = take_mirror_lock(state_path);
  if (!lock) return;
  MirrorState s = load_mirror_state(state_path);
  s.last_error.reset();
  (void)save_state(state_path, s);
}

std::string note_content_hash(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}", h);
}

// ---------------------------------------------------------------------------
// Names and paths.

std::string period_key(PeriodKind kind, std::string_view key) {
  switch (kind) {
    case PeriodKind::day: return fmt::format("day:{}", key);
    case PeriodKind::week: return fmt::format("week:{}", key);
    case PeriodKind::month: return fmt::format("month:{}", key);
  }
  return std::string(key);
}

bool is_real_day(std::string_view key) {
  if (!is_day_key(key)) return false;
  auto again = add_days(key, 0);
  return again && *again == key;
}

bool is_real_month(std::string_view key) { return is_month_key(key) && is_real_day(fmt::format("{}-01", key)); }

std::string note_relative_path(std::string_view pattern, std::string_view name) {
  while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
  if (pattern.empty()) return fmt::format("{}.md", name);
  return fmt::format("{}/{}.md", pattern, name);
}

std::optional<std::string> iso_week_label(std::string_view day) {
  // Only a real day names a note: the date reader itself lets a month 13
  // roll over into the next year.
  if (!is_real_day(day)) return std::nullopt;
  auto w = parse_local_day(day, 0);
  if (!w) return std::nullopt;
  auto d = static_cast<int64_t>(w->start / 86400000);
  // The week's Thursday (1970-01-01 was one) decides the ISO year.
  int64_t t = (d + 3 >= 0 ? (d + 3) / 7 : -((-(d + 3) + 6) / 7)) * 7;
  if (t < 0) return std::nullopt;
  int64_t year;
  uint32_t month, mday;
  civil_from_days(t, &year, &month, &mday);
  int64_t jan1 = days_from_date(year, 1, 1);
  return fmt::format("{}-W{:02}", year, (t - jan1) / 7 + 1);
}

std::optional<std::string> note_stem_for_period(bool is_week, std::string_view key) {
  if (is_week) return iso_week_label(key);
  return std::string(key);
}

std::vector<std::string> month_week_starts(std::string_view month) {
  std::vector<std::string> out;
  std::string first = fmt::format("{}-01", month);
  for (int64_t i = 0; i < 6; ++i) {
    auto day = add_days(first, 7 * i);
    if (!day) continue;
    auto monday = week_start(*day, 0);
    if (monday && text::starts_with(*monday, month)) out.push_back(*monday);
  }
  return out;
}

NoteSamples note_samples(const Settings& s, std::string_view today) {
  NoteSamples out;
  out.daily = note_relative_path(s.mirror_daily, today);
  auto monday = week_start(today, 0);
  auto week = monday ? iso_week_label(*monday) : std::nullopt;
  out.weekly = note_relative_path(s.mirror_weekly, week ? *week : std::string());
  out.monthly = note_relative_path(s.mirror_monthly, text::first_chars(today, 7));
  return out;
}

std::string canonical_path_key(const fs::path& folder) {
  std::error_code ec;
  fs::path c = fs::canonical(folder, ec);
  return path_text(ec ? folder : c);
}

Status ensure_mirror_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(folder, ec)) return files::create_dirs(folder);
  fs::path parent = folder.parent_path();
  // Only the last level is made: a missing parent usually means a drive or
  // a synced folder that is not there, and the notes must not land in a
  // look-alike tree.
  if (folder.empty() || parent.empty() || parent == folder || !fs::exists(parent, ec))
    return err(fmt::format(fmt::runtime(kNoFolder), path_text(folder)));
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return err(errno_text(errno));
  return {};
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

// A write's outcome as the state keeps it.
void apply_result(MirrorState& s, std::string_view key, const Result<std::string>& result, uint64_t at_ms) {
  if (!result) {
    s.last_error = result.error();
    return;
  }
  s.last[std::string(key)] = "written";
  s.last_error.reset();
  s.last_saved = at_ms;
}

// An older state's flat `files` record moves under the folder being
// written to, the first time the state is saved again.
void migrate_files(MirrorState& s, const std::string& folder_key) {
  if (s.files.empty()) return;
  auto& notes = s.roots[folder_key];
  for (auto& [path, hash] : s.files) notes[path] = std::move(hash);
  s.files.clear();
}

// What a note needs before the state is touched: its path's parts, the
// path answered on success and the folder's key in the state.
struct NotePlan {
  std::vector<std::string> parts;
  std::string target;
  std::string folder_key;
};

Result<NotePlan> plan_note(const fs::path& folder, std::string_view note_path) {
  if (auto s = ensure_mirror_folder(folder); !s) return Error{s.error()};
  auto parts = note_components(note_path);
  if (!parts) return err(fmt::format(fmt::runtime(kOutsidePath), note_path));
  // A first look, before anything changes: the write itself walks again
  // with O_NOFOLLOW, so this only spares the lock and the state for a link
  // that is already there.
  if (walk_to_note_folder(folder, *parts, false).fault == WalkFault::link)
    return err(fmt::format(fmt::runtime(kThroughLink), note_path));
  return NotePlan{std::move(*parts), path_text(folder / fs::path(std::string(note_path))), canonical_path_key(folder)};
}

// One note's outcome waiting to be recorded.
struct PendingRecord {
  std::string record_key;                 // the period
  std::optional<std::string> folder_key;  // set when the write was tried under the lock
  std::string note_path;
  std::string hash;
  Result<std::string> result;
  uint64_t at_ms = 0;
};

// The records of a full rewrite, saved into mirror.json together instead of
// one replacement per note: at most every kBatchNotes notes or kBatchAge,
// and whatever is left when the batch ends, also through an exception, so
// a rewrite cut short loses the records of few notes and never those of
// the notes before. Each save reads the state afresh under the lock and
// applies the outcomes in their order, so a note another writer recorded
// meanwhile stays.
class MirrorBatch {
 public:
  static constexpr size_t kBatchNotes = 64;
  static constexpr std::chrono::milliseconds kBatchAge{1000};

  explicit MirrorBatch(fs::path state_path) : state_path_(std::move(state_path)), settings_(load_settings()) {}
  MirrorBatch(const MirrorBatch&) = delete;
  MirrorBatch& operator=(const MirrorBatch&) = delete;
  ~MirrorBatch() { flush(); }

  const fs::path& state_path() const { return state_path_; }
  // The settings when the rewrite started, so all its notes follow one set.
  const Settings& settings() const { return settings_; }

  // The folder made ready and its key in the state, once per rewrite.
  Result<std::string> folder_key(const fs::path& folder) {
    if (folder != folder_ || !folder_key_) {
      folder_ = folder;
      auto ready = ensure_mirror_folder(folder);
      folder_key_ = ready ? Result<std::string>(canonical_path_key(folder)) : Result<std::string>(Error{ready.error()});
    }
    return *folder_key_;
  }

  void add(PendingRecord r) {
    if (pending_.empty()) first_ = std::chrono::steady_clock::now();
    pending_.push_back(std::move(r));
    if (pending_.size() >= kBatchNotes || std::chrono::steady_clock::now() - first_ >= kBatchAge) flush();
  }

  // Failures of its own are silent, like record_mirror_result's; the
  // records stay pending for the next save.
  void flush() {
    if (pending_.empty()) return;
    auto lock = take_mirror_lock(state_path_);
    if (!lock) return;
    MirrorState s = load_mirror_state(state_path_);
    for (const PendingRecord& r : pending_) {
      if (r.folder_key) {
        migrate_files(s, *r.folder_key);
        if (r.result) s.roots[*r.folder_key][r.note_path] = r.hash;
      }
      // Another writer may have saved a later note meanwhile.
      apply_result(s, r.record_key, r.result, std::max(r.at_ms, s.last_saved.value_or(0)));
    }
    if (save_state(state_path_, s)) pending_.clear();
  }

 private:
  fs::path state_path_;
  Settings settings_;
  fs::path folder_;
  std::optional<Result<std::string>> folder_key_;
  std::vector<PendingRecord> pending_;
  std::chrono::steady_clock::time_point first_;
};

// A note of a full rewrite: written under the mirror lock like any note (no
// two writers share a temporary file), its record left with the batch.
void write_note_batched(MirrorBatch& batch, const fs::path& folder, std::string_view key, const std::string& note_path,
                        std::string_view text) {
  PendingRecord r{std::string(key), std::nullopt, note_path, {}, Result<std::string>(std::string()), 0};
  // No first look here: the write's own walk refuses a link the same way.
  auto folder_key = batch.folder_key(folder);
  auto parts = note_components(note_path);
  if (!folder_key) {
    r.result = Error{folder_key.error()};
  } else if (!parts) {
    r.result = err(fmt::format(fmt::runtime(kOutsidePath), note_path));
  } else if (auto lock = take_mirror_lock(batch.state_path()); !lock) {
    r.result = Error{lock.error()};
  } else {
    std::optional<std::string> fault = put_note(folder, *parts, note_path, text);
    r.folder_key = *folder_key;
    r.hash = note_content_hash(text);
    r.result = fault ? Result<std::string>(err(std::move(*fault)))
                     : Result<std::string>(path_text(folder / fs::path(note_path)));
  }
  r.at_ms = now_ms();
  batch.add(std::move(r));
}

// write_mirror_note; with `record_key`, the outcome is recorded in the same
// pass over the state, so a report costs one replacement of mirror.json
// instead of two. `recorded` tells whether that record was saved.
Result<std::string> write_note(const fs::path& state_path, const fs::path& folder, std::string_view note_path,
                               std::string_view text, std::optional<std::string_view> record_key, bool& recorded) {
  recorded = false;
  auto plan = plan_note(folder, note_path);
  if (!plan) return Error{plan.error()};

  auto lock = take_mirror_lock(state_path);
  if (!lock) return Error{lock.error()};
  MirrorState s = load_mirror_state(state_path);
  migrate_files(s, plan->folder_key);
  std::optional<std::string> fault = put_note(folder, plan->parts, note_path, text);
  Result<std::string> result =
      fault ? Result<std::string>(err(std::move(*fault))) : Result<std::string>(std::move(plan->target));
  if (result) s.roots[plan->folder_key][std::string(note_path)] = note_content_hash(text);
  if (record_key) apply_result(s, *record_key, result, now_ms());
  // Saved either way, so a migrated `files` record is never lost.
  Status saved = save_state(state_path, s);
  recorded = record_key && saved;
  if (!result) return result;
  if (!saved) return Error{saved.error()};
  return result;
}

}  // namespace

Result<std::string> write_mirror_note(const fs::path& state_path, const fs::path& folder, std::string_view note_path,
                                      std::string_view text) {
  bool recorded;
  return write_note(state_path, folder, note_path, text, std::nullopt, recorded);
}

void record_mirror_result(const fs::path& state_path, std::string_view key, const Result<std::string>& result) {
  auto lock = take_mirror_lock(state_path);
  if (!lock) return;
  MirrorState s = load_mirror_state(state_path);
  apply_result(s, key, result, now_ms());
  (void)save_state(state_path, s);
}

std::string mirror_day_note_text(const Report& r, const std::vector<OpenItem>& open_items, bool show_cost) {
  return render_front_matter(day_front_matter(r, show_cost)) + render_day_note(r, open_items);
}

std::string mirror_week_note_text(const WeekReport& r, bool show_cost) {
  std::string headline = r.summary ? r.summary->headline : std::string();
  std::string out =
      render_front_matter(collect_front_matter("weekly", r.week_start, headline, r.days, show_cost, r.generated_at));
  out += render_week_note(r);
  std::vector<std::string> days;
  for (const DayLine& d : r.days)
    if (d.headline) days.push_back(d.date);
  out += render_link_section("일별 기록", days);
  return out;
}

std::string mirror_month_note_text(const MonthReport& r, const std::vector<std::string>& week_stems, bool show_cost) {
  std::string headline = r.summary ? r.summary->headline : std::string();
  std::string out =
      render_front_matter(collect_front_matter("monthly", r.month, headline, r.days, show_cost, r.generated_at));
  out += render_month_note(r);
  out += render_link_section("주별 기록", week_stems);
  return out;
}

namespace {

// One report's note goes straight into the folder and mirror.json, or, in a
// full rewrite, its record into the batch.
void write_report_note(MirrorBatch* batch, const fs::path& folder, std::string_view key, const std::string& note,
                       std::string_view text) {
  if (batch) return write_note_batched(*batch, folder, key, note, text);
  write_and_record(folder, key, note, text);
}

void report_bad_period(MirrorBatch* batch, std::string_view key, std::string_view period) {
  if (!batch) return record_bad_period(mirror_state_path(), key, period);
  batch->add(PendingRecord{std::string(key), std::nullopt, {}, {},
                           Error{fmt::format(fmt::runtime(kBadPeriod), period)}, now_ms()});
}

// `open` is read only when a note is written: reading open.json may rebuild it.
void mirror_day_report_with(const Report& r, std::optional<std::vector<OpenItem>>& open, MirrorBatch* batch) {
  const Settings settings = batch ? batch->settings() : load_settings();
  if (!settings.mirror_dir || !r.summary || r.summary_error) return;
  std::string key = period_key(PeriodKind::day, r.date);
  if (!is_real_day(r.date)) return report_bad_period(batch, key, r.date);
  std::string note = note_relative_path(settings.mirror_daily, r.date);
  if (!open) open = read_open_items();
  write_report_note(batch, *settings.mirror_dir, key, note, mirror_day_note_text(r, *open, settings.show_cost));
}

void mirror_week_report_with(const WeekReport& r, MirrorBatch* batch) {
  const Settings settings = batch ? batch->settings() : load_settings();
  if (!settings.mirror_dir || !r.summary || r.summary_error) return;
  std::string key = period_key(PeriodKind::week, r.week_start);
  auto stem = note_stem_for_period(true, r.week_start);
  if (!stem) return report_bad_period(batch, key, r.week_start);
  std::string note = note_relative_path(settings.mirror_weekly, *stem);
  write_report_note(batch, *settings.mirror_dir, key, note, mirror_week_note_text(r, settings.show_cost));
}

void mirror_month_report_with(const MonthReport& r, MirrorBatch* batch) {
  const Settings settings = batch ? batch->settings() : load_settings();
  if (!settings.mirror_dir || !r.summary || r.summary_error) return;
  std::string key = period_key(PeriodKind::month, r.month);
  if (!is_real_month(r.month)) return report_bad_period(batch, key, r.month);
  std::vector<std::string> weeks = summarized_week_stems(
      month_week_starts(r.month), [](std::string_view monday) { return note_stem_for_period(true, monday); });
  std::string note = note_relative_path(settings.mirror_monthly, r.month);
  write_report_note(batch, *settings.mirror_dir, key, note, mirror_month_note_text(r, weeks, settings.show_cost));
}

}  // namespace

void mirror_day_report(const Report& r) {
  std::optional<std::vector<OpenItem>> open;
  mirror_day_report_with(r, open, nullptr);
}

void mirror_week_report(const WeekReport& r) { mirror_week_report_with(r, nullptr); }

void mirror_month_report(const MonthReport& r) { mirror_month_report_with(r, nullptr); }

namespace {

// The reports of a full rewrite, read and parsed on several threads ahead
// of the notes (on a thread of its own, so the first notes are written
// while later reports are still being read), each with its file's stamp
// taken before the read. Under the report's lock, take() answers the early
// read while the file still has that stamp, and reads it again otherwise:
// a report saved meanwhile is never mirrored from its older text.
template <class R>
class Preloaded {
 public:
  Preloaded(const std::vector<std::string>& keys, Result<fs::path> (*path_of)(std::string_view),
            std::optional<R> (*load)(std::string_view))
      : keys_(keys), path_of_(path_of), load_(load), items_(keys.size()), ready_(keys.size(), 0) {
    try {
      reader_ = std::thread([this] { read_all(); });
    } catch (const std::system_error&) {
      read_all();  // no thread to spare: read them here
    }
  }
  Preloaded(const Preloaded&) = delete;
  Preloaded& operator=(const Preloaded&) = delete;
  ~Preloaded() {
    if (reader_.joinable()) reader_.join();
  }

  std::optional<R> take(size_t i) {
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return ready_[i] != 0; });
    }
    Item& it = items_[i];
    if (it.report && stamp_now(i) == it.stamp) return std::move(it.report);
    return load_(keys_[i]);
  }

 private:
  struct Item {
    files::FileStamp stamp;
    std::optional<R> report;
  };

  void read_all() {
    parallel::for_each_index(keys_.size(), [&](size_t i) {
      // A read that fails leaves nothing early: take() reads it itself.
      try {
        if (auto stamp = stamp_now(i)) {
          items_[i].stamp = *stamp;
          items_[i].report = load_(keys_[i]);
        }
      } catch (...) {
        items_[i].report.reset();
      }
      {
        std::lock_guard l(m_);
        ready_[i] = 1;
      }
      cv_.notify_all();
    });
  }

  std::optional<files::FileStamp> stamp_now(size_t i) const {
    auto path = path_of_(keys_[i]);
    struct stat st;
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return files::stamp_of(st);
  }

  const std::vector<std::string>& keys_;
  Result<fs::path> (*path_of_)(std::string_view);
  std::optional<R> (*load_)(std::string_view);
  std::vector<Item> items_;
  std::vector<char> ready_;  // under m_
  std::mutex m_;
  std::condition_variable cv_;
  std::thread reader_;
};

}  // namespace

void mirror_all_reports(const MirrorProgress& progress) {
  std::vector<std::string> days, weeks, months;
  std::error_code ec;
  for (fs::directory_iterator it(reports_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = text::lossy_utf8(it->path().filename().native());
    if (name.size() < 10 || !text::ends_with(name, ".json")) continue;
    std::string_view stem = std::string_view(name).substr(0, name.size() - 5);
    if (text::starts_with(stem, "week-"))
      weeks.emplace_back(stem.substr(5));
    else if (text::starts_with(stem, "month-"))
      months.emplace_back(stem.substr(6));
    else if (name.size() == 15 && is_real_day(stem))
      days.emplace_back(stem);
  }
  std::sort(days.begin(), days.end());
  std::sort(weeks.begin(), weeks.end());
  std::sort(months.begin(), months.end());
  uint64_t total = days.size() + weeks.size() + months.size(), done = 0;
  auto step = [&] {
    if (progress) progress(done, total);
  };
  step();
  std::optional<std::vector<OpenItem>> open;  // read once for all day notes
  MirrorBatch batch(mirror_state_path());
  // Weeks and months are few: they are read when the days are done.
  std::optional<Preloaded<Report>> day_reports;
  day_reports.emplace(days, day_report_path, load_day_report);
  // Each note is written under its report's lock, so a job saving a newer
  // report meanwhile writes its note after this one, never before.
  for (size_t i = 0; i < days.size(); ++i) {
    {
      auto lock = lock_report_period(ReportKind::day, days[i]);
      if (auto r = day_reports->take(i)) mirror_day_report_with(*r, open, &batch);
    }
    ++done;
    step();
  }
  day_reports.reset();
  Preloaded<WeekReport> week_reports(weeks, week_report_path, load_week_report);
  Preloaded<MonthReport> month_reports(months, month_report_path, load_month_report);
  for (size_t i = 0; i < weeks.size(); ++i) {
    {
      auto lock = lock_report_period(ReportKind::week, weeks[i]);
      if (auto r = week_reports.take(i)) mirror_week_report_with(*r, &batch);
    }
    ++done;
    step();
  }
  for (size_t i = 0; i < months.size(); ++i) {
    {
      auto lock = lock_report_period(ReportKind::month, months[i]);
      if (auto r = month_reports.take(i)) mirror_month_report_with(*r, &batch);
    }
    ++done;
    step();
  }
}

// ---------------------------------------------------------------------------
// What the settings view shows.

namespace {

// Recorded notes below `folder` that are still regular files. A recorded
// path that would leave the folder (a hand-edited file) counts as none.
uint64_t count_notes_under(const fs::path& folder, const std::map<std::string, std::string>& notes) {
  uint64_t n = 0;
  for (const auto& [path, _] : notes) {
    if (!note_components(path)) continue;
    std::error_code ec;
    if (fs::is_regular_file(folder / fs::path(path), ec)) ++n;
  }
  return n;
}

}  // namespace

uint64_t count_existing_notes(const MirrorState& s, const fs::path& folder) {
  auto it = s.roots.find(canonical_path_key(folder));
  return count_notes_under(folder, it != s.roots.end() ? it->second : s.files);
}

std::vector<NotesElsewhere> find_notes_elsewhere(const MirrorState& s, const fs::path& current_folder) {
  std::string current = canonical_path_key(current_folder);
  std::vector<NotesElsewhere> out;
  for (const auto& [key, notes] : s.roots) {
    if (key == current) continue;
    if (uint64_t n = count_notes_under(fs::path(key), notes); n > 0) out.push_back({key, n});
  }
  return out;
}

}  // namespace kelto
