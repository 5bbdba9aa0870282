// The full rewrite: every stored report's note, read ahead on other
// threads, written under the mirror lock one by one, their records saved
// into mirror.json in batches with the intent of the notes that come next.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "notes/mirror_jobs.h"
#include "notes/mirror_rewrite.h"
#include "notes/writer.h"
#include "parallel.h"
#include "reports/report_locks.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/stamp_json.h"
#include "shared/stamped.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

using namespace mirror_detail;

namespace mirror_detail {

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

void add_failure(MirrorBatch& batch, const std::string& key, const std::string& why) {
  batch.add(PendingRecord{key, std::nullopt, {}, {}, std::nullopt, std::nullopt, std::nullopt, Error{why}, now_ms()});
}

}  // namespace mirror_detail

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
    return items_[i] ? &items_[i]->value : nullptr;
  }

  // `early`: whether the answer is the early read (the one peek gave).
  std::optional<R> take(size_t i, bool& early) {
    wait_for(i);
    Item& it = items_[i];
    early = it && it->still_holds(stamp_of(i));
    if (early) return std::move(it->value);
    return load_(keys_[i]);
  }

 private:
  using Item = std::optional<Stamped<R>>;

  void wait_for(size_t i) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return ready_[i] != 0; });
  }

  void read_all() {
    parallel::for_each_index(keys_.size(), [&](size_t i) {
      // A read that fails leaves nothing early: take() reads it itself.
      try {
        const int64_t taken = json::stamp_moment();
        if (auto stamp = stamp_of(i))
          if (auto report = load_(keys_[i])) items_[i] = Stamped<R>{{*stamp, taken}, std::move(*report)};
      } catch (...) {
        items_[i].reset();
      }
      {
        std::lock_guard l(m_);
        ready_[i] = 1;
      }
      cv_.notify_all();
    });
  }

  std::optional<files::FileStamp> stamp_of(size_t i) const {
    auto path = path_of_(keys_[i]);
    return path ? regular_file_stamp(*path) : std::nullopt;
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

}  // namespace kelto
