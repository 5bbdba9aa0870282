// Work reports as stored: the day, week and month report records, their
// exact JSON text, the readers of the agents' answers into the same
// records, and the folder `reports` that holds the files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest/digest.h"
#include "shared/agent.h"
#include "shared/files.h"
#include "shared/json.h"
#include "shared/result.h"

namespace kelto {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Records. Members are in their stored order; the JSON keys are the member
// names. Every member is always written, nothing as null.

struct ProjectSummary {
  std::string name;
  std::string summary;
  std::vector<std::string> done;
  std::vector<std::string> in_progress;
  std::vector<std::string> next;
  bool operator==(const ProjectSummary&) const = default;
};

// Work time of a summary; `turns` are request ids ("t1", ...) in a day
// summary and period ids in week and month summaries.
struct TimeBlock {
  std::string label;
  std::string project;
  std::vector<std::string> turns;
  std::string note;
  uint64_t minutes = 0;  // computed by the summary jobs, never the agent's
  bool operator==(const TimeBlock&) const = default;
};

struct Blocker {
  std::string title;
  std::string project;
  std::vector<std::string> turns;
  std::string signal;
  std::string cause;
  bool resolved = false;
  std::string fix;
  std::string kind;  // empty: not classified yet
  uint64_t minutes = 0;
  bool operator==(const Blocker&) const = default;
};

struct Visual {
  std::string title;
  std::string mermaid;
  std::string caption;
  bool operator==(const Visual&) const = default;
};

struct OpenUpdate {
  std::string id;      // "o1", "o2", ... as the day's input named the item
  std::string status;  // as the agent wrote it, unchecked
  bool operator==(const OpenUpdate&) const = default;
};

struct Analysis {
  std::vector<std::string> observations;
  std::vector<std::string> suggestions;
  bool operator==(const Analysis&) const = default;
};

struct Summary {
  std::string headline;
  std::vector<ProjectSummary> projects;
  std::vector<TimeBlock> time;
  std::vector<Blocker> blockers;
  std::vector<Visual> visuals;
  std::vector<OpenUpdate> open_updates;
  Analysis analysis;
  bool operator==(const Summary&) const = default;
};

// One local day's report, the file `reports/YYYY-MM-DD.json`.
struct Report {
  std::string date;
  uint64_t generated_at = 0;
  std::optional<std::string> model;
  std::optional<Agent> provider;
  DayDigest digest;
  std::optional<Summary> summary;
  std::optional<std::string> summary_error;
  std::optional<uint64_t> usual_minutes;
  bool usage_checked = false;  // files from before the check read as false
  std::optional<bool> turn_files_read;
  // Never stored: the job's save of this report put it in place, but a
  // flush to the disk failed (Error::in_place); the job went on and its
  // answer carries this warning.
  std::optional<std::string> save_warning;
  bool operator==(const Report&) const = default;
};

struct WeekProject {
  std::string name;
  std::string summary;
  std::vector<std::string> shipped;
  std::vector<std::string> ongoing;
  std::vector<std::string> next;
  bool operator==(const WeekProject&) const = default;
};

// What the agent wrote about a week or a month.
struct WeekSummary {
  std::string headline;
  std::vector<WeekProject> projects;
  std::vector<TimeBlock> time;
  std::vector<Blocker> blockers;
  std::vector<Visual> visuals;
  Analysis analysis;
  bool operator==(const WeekSummary&) const = default;
};

// One recorded day inside a week or month report.
struct DayLine {
  std::string date;
  uint64_t minutes = 0;
  uint64_t commits = 0;
  std::optional<uint64_t> my_commits;
  std::optional<double> cost;  // written as null when not finite
  std::optional<uint64_t> tokens;
  std::optional<std::string> headline;
  std::map<std::string, uint64_t> projects;  // name -> minutes, written in byte order
  bool operator==(const DayLine&) const = default;
};

struct WeekReport {
  std::string week_start;  // the Monday, YYYY-MM-DD
  uint64_t generated_at = 0;
  std::optional<std::string> model;
  std::optional<Agent> provider;
  std::vector<DayLine> days;
  std::optional<WeekSummary> summary;
  std::optional<std::string> summary_error;
  std::optional<std::string> save_warning;  // never stored: as Report::save_warning
  bool operator==(const WeekReport&) const = default;
};

struct MonthReport {
  std::string month;  // YYYY-MM
  uint64_t generated_at = 0;
  std::optional<std::string> model;
  std::optional<Agent> provider;
  std::vector<DayLine> days;
  std::optional<WeekSummary> summary;
  std::optional<std::string> summary_error;
  std::optional<std::string> save_warning;  // never stored: as Report::save_warning
  bool operator==(const MonthReport&) const = default;
};

// ---------------------------------------------------------------------------
// Stored text. The readers take one JSON value from the whole text (white
// space around it allowed) and are strict: not JSON, not an object, a
// required member missing, a key twice, a wrong type, null where the member
// is not optional, or a provider other than "claude" and "codex" fails the
// read with an English message (with line and column for syntax faults).
// Unknown keys are skipped. The writers give compact JSON with every member.

Result<Report> parse_report(std::string_view text);
// parse_report of `size` bytes at `data`; with `padded`, at least
// simdjson::SIMDJSON_PADDING more bytes are readable after them, which
// spares a copy.
Result<Report> parse_report_padded(const char* data, size_t size, bool padded);
std::string serialize_report(const Report& r);

Result<WeekReport> parse_week_report(std::string_view text);
Result<MonthReport> parse_month_report(std::string_view text);
std::string serialize_week_report(const WeekReport& r);
std::string serialize_month_report(const MonthReport& r);

// The agents' answers, already parsed, read with the same member rules
// (the messages carry no position). `minutes` is read when present; the
// jobs replace it.
Result<Summary> summary_from_value(const json::Json& v);
Result<WeekSummary> week_summary_from_value(const json::Json& v);
Result<TimeBlock> time_block_from_value(const json::Json& v);
Result<Visual> visual_from_value(const json::Json& v);
Result<OpenUpdate> open_update_from_value(const json::Json& v);
Result<DayLine> day_line_from_value(const json::Json& v);

// Any of the readers above applied to a text: one strict JSON value first.
template <class T>
Result<T> record_from_text(std::string_view text, Result<T> (*from_value)(const json::Json&)) {
  auto v = json::parse_strict(text);
  if (!v) return Error{v.error()};
  return from_value(*v);
}

// The records as JSON values, members in their stored order (the commands
// answer with these; dump_compact of write_report is serialize_report).
json::Json write_report(const Report& r);
json::Json write_summary(const Summary& s);
json::Json write_week_summary(const WeekSummary& s);
json::Json write_week_report(const WeekReport& r);
json::Json write_visual(const Visual& v);
json::Json write_day_line(const DayLine& d);

// ---------------------------------------------------------------------------
// The folder `reports`: one flat folder of report files named by their
// period: "2025-09-22.json", "week-2025-09-22.json" (the Monday),
// "month-2025-09.json".

// The folder in the data folder; not created here.
fs::path reports_dir();

// Period keys become file names only in these shapes, so no key from
// outside can name another place: YYYY-MM-DD for days and week starts,
// YYYY-MM for months (ASCII digits).
bool is_day_key(std::string_view key);
bool is_month_key(std::string_view key);

// The message for a key of another shape.
inline constexpr std::string_view kBadDateKey = "날짜 형식은 YYYY-MM-DD입니다";

// The path of a report file, or kBadDateKey when the key has another shape.
Result<fs::path> day_report_path(std::string_view date);
Result<fs::path> week_report_path(std::string_view monday);
Result<fs::path> month_report_path(std::string_view month);

// The whole file as text, or the system's error; content that is not
// valid UTF-8 is an error too.
Result<std::string> read_text_file(const fs::path& path);

// The report of a period, or nothing when the key has another shape or
// the file is missing, unreadable or does not parse (the cause is dropped:
// a damaged report looks like one never made).
std::optional<Report> load_day_report(std::string_view date);
std::optional<WeekReport> load_week_report(std::string_view monday);
std::optional<MonthReport> load_month_report(std::string_view month);

// Every day report in the folder whose digest lists at least one project,
// sorted by `date` (byte order, stable: equal dates keep the folder's
// order). Names ending in ".json" are tried, except "week-..." and
// "month-..." files;
// files that do not read or parse are passed over. Never fails: no folder
// gives an empty list. Parsed reports are kept for the process, keyed by
// path, file identity, size and modification time, so a listing with no
// file changed parses nothing; the reports are shared, not copied.
using ReportRef = std::shared_ptr<const Report>;
std::vector<ReportRef> list_day_reports();

// The same reports, unsorted, each with its file's stem (the name without
// ".json", bytes that are not UTF-8 replaced): what the history list shows
// is the file's name, whatever date the record inside claims.
struct NamedReport {
  std::string stem;
  ReportRef report;
};
std::vector<NamedReport> list_day_report_files();

// One file of the `reports` folder as a scan found it: its name, its path
// and its stamp when it was looked at.
struct ReportFile {
  std::string name;
  std::string path;
  files::FileStamp stamp;
  int64_t taken = 0;  // json::stamp_moment before the stamp was taken
};
// Every entry of the folder named "*.json" that is, or links to, a regular
// file, in folder order. No folder gives an empty list.
// With `kept_aside`, the stems of the report files kept aside because they
// no longer parsed ("2025-03-10" of "2025-03-10.json.bad-<ms>").
std::vector<ReportFile> scan_reports_dir(std::vector<std::string>* kept_aside = nullptr);
// list_day_report_files over a scan already made, so one listing that needs
// the day and the week files looks at the folder once.
// With `damaged`, the stems of the day files that read but do not parse.
std::vector<NamedReport> list_day_report_files(const std::vector<ReportFile>& files,
                                               std::vector<std::string>* damaged = nullptr);

// Forgets the parsed reports kept by list_day_reports (tests, benchmarks).
void clear_report_cache();

// Creates the folder and its missing parents (0777 before the umask); an
// existing folder is fine. Gives the system's error.
Status ensure_dir(const fs::path& path);

// Creates or truncates the file and writes all the bytes (0666 before the
// umask). Not atomic: report files go through write_atomic.
Status write_file(const fs::path& path, std::string_view bytes);

// Saves a report: checks its period key, makes the folder (0700: it holds
// the user's prompts and commands), keeps a stored file that no longer
// parses aside (keep_aside), and replaces the file through write_atomic.
// Gives kBadDateKey, the folder's error, keep_aside's or write_atomic's.
// `written`, when given, receives the stamp of the file written, as it
// stands once in place (files::finish_save_at).
Status save_day_report(const Report& r, std::optional<files::FileStamp>* written = nullptr);
Status save_week_report(const WeekReport& r);
Status save_month_report(const MonthReport& r);

// Of the given week keys (Mondays, ascending), the note stems (`stem_of`,
// the notes' name of a week) of the weeks whose report loads and has a
// summary, in order; a key whose stem is nothing is passed over too. The
// stem rule belongs to the notes, which come after the reports, so the
// caller passes it in.
std::vector<std::string> summarized_week_stems(
    const std::vector<std::string>& week_keys,
    const std::function<std::optional<std::string>(std::string_view)>& stem_of);

}  // namespace kelto
