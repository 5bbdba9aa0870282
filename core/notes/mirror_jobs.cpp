// The day, week and month reports' notes: their texts, and the write of
// one report's note, on its own or in a full rewrite.

#include <fmt/format.h>

#include "notes/mirror_jobs.h"
#include "notes/writer.h"
#include "shared/time.h"

namespace kelto {

using namespace mirror_detail;

namespace {

// A report file whose period is no real day or month (a damaged or foreign
// file) must not name a note or write itself into the front matter.
constexpr std::string_view kBadPeriod = "보고서의 날짜가 올바르지 않아 노트를 쓰지 않았습니다: {}";

}  // namespace

std::string mirror_day_note_text(const Report& r, const std::vector<OpenItem>& open_items, bool show_cost) {
  return render_front_matter(day_front_matter(r, show_cost)) + render_day_note(r, open_items);
}

std::string mirror_week_note_text(const WeekReport& r, bool show_cost,
                                  const std::function<std::string(const std::string&)>& day_link) {
  std::string headline = r.summary ? r.summary->headline : std::string();
  std::string out =
      render_front_matter(collect_front_matter("weekly", r.week_start, headline, r.days, show_cost, r.generated_at));
  std::vector<std::string> days;
  for (const DayLine& d : r.days)
    if (d.headline) days.push_back(day_link ? day_link(d.date) : d.date);
  out += render_week_note(r, render_link_section("일별 기록", days));
  return out;
}

std::string mirror_month_note_text(const MonthReport& r, const std::vector<std::string>& week_stems, bool show_cost) {
  std::string headline = r.summary ? r.summary->headline : std::string();
  std::string out =
      render_front_matter(collect_front_matter("monthly", r.month, headline, r.days, show_cost, r.generated_at));
  out += render_month_note(r, render_link_section("주별 기록", week_stems));
  return out;
}

namespace mirror_detail {

// `open` is read only when a note's text is made: reading open.json may
// rebuild it.
std::optional<NoteJob> day_job(const Report& r, const Settings& settings, std::optional<std::vector<OpenItem>>& open) {
  if (!settings.mirror_dir || !r.summary || r.summary_error) return std::nullopt;
  std::string key = period_key(PeriodKind::day, r.date);
  if (!is_real_day(r.date)) return NoteJob{key, r.date, {}, {}};
  return NoteJob{key, std::nullopt, note_relative_path(settings.mirror_daily, r.date), [&](const LinkNames&) {
                   if (!open) open = read_open_items();
                   return mirror_day_note_text(r, *open, settings.show_cost);
                 }};
}

std::optional<NoteJob> week_job(const WeekReport& r, const Settings& settings) {
  if (!settings.mirror_dir || !r.summary || r.summary_error) return std::nullopt;
  std::string key = period_key(PeriodKind::week, r.week_start);
  auto stem = note_stem_for_period(true, r.week_start);
  if (!stem) return NoteJob{key, r.week_start, {}, {}};
  // Each day is linked under the name its note really has.
  return NoteJob{key, std::nullopt, note_relative_path(settings.mirror_weekly, *stem), [&](const LinkNames& names) {
                   return mirror_week_note_text(r, settings.show_cost, [&](const std::string& day) {
                     return names(note_relative_path(settings.mirror_daily, day));
                   });
                 }};
}

std::optional<NoteJob> month_job(const MonthReport& r, const Settings& settings) {
  if (!settings.mirror_dir || !r.summary || r.summary_error) return std::nullopt;
  std::string key = period_key(PeriodKind::month, r.month);
  if (!is_real_month(r.month)) return NoteJob{key, r.month, {}, {}};
  std::vector<std::string> weeks = summarized_week_stems(
      month_week_starts(r.month), [](std::string_view monday) { return note_stem_for_period(true, monday); });
  return NoteJob{key, std::nullopt, note_relative_path(settings.mirror_monthly, r.month),
                 [&r, &settings, weeks = std::move(weeks)](const LinkNames& names) {
                   std::vector<std::string> linked;
                   for (const std::string& w : weeks)
                     linked.push_back(names(note_relative_path(settings.mirror_weekly, w)));
                   return mirror_month_note_text(r, linked, settings.show_cost);
                 }};
}

std::optional<std::string> write_job(const std::optional<NoteJob>& job, MirrorBatch& batch) {
  if (!job) return std::nullopt;
  if (job->bad_period) {
    batch.add_failure(job->key, fmt::format(fmt::runtime(kBadPeriod), *job->bad_period));
    return std::nullopt;
  }
  auto result = batch.write(job->key, job->note_path, job->text);
  return result.in_place() ? std::optional<std::string>(result.error()) : std::nullopt;
}

}  // namespace mirror_detail

namespace {

// One report's note goes straight into the folder and mirror.json: a batch
// of one.
std::optional<std::string> write_one(const std::optional<NoteJob>& job, const Settings& settings) {
  if (!job) return std::nullopt;
  MirrorBatch one(mirror_state_path(), settings.mirror_dir, 1);
  return write_job(job, one);
}

}  // namespace

std::optional<std::string> mirror_day_report(const Report& r) {
  const Settings settings = load_settings();
  std::optional<std::vector<OpenItem>> open;
  return write_one(day_job(r, settings, open), settings);
}

std::optional<std::string> mirror_week_report(const WeekReport& r) {
  const Settings settings = load_settings();
  return write_one(week_job(r, settings), settings);
}

std::optional<std::string> mirror_month_report(const MonthReport& r) {
  const Settings settings = load_settings();
  return write_one(month_job(r, settings), settings);
}

}  // namespace kelto
