// The usage report: which days to look at, their reports, and the sums.

#include "summary/summary_usage.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <condition_variable>
#include <map>
#include <mutex>

#include "digest/digest_batch.h"
#include "digest/usage.h"
#include "parallel.h"
#include "settings.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/stamp_json.h"
#include "shared/text.h"
#include "shared/time.h"
#include "summary/summary.h"
#include "summary/summary_jobs.h"

namespace kelto {

namespace {

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_letters(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// The rows of one breakdown while the days are added.
class Rows {
 public:
  Rows(size_t series_length, bool hourly) : length_(series_length), hourly_(hourly) {}

  UsageGroup& row(const std::string& name, bool model) {
    auto [it, fresh] = rows_.try_emplace(name);
    if (fresh) {
      it->second.name = name;
      // Model rows of a one-day report carry no series.
      if (!(model && hourly_)) it->second.series_cost.assign(length_, 0.0);
      if (!hourly_) it->second.series_tokens.assign(length_, 0);
    }
    return it->second;
  }

  // A day's (or a part of a day's) usage into a project or agent row.
  void add(const std::string& name, const Usage& u, size_t p) {
    UsageGroup& g = row(name, false);
    add_usage(g.usage, u);
    if (!hourly_) {
      add_amount(g.series_cost[p], u.cost);
      g.series_tokens[p] = saturating_add(g.series_tokens[p], u.tokens.total());
    } else if (u.by_hour.size() == 24) {
      for (size_t h = 0; h < 24; ++h) add_amount(g.series_cost[h], u.by_hour[h]);
    }
  }

  // One by_model entry of a day's usage into its model row.
  void add_model(const std::string& key, const ModelUsage& m, size_t p) {
    UsageGroup& g = row(model_group_label(key), true);
    const uint64_t n = m.tokens.total();
    g.usage.tokens.add(m.tokens);
    if (m.cost)
      add_amount(g.usage.cost, *m.cost);
    else
      g.usage.unpriced = saturating_add(g.usage.unpriced, n);
    if (!hourly_) {
      add_amount(g.series_cost[p], m.cost.value_or(0.0));
      g.series_tokens[p] = saturating_add(g.series_tokens[p], n);
    }
  }

  // Highest cost first, then most tokens, then by name in byte order.
  std::vector<UsageGroup> sorted() && {
    std::vector<UsageGroup> out;
    out.reserve(rows_.size());
    for (auto& [name, g] : rows_) out.push_back(std::move(g));
    std::stable_sort(out.begin(), out.end(), [](const UsageGroup& a, const UsageGroup& b) {
      auto c = std::strong_order(b.usage.cost, a.usage.cost);
      if (c != 0) return c < 0;
      uint64_t ta = a.usage.tokens.total(), tb = b.usage.tokens.total();
      if (ta != tb) return ta > tb;
      return a.name < b.name;
    });
    return out;
  }

 private:
  size_t length_;
  bool hourly_;
  std::map<std::string, UsageGroup> rows_;
};

json::Json amount_or_null(double v) { return std::isfinite(v) ? json::Json(v) : json::Json(nullptr); }

}  // namespace

std::string model_group_label(std::string_view model) {
  std::string name = normalize_model_name(model);
  std::string_view n = name;
  if (n.size() > 6 && text::starts_with(n, "claude-")) {
    std::vector<std::string_view> pieces;
    std::string_view rest = n.substr(7);
    for (size_t at = 0;;) {
      size_t dash = rest.find('-', at);
      pieces.push_back(rest.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
      if (dash == std::string_view::npos) break;
      at = dash + 1;
    }
    bool dated = pieces.back().size() == 8 && all_digits(pieces.back());
    if (!(dated && pieces.size() == 1)) {
      if (dated) pieces.pop_back();
      std::string label(pieces.front());
      for (size_t i = 1; i < pieces.size(); ++i) {
        label += i == 1 ? " " : ".";
        label += pieces[i];
      }
      // "claude-" with nothing after it would make a row without a name.
      return label.empty() ? name : label;
    }
  }
  if (n.size() >= 4 && text::starts_with(n, "gpt-")) {
    size_t dash = n.rfind('-');
    std::string_view before = n.substr(0, dash), after = n.substr(dash + 1);
    if (all_letters(after) && before.find('.') != std::string_view::npos)
      return std::string(before) + " " + std::string(after);
  }
  return name;
}

Result<UsagePlan> plan_usage(uint64_t days, std::optional<std::string_view> end, int64_t offset_seconds, uint64_t now,
                             bool with_budget) {
  UsagePlan plan;
  plan.today = local_date(now, offset_seconds);
  plan.end = end && *end < std::string_view(plan.today) ? std::string(*end) : plan.today;
  std::optional<DayWindow> end_day = parse_local_day(plan.end, offset_seconds);
  if (!end_day) return err("date");

  // Any count is taken, but no more than a year of days is looked at, and
  // the range stops at the epoch. Days are stepped on the calendar: a day
  // on which the clock moves is one day like any other.
  plan.days_asked = std::clamp<uint64_t>(days, 1, kMaxUsageDays);
  const std::string first_day = local_date(0, offset_seconds);
  for (int64_t i = static_cast<int64_t>(plan.days_asked) - 1; i >= 0; --i) {
    std::optional<std::string> d = add_days(plan.end, -i);
    std::string date = d && *d >= first_day ? std::move(*d) : first_day;
    if (plan.range.empty() || plan.range.back() != date) plan.range.push_back(std::move(date));
  }
  plan.series_length = plan.days_asked < 2 ? 24 : plan.range.size();
  plan.look_at = plan.range;

  plan.month = plan.today.substr(0, 7);
  if (with_budget) {
    std::optional<DayWindow> first = parse_local_day(plan.month + "-01", offset_seconds);
    if (!first) return err("date");
    for (std::optional<std::string> date = plan.month + "-01"; date && *date <= plan.today;
         date = add_days(*date, 1)) {
      if (std::find(plan.range.begin(), plan.range.end(), *date) == plan.range.end()) plan.look_at.push_back(*date);
    }
  }
  return plan;
}

DayUsageSums day_usage_sums(const DayDigest& d) {
  DayUsageSums s;
  s.has_projects = !d.projects.empty();
  s.active_minutes = d.metrics.active_minutes;
  if (!d.metrics.usage) return s;
  s.usage = *d.metrics.usage;
  if (!d.project_usage.empty()) {
    for (const auto& [name, pu] : d.project_usage) s.projects.emplace_back(name, pu);
  } else {
    for (const ProjectDigest& pd : d.projects)
      if (pd.metrics.usage) s.projects.emplace_back(pd.name, *pd.metrics.usage);
  }
  if (d.agent_usage.empty()) {
    for (const ProjectDigest& pd : d.projects)
      for (const SessionDigest& sd : pd.sessions) s.agents.emplace_back(sd.agent, sd.usage);
  }
  for (const auto& [agent, au] : d.agent_usage) s.agents.emplace_back(agent, au);
  for (const auto& [agent, su] : d.scratch_usage) s.scratch.emplace_back(agent, su);
  return s;
}

UsageReport sum_usage(const UsagePlan& plan, std::span<const Report> reports, std::optional<double> monthly_budget) {
  std::vector<DayUsageSums> days;
  days.reserve(reports.size());
  for (const Report& r : reports) days.push_back(day_usage_sums(r.digest));
  return sum_usage(plan, days, monthly_budget);
}

UsageReport sum_usage(const UsagePlan& plan, std::span<const DayUsageSums> days, std::optional<double> monthly_budget) {
  UsageReport r;
  r.end = plan.end;
  r.monthly_budget = monthly_budget;
  r.prices_as_of = std::string(kPricesAsOf);
  const bool hourly = plan.days_asked < 2;
  Rows projects(plan.series_length, hourly), models(plan.series_length, hourly), agents(plan.series_length, hourly);

  for (size_t k = 0; k < plan.look_at.size() && k < days.size(); ++k) {
    const std::string& date = plan.look_at[k];
    const DayUsageSums& d = days[k];
    const bool in_range = k < plan.range.size();
    if (!d.usage) {
      if (in_range && d.has_projects) r.unknown_days.push_back(date);
      continue;
    }
    const Usage& u = *d.usage;
    if (text::starts_with(date, plan.month)) {
      add_amount(r.month_cost, u.cost);
      r.month_tokens = saturating_add(r.month_tokens, u.tokens.total());
    }
    if (!in_range) continue;
    const size_t p = k;

    add_usage(r.total, u);
    r.active_minutes = saturating_add(r.active_minutes, d.active_minutes);
    for (const auto& [name, pu] : d.projects) projects.add(name, pu, p);
    for (const auto& [agent, au] : d.agents) agents.add(agent_display_name(agent), au, p);
    for (const auto& [agent, su] : d.scratch) projects.add(std::string(kScratchProject), su, p);
    for (const auto& [key, m] : u.by_model) models.add_model(key, m, p);

    r.days.push_back({date, u, d.active_minutes});
  }

  if (plan.days_asked > 1) r.total.by_hour.clear();
  r.by_project = std::move(projects).sorted();
  r.by_model = std::move(models).sorted();
  r.by_agent = std::move(agents).sorted();
  return r;
}

namespace {

using DaySumsSource = std::function<Result<DayUsageSums>(const std::string& date)>;

// How many days ahead the costly part of making days is done side by side:
// enough to keep every thread busy, few enough that the digests waiting
// for their turn stay small in memory.
size_t days_ahead() { return std::max<size_t>(32, 4 * parallel::thread_count()); }

// The days' sums, in runs of days oldest first. `prepare` (may be empty) is
// given each run before its days are asked, to make them side by side (the
// usage report makes the whole run there, keeping only the usual figures in
// date order); the days are then asked one at a time, oldest first, so the
// error answered is the one of the earliest day that failed.
Result<UsageReport> report_of_plan(const UsagePlan& plan, std::optional<double> monthly_budget,
                                   const DaySumsSource& source,
                                   const std::function<void(const std::vector<std::string>&)>& prepare = nullptr) {
  const std::vector<std::string>& dates = plan.look_at;
  std::vector<size_t> order(dates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return dates[a] < dates[b]; });
  std::vector<std::optional<DayUsageSums>> got(dates.size());
  const size_t ahead = days_ahead();
  for (size_t from = 0; from < order.size(); from += ahead) {
    const size_t to = std::min(order.size(), from + ahead);
    if (prepare) {
      std::vector<std::string> run;
      for (size_t k = from; k < to; ++k) run.push_back(dates[order[k]]);
      prepare(run);
    }
    for (size_t k = from; k < to; ++k) {
      auto r = source(dates[order[k]]);
      if (!r) return Error{r.error()};
      got[order[k]] = std::move(r).value();
    }
  }
  std::vector<DayUsageSums> days;
  days.reserve(got.size());
  for (auto& g : got) days.push_back(std::move(*g));
  return sum_usage(plan, days, monthly_budget);
}

}  // namespace

Result<UsageReport> aggregate_usage_from(uint64_t days, std::optional<std::string_view> end, int64_t offset_seconds,
                                         uint64_t now, std::optional<double> monthly_budget,
                                         const DayReportSource& source) {
  auto plan = plan_usage(days, end, offset_seconds, now, monthly_budget.has_value());
  if (!plan) return Error{plan.error()};
  return report_of_plan(*plan, monthly_budget, [&](const std::string& date) -> Result<DayUsageSums> {
    auto r = source(date);
    if (!r) return Error{r.error()};
    return day_usage_sums(r->digest);
  });
}

namespace {

// A day whose stored report the daily job reuses: one that has a file and
// is not today (today's records are made again on every call).
bool is_stored_day(const std::string& date, const std::string& today) {
  if (date == today) return false;
  auto path = day_report_path(date);
  std::error_code ec;
  return path && fs::exists(*path, ec);
}

// The days of the plan whose records will be made from the transcripts.
std::vector<DayWindow> days_to_build(const UsagePlan& plan, int64_t offset_seconds, const std::string& today) {
  std::vector<DayWindow> out;
  for (const std::string& date : plan.look_at) {
    if (is_stored_day(date, today)) continue;
    if (auto w = parse_local_day(date, offset_seconds)) out.push_back(*w);
  }
  return out;
}

}  // namespace

Result<UsageReport> aggregate_usage(uint64_t days, std::optional<std::string_view> end, int64_t offset_seconds,
                                    uint64_t now) {
  const std::optional<double> budget = load_settings().monthly_budget;
  auto plan = plan_usage(days, end, offset_seconds, now, budget.has_value());
  if (!plan) return Error{plan.error()};
  // The missing days' digests are built side by side; each transcript is
  // read once for all of them.
  const std::string today = local_today(offset_seconds);
  TranscriptBatch batch(days_to_build(*plan, offset_seconds, today));
  batch.read_ahead({claude_dir()});
  // A stored day's sums come from the cache while its report file is the
  // one they were taken from and the day's window is the one they were
  // taken for; a report (about 300 KB) is parsed only to take them again.
  const UsageDayCache kept = load_usage_day_cache();
  UsageDayCache fresh;
  auto stamp_now = [](const std::string& date) -> std::optional<files::FileStamp> {
    auto path = day_report_path(date);
    struct stat st;
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return files::stamp_of(st);
  };
  summary_jobs::JobMemory memory;
  memory.once = true;  // each day is asked for once, and forgotten after
  std::mutex fresh_mu;
  // The stamp of the file each day was written to as this call saved it,
  // by date: a file at the day's name with that very stamp is the one
  // written (the same file, untouched since), so the check below needs
  // neither to read it back nor to write the records out once more. A day
  // saved without a stamp has none here.
  std::map<std::string, files::FileStamp> saved_stamps;
  // Sums taken while their file's stamp was not settled (most often a file
  // this call has just saved): kept only once it is, if the file then still
  // has the stamp they were taken with and, for a file this call did not
  // write, still holds the bytes they were taken from (by their hash).
  struct Unsettled {
    UsageDayEntry entry;
    std::optional<size_t> hash;
  };
  std::map<std::string, Unsettled> unsettled;
  // A day saved in place whose flush failed counts all the same; the
  // report tells of it (the first such save).
  std::optional<std::string> save_warning;
  // The folder of the day reports is flushed once, when every day is made,
  // not after each of them: a power cut in between may undo the saving of
  // records that are made again from the transcripts, never tear them.
  files::FolderFlushes folder_flushes;
  memory.after_save = [&](const Report& r, const std::optional<files::FileStamp>& written) {
    std::lock_guard l(fresh_mu);
    if (written)
      saved_stamps.insert_or_assign(r.date, *written);
    else
      saved_stamps.erase(r.date);
  };
  auto day_sums = [&](const std::string& date) -> Result<DayUsageSums> {
        const bool past = date != today;
        std::optional<files::FileStamp> before = past ? stamp_now(date) : std::nullopt;
        // The window the day runs in now: across a clock change or a move
        // to another zone an entry taken for another window is of no use.
        const std::optional<DayWindow> window = parse_local_day(date, offset_seconds);
        if (before && window) {
          auto it = kept.find(date);
          if (it != kept.end() && it->second.start == window->start && it->second.end == window->end &&
              it->second.stamp == *before && json::stamp_settled(it->second.stamp, it->second.taken))
            return it->second.sums;
        }
        // Each day through the daily job's records-only form (no agent
        // runs), under its day's lock.
        DayReportRequest request;
        request.date = date;
        request.agent = SummaryAgent{Agent::claude, std::nullopt};
        request.records_only = true;
        auto made = [&] {
          files::FolderFlushes::Scope defer(folder_flushes);
          return summary_jobs::summarize_day(request, offset_seconds, memory);
        }();
        memory.forget(date, offset_seconds);
        if (!made) return Error{made.error()};
        if (made->save_warning) {
          std::lock_guard l(fresh_mu);
          if (!save_warning) save_warning = made->save_warning;
        }
        DayUsageSums sums = day_usage_sums(made->digest);
        // Kept only when the file holds exactly these records, unchanged
        // since before the day was asked for (or since it was saved now):
        // the same file then gives the same records again.
        if (past && window) {
          const int64_t moment = json::stamp_moment();
          std::optional<files::FileStamp> after = stamp_now(date);
          auto path = day_report_path(date);
          if (after && (!before || *before == *after) && path) {
            std::optional<files::FileStamp> saved;
            {
              std::lock_guard l(fresh_mu);
              if (auto it = saved_stamps.find(date); it != saved_stamps.end()) {
                saved = it->second;
                saved_stamps.erase(it);
              }
            }
            std::optional<size_t> hash;
            bool holds = false;
            if (saved) {
              holds = *saved == *after;
            } else {
              // Not saved now (the stored report was kept), or saved without
              // a stamp: the file is compared with the records themselves.
              auto bytes = files::read_file(*path);
              holds = bytes && *bytes == serialize_report(*made) && stamp_now(date) == after;
              if (holds) hash = std::hash<std::string>{}(*bytes);
            }
            if (holds) {
              UsageDayEntry entry{window->start, window->end, *after, moment, sums};
              std::lock_guard l(fresh_mu);
              if (json::stamp_settled(*after, moment))
                fresh[date] = std::move(entry);
              else
                unsettled[date] = Unsettled{std::move(entry), hash};
            }
          }
        }
        return sums;
  };
  // The days of a run are made side by side. A made day carries the usual
  // figures of the stored days before it, so each waits, for those, until
  // every earlier day of the run is decided: its fresh records handed over
  // just before their save (taken as the brief its file will give), or the
  // day done. The saves themselves run side by side (each waiting for the
  // earlier ones' disk syncs cost a cold report a third of its time): when a
  // save fails, which is rare, the later days saved beside it take their
  // figures again from the days that were stored and are saved once more, so
  // a day counts only days that were stored.
  std::map<std::string, Result<DayUsageSums>> made;
  auto make_run = [&](const std::vector<std::string>& run) {
    std::vector<std::string> to_build;
    for (const std::string& date : run)
      if (!is_stored_day(date, today)) to_build.push_back(date);
    memory.build_digests(to_build, offset_seconds);
    std::map<std::string, size_t> index;
    for (size_t k = 0; k < run.size(); ++k) index.emplace(run[k], k);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> decided(run.size(), false);
    std::vector<bool> saved(run.size(), false);
    std::map<std::string, BriefRef> handed;  // by date, days saving or saved; empty: no brief
    bool lost_save = false;  // a day handed its brief and was not stored
    size_t first_lost = run.size();  // the first such day
    size_t first_failed = run.size();
    // The stored briefs, listed once, when a day first needs them (a stored
    // day of the run may be made again though none is made from nothing). A
    // day's usual figures take only earlier days: those of the run are the
    // briefs handed over, those before it stay as listed, so the listing
    // (which would parse each file the run has just saved) is asked again
    // only when an earlier day of the run handed none.
    std::once_flag listed_once;
    std::vector<BriefRef> listed;
    auto listing = [&]() -> const std::vector<BriefRef>& {
      std::call_once(listed_once, [&] { listed = list_day_briefs(); });
      return listed;
    };
    auto decide = [&](size_t k) {
      {
        std::lock_guard l(mu);
        decided[k] = true;
      }
      cv.notify_all();
    };
    memory.usual = [&](std::string_view date) -> std::optional<Usual> {
      auto it = index.find(std::string(date));
      if (it == index.end()) return compute_usual_minutes(date);
      std::map<std::string, BriefRef> seen;
      bool all_handed = true;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] {
          for (size_t j = 0; j < it->second; ++j)
            if (!decided[j]) return false;
          return true;
        });
        seen = handed;
        for (size_t j = 0; j < it->second; ++j) all_handed = all_handed && seen.count(run[j]);
      }
      std::vector<BriefRef> briefs;
      for (const BriefRef& b : all_handed ? listing() : list_day_briefs())
        if (!seen.count(b->date)) briefs.push_back(b);
      for (auto& [d, b] : seen)
        if (b) briefs.push_back(b);
      std::stable_sort(briefs.begin(), briefs.end(), [](const BriefRef& a, const BriefRef& b) { return a->date < b->date; });
      return summary_jobs::usual_of_briefs(date, briefs);
    };
    memory.before_save = [&](Report& r) {
      auto it = index.find(r.date);
      if (it == index.end()) return;
      const size_t k = it->second;
      DayBrief brief = brief_of(r);
      {
        std::lock_guard l(mu);
        // A brief without projects is passed over by the listing.
        handed[r.date] = brief.projects.empty() ? nullptr : std::make_shared<const DayBrief>(std::move(brief));
      }
      decide(k);
      summary_jobs::pause_at(fmt::format("day-save-wait {}", r.date));
      // Already known: the figures counted a day whose save failed.
      bool lost;
      {
        std::lock_guard l(mu);
        lost = lost_save;
      }
      if (lost) {
        auto usual = memory.usual(r.date);
        r.usual_minutes = usual ? std::optional<uint64_t>(usual->average_minutes) : std::nullopt;
      }
    };
    const auto keep_stamp = memory.after_save;
    memory.after_save = [&](const Report& r, const std::optional<files::FileStamp>& written) {
      if (auto it = index.find(r.date); it != index.end()) {
        {
          std::lock_guard l(mu);
          saved[it->second] = true;
        }
        cv.notify_all();
      }
      if (keep_stamp) keep_stamp(r, written);
    };
    std::vector<std::optional<Result<DayUsageSums>>> got(run.size());
    parallel::for_each_index(run.size(), [&](size_t k) {
      // Decided however the day ends, so that no later day waits
      // forever; a brief handed over by a day that was not stored counts no
      // more.
      struct End {
        std::function<void()> f;
        ~End() { f(); }
      } at_end{[&] {
        {
          std::lock_guard l(mu);
          if (!saved[k] && handed.erase(run[k])) {
            lost_save = true;
            first_lost = std::min(first_lost, k);
          }
          decided[k] = true;
        }
        cv.notify_all();
      }};
      // After an earlier day failed the report stops there: it answers that
      // day's error, as it would have made no later day.
      bool stop;
      {
        std::lock_guard l(mu);
        stop = first_failed < k;
      }
      got[k].emplace(stop ? Result<DayUsageSums>(Error{std::string("stopped")}) : day_sums(run[k]));
      if (!*got[k]) {
        std::lock_guard l(mu);
        first_failed = std::min(first_failed, k);
      }
    });
    // A save failed while later days were saved with figures that counted
    // it: those days take their figures again, under their file's lock, and
    // are saved once more. A day whose second save fails keeps the figures
    // it was saved with; the report answers from its sums all the same.
    if (lost_save) {
      for (size_t k = first_lost + 1; k < run.size(); ++k) {
        if (!saved[k]) continue;
        auto lock = lock_report_period(ReportKind::day, run[k]);
        auto stored = load_day_report(run[k]);
        if (!stored) continue;
        auto usual = memory.usual(run[k]);
        const std::optional<uint64_t> want = usual ? std::optional<uint64_t>(usual->average_minutes) : std::nullopt;
        if (stored->usual_minutes == want) continue;
        stored->usual_minutes = want;
        std::optional<files::FileStamp> written;
        if (save_day_report(*stored, keep_stamp ? &written : nullptr) && keep_stamp) keep_stamp(*stored, written);
      }
    }
    memory.usual = nullptr;
    memory.before_save = nullptr;
    memory.after_save = keep_stamp;
    for (size_t k = 0; k < run.size(); ++k) made.insert_or_assign(run[k], std::move(*got[k]));
  };
  auto report = report_of_plan(
      *plan, budget,
      [&](const std::string& date) -> Result<DayUsageSums> {
        auto it = made.find(date);
        if (it == made.end()) return day_sums(date);
        Result<DayUsageSums> r = std::move(it->second);
        made.erase(it);
        return r;
      },
      make_run);
  if (Status flushed = folder_flushes.flush(); !flushed && !save_warning) save_warning = flushed.error();
  for (auto& [date, u] : unsettled) {
    const int64_t moment = json::stamp_moment();
    std::optional<files::FileStamp> stamp = stamp_now(date);
    if (!stamp || !(*stamp == u.entry.stamp) || !json::stamp_settled(*stamp, moment)) continue;
    if (u.hash) {
      auto bytes = files::read_file(*day_report_path(date));
      if (!bytes || std::hash<std::string>{}(*bytes) != *u.hash || stamp_now(date) != stamp) continue;
    }
    u.entry.taken = moment;
    fresh[date] = std::move(u.entry);
  }
  if (!fresh.empty()) store_usage_day_cache(fresh);
  if (report) report->save_warning = std::move(save_warning);
  return report;
}

Result<UsageReport> aggregate_usage(uint64_t days, std::optional<std::string_view> end, int64_t offset_seconds) {
  return aggregate_usage(days, end, offset_seconds, now_ms());
}

json::Json write_usage_report(const UsageReport& r) {
  using json::Json;
  auto group = [](const UsageGroup& g) {
    Json j = json::object_with_room(4);
    j["name"] = g.name;
    j["usage"] = write_usage(g.usage);
    Json cost = Json::array();
    for (double v : g.series_cost) cost.push_back(amount_or_null(v));
    j["series_cost"] = std::move(cost);
    j["series_tokens"] = g.series_tokens;
    return j;
  };
  auto groups = [&](const std::vector<UsageGroup>& list) {
    Json a = Json::array();
    for (const UsageGroup& g : list) a.push_back(group(g));
    return a;
  };
  Json j = json::object_with_room(13);
  j["end"] = r.end;
  Json days = Json::array();
  for (const UsageDay& d : r.days) {
    Json day = Json::object();
    day["date"] = d.date;
    day["usage"] = write_usage(d.usage);
    day["minutes"] = d.minutes;
    days.push_back(std::move(day));
  }
  j["days"] = std::move(days);
  j["total"] = write_usage(r.total);
  j["active_minutes"] = r.active_minutes;
  j["by_project"] = groups(r.by_project);
  j["by_model"] = groups(r.by_model);
  j["by_agent"] = groups(r.by_agent);
  j["unknown_days"] = r.unknown_days;
  j["month_cost"] = amount_or_null(r.month_cost);
  j["month_tokens"] = r.month_tokens;
  j["monthly_budget"] = r.monthly_budget && std::isfinite(*r.monthly_budget) ? Json(*r.monthly_budget) : Json(nullptr);
  j["prices_as_of"] = r.prices_as_of;
  j["save_warning"] = json::or_null(r.save_warning);
  return j;
}

}  // namespace kelto
