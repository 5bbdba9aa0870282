// When the automatic reports are due, what the scheduler says about them,
// and where a click on its notification leads. Pure rules over an injected
// clock, so each can be checked against a table of moments.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "notes/writer.h"
#include "settings.h"

namespace kelto {

// A day's key is its date, a week's its Monday, a month's YYYY-MM.
struct ReportPeriod {
  ReportKind kind = ReportKind::day;
  std::string key;
  bool operator==(const ReportPeriod&) const = default;
};

// "day", "week", "month".
std::string_view report_kind_name(ReportKind kind);
std::string period_key(const ReportPeriod& p);

// The time of day of `auto_summary_at` as the scheduler reads it, in
// minutes after midnight: H:M split at the first ":", each part one or more
// ASCII digits after at most one "+", H <= 23, M <= 59. Looser than the
// settings check (7:5 and +7:05 pass here), which refuses such a text
// before it is stored; a value that reached the file by hand still works.
std::optional<uint32_t> parse_schedule_time(std::string_view text);

// The latest day, week and month report that the chosen time has made due
// at `now` (ms), in that order; a kind whose period cannot be worked out is
// left out.
std::vector<ReportPeriod> schedule_candidates(uint64_t now, int64_t offset_seconds, uint32_t minutes_of_day);

// The stored report of the period loads and holds a summary (for a week or
// a month, a final one: is_final_summary).
bool has_report(const ReportPeriod& p);

// Of the candidates (in order), the first that has no report and was not
// attempted yet in this run; its key joins `attempted` at once, so a
// failing period is tried once per run of the app. `has` is has_report in
// the app, a stand-in in tests.
std::optional<ReportPeriod> take_next_due(const std::vector<ReportPeriod>& candidates, std::set<std::string>& attempted,
                                          bool (*has)(const ReportPeriod&) = has_report);

// "3월 7일 오늘 요약" / "… 어제 요약" (against `today`), "지난주 요약",
// "3월 요약".
std::string summary_label(const ReportPeriod& p, std::string_view today);

struct NotificationText {
  std::string title;
  std::string body;
  bool operator==(const NotificationText&) const = default;
};

inline constexpr std::string_view kUsageLimitMark = "한도에 걸렸습니다";

// What the notification says about a made report: its failure (the usage
// limit kept short), or its headline; nothing for a success without one.
std::optional<NotificationText> outcome_notification(std::string_view label, const std::optional<std::string>& error,
                                                     const std::optional<std::string>& headline);

// The event payloads, members in their order.
// A scheduled report of any kind was made (or failed) and saved: `kind` and
// `key` after the outcome, so an open screen of that period can show it.
std::string serialize_auto_summary_done(bool ok, uint64_t duration_ms, ReportKind kind, std::string_view key);
std::string serialize_open_report_event(ReportKind kind, std::string_view key);
std::string serialize_notification_opened_event(ReportKind kind, std::string_view target);
std::string serialize_mirror_progress(uint64_t done, uint64_t total);

// Where a click on a report's notification leads: the note in Obsidian
// (`obsidian_link` set), or the report in the main window.
struct ClickDecision {
  std::optional<std::string> obsidian_link;
  bool operator==(const ClickDecision&) const = default;
};

// Obsidian only when it is chosen, the connected vault is still listed, a
// mirror folder is set and the note's path lies inside the vault; the note
// itself need not exist.
ClickDecision decide_click(const Settings& s, const std::vector<ObsidianVault>& vaults, ReportKind kind,
                           std::string_view key);

}  // namespace kelto
