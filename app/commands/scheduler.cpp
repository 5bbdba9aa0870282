#include "commands/scheduler.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "commands/shell_hooks.h"
#include "commands/summaries.h"
#include "shared/allocator.h"
#include "shared/time.h"
#include "summary/summary.h"

namespace kelto::commands {

namespace {

std::string local_date_at(uint64_t now, int64_t offset_seconds) { return local_date(now, offset_seconds); }

template <class R>
MadeReport outcome_of(const Result<R>& r) {
  if (!r) return MadeReport{r.error(), std::nullopt};
  MadeReport m;
  m.error = r->summary_error;
  if (r->summary) m.headline = r->summary->headline;
  return m;
}

}  // namespace

AutoSummaryScheduler::AutoSummaryScheduler(MakeReport make, SchedulerClock clock)
    : make_(std::move(make)), clock_(std::move(clock)) {}

std::optional<ReportPeriod> AutoSummaryScheduler::pass() {
  Settings settings = load_settings();
  if (!settings.auto_summary_at) return std::nullopt;
  const int64_t offset = clock_.offset();
  const uint64_t now = clock_.now();
  auto at = parse_schedule_time(*settings.auto_summary_at);
  if (!at) return std::nullopt;
  // A period whose summary a press in the window is making now is left to
  // that run: not attempted, so a run that fails there may still be
  // tried here at a later pass.
  std::vector<ReportPeriod> candidates = schedule_candidates(now, offset, *at);
  std::vector<RunningReport> under_way = running_reports();
  std::erase_if(candidates, [&](const ReportPeriod& c) {
    return std::any_of(under_way.begin(), under_way.end(), [&](const RunningReport& r) { return r.period == c; });
  });
  auto period = take_next_due(candidates, attempted_);
  if (!period) return std::nullopt;
  auto claim = ReportRunClaim::take(*period, now);
  if (!claim) {
    attempted_.erase(period_key(*period));
    return std::nullopt;
  }

  SummaryAgent agent = summary_agent(settings);
  // Lowered on every way out, a throw included, after the event and the
  // notification.
  SummaryInProgress busy;
  allocator::HeavyJob heavy;
  const uint64_t t0 = clock_.now();
  MadeReport made;
  try {
    made = make_(*period, agent, offset);
  } catch (const std::exception& e) {
    made.error = fmt::format("요약 중 오류: {}", e.what());
  } catch (...) {
    made.error = "요약 중 알 수 없는 오류";
  }
  const uint64_t t1 = clock_.now();

  ShellHooks* shell = shell_hooks();
  // Every kind, the period named: a screen already open on it shows the
  // saved report at once, rather than offering to make it a second time.
  if (shell)
    shell->emit_event("main", "auto-summary-done",
                      serialize_auto_summary_done(!made.error, t1 >= t0 ? t1 - t0 : 0, period->kind, period->key));
  if (shell && settings.notify) {
    std::string label = summary_label(*period, local_date_at(t1, offset));
    if (auto n = outcome_notification(label, made.error, made.headline))
      shell->send_notification(n->title, n->body, period->kind, period->key);
  }
  return period;
}

MadeReport make_scheduled_report(const ReportPeriod& period, const SummaryAgent& agent, int64_t offset_seconds) {
  DayReportRequest request{period.key, agent, false, false};
  switch (period.kind) {
    case ReportKind::day: return outcome_of(summarize_day(request, offset_seconds));
    case ReportKind::week: return outcome_of(summarize_week(request, offset_seconds));
    case ReportKind::month:
      request.date = period.key + "-01";
      return outcome_of(summarize_month(request, offset_seconds));
  }
  return MadeReport{};
}

void run_auto_summary_scheduler() {
  AutoSummaryScheduler scheduler(make_scheduled_report, SchedulerClock{now_ms, local_zone});
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    try {
      scheduler.pass();
    } catch (...) {
      // A pass that failed outside the report run (reading the settings,
      // say) is simply tried again at the next one.
    }
  }
}

}  // namespace kelto::commands
