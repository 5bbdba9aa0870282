// The note plans of the mirror: where each report's note goes, the writes
// of one report and of a full rewrite, and what the settings view shows.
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

#include "notes/writer.h"
#include "notes/mirror_journal.h"
#include "notes/writer_mirror_parts.h"
#include "parallel.h"
#include "reports/report_locks.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/stamp_json.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

using namespace mirror_detail;

namespace {

constexpr std::string_view kNoFolder = "폴더를 찾을 수 없습니다: {}";
// A report file whose period is no real day or month (a damaged or foreign
// file) must not name a note or write itself into the front matter.
constexpr std::string_view kBadPeriod = "보고서의 날짜가 올바르지 않아 노트를 쓰지 않았습니다: {}";

// ---------------------------------------------------------------------------
// The three reports.

// A note's text, made once the names of the notes it links are known.
using NoteText = std::function<std::string(const LinkNames&)>;

}  // namespace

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

template <class M>
const typename M::mapped_type* find_in(const M& m, const typename M::key_type& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The answer of a placed note: the written file's full path, or the error
// text. A note in place whose folder's flush failed answers an error
// marked in_place: written and recorded, its surviving a power cut unknown.
Result<std::string> placed_answer(const fs::path& folder, const Result<Placement>& placed) {
  if (!placed) return Error{placed.error()};
  if (placed->error) return Error{*placed->error, true};
  return path_text(folder / fs::path(placed->path));
}

// One note's outcome waiting to be recorded.
struct PendingRecord {
  std::string record_key;                 // the period
  std::optional<std::string> folder_key;  // set when the write was tried under the lock
  std::string note_path;
  std::string hash;
  std::optional<std::string> intended;
  std::optional<Placement> placement;  // set when the note was placed
  // What mirror.json recorded at the placement's path when the note was
  // placed: a record there that is none the rewrite saw or saved is a
  // newer write's (a report job's, between two saves) and wins.
  std::optional<std::string> was;
  Result<std::string> result;
  uint64_t at_ms = 0;
};

// Drops the failed notes of reports whose file is gone; whether any was.
bool forget_gone_reports(MirrorState& s) {
  bool changed = false;
  for (auto it = s.failed.begin(); it != s.failed.end();) {
    std::string_view key = it->first;
    Result<fs::path> file = err("");
    if (text::starts_with(key, "day:"))
      file = day_report_path(key.substr(4));
    else if (text::starts_with(key, "week:"))
      file = week_report_path(key.substr(5));
    else if (text::starts_with(key, "month:"))
      file = month_report_path(key.substr(6));
    std::error_code ec;
    if (file && fs::symlink_status(*file, ec).type() == fs::file_type::not_found) {
      it = s.failed.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) tell_remaining_failure(s);
  return changed;
}

// The record at the path where `r` placed its note, in `s`.
const std::string* recorded_at(const MirrorState& s, const std::string& folder_key, const PendingRecord& r) {
  const auto* notes = find_in(s.roots, folder_key);
  return notes ? find_in(*notes, r.placement->path) : nullptr;
}

// Whether another writer recorded the note placed by `r` after it: the
// record at its path is none the rewrite saw or saved there (the hash it
// placed, or a crashed write's note it found there).
bool recorded_since(const MirrorState& s, const std::string& folder_key, const PendingRecord& r) {
  const std::string* now = recorded_at(s, folder_key, r);
  if (!now) return r.was.has_value();
  return *now != r.hash && *now != r.was && *now != r.intended;
}

// A pending outcome applied to the state.
void apply_pending(MirrorState& s, const PendingRecord& r) {
  if (r.folder_key) {
    migrate_files(s, *r.folder_key);
    if (r.placement && !recorded_since(s, *r.folder_key, r))
      MirrorJournal(s, *r.folder_key).commit(r.note_path, *r.placement, r.hash, r.intended);
  }
  // Another writer may have saved a later note meanwhile.
  apply_result(s, r.record_key, r.result, std::max(r.at_ms, s.last_saved.value_or(0)));
}


// A note the rewrite means to place: in its folder, at its path, its hash;
// and where a crashed write's note was found for it.
struct Intended {
  std::string folder_key;
  std::string note_path;
  std::string hash;
  FoundNote found;
};

// The records of a full rewrite, saved into mirror.json together instead of
// one replacement per note: at most every kBatchNotes notes or kBatchAge,
// and whatever is left when the batch ends, also through an exception, so
// a rewrite cut short loses the records of few notes and never those of
// the notes before. Each save also holds the intent of the notes that come
// next (their paths and hashes, rendered ahead), so no note is placed
// before mirror.json says kelto means to place it: a note placed and not
// yet recorded when the rewrite is killed is known as kelto's at its next
// write. Each save reads the state afresh under the lock and applies the
// outcomes in their order, so a note another writer recorded meanwhile
// stays.
class MirrorBatch {
 public:
  static constexpr size_t kBatchNotes = 64;
  static constexpr std::chrono::milliseconds kBatchAge{1000};
  // The notes from the last one given up to kBatchNotes past the one being
  // written, as the state (`view`) names the notes they link.
  using Ahead = std::function<std::vector<Intended>(const MirrorState& view)>;

  explicit MirrorBatch(fs::path state_path) : state_path_(std::move(state_path)), settings_(load_settings()) {}
  MirrorBatch(const MirrorBatch&) = delete;
  MirrorBatch& operator=(const MirrorBatch&) = delete;
  ~MirrorBatch() { finish(); }

  const fs::path& state_path() const { return state_path_; }
  // The settings when the rewrite started, so all its notes follow one set.
  const Settings& settings() const { return settings_; }
  // What crashed writes left in the note folders, each folder listed once.
  LeftoverScan& leftovers() { return leftovers_; }
  void look_ahead(Ahead ahead) { ahead_ = std::move(ahead); }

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
    if (read_) apply_pending(view_, r);
    pending_.push_back(std::move(r));
    if (pending_.size() >= kBatchNotes || std::chrono::steady_clock::now() - first_ >= kBatchAge) (void)flush();
  }

  // The state as the next save will leave it: read afresh under the lock
  // (another writer may have recorded notes meanwhile) with the records
  // still pending on top.
  // Between two saves the file is mostly the one read for the note before:
  // the same bytes are not parsed again, and each record is applied once,
  // when it is added. Good until the next call of view or add.
  Result<const MirrorState*> view(MirrorLock& lock) {
    auto text = read_state_file(state_path_);
    if (!text || !read_ || *text != read_text_) {
      auto s = load_state(lock, state_path_);
      read_ = false;
      if (!s) return Error{s.error()};
      view_ = std::move(*s);
      for (const PendingRecord& r : pending_) apply_pending(view_, r);
      read_ = text && !lock.state_damaged;
      if (read_) read_text_ = std::move(*text);
    }
    return &view_;
  }

  // Saves the intent to place a note with whatever waits, before the note
  // is placed; under the lock the write holds.
  Status intend(MirrorLock& lock, Intended note) {
    own_.push_back(std::move(note));
    Status saved = flush(&lock);
    if (!saved) own_.pop_back();  // the note is not placed: nothing to intend
    return saved;
  }

  // At the end of a rewrite: a failed note whose report file is gone can
  // never be mended by writing it, and is told no longer.
  void forget_failures_of_gone_reports() { forget_gone_ = true; }

  // The last save: what waits, and the intent of notes the rewrite meant
  // to write and did not is dropped.
  void finish() {
    finishing_ = true;
    (void)flush();
  }

  // Failures of its own are silent to the rewrite, like
  // record_mirror_result's; the records stay pending for the next save.
  // `held`: the lock, when the caller has it.
  Status flush(MirrorLock* held = nullptr) {
    if (pending_.empty() && !forget_gone_ && own_.empty() && !(finishing_ && !meant_.empty())) return {};
    Result<MirrorLock> taken = held ? Result<MirrorLock>(err("")) : take_mirror_lock(state_path_);
    if (!held && !taken) return Error{taken.error()};
    MirrorLock& lock = held ? *held : *taken;
    auto viewed = view(lock);
    if (!viewed) return Error{viewed.error()};
    auto s = std::make_optional(**viewed);
    bool changed = !pending_.empty();
    if (forget_gone_) changed = forget_gone_reports(*s) || changed;
    for (const Intended& n : own_) {
      MirrorJournal(*s, n.folder_key).intend(n.note_path, n.hash, n.found);
    }
    changed = changed || !own_.empty();
    std::vector<Intended> next;
    if (!finishing_ && ahead_) next = ahead_(*s);
    for (Intended& n : next) {
      // A crashed write's intent stays until that note is written: its note
      // may be at one of the note's names.
      auto& notes = s->intent[n.folder_key];
      auto [it, fresh] = notes.try_emplace(n.note_path, n.hash);
      if (!fresh && it->second != n.hash) continue;
      changed = changed || fresh;
      meant_.push_back(std::move(n));
    }
    if (finishing_) {
      for (const Intended& n : meant_) MirrorJournal(*s, n.folder_key).drop_intent(n.note_path, n.hash);
      changed = changed || !meant_.empty();
    }
    if (!changed) {
      forget_gone_ = false;
      if (finishing_) meant_.clear();
      return {};
    }
    // In place with its flush failed is saved: writing it again would
    // gain nothing.
    Status saved = save_state(lock, state_path_, *s);
    if (!saved_in_place(saved)) return saved;
    pending_.clear();
    own_.clear();
    forget_gone_ = false;
    if (finishing_) meant_.clear();
    return {};
  }

 private:
  fs::path state_path_;
  Settings settings_;
  fs::path folder_;
  std::optional<Result<std::string>> folder_key_;
  std::vector<PendingRecord> pending_;
  std::vector<Intended> own_;  // intents of notes being written, to save now
  std::vector<Intended> meant_;  // every intent the rewrite saved ahead
  Ahead ahead_;
  LeftoverScan leftovers_;
  bool forget_gone_ = false;
  bool finishing_ = false;
  std::chrono::steady_clock::time_point first_;
  // The state file's bytes as last read under the lock, and what they hold
  // with the pending records on top.
  bool read_ = false;
  std::string read_text_;
  MirrorState view_;
};

// put_note for the note as `j` knows it. Before the note is placed, `save`
// saves the intent to place it with where a crashed write's note was found
// for it (that record must reach the disk before the intent it replaces is
// gone), unless mirror.json intends these bytes already and none was.
Result<Placement> place_intended(const MirrorJournal& j, const fs::path& folder, const std::vector<std::string>& parts,
                                 const std::string& note_path, std::string_view text, const std::string& hash,
                                 const std::optional<std::string>& intended,
                                 const std::function<Status(const FoundNote&)>& save, LeftoverScan* scan = nullptr) {
  return put_note(
      folder, parts, text, j, note_path,
      [&](const Placement& so_far) -> Status {
        if (!so_far.adopted && intended == hash) return {};
        return save(so_far.adopted && intended ? FoundNote({*so_far.adopted, *intended}) : std::nullopt);
      },
      scan);
}

// A note of a full rewrite: written under the mirror lock like any note (no
// two writers share a temporary file), its record left with the batch.
void write_note_batched(MirrorBatch& batch, const fs::path& folder, std::string_view key, const std::string& note_path,
                        const NoteText& make_text) {
  PendingRecord r{std::string(key), std::nullopt, note_path, {}, std::nullopt, std::nullopt, std::nullopt,
                  Result<std::string>(std::string()), 0};
  // No first look here: the write's own walk refuses a link the same way.
  auto folder_key = batch.folder_key(folder);
  auto parts = note_components(note_path);
  if (!folder_key) {
    r.result = Error{folder_key.error()};
  } else if (!parts) {
    r.result = err(fmt::format(fmt::runtime(kOutsidePath), note_path));
  } else if (auto lock = take_mirror_lock(batch.state_path()); !lock) {
    r.result = Error{lock.error()};
  } else if (auto viewed = batch.view(*lock); !viewed) {
    r.result = Error{viewed.error()};
  } else {
    const MirrorState* s = *viewed;
    std::optional<MirrorState> migrated;  // an older state's flat record, under the folder
    if (!s->files.empty()) {
      migrated = *s;
      migrate_files(*migrated, *folder_key);
      s = &*migrated;
    }
    const MirrorJournal j(*s, *folder_key);
    std::string text = make_text(j.link_names());
    r.folder_key = *folder_key;
    r.hash = note_content_hash(text);
    r.intended = j.intended(note_path);
    auto placed = place_intended(
        j, folder, *parts, note_path, text, r.hash, r.intended,
        [&](const FoundNote& found) { return batch.intend(*lock, {*folder_key, note_path, r.hash, found}); },
        &batch.leftovers());
    if (placed) {
      r.placement = *placed;
      if (const std::string* was = recorded_at(*s, *folder_key, r)) r.was = *was;
    }
    r.result = placed_answer(folder, placed);
  }
  r.at_ms = now_ms();
  batch.add(std::move(r));
}

// write_mirror_note; with `record_key`, the outcome is recorded in the same
// pass over the state. A note that changes costs two replacements of
// mirror.json: its intent before it is placed, its record after.
// `recorded` tells whether that record was saved.
Result<std::string> write_note(const fs::path& state_path, const fs::path& folder, std::string_view note_path,
                               const NoteText& make_text, std::optional<std::string_view> record_key, bool& recorded) {
  recorded = false;
  auto plan = plan_note(folder, note_path);
  if (!plan) return Error{plan.error()};

  // A state that cannot be read now is not replaced, and no note is
  // written: without its records no file can be told from the user's.
  auto j = MirrorJournal::open(state_path, plan->folder_key);
  if (!j) return Error{j.error()};
  const std::string path(note_path);
  std::string text = make_text(j->link_names());
  const std::string hash = note_content_hash(text);
  const std::optional<std::string> intended = j->intended(path);
  auto placed = place_intended(*j, folder, plan->parts, path, text, hash, intended, [&](const FoundNote& found) {
    j->intend(path, hash, found);
    Status saved = j->save();
    return saved_in_place(saved) ? Status{} : saved;
  });
  if (placed) j->commit(path, *placed, hash, intended);
  Result<std::string> result = placed_answer(folder, placed);
  if (record_key) j->outcome(*record_key, result, now_ms());
  // Saved either way, so a migrated `files` record is never lost.
  Status saved = j->save();
  recorded = record_key && saved_in_place(saved);
  if (!result) return result;
  if (!saved) return Error{saved.error()};
  return result;
}

}  // namespace

Result<std::string> write_mirror_note(const fs::path& state_path, const fs::path& folder, std::string_view note_path,
                                      std::string_view text) {
  bool recorded;
  return write_note(state_path, folder, note_path, [&](const LinkNames&) { return std::string(text); }, std::nullopt,
                    recorded);
}

std::string mirror_day_note_text(const Report& r, const std::vector<OpenItem>& open_items, bool show_cost) {
  return render_front_matter(day_front_matter(r, show_cost)) + render_day_note(r, open_items);
}

std::string mirror_week_note_text(const WeekReport& r, bool show_cost,
                                  const std::function<std::string(const std::string&)>& day_link) {
  std::string headline = r.summary ? r.summary->headline : std::string();
  std::string out =
      render_front_matter(collect_front_matter("weekly", r.week_start, headline, r.days, show_cost, r.generated_at));
  out += render_week_note(r);
  std::vector<std::string> days;
  for (const DayLine& d : r.days)
    if (d.headline) days.push_back(day_link ? day_link(d.date) : d.date);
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

// One report's note: its period key, and the period when it is no real
// date, or else the note's path and how its text is made. What it refers
// to must outlive it.
struct NoteJob {
  std::string key;
  std::optional<std::string> bad_period;
  std::string note_path;
  NoteText text;
};

// `open` is read only when a note's text is made: reading open.json may
// rebuild it.
std::optional<NoteJob> day_job(const Report& r, const Settings& settings, std::optional<std::vector<OpenItem>>& open) {
  if (!settings.mirror_dir || !r.summary || r.summary_error) return std::nullopt;
  std::string key = period_key(PeriodKind::day, r.date);
  if (!is_real_day(r.date)) return NoteJob{key, r.date, {}, {}};
  return NoteJob{key, std::nullopt, note_relative_path(settings.mirror_daily, r.date), [&](const LinkNames&) {
                   if (!open) open = read_open_items();
                   return mirror_day_note_text(r, *open, settings.show_cost);
                 }};
}

std::optional<NoteJob> week_job(const WeekReport& r, const Settings& settings) {
  if (!settings.mirror_dir || !r.summary || r.summary_error) return std::nullopt;
  std::string key = period_key(PeriodKind::week, r.week_start);
  auto stem = note_stem_for_period(true, r.week_start);
  if (!stem) return NoteJob{key, r.week_start, {}, {}};
  // Each day is linked under the name its note really has.
  return NoteJob{key, std::nullopt, note_relative_path(settings.mirror_weekly, *stem), [&](const LinkNames& names) {
                   return mirror_week_note_text(r, settings.show_cost, [&](const std::string& day) {
                     return names(note_relative_path(settings.mirror_daily, day));
                   });
                 }};
}

std::optional<NoteJob> month_job(const MonthReport& r, const Settings& settings) {
  if (!settings.mirror_dir || !r.summary || r.summary_error) return std::nullopt;
  std::string key = period_key(PeriodKind::month, r.month);
  if (!is_real_month(r.month)) return NoteJob{key, r.month, {}, {}};
  std::vector<std::string> weeks = summarized_week_stems(
      month_week_starts(r.month), [](std::string_view monday) { return note_stem_for_period(true, monday); });
  return NoteJob{key, std::nullopt, note_relative_path(settings.mirror_monthly, r.month),
                 [&r, &settings, weeks = std::move(weeks)](const LinkNames& names) {
                   std::vector<std::string> linked;
                   for (const std::string& w : weeks)
                     linked.push_back(names(note_relative_path(settings.mirror_weekly, w)));
                   return mirror_month_note_text(r, linked, settings.show_cost);
                 }};
}

// One report's note goes straight into the folder and mirror.json, or, in a
// full rewrite, its record into the batch.
std::optional<std::string> write_job(const std::optional<NoteJob>& job, const Settings& settings, MirrorBatch* batch) {
  if (!job) return std::nullopt;
  if (job->bad_period) {
    std::string why = fmt::format(fmt::runtime(kBadPeriod), *job->bad_period);
    if (!batch)
      record_mirror_result(mirror_state_path(), job->key, Error{why});
    else
      batch->add(
          PendingRecord{job->key, std::nullopt, {}, {}, std::nullopt, std::nullopt, std::nullopt, Error{why}, now_ms()});
    return std::nullopt;
  }
  if (!batch) {
    // A failure before the state was read (or a failed save) is recorded
    // on its own. Answers the note's warning: written, but its flush to
    // the disk failed.
    const fs::path state = mirror_state_path();
    bool recorded;
    auto result = write_note(state, *settings.mirror_dir, job->note_path, job->text, job->key, recorded);
    if (!recorded) record_mirror_result(state, job->key, result);
    return result.in_place() ? std::optional<std::string>(result.error()) : std::nullopt;
  }
  write_note_batched(*batch, *settings.mirror_dir, job->key, job->note_path, job->text);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> mirror_day_report(const Report& r) {
  const Settings settings = load_settings();
  std::optional<std::vector<OpenItem>> open;
  return write_job(day_job(r, settings, open), settings, nullptr);
}

std::optional<std::string> mirror_week_report(const WeekReport& r) {
  const Settings settings = load_settings();
  return write_job(week_job(r, settings), settings, nullptr);
}

std::optional<std::string> mirror_month_report(const MonthReport& r) {
  const Settings settings = load_settings();
  return write_job(month_job(r, settings), settings, nullptr);
}

namespace {

// The reports of a full rewrite, read and parsed on several threads ahead
// of the notes (on a thread of its own, so the first notes are written
// while later reports are still being read), each with its file's stamp
// taken before the read. Under the report's lock, take() answers the early
// read while the file still has that stamp and the stamp had settled when
// taken (json::stamp_settled), and reads it again otherwise: a report saved
// meanwhile is never mirrored from its older text, also where saves within
// one tick of the file system's clock repeat a stamp.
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

  // The early read of report i, once it is there; nothing when there is
  // none (or take(i) has had it). For a look ahead only.
  const R* peek(size_t i) {
    wait_for(i);
    return items_[i].report ? &*items_[i].report : nullptr;
  }

  // `early`: whether the answer is the early read (the one peek gave).
  std::optional<R> take(size_t i, bool& early) {
    wait_for(i);
    Item& it = items_[i];
    early = it.report && stamp_now(i) == it.stamp && json::stamp_settled(it.stamp, it.taken);
    if (early) return std::move(it.report);
    return load_(keys_[i]);
  }

 private:
  struct Item {
    files::FileStamp stamp;
    int64_t taken = 0;  // json::stamp_moment before the stamp
    std::optional<R> report;
  };

  void wait_for(size_t i) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return ready_[i] != 0; });
  }

  void read_all() {
    parallel::for_each_index(keys_.size(), [&](size_t i) {
      // A read that fails leaves nothing early: take() reads it itself.
      try {
        const int64_t taken = json::stamp_moment();
        if (auto stamp = stamp_now(i)) {
          items_[i].stamp = *stamp;
          items_[i].taken = taken;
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
  const Settings& settings = batch.settings();
  Preloaded<Report> day_reports(days, day_report_path, load_day_report);
  Preloaded<WeekReport> week_reports(weeks, week_report_path, load_week_report);
  Preloaded<MonthReport> month_reports(months, month_report_path, load_month_report);
  // The note of the n-th report in the rewrite's order, from its early read.
  auto early_job = [&](size_t n) -> std::optional<NoteJob> {
    if (n < days.size()) {
      const Report* r = day_reports.peek(n);
      return r ? day_job(*r, settings, open) : std::nullopt;
    }
    n -= days.size();
    if (n < weeks.size()) {
      const WeekReport* r = week_reports.peek(n);
      return r ? week_job(*r, settings) : std::nullopt;
    }
    const MonthReport* r = month_reports.peek(n - weeks.size());
    return r ? month_job(*r, settings) : std::nullopt;
  };
  // `done` is the report being written; its note's intent is its own. A
  // day note's text made ahead is the one its write makes again from the
  // same early read (a day note links no other note): it is kept for it.
  size_t ahead = 0;
  std::vector<std::optional<std::string>> day_texts(days.size());
  batch.look_ahead([&](const MirrorState& view) {
    std::vector<Intended> out;
    auto folder_key = settings.mirror_dir ? batch.folder_key(*settings.mirror_dir) : Result<std::string>(err(""));
    if (!folder_key) return out;
    const size_t until = std::min<size_t>(total, done + MirrorBatch::kBatchNotes);
    for (ahead = std::max<size_t>(ahead, done + 1); ahead < until; ++ahead) {
      auto job = early_job(ahead);
      if (!job || job->bad_period) continue;
      std::string text = job->text(MirrorJournal(view, *folder_key).link_names());
      out.push_back({*folder_key, job->note_path, note_content_hash(text), std::nullopt});
      if (ahead < days.size()) day_texts[ahead] = std::move(text);
    }
    return out;
  });
  // Each note is written under its report's lock, so a job saving a newer
  // report meanwhile writes its note after this one, never before.
  auto write_all = [&](ReportKind kind, const std::vector<std::string>& keys, auto& reports, auto make_job) {
    for (size_t i = 0; i < keys.size(); ++i) {
      {
        auto lock = lock_report_period(kind, keys[i]);
        bool early;
        if (auto r = reports.take(i, early)) write_job(make_job(*r, i, early), settings, &batch);
      }
      ++done;
      step();
    }
  };
  write_all(ReportKind::day, days, day_reports, [&](const Report& r, size_t i, bool early) {
    auto job = day_job(r, settings, open);
    if (job && early && day_texts[i])
      job->text = [text = std::move(*day_texts[i])](const LinkNames&) { return text; };
    day_texts[i].reset();
    return job;
  });
  write_all(ReportKind::week, weeks, week_reports,
            [&](const WeekReport& r, size_t, bool) { return week_job(r, settings); });
  write_all(ReportKind::month, months, month_reports,
            [&](const MonthReport& r, size_t, bool) { return month_job(r, settings); });
  batch.forget_failures_of_gone_reports();
  batch.finish();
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

uint64_t count_notes_beside(const MirrorState& s, const fs::path& folder) {
  const auto* beside = find_in(s.beside, canonical_path_key(folder));
  if (!beside) return 0;
  std::map<std::string, std::string> placed;
  for (const auto& [note, path] : *beside)
    if (!is_temporary_form(path)) placed.emplace(path, note);
  return count_notes_under(folder, placed);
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
