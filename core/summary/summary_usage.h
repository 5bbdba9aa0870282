// The usage report: token use, cost and work minutes over a run of days
// ending at a chosen day, by day (or by hour for one day), by project, model
// and agent, with the days whose use was never counted and this month's cost
// against the monthly budget. Every figure comes from the days' reports; the
// report reads no transcript itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "digest/digest.h"
#include "reports/reports.h"
#include "shared/files.h"
#include "shared/json.h"
#include "shared/result.h"
#include "shared/stamped.h"
#include "shared/time.h"

namespace kelto {

struct UsageDay {
  std::string date;  // YYYY-MM-DD
  Usage usage;
  uint64_t minutes = 0;
  bool operator==(const UsageDay&) const = default;
};

// One row of a breakdown. With more than one day asked for, both series
// hold one value per day of the range, oldest first; with one day,
// series_cost holds 24 values (local hour 0 first) and series_tokens is
// empty, and a model row has both empty.
struct UsageGroup {
  std::string name;
  Usage usage;
  std::vector<double> series_cost;
  std::vector<uint64_t> series_tokens;
  bool operator==(const UsageGroup&) const = default;
};

struct UsageReport {
  std::string end;
  std::vector<UsageDay> days;  // days of the range with usage, oldest first
  Usage total;                 // by_hour kept only for one day
  uint64_t active_minutes = 0;
  std::vector<UsageGroup> by_project;  // temporary folders as one project
  std::vector<UsageGroup> by_model;
  std::vector<UsageGroup> by_agent;
  std::vector<std::string> unknown_days;  // activity but no usage, oldest first
  double month_cost = 0;
  uint64_t month_tokens = 0;
  std::optional<double> monthly_budget;
  std::string prices_as_of;
  // A day this report saved is in place, but a flush to the disk failed:
  // the warning of the first such save (Error::in_place).
  std::optional<std::string> save_warning;
  bool operator==(const UsageReport&) const = default;
};

// The date of the price table the costs use.
inline constexpr std::string_view kPricesAsOf = "2026-10-02";
// The project row of work in temporary folders.
inline constexpr std::string_view kScratchProject = "임시 폴더";
// More days than this are not looked at: each day looked at may write a
// report file.
inline constexpr uint64_t kMaxUsageDays = 366;

// The row name of a model: "claude-opus-4-1" (with or without a trailing
// release date) is "opus 4.1", "gpt-5.6-terra" is "gpt-5.6 terra"; other
// names stay as normalize_model_name gives them.
std::string model_group_label(std::string_view model);

// Which days one report looks at.
struct UsagePlan {
  std::string today;
  std::string end;
  uint64_t days_asked = 1;          // 1 to kMaxUsageDays
  std::vector<std::string> range;   // oldest first, no repeats
  std::vector<std::string> look_at; // the range, then this month's other days when there is a budget
  size_t series_length = 24;        // 24 for one day, else the range's length
  std::string month;                // YYYY-MM of today
};

// The plan at instant `now` (ms) and a UTC offset; "date" when the end day
// that counts does not parse. `with_budget`: this month's days up to today
// are looked at too.
Result<UsagePlan> plan_usage(uint64_t days, std::optional<std::string_view> end, int64_t offset_seconds, uint64_t now,
                             bool with_budget);

// What the report takes from one day's records: the day's use and minutes,
// and the rows it adds to the breakdowns, in the order it adds them.
struct DayUsageSums {
  bool has_projects = false;
  uint64_t active_minutes = 0;
  std::optional<Usage> usage;
  std::vector<std::pair<std::string, Usage>> projects;  // project name
  std::vector<std::pair<std::string, Usage>> agents;    // agent name ("claude")
  std::vector<std::pair<std::string, Usage>> scratch;   // agent name
  bool operator==(const DayUsageSums&) const = default;
};
DayUsageSums day_usage_sums(const DayDigest& d);

// Adds up the reports of plan.look_at (one each, in that order).
UsageReport sum_usage(const UsagePlan& plan, std::span<const Report> reports, std::optional<double> monthly_budget);
UsageReport sum_usage(const UsagePlan& plan, std::span<const DayUsageSums> days, std::optional<double> monthly_budget);

// The sums of stored days kept beside the reports (`usage-days.cache` in the
// data folder), each with the stamp of the report file it was taken from,
// the moment that stamp was taken, and the day's window (UTC ms) in the
// zone of the report that took it; an entry counts only while both still
// match (still_holds), and the price table is the one it was priced with.
struct UsageDayEntry : StampTaken {
  uint64_t start = 0;
  uint64_t end = 0;
  DayUsageSums sums;

  bool still_holds(const files::FileStamp& now, const DayWindow& window) const {
    return start == window.start && end == window.end && StampTaken::still_holds(now);
  }
};
using UsageDayCache = std::map<std::string, UsageDayEntry>;  // by date
fs::path usage_day_cache_path();
// Empty when the file is missing, damaged or of other prices.
UsageDayCache load_usage_day_cache();
// Adds `fresh` to the stored entries (under the file's lock, re-read first)
// and drops those whose report file is gone.
void store_usage_day_cache(const UsageDayCache& fresh);

// Where the report gets a day's report from.
using DayReportSource = std::function<Result<Report>(const std::string& date)>;

// The whole report over `source`, which is asked for every day looked at,
// one at a time, oldest first (a day made then sees every earlier day
// stored); the first day that fails ends the report with its error text.
Result<UsageReport> aggregate_usage_from(uint64_t days, std::optional<std::string_view> end, int64_t offset_seconds,
                                         uint64_t now, std::optional<double> monthly_budget,
                                         const DayReportSource& source);

// The report at now (or at `now`, ms), with the monthly budget of the
// settings, each day's report through the records-only daily job.
Result<UsageReport> aggregate_usage(uint64_t days, std::optional<std::string_view> end, int64_t offset_seconds);
Result<UsageReport> aggregate_usage(uint64_t days, std::optional<std::string_view> end, int64_t offset_seconds,
                                    uint64_t now);

// The report as the command answers it: every member, in order; amounts
// that are not finite as null.
json::Json write_usage_report(const UsageReport& r);

}  // namespace kelto
