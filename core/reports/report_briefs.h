// The few figures of each stored day report that listings need, without the
// whole record: a year of reports is about 110 MB of JSON, its briefs a few
// hundred KB. Kept per file by its stamp, in memory and in
// `<data>/report-briefs.cache`, so a listing parses only the files that
// changed since any earlier listing, in this process or an earlier one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reports/reports.h"

namespace kelto {

struct DayBrief {
  std::string date;  // the record's, whatever the file is named
  uint64_t active_minutes = 0;
  uint64_t commits = 0;
  // Each project of the digest with its active minutes, in stored order.
  std::vector<std::pair<std::string, uint64_t>> projects;
  std::optional<std::string> headline;  // the summary's, when there is one
  bool operator==(const DayBrief&) const = default;
};

DayBrief brief_of(const Report& r);

using BriefRef = std::shared_ptr<const DayBrief>;

struct NamedBrief {
  std::string stem;
  BriefRef brief;
};

// list_day_report_files, answered with briefs: the same files in the same
// order, the same ones passed over (a file is judged by the full reader, so
// a report that does not parse is damaged here as there).
std::vector<NamedBrief> list_day_brief_files(const std::vector<ReportFile>& files,
                                             std::vector<std::string>* damaged = nullptr);

// list_day_reports, answered with briefs: same selection, same order.
std::vector<BriefRef> list_day_briefs();

// Our cache file; a damaged or foreign one is ignored and replaced.
fs::path report_brief_cache_path();

// Forgets the briefs kept in memory (tests, benchmarks); the file stays.
void clear_brief_memory();

}  // namespace kelto
