// The report commands: the history list of the summary screen, and (when the
// report jobs are in) the day, week and month reports and the backfill.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.h"
#include "reports/open_items.h"
#include "reports/report_briefs.h"
#include "reports/reports.h"

namespace kelto::commands {

// What a report command may do: show what is recorded, make a missing
// summary, or make it again.
enum class ReportMode { records, generate, refresh };

// Byte for byte "records", "generate" or "refresh"; nothing for any other text.
std::optional<ReportMode> parse_report_mode(std::string_view text);

// The history list from the briefs of the listed day reports (with their
// file stems), the
// week reports (stem without "week-", headline or nothing) and the open
// items; both lists newest first.
struct HistoryWeek {
  std::string week_start;
  std::optional<std::string> headline;
  bool operator==(const HistoryWeek&) const = default;
};
Json history_list_json(const std::vector<NamedBrief>& days, std::vector<HistoryWeek> weeks,
                       const std::vector<OpenItem>& items);

// The week reports in the folder `reports`, in folder order. Headlines are
// kept per file like the store keeps day reports: an unchanged file is not
// parsed again.
std::vector<HistoryWeek> list_week_headlines();
std::vector<HistoryWeek> list_week_headlines(const std::vector<ReportFile>& files);
// Forgets the kept week headlines, the last history list, the kept open
// items and the day briefs kept in memory (tests, benchmarks).
void clear_history_caches();

// Fills the past `days` days (at most 90) that have no report with their
// records, and gives older day files of twice that span the files and roots
// of their requests; answers how many added days hold recorded work.
Result<uint64_t> backfill_days(uint64_t days, int64_t offset_seconds, uint64_t now_ms);

}  // namespace kelto::commands
