/*
 * Keeps one process-wide table of report runs, keyed by period and guarded by one mutex, beside
 * the counter of summaries under way. ReportRunClaim::take adds a period only when it is absent,
 * its destructor removes it and wakes waiters, and wait_for_report_run blocks until its period is
 * gone. Each change sends the page the sorted list while still under the lock.
 */
#include "commands/summaries.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "commands/bodies.h"
#include "commands/shell_hooks.h"
#include "shared/json.h"
#include "shared/time.h"

namespace kelto::commands {

std::atomic<uint64_t>& summaries_in_progress() {
  static std::atomic<uint64_t> count{0};
  return count;
}

namespace {

struct RunTable {
  std::mutex mu;
  std::condition_variable ended;
  std::map<std::string, RunningReport> by_key;  // period_key → run
  // Counted only so report_run_waiters can tell how many callers are blocked.
  size_t waiters = 0;
};

RunTable& runs() {
  static RunTable r;
  return r;
}

std::vector<RunningReport> list_locked(const RunTable& r) {
  std::vector<RunningReport> out;
  out.reserve(r.by_key.size());
  for (const auto& [key, run] : r.by_key) out.push_back(run);
  // The map yields key order, so runs that started in the same millisecond keep that order.
  std::stable_sort(out.begin(), out.end(),
                   [](const RunningReport& a, const RunningReport& b) { return a.started_ms < b.started_ms; });
  return out;
}

// Sent under the lock: the shell queues events in the order they are sent,
// so the page never sees an older list after a newer one.
void tell_page_locked(const RunTable& r) {
  if (ShellHooks* shell = shell_hooks()) shell->emit_event("main", "report-runs", json::dump_compact(running_reports_json(list_locked(r))));
}

}  // namespace

std::unique_ptr<ReportRunClaim> ReportRunClaim::take(const ReportPeriod& period, uint64_t now_ms) {
  RunTable& r = runs();
  std::string key = period_key(period);
  std::lock_guard lock(r.mu);
  // A second claim of a busy period gets nullptr and the table is untouched; that caller can
  // wait_for_report_run instead.
  if (r.by_key.count(key)) return nullptr;
  r.by_key.emplace(key, RunningReport{period, now_ms});
  tell_page_locked(r);
  return std::unique_ptr<ReportRunClaim>(new ReportRunClaim(std::move(key)));
}

ReportRunClaim::~ReportRunClaim() {
  RunTable& r = runs();
  {
    std::lock_guard lock(r.mu);
    r.by_key.erase(key_);
    tell_page_locked(r);
  }
  // Wakes every waiter, whatever period it waits for; each one rechecks its own key.
  r.ended.notify_all();
}

std::vector<RunningReport> running_reports() {
  RunTable& r = runs();
  std::lock_guard lock(r.mu);
  return list_locked(r);
}

void wait_for_report_run(const ReportPeriod& period) {
  RunTable& r = runs();
  const std::string key = period_key(period);
  std::unique_lock lock(r.mu);
  ++r.waiters;
  // The predicate is checked again on every wake, so a spurious wake or the end of another
  // period's run does not return early.
  r.ended.wait(lock, [&] { return r.by_key.count(key) == 0; });
  --r.waiters;
}

size_t report_run_waiters() {
  RunTable& r = runs();
  std::lock_guard lock(r.mu);
  return r.waiters;
}

json::Json running_reports_json(const std::vector<RunningReport>& list) {
  json::Json out = json::Json::array();
  for (const RunningReport& run : list)
    out.push_back(json::Json{
        {"kind", report_kind_name(run.period.kind)}, {"key", run.period.key}, {"started_ms", run.started_ms}});
  return out;
}

Result<json::Json> running_reports(const json::Json&) { return running_reports_json(running_reports()); }

ReportPeriod period_of_date(ReportKind kind, std::string_view date, int64_t offset_seconds) {
  switch (kind) {
    case ReportKind::day: return {kind, std::string(date)};
    // When week_start gives no Monday, the date text itself becomes the key.
    case ReportKind::week: return {kind, week_start(date, offset_seconds).value_or(std::string(date))};
    // "2026-03-07" gives "2026-03"; a date shorter than seven characters is kept whole, since
    // substr stops at the end.
    case ReportKind::month: return {kind, std::string(date.substr(0, 7))};
  }
  // Reached only when kind holds a value outside the three cases.
  return {kind, std::string(date)};
}

}  // namespace kelto::commands
