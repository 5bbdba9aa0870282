// Blocker analytics per project: statistics over stored day reports, the
// health of every project over the last 30 days against the 30 before,
// target counts and the measured effect of an applied suggestion.
//
// Everything here is computation in memory over reports the caller has
// loaded; nothing reads or writes a file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reports/reports.h"
#include "shared/json.h"

namespace kelto {

// ---------------------------------------------------------------------------
// Blocker kinds.

// The kinds a summary or the classification job may store, in table order.
inline constexpr std::array<std::string_view, 7> kBlockerKinds = {"test_fail", "auth_external", "env",  "misread",
                                                                  "review_loop", "slow",        "other"};
// Kinds that exist only after normalisation.
inline constexpr std::string_view kKindUnclassified = "unclassified";  // stored kind empty
inline constexpr std::string_view kKindUnknown = "unknown";            // none of the seven

// The kind a stored text is counted under: trimmed, ASCII letters folded,
// compared with the seven kinds; empty gives `unclassified`, anything else
// `unknown`.
std::string normalize_blocker_kind(std::string_view stored);

// The Korean label of a normalised kind; exact match only, every other text
// is "미분류".
std::string_view blocker_kind_label(std::string_view kind);

// The normalised failing command of one error text of a request ("Bash `…`"
// or "명령 `…`"), or none.
std::optional<std::string> command_key(std::string_view error);

// ---------------------------------------------------------------------------
// Statistics.

struct Evidence {
  std::string date;                // the report's date
  std::vector<std::string> turns;  // request ids
  std::string label;               // blocker title, or the whole error text
  bool operator==(const Evidence&) const = default;
};

struct KindStats {
  std::vector<Evidence> evidence;  // report order, then blocker order
  uint64_t blockers = 0;           // once per project root a blocker touches
  uint64_t blocked_ms = 0;         // each named request once per report
  uint64_t unresolved_that_day = 0;
  std::set<std::string> days;
  bool operator==(const KindStats&) const = default;
};

struct CommandStats {
  std::vector<Evidence> evidence;  // one per failure
  uint64_t failures = 0;
  std::set<std::string> days;
  bool operator==(const CommandStats&) const = default;
};

struct ProjectStats {
  std::string name;
  std::set<std::string> days;  // days with recorded work only
  uint64_t active_ms = 0;
  uint64_t blocked_ms = 0;
  uint64_t blockers = 0;
  std::map<std::string, KindStats> kinds;        // by normalised kind
  std::map<std::string, CommandStats> commands;  // by command key
  uint64_t interrupted = 0;
  uint64_t denials = 0;
  // Days whose time came from a project without requests, or from a report
  // whose requests were not fully read.
  std::set<std::string> session_attributed_days;
  bool operator==(const ProjectStats&) const = default;
};

// By project root (may be empty: blockers that name no known project).
using ProjectStatsMap = std::map<std::string, ProjectStats, std::less<>>;

// The stored reports of list_day_reports as the list the analytics take.
std::vector<const Report*> report_pointers(const std::vector<ReportRef>& reports);

// Statistics over the reports in the order given (callers pass them by
// date); every report counts, whatever its date.
ProjectStatsMap collect_project_stats(std::span<const Report* const> reports);

// (ms + 30000) div 60000: half a minute rounds up.
uint64_t ms_to_minutes(uint64_t ms);

// ---------------------------------------------------------------------------
// Dates of the windows. Dates are compared as texts, so they rely on the
// YYYY-MM-DD form.

// Whole days from a to b; 0 when either does not parse or b is before a.
uint64_t days_between(std::string_view a, std::string_view b, int64_t offset_seconds);
// The date n days earlier, never before 1970-01-01; an unparsable date is
// given back unchanged.
std::string shift_date(std::string_view date, uint64_t n, int64_t offset_seconds);
// "{title} (이전 {days}일 {previous}{unit})", or the title when there is no
// previous value.
std::string append_previous(std::string_view title, std::optional<uint64_t> previous, std::string_view unit,
                            uint64_t days);

// ---------------------------------------------------------------------------
// Health of every project.

struct KindHealth {
  std::string kind;
  std::string label;
  uint64_t blockers = 0;
  uint64_t minutes = 0;
  uint64_t unresolved_that_day = 0;
  uint64_t days = 0;
  std::vector<Evidence> evidence;
  bool operator==(const KindHealth&) const = default;
};

struct RepeatedError {
  std::string command;
  uint64_t days = 0;
  uint64_t failures = 0;
  std::vector<Evidence> evidence;
  bool operator==(const RepeatedError&) const = default;
};

struct OpenIssue {
  std::string id;
  std::string text;
  std::string since;
  uint64_t days_open = 0;
  bool operator==(const OpenIssue&) const = default;
};

struct Check {
  std::string kind;  // repeat_kind, repeat_error, blocked_share, old_issue
  std::string title;
  uint64_t now = 0;
  std::optional<uint64_t> before;
  std::vector<Evidence> evidence;
  bool operator==(const Check&) const = default;
};

struct PreviousWindow {
  uint64_t active_minutes = 0;
  uint64_t blocked_minutes = 0;  // not capped
  uint64_t blockers = 0;
  bool operator==(const PreviousWindow&) const = default;
};

struct ProjectHealth {
  std::string root;
  std::string name;
  uint64_t days = 0;
  uint64_t active_minutes = 0;
  uint64_t blocked_minutes = 0;  // never more than active_minutes
  std::vector<KindHealth> kinds;
  std::vector<RepeatedError> repeated_errors;
  uint64_t interrupted = 0;
  uint64_t denials = 0;
  std::vector<OpenIssue> open_issues;
  std::vector<Check> checks;
  std::optional<PreviousWindow> previous;
  uint64_t session_attributed_days = 0;
  std::optional<std::string> issues_tracked_since;
  bool operator==(const ProjectHealth&) const = default;
};

// What the health checks need of one item of `open.json`.
struct IssueEntry {
  std::string_view id;
  std::string_view project;
  std::string_view text;
  std::string_view since;
  bool open_issue = false;  // kind `issue` and no `closed_on`
};

// The health of every project worked on in the 30 days up to `today`,
// compared with the 30 days before, plus the open issues of `open.json`.
// The reports are all stored ones, by date.
std::vector<ProjectHealth> build_project_health(std::span<const Report* const> reports,
                                                std::span<const IssueEntry> open_items, std::string_view today,
                                                int64_t offset_seconds);

// ---------------------------------------------------------------------------
// Target counts and effects of suggestions.

// How often a target occurred: blockers of a kind or failures of a command,
// and on how many distinct days.
struct Count {
  uint64_t items = 0;
  uint64_t days = 0;
  bool operator==(const Count&) const = default;
};

// `target` is "kind:<kind>" or "command:<key>"; `scope` a project root or
// "common" (every project). Reports dated from..to (inclusive) count.
Count count_target(std::span<const Report* const> reports, std::string_view scope, std::string_view target,
                   std::string_view from, std::string_view to);

enum class EffectState { early, no_records, uncomparable, measured };
std::string_view effect_state_name(EffectState s);

struct Effect {
  uint64_t days = 0;  // length of each window compared
  Count before;
  Count after;
  EffectState state = EffectState::early;
  bool operator==(const Effect&) const = default;
};

// The target's count in the days before `applied_on` against the days from
// it on, up to 30 days each.
Effect measure_effect(std::span<const Report* const> reports, std::string_view scope, std::string_view target,
                      std::string_view applied_on, std::string_view today, int64_t offset_seconds);

// ---------------------------------------------------------------------------
// JSON the commands answer with, members in their declared order.

json::Json write_evidence_list(const std::vector<Evidence>& list);
json::Json write_project_health(const ProjectHealth& h);
json::Json write_project_health_list(const std::vector<ProjectHealth>& list);
json::Json write_count(const Count& c);
json::Json write_effect(const Effect& e);

}  // namespace kelto
