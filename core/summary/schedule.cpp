/*
 * Works out which day, week and month summaries are due at a set local time of day, and picks the
 * next one that has not been tried and has no finished report. The caller keeps the attempted set
 * between calls to take_next_due, which uses has_report by default. The rest labels a period,
 * builds the notification for an outcome, serializes event payloads as compact JSON, and turns a
 * click into a link to the mirrored note when the settings allow it.
 */
#include "summary/schedule.h"

#include <fmt/format.h>

#include "reports/reports.h"
#include "shared/json.h"
#include "shared/text.h"
#include "shared/time.h"
#include "summary/summary.h"

namespace kelto {

namespace {

// One or more ASCII digits after at most one "+", within `limit`.
std::optional<uint64_t> read_plus_number(std::string_view part, uint64_t limit) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks overflow before it happens: v×10+d stays within limit exactly when v ≤ (limit−d)/10.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string first_seven(std::string_view date) { return std::string(date.substr(0, 7)); }

}  // namespace

std::string_view report_kind_name(ReportKind kind) {
  switch (kind) {
    case ReportKind::day: return "day";
    case ReportKind::week: return "week";
    case ReportKind::month: return "month";
  }
  return "day";
}

std::string period_key(const ReportPeriod& p) { return period_key(p.kind, p.key); }

// Hours and minutes become minutes of the day: "7:05" and "+7:5" both give 425. The UINT64_MAX
// limit only guards the arithmetic; the range is checked afterwards.
std::optional<uint32_t> parse_schedule_time(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  constexpr uint64_t kMax = UINT64_MAX;
  auto h = read_plus_number(text.substr(0, colon), kMax);
  auto m = read_plus_number(text.substr(colon + 1), kMax);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return static_cast<uint32_t>(*h * 60 + *m);
}

// Day: today once today's time has passed, otherwise yesterday. Week: the week before the current
// one once its Monday's time has passed, otherwise the one before that. Month: the previous month
// once the first's time has passed, otherwise the month before it.
std::vector<ReportPeriod> schedule_candidates(uint64_t now, int64_t offset_seconds, uint32_t minutes_of_day) {
  auto due = [&](std::string_view day) {
    auto when = local_time_of_day(day, minutes_of_day, offset_seconds);
    return when && *when <= now;
  };
  const std::string today = local_date(now, offset_seconds);

  std::vector<ReportPeriod> out;
  if (due(today)) {
    out.push_back({ReportKind::day, today});
  } else if (auto yesterday = add_days(today, -1)) {
    out.push_back({ReportKind::day, *yesterday});
  }

  if (auto monday = week_start(today, offset_seconds)) {
    if (auto week = add_days(*monday, due(*monday) ? -7 : -14)) out.push_back({ReportKind::week, *week});
  }

  const std::string first = first_seven(today) + "-01";
  if (auto last_of_previous = add_days(first, -1)) {
    if (due(first)) {
      out.push_back({ReportKind::month, first_seven(*last_of_previous)});
    } else if (auto before = add_days(first_seven(*last_of_previous) + "-01", -1)) {
      out.push_back({ReportKind::month, first_seven(*before)});
    }
  }
  return out;
}

bool has_report(const ReportPeriod& p) {
  switch (p.kind) {
    case ReportKind::day: {
      auto r = load_day_report(p.key);
      return r && r->summary;
    }
    // A week or month summary made before its period ended is made again.
    case ReportKind::week: {
      auto r = load_week_report(p.key);
      return r && is_final_summary(*r, local_zone());
    }
    case ReportKind::month: {
      auto r = load_month_report(p.key);
      return r && is_final_summary(*r, local_zone());
    }
  }
  return false;
}

std::optional<ReportPeriod> take_next_due(const std::vector<ReportPeriod>& candidates, std::set<std::string>& attempted,
                                          bool (*has)(const ReportPeriod&)) {
  for (const auto& c : candidates) {
    // Candidates already tried are skipped without calling `has`; the first remaining one without
    // a report is recorded, so it is not offered again.
    if (attempted.count(period_key(c)) || has(c)) continue;
    attempted.insert(period_key(c));
    return c;
  }
  return std::nullopt;
}

std::string summary_label(const ReportPeriod& p, std::string_view today) {
  switch (p.kind) {
    case ReportKind::day: {
      std::string_view key = p.key;
      size_t a = key.find('-');
      std::optional<uint64_t> month, day;
      if (a != std::string_view::npos) {
        size_t b = key.find('-', a + 1);
        if (b != std::string_view::npos) {
          month = read_plus_number(key.substr(a + 1, b - a - 1), UINT32_MAX);
          day = read_plus_number(key.substr(b + 1), UINT32_MAX);
        }
      }
      // Numeric parsing drops leading zeros from the month and day; a key without two dashes is
      // shown as it stands.
      std::string name = month && day ? fmt::format("{}월 {}일", *month, *day) : p.key;
      return fmt::format("{} {}", name, p.key == today ? "오늘 요약" : "어제 요약");
    }
    case ReportKind::week: return "지난주 요약";
    case ReportKind::month: {
      // The characters after "YYYY-".
      std::string_view rest = p.key;
      // Skips five code points, keeping UTF-8 continuation bytes with their lead byte, then strips
      // leading zeros from the month.
      for (int skipped = 0; skipped < 5 && !rest.empty(); ++skipped) {
        size_t n = 1;
        while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) ++n;
        rest.remove_prefix(n);
      }
      while (!rest.empty() && rest.front() == '0') rest.remove_prefix(1);
      return fmt::format("{}월 요약", rest);
    }
  }
  return p.key;
}

std::optional<NotificationText> outcome_notification(std::string_view label, const std::optional<std::string>& error,
                                                     const std::optional<std::string>& headline) {
  if (error) {
    NotificationText n{"요약을 만들지 못했어요", std::string(label)};
    size_t cut = error->find(kUsageLimitMark);
    // When the error contains the usage-limit mark, the body becomes the label, the text before
    // the mark, then the mark.
    if (cut != std::string::npos)
      n.body = fmt::format("{}: {}{}", label, std::string_view(*error).substr(0, cut), kUsageLimitMark);
    return n;
  }
  // A success without a headline shows no notification.
  if (!headline) return std::nullopt;
  return NotificationText{std::string(label), *headline};
}

std::string serialize_auto_summary_done(bool ok, uint64_t duration_ms, ReportKind kind, std::string_view key) {
  return json::dump_compact(
      json::Json{{"ok", ok}, {"duration_ms", duration_ms}, {"kind", report_kind_name(kind)}, {"key", key}});
}

std::string serialize_open_report_event(ReportKind kind, std::string_view key) {
  return json::dump_compact(json::Json{{"kind", report_kind_name(kind)}, {"key", key}});
}

std::string serialize_notification_opened_event(ReportKind kind, std::string_view target) {
  return json::dump_compact(json::Json{{"kind", report_kind_name(kind)}, {"target", target}});
}

std::string serialize_mirror_progress(uint64_t done, uint64_t total) {
  return json::dump_compact(json::Json{{"done", done}, {"total", total}});
}

ClickDecision decide_click(const Settings& s, const std::vector<ObsidianVault>& vaults, ReportKind kind,
                           std::string_view key) {
  // Returns an empty decision unless notify_open selects the vault mode and both a vault and a
  // mirror folder are set.
  if (s.notify_open != "obsidian" || !s.obsidian_vault || !s.mirror_dir) return {};
  const ObsidianVault* vault = nullptr;
  for (const auto& v : vaults)
    if (v.id == *s.obsidian_vault) {
      vault = &v;
      break;
    }
  if (!vault) return {};
  const std::string& pattern = kind == ReportKind::day    ? s.mirror_daily
                               : kind == ReportKind::week ? s.mirror_weekly
                                                          : s.mirror_monthly;
  auto stem = note_stem_for_period(kind == ReportKind::week, key);
  if (!stem) return {};
  // Joined as text: a pattern starting with "/" stays below the folder.
  std::string note = *s.mirror_dir + "/" + note_relative_path(pattern, *stem);
  auto inside = path_below(vault->path, note);
  // The note must lie strictly below the vault's path; an empty relative path is rejected too.
  if (!inside || inside->empty()) return {};
  return ClickDecision{obsidian_note_link(*s.obsidian_vault, text::lossy_utf8(*inside))};
}

}  // namespace kelto
