// How many summaries are being made right now; the menu-bar icon spins while
// it is above zero. And which periods: a period's summary is made by one run
// at a time, whoever asks (the scheduler or the page), so a press while the
// scheduler works on the same day never pays for a second agent run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.h"
#include "summary/schedule.h"

namespace kelto::commands {

std::atomic<uint64_t>& summaries_in_progress();

// Holds one count for its lifetime, so the count comes down on every path,
// also when the work throws.
class SummaryInProgress {
 public:
  SummaryInProgress() { summaries_in_progress().fetch_add(1, std::memory_order_relaxed); }
  ~SummaryInProgress() { summaries_in_progress().fetch_sub(1, std::memory_order_relaxed); }
  SummaryInProgress(const SummaryInProgress&) = delete;
  SummaryInProgress& operator=(const SummaryInProgress&) = delete;
};

// A report run under way: its period and when it started (ms).
struct RunningReport {
  ReportPeriod period;
  uint64_t started_ms = 0;
};

// The one run of a period, held for its lifetime. While it is held, no
// other claim of the same period succeeds. Each claim and each release
// sends the page the event "report-runs" with the runs under way.
class ReportRunClaim {
 public:
  ~ReportRunClaim();
  ReportRunClaim(const ReportRunClaim&) = delete;
  ReportRunClaim& operator=(const ReportRunClaim&) = delete;

  // The claim, or nothing when a run of the period is under way already.
  static std::unique_ptr<ReportRunClaim> take(const ReportPeriod& period, uint64_t now_ms);

 private:
  explicit ReportRunClaim(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// The runs under way, oldest first.
std::vector<RunningReport> running_reports();
// Returns once no run of the period is under way (at once when none is).
void wait_for_report_run(const ReportPeriod& period);
// How many calls wait in wait_for_report_run now (tests).
size_t report_run_waiters();

// [{"kind":"day","key":"2026-03-07","started_ms":…},…], oldest first: the
// answer of the command `running_reports` and the event's payload.
json::Json running_reports_json(const std::vector<RunningReport>& runs);

// The period a report command's `date` names: the day itself, the Monday
// of its week, the month of its first seven characters. A date the report
// jobs will refuse keeps its text as the key.
ReportPeriod period_of_date(ReportKind kind, std::string_view date, int64_t offset_seconds);

}  // namespace kelto::commands
