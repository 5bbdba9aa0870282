// The usage report: which days to look at, their reports, and the sums.

#include "summary/summary_usage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>

#include "digest/digest_batch.h"
#include "digest/usage.h"
#include "parallel.h"
#include "settings.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"
#include "summary/summary.h"
#include "summary/summary_jobs.h"
#include "summary/summary_usage_run.h"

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

// The days of the plan whose records will be made from the transcripts.
std::vector<DayWindow> days_to_build(const UsagePlan& plan, int64_t offset_seconds, const std::string& today) {
  std::vector<DayWindow> out;
  for (const std::string& date : plan.look_at) {
    if (usage_run::is_stored_day(date, today)) continue;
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
  // The days are made in runs, side by side, keeping only the usual
  // figures in date order.
  usage_run::UsageDays made(offset_seconds, today);
  auto report = report_of_plan(
      *plan, budget, [&](const std::string& date) { return made.take(date); },
      [&](const std::vector<std::string>& run) { made.make_run(run); });
  // A day saved in place whose flush failed counts all the same; the
  // report tells of it (the first such save).
  std::optional<std::string> save_warning = made.finish();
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
