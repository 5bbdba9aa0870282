// The automatic reports: every 30 seconds a pass works out which day, week
// and month report the chosen time has made due, makes at most one of them,
// tells the main window about a day report and, when wanted, shows a
// notification with the outcome. Qt-free; the shell runs the thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "settings.h"
#include "summary/schedule.h"

namespace kelto::commands {

// What a report run gave: its error text (the run's, or the stored report's
// summary_error) and its headline.
struct MadeReport {
  std::optional<std::string> error;
  std::optional<std::string> headline;
};

using MakeReport = std::function<MadeReport(const ReportPeriod& period, const SummaryAgent& agent,
                                            int64_t offset_seconds)>;

struct SchedulerClock {
  std::function<uint64_t()> now;
  std::function<int64_t()> offset;
};

class AutoSummaryScheduler {
 public:
  AutoSummaryScheduler(MakeReport make, SchedulerClock clock);

  // One pass at the clock's moment: the period it attempted, if any. The
  // spinner's count is held only while the report is made.
  std::optional<ReportPeriod> pass();

  const std::set<std::string>& attempted() const { return attempted_; }

 private:
  MakeReport make_;
  SchedulerClock clock_;
  // Period keys tried in this run of the app, whatever came of them: a
  // period that failed waits for the next start.
  std::set<std::string> attempted_;
};

// The report of a period made as the report commands make it in their
// generate form (not forced, not records only): the agent runs under the
// runner's time limit, so a hung agent ends as a failed period.
MadeReport make_scheduled_report(const ReportPeriod& period, const SummaryAgent& agent, int64_t offset_seconds);

// The scheduler thread's body: a pass every 30 seconds, the first 30
// seconds after it starts. Never returns.
[[noreturn]] void run_auto_summary_scheduler();

}  // namespace kelto::commands
