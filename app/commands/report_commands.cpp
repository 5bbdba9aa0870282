// The report commands behind the summary screen: one day's, week's or
// month's report read, made or made again through the report jobs, the
// history list, and the backfill of past days.
#include "commands/report_commands.h"

#include <sys/stat.h>

#include <memory>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "commands/bodies.h"
#include "commands/summaries.h"
#include "reports/report_upgrade.h"
#include "settings.h"
#include "shared/allocator.h"
#include "shared/stamp_json.h"
#include "shared/text.h"
#include "shared/time.h"
#include "summary/summary.h"

namespace kelto::commands {

namespace {

// Week headlines keyed by path and file stamp, so an unchanged week file
// is parsed once per process like the day reports of the store. A stamp
// is trusted only once it had settled when taken: saves within one tick
// of the file system's clock can repeat it with other bytes.
struct KeptWeek {
  files::FileStamp stamp;
  int64_t taken = 0;  // json::stamp_moment before the stamp
  std::optional<std::optional<std::string>> headline;  // outer nothing: did not parse
};

std::mutex g_week_mu;
std::unordered_map<std::string, KeptWeek> g_weeks;

// The last history list with what it was made from: the same day briefs
// (the store shares them while their files are unchanged), the same week
// headlines and the same kept open items give the same list.
struct KeptList {
  std::vector<std::pair<std::string, const DayBrief*>> days;
  std::vector<HistoryWeek> weeks;
  std::shared_ptr<const std::vector<OpenItem>> items;
  std::vector<std::string> unreadable;
  std::vector<NamedBrief> holding;  // keeps the briefs above alive
  Json answer;
};
std::mutex g_list_mu;
std::optional<KeptList> g_list;

std::optional<std::optional<std::string>> read_week_headline(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto week = parse_week_report(*text);
  if (!week) return std::nullopt;
  if (!week->summary) return std::optional<std::string>{};
  return std::optional<std::string>{week->summary->headline};
}

}  // namespace

std::optional<ReportMode> parse_report_mode(std::string_view text) {
  if (text == "records") return ReportMode::records;
  if (text == "generate") return ReportMode::generate;
  if (text == "refresh") return ReportMode::refresh;
  return std::nullopt;
}

std::vector<HistoryWeek> list_week_headlines() { return list_week_headlines(scan_reports_dir()); }

std::vector<HistoryWeek> list_week_headlines(const std::vector<ReportFile>& files) {
  std::vector<HistoryWeek> out;
  std::unordered_map<std::string, KeptWeek> kept;
  size_t parsed = 0;
  for (const ReportFile& f : files) {
    if (!text::starts_with(f.name, "week-")) continue;
    std::optional<KeptWeek> hit;
    {
      std::lock_guard lock(g_week_mu);
      auto found = g_weeks.find(f.path);
      if (found != g_weeks.end() && found->second.stamp == f.stamp &&
          json::stamp_settled(found->second.stamp, found->second.taken))
        hit = found->second;
    }
    if (!hit) ++parsed;
    KeptWeek k = hit ? *hit : KeptWeek{f.stamp, f.taken, read_week_headline(f.path)};
    if (k.headline)
      out.push_back({text::lossy_utf8(std::string_view(f.name).substr(5, f.name.size() - 10)), *k.headline});
    kept.emplace(f.path, std::move(k));
  }
  std::lock_guard lock(g_week_mu);
  // Only the files of this listing stay; unchanged, the map is left as it is.
  if (parsed != 0 || g_weeks.size() != kept.size()) g_weeks = std::move(kept);
  return out;
}

void clear_history_caches() {
  {
    std::lock_guard lock(g_week_mu);
    g_weeks.clear();
  }
  {
    std::lock_guard lock(g_list_mu);
    g_list.reset();
  }
  clear_open_items_kept();
  clear_brief_memory();
}
Json history_list_json(const std::vector<NamedBrief>& days, std::vector<HistoryWeek> weeks,
                       const std::vector<OpenItem>& items) {
  // One pass over the items: still-open counts by the day they were first seen.
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> open_by_day;  // waiting, issues
  for (const OpenItem& i : items) {
    if (i.closed_on) continue;
    auto& c = open_by_day[i.since];
    (i.kind == OpenKind::issue ? c.second : c.first) += 1;
  }

  std::vector<const NamedBrief*> order;
  order.reserve(days.size());
  for (const NamedBrief& d : days) order.push_back(&d);
  std::stable_sort(order.begin(), order.end(), [](const NamedBrief* a, const NamedBrief* b) { return a->stem > b->stem; });
  std::stable_sort(weeks.begin(), weeks.end(),
                   [](const HistoryWeek& a, const HistoryWeek& b) { return a.week_start > b.week_start; });

  Json day_list = Json::array();
  for (const NamedBrief* d : order) {
    const DayBrief& r = *d->brief;
    auto c = open_by_day.find(d->stem);
    Json j = Json::object();
    j["date"] = d->stem;
    j["headline"] = json::or_null(r.headline);
    j["minutes"] = r.active_minutes;
    j["commits"] = r.commits;
    j["waiting"] = c == open_by_day.end() ? 0 : c->second.first;
    j["issues"] = c == open_by_day.end() ? 0 : c->second.second;
    day_list.push_back(std::move(j));
  }
  Json week_list = Json::array();
  for (HistoryWeek& w : weeks) {
    Json j = Json::object();
    j["week_start"] = std::move(w.week_start);
    j["headline"] = json::or_null(w.headline);
    week_list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["days"] = std::move(day_list);
  out["weeks"] = std::move(week_list);
  return out;
}

Result<Json> list_reports(const Json&) {
  // Every file is still looked at on each call, so a change shows at once;
  // only the making of the list is spared while nothing changed. The days
  // need only their briefs: a year of reports is never held in memory for
  // this list, and a new process reads the briefs kept beside the reports.
  std::vector<std::string> unreadable;
  std::vector<ReportFile> files = scan_reports_dir(&unreadable);
  std::vector<NamedBrief> days = list_day_brief_files(files, &unreadable);
  // Days whose stored report does not parse, or was kept aside because it
  // did not: the user learns that a summary may be in a ".bad-" copy.
  std::erase_if(unreadable, [](const std::string& stem) { return !is_day_key(stem); });
  std::sort(unreadable.begin(), unreadable.end(), std::greater<>());
  unreadable.erase(std::unique(unreadable.begin(), unreadable.end()), unreadable.end());
  std::vector<HistoryWeek> weeks = list_week_headlines(files);
  std::shared_ptr<const std::vector<OpenItem>> items = read_open_items_kept();
  std::vector<std::pair<std::string, const DayBrief*>> day_keys;
  day_keys.reserve(days.size());
  for (const NamedBrief& d : days) day_keys.emplace_back(d.stem, d.brief.get());
  std::lock_guard lock(g_list_mu);
  if (g_list && g_list->items == items && g_list->days == day_keys && g_list->weeks == weeks &&
      g_list->unreadable == unreadable)
    return g_list->answer;
  Json answer = history_list_json(days, weeks, *items);
  answer["unreadable"] = unreadable;
  g_list = KeptList{std::move(day_keys), std::move(weeks), std::move(items), unreadable, std::move(days), answer};
  return answer;
}



namespace {

constexpr uint64_t kMaxBackfillDays = 90;

// The one procedure of the three report commands: the mode checked before
// anything happens, the spinner held from the settings read until the job
// has returned (on every path), the report answered in its stored form. A
// period whose summary is being made already (by the scheduler, or by
// another press) is not made a second time: the call waits for that run and
// answers what it stored.
template <class R>
Result<std::string> run_report(const Json& args, ReportKind kind, Result<R> (*job)(const DayReportRequest&, int64_t),
                               std::string (*write)(const R&)) {
  std::string mode_text = arg_text(args, "mode");
  auto mode = parse_report_mode(mode_text);
  if (!mode) return Error{"unknown mode " + mode_text};
  DayReportRequest request;
  request.date = arg_text(args, "date");
  int64_t offset = local_zone();
  std::unique_ptr<ReportRunClaim> claim;
  if (*mode != ReportMode::records) {
    ReportPeriod period = period_of_date(kind, request.date, offset);
    claim = ReportRunClaim::take(period, now_ms());
    if (!claim) {
      wait_for_report_run(period);
      mode = ReportMode::records;
    }
  }
  // Making a report runs the agent over the day's records: a heavy job. The
  // page's everyday call (records, mostly a stored file read) is not: the
  // heap's large step and the give-back after it cost that call more than
  // the whole read.
  std::optional<allocator::HeavyJob> heavy;
  if (*mode != ReportMode::records) heavy.emplace();
  std::optional<Result<R>> out;
  {
    std::optional<SummaryInProgress> spinning;
    if (*mode != ReportMode::records) spinning.emplace();
    request.agent = summary_agent(load_settings());
    request.refresh = *mode == ReportMode::refresh;
    request.records_only = *mode == ReportMode::records;
    out.emplace(job(request, offset));
  }
  claim.reset();
  if (!*out) return Error{out->error()};
  return write(**out);
}

}  // namespace

namespace {

// The stored form, and the warning of a save that is in place but whose
// flush to the disk failed.
template <class R, std::string (*serialize)(const R&)>
std::string answer_of(const R& r) {
  std::string out = serialize(r);
  if (r.save_warning && !out.empty() && out.back() == '}') {
    out.pop_back();
    out += ",\"save_warning\":" + json::dump_compact(Json(*r.save_warning)) + "}";
  }
  return out;
}

}  // namespace

Result<std::string> day_report(const Json& args) {
  return run_report<Report>(args, ReportKind::day, summarize_day, answer_of<Report, serialize_report>);
}
Result<std::string> week_report(const Json& args) {
  return run_report<WeekReport>(args, ReportKind::week, summarize_week, answer_of<WeekReport, serialize_week_report>);
}
Result<std::string> month_report(const Json& args) {
  return run_report<MonthReport>(args, ReportKind::month, summarize_month, answer_of<MonthReport, serialize_month_report>);
}

Result<uint64_t> backfill_days(uint64_t days, int64_t offset, uint64_t now) {
  const uint64_t n = std::min(days, kMaxBackfillDays);
  const std::string today = local_date(now, offset);
  auto window = parse_local_day(today, offset);
  if (!window) return Error{"date"};
  if (days == 0) return uint64_t{0};
  uint64_t added = 0;
  for (uint64_t t = 1; t <= 2 * n; ++t) {
    // Stepped on the calendar, so a day on which the clock moved is not
    // skipped or seen twice.
    const std::string date = add_days(today, -static_cast<int64_t>(t)).value_or("1970-01-01");
    auto path = day_report_path(date);
    if (!path) continue;
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) {
      if (t > n) continue;
      DayReportRequest request;
      request.date = date;
      request.agent = SummaryAgent{Agent::claude, std::nullopt};
      request.records_only = true;
      auto r = summarize_day(request, offset);
      if (!r) return Error{r.error()};
      if (!r->digest.projects.empty()) ++added;
      continue;
    }
    // An older file gets the files and roots of its requests; under the
    // day's lock, so a report job saving the same day is not undone.
    auto lock = lock_report_period(ReportKind::day, date);
    auto report = load_day_report(date);
    if (!report || report->turn_files_read) continue;
    backfill_turn_usage(*report, offset, build_day_digest);
    (void)save_day_report(*report);
  }
  return added;
}

Result<Json> backfill(const Json& args) {
  auto added = backfill_days(arg_unsigned(args, "days"), local_zone(), now_ms());
  if (!added) return Error{added.error()};
  return Json(*added);
}

}  // namespace kelto::commands
