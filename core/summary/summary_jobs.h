// What the report jobs share inside the summary unit: the memory of one job
// (a week or month job reaches the same day several times) and the points
// at which a test can stop a job to interleave another with it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reports/report_briefs.h"
#include "summary/summary.h"

namespace kelto::summary_jobs {

// Lives for one public job call. A month job reaches each day through its
// week and again day by day: a day's digest is built at most once (each
// build reads the day's transcripts and git history), and a day's
// records-only report is made or read once.
class JobMemory {
 public:
  Result<DayDigest> digest(std::string_view date, int64_t offset_seconds);
  // Builds the digests of `dates` that are not kept yet side by side, on
  // the shared pool, for the days a caller then asks for one by one.
  void build_digests(const std::vector<std::string>& dates, int64_t offset_seconds);
  // Lets go of what is kept for a day once it is no longer needed.
  void forget(const std::string& date, int64_t offset_seconds);
  // A day's records-only report once made or read; may be called from
  // several threads.
  std::optional<Report> find_records(const std::string& date, int64_t offset_seconds);
  void keep_records(const std::string& date, int64_t offset_seconds, const Report& report);

  // Set by a caller that makes several days side by side: `usual` answers
  // a day's usual figures in place of the stored briefs alone, and
  // `before_save` is given a day's fresh records just before they are
  // saved (it may set their usual figures anew), and `after_save` the
  // stamp of the file it was written to once it is (none when that could
  // not be taken). All are called under the day's lock.
  std::function<std::optional<Usual>(std::string_view date)> usual;
  std::function<void(Report& report)> before_save;
  std::function<void(const Report& report, const std::optional<files::FileStamp>& written)> after_save;
  // Set by a caller that asks for each day once: a day's digest is handed
  // over rather than copied (asked again, it is built again), and its
  // records are not kept.
  bool once = false;

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, int64_t>, Report> records_;
  std::map<std::pair<std::string, int64_t>, Result<DayDigest>> digests_;
};

Result<Report> summarize_day(const DayReportRequest& request, int64_t offset_seconds, JobMemory& memory);

// compute_usual_minutes over the given briefs (sorted by date) in place of
// the stored ones.
std::optional<Usual> usual_of_briefs(std::string_view date, const std::vector<BriefRef>& briefs);

// One line of progress or trouble on standard error.
inline void log_line(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}
Result<WeekReport> summarize_week(const DayReportRequest& request, int64_t offset_seconds, JobMemory& memory);

// Called with the name of a point a job has reached; tests only. The points:
// "day-records" (records-only, stored summary re-read, lock held),
// "day-agent-done" (a day's agent answered, no lock held),
// "classify-agent-done" (the classification's agent answered),
// "day-digest YYYY-MM-DD" (a job built that day's digest),
// "day-save YYYY-MM-DD" (a day's fresh records about to be saved, lock held),
// "day-save-wait YYYY-MM-DD" (a day of a usage report's run has handed its
// brief over and waits for the earlier days' saves, lock held).
using PausePoint = std::function<void(std::string_view point)>;
void set_pause_point(PausePoint pause);
void pause_at(std::string_view point);

}  // namespace kelto::summary_jobs
