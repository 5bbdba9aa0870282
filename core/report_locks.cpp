/*
 * Builds a name such as "report-week:" followed by the key, then waits on the keyed mutex of that
 * name and returns it held.
 */
#include "report_locks.h"

#include <string>

#include "shared/locks.h"

namespace kelto {

std::unique_lock<std::mutex> lock_report_period(ReportKind period, std::string_view key) {
  std::string_view kind = period == ReportKind::day ? "day:" : period == ReportKind::week ? "week:" : "month:";
  return std::unique_lock<std::mutex>(keyed_mutex("report-" + std::string(kind) + std::string(key)));
}

}  // namespace kelto
