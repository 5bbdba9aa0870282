// Inside the usage report: the sums of stored days kept from earlier reports
// and taken by this one, and the days a report makes, side by side.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/files.h"
#include "summary/summary_jobs.h"
#include "summary/summary_usage.h"

namespace kelto::usage_run {

// The stamp of a day's report file; nothing when there is no such file.
std::optional<files::FileStamp> day_file_stamp(const std::string& date);

// A day whose stored report the daily job reuses: one that has a file and
// is not today (today's records are made again on every call).
bool is_stored_day(const std::string& date, const std::string& today);

// The sums of stored days for one report: those kept by earlier reports
// (read once, when the report starts), and those this report takes, written
// to the cache when it ends. Safe to use from the days' threads.
class KeptDays {
 public:
  explicit KeptDays(int64_t offset_seconds);

  // The kept sums of a day whose report file has the stamp `now`, while they
  // still hold for it.
  std::optional<DayUsageSums> find(const std::string& date, const files::FileStamp& now) const;
  // This report saved the day's file; `written` is its stamp (none when it
  // could not be taken).
  void saved(const std::string& date, const std::optional<files::FileStamp>& written);
  // The sums of a past day, taken from `made`, its records as the daily job
  // answered them; `before` is the stamp its file had before the day was
  // asked for.
  void took(const std::string& date, const std::optional<files::FileStamp>& before, const Report& made,
            const DayUsageSums& sums);
  // Writes what was taken and has settled since (once all days are made).
  void store();

 private:
  // Sums taken while their file's stamp had not settled, with the hash of
  // the bytes they were taken from when this report did not write them.
  struct Unsettled {
    UsageDayEntry entry;
    std::optional<size_t> hash;
  };

  int64_t offset_seconds_;
  const UsageDayCache kept_;
  std::mutex mu_;
  UsageDayCache fresh_;
  std::map<std::string, Unsettled> unsettled_;
  std::map<std::string, files::FileStamp> saved_;
};

// The days of one report, made through the daily job's records-only form.
class UsageDays {
 public:
  UsageDays(int64_t offset_seconds, std::string today);

  // Makes the days of `run` (oldest first) side by side, for take().
  void make_run(const std::vector<std::string>& run);
  // A day's sums: made by make_run, or made now.
  Result<DayUsageSums> take(const std::string& date);
  // Flushes the folder of the saved days and keeps their sums; the warning
  // of the first save that did not reach the disk.
  std::optional<std::string> finish();

 private:
  Result<DayUsageSums> make(const std::string& date);

  int64_t offset_seconds_;
  std::string today_;
  summary_jobs::JobMemory memory_;
  KeptDays kept_;
  // The folder of the day reports is flushed once, when every day is made,
  // not after each of them: a power cut in between may undo the saving of
  // records that are made again from the transcripts, never tear them.
  files::FolderFlushes folder_flushes_;
  std::mutex mu_;
  std::optional<std::string> save_warning_;
  std::map<std::string, Result<DayUsageSums>> made_;
};

}  // namespace kelto::usage_run
