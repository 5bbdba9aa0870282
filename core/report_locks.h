// The locks of the report files: one per period, process-wide.
#pragma once

#include <mutex>
#include <string_view>

namespace kelto {

// Every read-change-write of one report file runs under the lock of its
// period, process-wide, so that two jobs of the same day (or week, or
// month) never lose each other's work. A lock is never held across an agent
// run. One thread may hold several only in the order month, week, day.
// The kind of a report, numbered 0, 1 and 2 in this order (a notification
// carries the number).
enum class ReportKind { day, week, month };

// Waits for the lock of one period; `key` is the day, the Monday or YYYY-MM.
std::unique_lock<std::mutex> lock_report_period(ReportKind period, std::string_view key);

}  // namespace kelto
