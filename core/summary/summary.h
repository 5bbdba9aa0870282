// The report jobs: the daily summary of one local day, the weekly and
// monthly summaries made from the day reports, and the classification of
// stored blockers that have no kind yet. Each job runs on the caller's
// thread and blocks for the whole agent run; several may run at once
// (command workers and the scheduler), for the same period too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "report_locks.h"
#include "reports/daily.h"
#include "reports/reports.h"
#include "settings.h"
#include "shared/result.h"

namespace kelto {

// What a caller asks of a day, week or month job. For a week `date` is any
// day of it; for a month only its first seven characters (YYYY-MM) count.
struct DayReportRequest {
  std::string date;
  SummaryAgent agent;
  bool refresh = false;       // make the summary again even when one is stored
  bool records_only = false;  // never run the agent: records with the stored summary
  bool operator==(const DayReportRequest&) const = default;
};

// The day's report: the stored one reused, or the fresh records with a
// summary written by the agent. A failed agent run or an answer of the
// wrong shape is not a failure: it comes back as the report's
// `summary_error`, while the file keeps a summary stored earlier, with the
// failure beside it until the next make. Fails only
// for a date that is not a real YYYY-MM-DD day or when the report cannot be
// saved.
Result<Report> summarize_day(const DayReportRequest& request, int64_t offset_seconds);

// The week (Monday to Sunday) and the month, made from the day reports up
// to today, each day's records made or refreshed on the way.
Result<WeekReport> summarize_week(const DayReportRequest& request, int64_t offset_seconds);
Result<MonthReport> summarize_month(const DayReportRequest& request, int64_t offset_seconds);

// A week or month summary is final once it was made after its period
// ended: one made before speaks for part of the period only, so it is made
// again once the period is over, and a month does not take such a week's
// time table for the whole week. A report without a summary is not final.
bool is_final_summary(const WeekReport& r, int64_t offset_seconds);
bool is_final_summary(const MonthReport& r, int64_t offset_seconds);

// The digest of one local day from ~/.claude and the Codex homes, leaving
// out the runner's own folder and the user's excluded folders; the date
// message for a day that does not parse.
Result<DayDigest> build_day_digest(std::string_view date, int64_t offset_seconds);

// The usual figures of the 3 to 14 latest stored day reports before `date`;
// nothing with fewer than 3.
std::optional<Usual> compute_usual_minutes(std::string_view date);

// "Claude Code" for claude, "Codex" for codex, any other text unchanged.
std::string agent_display_name(std::string_view agent);
// The model of a summary agent as a report stores it: "default" for none.
std::string report_model_name(const std::optional<std::string>& model);

// Gives every stored day blocker without a kind the kind the summary agent
// picks, in one run over all of them; answers how many got one.
Result<uint64_t> classify_blockers();
// The name the desktop shell's command uses.
inline Result<uint64_t> label_blocker_kinds() { return classify_blockers(); }

// The compact input of a week or month run, and the minutes of every id it
// names, filled while it is written. Every line ends with a line feed.
struct PeriodInput {
  std::string text;
  // Each entry's work time in ms: a period's block sums its entries' and
  // rounds the sum once, as a day's block does its requests'.
  std::map<std::string, uint64_t> time;      // time-entry id -> ms
  std::map<std::string, uint64_t> blockers;  // blocker id -> ms
};

// A day's block: its time entries ("MM-DD.T1", or per project "MM-DD.P2"
// without time blocks), then its summary and blockers, or without a
// summary its projects' figures, commits and sessions.
void write_period_day_lines(PeriodInput& input, const Report& day);
// A week given by its summary inside a month's input ("W09-21.T1").
void write_period_week_lines(PeriodInput& input, const WeekReport& week);

// The minutes of an answer's time blocks and blockers from the work time
// of the ids they list, rounded once: unknown ids dropped, each time id in one block only, the unclaimed
// ones gathered in one more block, empty blocks removed, both lists sorted
// by minutes, most first.
void assign_block_minutes(WeekSummary& summary, const std::map<std::string, uint64_t>& time_ids,
                          const std::map<std::string, uint64_t>& blocker_ids);

// The instruction texts of the three runs above the day.
std::string_view weekly_instructions();
std::string_view monthly_instructions();
std::string_view classification_instructions();

// Every report file is written under lock_report_period of its period
// (reports/report_locks.h): a records-only call holds it from its re-read of the
// stored report to its save, a summary from its re-read after the agent's
// run to its save, open items and note.

}  // namespace kelto
