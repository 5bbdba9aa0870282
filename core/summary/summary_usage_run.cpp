// The days of a usage report, made side by side through the daily job.

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>

#include "parallel.h"
#include "reports/report_briefs.h"
#include "summary/summary_usage_run.h"

namespace kelto::usage_run {

namespace {

using DaySums = std::function<Result<DayUsageSums>(const std::string& date)>;

// One run of days made side by side. A made day carries the usual figures
// of the stored days before it, so each waits, for those, until every
// earlier day of the run is decided: its fresh records handed over just
// before their save (taken as the brief its file will give), or the day
// done. The saves themselves run side by side (each waiting for the earlier
// ones' disk syncs cost a cold report a third of its time): when a save
// fails, which is rare, the later days saved beside it take their figures
// again from the days that were stored and are saved once more, so a day
// counts only days that were stored.
//
// The run answers the job's questions through the hooks of its memory,
// from its construction to its end, whichever way it ends.
class DayRun {
 public:
  DayRun(summary_jobs::JobMemory& memory, const std::vector<std::string>& run)
      : memory_(memory),
        run_(run),
        decided_(run.size(), false),
        saved_(run.size(), false),
        outer_usual_(std::move(memory.usual)),
        outer_before_save_(std::move(memory.before_save)),
        outer_after_save_(memory.after_save) {
    for (size_t k = 0; k < run_.size(); ++k) index_.emplace(run_[k], k);
    memory_.usual = [this](std::string_view date) { return usual(date); };
    memory_.before_save = [this](Report& r) { before_save(r); };
    memory_.after_save = [this](const Report& r, const std::optional<files::FileStamp>& written) {
      after_save(r, written);
    };
  }
  DayRun(const DayRun&) = delete;
  DayRun& operator=(const DayRun&) = delete;
  ~DayRun() {
    memory_.usual = std::move(outer_usual_);
    memory_.before_save = std::move(outer_before_save_);
    memory_.after_save = std::move(outer_after_save_);
  }

  // Each day's sums through `day`, in the run's order.
  std::vector<Result<DayUsageSums>> make(const DaySums& day) {
    std::vector<std::optional<Result<DayUsageSums>>> got(run_.size());
    parallel::for_each_index(run_.size(), [&](size_t k) {
      // Decided however the day ends, so that no later day waits forever.
      struct End {
        DayRun& run;
        size_t k;
        ~End() { run.ended(k); }
      } at_end{*this, k};
      // After an earlier day failed the report stops there: it answers that
      // day's error, as it would have made no later day.
      bool stop;
      {
        std::lock_guard l(mu_);
        stop = first_failed_ < k;
      }
      got[k].emplace(stop ? Result<DayUsageSums>(Error{std::string("stopped")}) : day(run_[k]));
      if (!*got[k]) {
        std::lock_guard l(mu_);
        first_failed_ = std::min(first_failed_, k);
      }
    });
    correct_lost_saves();
    std::vector<Result<DayUsageSums>> out;
    out.reserve(got.size());
    for (auto& g : got) out.push_back(std::move(*g));
    return out;
  }

 private:
  // The usual figures of a day of the run: the stored briefs of the days
  // before the run, then the briefs the run's earlier days handed over.
  std::optional<Usual> usual(std::string_view date) {
    auto it = index_.find(std::string(date));
    if (it == index_.end()) return compute_usual_minutes(date);
    std::map<std::string, BriefRef> seen;
    bool all_handed = true;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] {
        for (size_t j = 0; j < it->second; ++j)
          if (!decided_[j]) return false;
        return true;
      });
      seen = handed_;
      for (size_t j = 0; j < it->second; ++j) all_handed = all_handed && seen.count(run_[j]);
    }
    std::vector<BriefRef> briefs;
    for (const BriefRef& b : all_handed ? listing() : list_day_briefs())
      if (!seen.count(b->date)) briefs.push_back(b);
    for (auto& [d, b] : seen)
      if (b) briefs.push_back(b);
    std::stable_sort(briefs.begin(), briefs.end(), [](const BriefRef& a, const BriefRef& b) { return a->date < b->date; });
    return summary_jobs::usual_of_briefs(date, briefs);
  }

  // The stored briefs, listed once, when a day first needs them (a stored
  // day of the run may be made again though none is made from nothing). A
  // day's usual figures take only earlier days: those of the run are the
  // briefs handed over, those before it stay as listed, so the listing
  // (which would parse each file the run has just saved) is asked again
  // only when an earlier day of the run handed none.
  const std::vector<BriefRef>& listing() {
    std::call_once(listed_once_, [&] { listed_ = list_day_briefs(); });
    return listed_;
  }

  void before_save(Report& r) {
    auto it = index_.find(r.date);
    if (it == index_.end()) return;
    DayBrief brief = brief_of(r);
    {
      std::lock_guard l(mu_);
      // A brief without projects is passed over by the listing.
      handed_[r.date] = brief.projects.empty() ? nullptr : std::make_shared<const DayBrief>(std::move(brief));
      decided_[it->second] = true;
    }
    cv_.notify_all();
    summary_jobs::pause_at(fmt::format("day-save-wait {}", r.date));
    // Already known: the figures counted a day whose save failed.
    bool lost;
    {
      std::lock_guard l(mu_);
      lost = lost_save_;
    }
    if (lost) {
      auto u = usual(r.date);
      r.usual_minutes = u ? std::optional<uint64_t>(u->average_minutes) : std::nullopt;
    }
  }

  void after_save(const Report& r, const std::optional<files::FileStamp>& written) {
    if (auto it = index_.find(r.date); it != index_.end()) {
      {
        std::lock_guard l(mu_);
        saved_[it->second] = true;
      }
      cv_.notify_all();
    }
    if (outer_after_save_) outer_after_save_(r, written);
  }

  // A brief handed over by a day that was not stored counts no more.
  void ended(size_t k) {
    {
      std::lock_guard l(mu_);
      if (!saved_[k] && handed_.erase(run_[k])) {
        lost_save_ = true;
        first_lost_ = std::min(first_lost_, k);
      }
      decided_[k] = true;
    }
    cv_.notify_all();
  }

  // A save failed while later days were saved with figures that counted
  // it: those days take their figures again, under their file's lock, and
  // are saved once more. A day whose second save fails keeps the figures
  // it was saved with; the report answers from its sums all the same.
  void correct_lost_saves() {
    if (!lost_save_) return;
    for (size_t k = first_lost_ + 1; k < run_.size(); ++k) {
      if (!saved_[k]) continue;
      auto lock = lock_report_period(ReportKind::day, run_[k]);
      auto stored = load_day_report(run_[k]);
      if (!stored) continue;
      auto u = usual(run_[k]);
      const std::optional<uint64_t> want = u ? std::optional<uint64_t>(u->average_minutes) : std::nullopt;
      if (stored->usual_minutes == want) continue;
      stored->usual_minutes = want;
      std::optional<files::FileStamp> written;
      if (save_day_report(*stored, outer_after_save_ ? &written : nullptr) && outer_after_save_)
        outer_after_save_(*stored, written);
    }
  }

  summary_jobs::JobMemory& memory_;
  const std::vector<std::string>& run_;
  std::map<std::string, size_t> index_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> decided_;                // under mu_
  std::vector<bool> saved_;                  // under mu_
  std::map<std::string, BriefRef> handed_;   // by date, days saving or saved; empty: no brief
  bool lost_save_ = false;                   // a day handed its brief and was not stored
  size_t first_lost_ = SIZE_MAX;             // the first such day
  size_t first_failed_ = SIZE_MAX;
  std::once_flag listed_once_;
  std::vector<BriefRef> listed_;
  decltype(summary_jobs::JobMemory::usual) outer_usual_;
  decltype(summary_jobs::JobMemory::before_save) outer_before_save_;
  decltype(summary_jobs::JobMemory::after_save) outer_after_save_;
};

}  // namespace

bool is_stored_day(const std::string& date, const std::string& today) {
  if (date == today) return false;
  auto path = day_report_path(date);
  std::error_code ec;
  return path && fs::exists(*path, ec);
}

UsageDays::UsageDays(int64_t offset_seconds, std::string today)
    : offset_seconds_(offset_seconds), today_(std::move(today)), kept_(offset_seconds) {
  memory_.once = true;  // each day is asked for once, and forgotten after
  memory_.after_save = [this](const Report& r, const std::optional<files::FileStamp>& written) {
    kept_.saved(r.date, written);
  };
}

void UsageDays::make_run(const std::vector<std::string>& run) {
  std::vector<std::string> to_build;
  for (const std::string& date : run)
    if (!is_stored_day(date, today_)) to_build.push_back(date);
  memory_.build_digests(to_build, offset_seconds_);
  std::vector<Result<DayUsageSums>> got = DayRun(memory_, run).make([this](const std::string& d) { return make(d); });
  for (size_t k = 0; k < run.size(); ++k) made_.insert_or_assign(run[k], std::move(got[k]));
}

Result<DayUsageSums> UsageDays::take(const std::string& date) {
  auto it = made_.find(date);
  if (it == made_.end()) return make(date);
  Result<DayUsageSums> r = std::move(it->second);
  made_.erase(it);
  return r;
}

Result<DayUsageSums> UsageDays::make(const std::string& date) {
  const bool past = date != today_;
  // A stored day's sums come from the cache while its report file is the
  // one they were taken from and the day's window is the one they were
  // taken for; a report (about 300 KB) is parsed only to take them again.
  std::optional<files::FileStamp> before = past ? day_file_stamp(date) : std::nullopt;
  if (before)
    if (auto kept = kept_.find(date, *before)) return std::move(*kept);
  // Each day through the daily job's records-only form (no agent runs),
  // under its day's lock.
  DayReportRequest request;
  request.date = date;
  request.agent = SummaryAgent{Agent::claude, std::nullopt};
  request.records_only = true;
  auto made = [&] {
    files::FolderFlushes::Scope defer(folder_flushes_);
    return summary_jobs::summarize_day(request, offset_seconds_, memory_);
  }();
  memory_.forget(date, offset_seconds_);
  if (!made) return Error{made.error()};
  if (made->save_warning) {
    std::lock_guard l(mu_);
    if (!save_warning_) save_warning_ = made->save_warning;
  }
  DayUsageSums sums = day_usage_sums(made->digest);
  if (past) kept_.took(date, before, *made, sums);
  return sums;
}

std::optional<std::string> UsageDays::finish() {
  if (Status flushed = folder_flushes_.flush(); !flushed && !save_warning_) save_warning_ = flushed.error();
  kept_.store();
  return save_warning_;
}

}  // namespace kelto::usage_run
