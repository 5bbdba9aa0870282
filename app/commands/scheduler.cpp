#include "commands/scheduler.h"

#include <exception>

#include <fmt/format.h>

#include "commands/shell_hooks.h"
#include "commands/summaries.h"
#include "shared/time.h"

namespace kelto::commands {

namespace {

std::string local_date_at(uint64_t now, int64_t offset_seconds) {
  int64_t t = static_cast<int64_t>(now) + offset_seconds * 1000;
  return ms_to_date(t < 0 ? 0 : static_cast<uint64_t>(t));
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
  auto period = take_next_due(schedule_candidates(now, offset, *at), attempted_);
  if (!period) return std::nullopt;

  SummaryAgent agent = summary_agent(settings);
  // Lowered on every way out, a throw included, after the event and the
  // notification.
  SummaryInProgress busy;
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
  if (shell && period->kind == ReportKind::day)
    shell->emit_event("main", "auto-summary-done", serialize_auto_summary_done(!made.error, t1 >= t0 ? t1 - t0 : 0));
  if (shell && settings.notify) {
    std::string label = summary_label(*period, local_date_at(t1, offset));
    if (auto n = outcome_notification(label, made.error, made.headline))
      shell->send_notification(n->title, n->body, period->kind, period->key);
  }
  return period;
}

}  // namespace kelto::commands
