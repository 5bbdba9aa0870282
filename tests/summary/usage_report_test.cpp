// The usage report's days, sums, rows and series over day reports built in
// code; the whole report over real transcripts is in usage_report_e2e_test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "digest/usage.h"
#include "summary/summary_usage.h"

using namespace kelto;

namespace {

constexpr uint64_t kHourMs = 3600000;
// 2026-03-20T10:00:00Z, a Friday.
constexpr uint64_t kNow = 1774000800000;

// A usage of one model: `cost` dollars (none: an unpriced model) for
// `tokens` input tokens, all in local hour `hour`.
Usage usage_of(const std::string& model, std::optional<double> cost, uint64_t tokens, size_t hour = 9) {
  // The fields below are filled the way one priced or unpriced usage of a single model would be
  // counted, so sums and rows built from them match what the report computes.
  Usage u;
  u.tokens.input = tokens;
  // An unpriced model (cost nullopt) adds nothing to the dollars and puts all its tokens in
  // unpriced instead; usage_of("m", nullopt, 1000) gives cost 0 and unpriced 1000.
  u.cost = cost.value_or(0);
  u.unpriced = cost ? 0 : tokens;
  // The model entry keeps the optional cost, so a model row can tell a priced model from an
  // unpriced one; only input tokens are set, so tokens.total() equals `tokens`.
  u.by_model[model] = ModelUsage{Tokens{tokens, 0, 0, 0, 0}, cost};
  // Only a priced usage gets an hourly array, and it holds dollars, not tokens; an unpriced usage
  // leaves by_hour empty. `hour` must be below 24.
  if (cost) {
    u.by_hour.assign(24, 0.0);
    u.by_hour[hour] = *cost;
  }
  return u;
}

Usage sum(std::initializer_list<Usage> parts) {
  // Summing through add_usage, the same function the day builder uses, keeps expected totals
  // consistent with what the report adds up; e.g. sum({app, codex}) in the one-day test costs 3.0.
  Usage total;
  for (const Usage& p : parts) add_usage(total, p);
  return total;
}

// A day's report the way the digest fills it in: usage by project, agent and
// scratch folder; the day's metrics hold the sum.
struct DaySpec {
  std::map<std::string, Usage> projects;
  std::map<std::string, Usage> agents;
  std::map<std::string, Usage> scratch;
  uint64_t minutes = 0;
};

Report day(const std::string& date, const DaySpec& spec) {
  Report r;
  r.date = date;
  r.digest.date = date;
  Usage total;
  // Each project gets a ProjectDigest with its metrics and an entry in project_usage, and adds to
  // the day's total.
  for (const auto& [name, u] : spec.projects) {
    ProjectDigest p;
    p.name = name;
    p.root = "/w/" + name;
    p.metrics.usage = u;
    r.digest.projects.push_back(p);
    add_usage(total, u);
    r.digest.project_usage[name] = u;
  }
  // Scratch usage adds to the total without a ProjectDigest; agent usage is not added, because it
  // covers the same work as the projects and scratch folders.
  for (const auto& [agent, u] : spec.scratch) add_usage(total, u);
  r.digest.agent_usage = spec.agents;
  r.digest.scratch_usage = spec.scratch;
  // The day's total is projects plus scratch; in the one-day test that is 3.0 + 0.75 = 3.75.
  r.digest.metrics.usage = total;
  r.digest.metrics.active_minutes = spec.minutes;
  return r;
}

// A day with work but no counted use (a report from before usage was
// counted), and a day without any work.
Report uncounted(const std::string& date) {
  Report r;
  r.date = date;
  // A project with no usage and no usage maps on the digest is what makes this day count as
  // unknown rather than idle.
  r.digest.projects.push_back(ProjectDigest{.name = "old", .root = "/w/old"});
  return r;
}
Report idle(const std::string& date) {
  Report r;
  r.date = date;
  return r;
}

// A source of day reports from a table; days not in it are idle. Counts the
// days asked for.
struct Days {
  std::map<std::string, Report> reports;
  std::map<std::string, Error> failures;
  std::vector<std::string> asked;
  std::mutex m;

  // The callback captures this, so the Days must outlive every aggregate_usage_from call that uses
  // it.
  DayReportSource source() {
    return [this](const std::string& date) -> Result<Report> {
      {
        // The lock guards only `asked`; reports and failures are only read inside the call.
        std::lock_guard l(m);
        asked.push_back(date);
      }
      // Failures are looked up before reports, so a date in both tables fails.
      if (auto f = failures.find(date); f != failures.end()) return f->second;
      auto it = reports.find(date);
      return it != reports.end() ? it->second : idle(date);
    };
  }
};

// The wrapper takes end, budget, offset and now in its own order and passes them on as n, end,
// offset, now, budget.
Result<UsageReport> report(Days& days, uint64_t n, std::optional<std::string> end = std::nullopt,
                           std::optional<double> budget = std::nullopt, int64_t offset = 0, uint64_t now = kNow) {
  return aggregate_usage_from(n, end, offset, now, budget, days.source());
}

// On a missing name it records a non-fatal failure and returns a static empty group, so the
// following EXPECTs still run instead of reading past the vector.
const UsageGroup& row(const std::vector<UsageGroup>& rows, const std::string& name) {
  for (const UsageGroup& g : rows)
    if (g.name == name) return g;
  static UsageGroup none;
  ADD_FAILURE() << "no row " << name;
  return none;
}

std::vector<std::string> names(const std::vector<UsageGroup>& rows) {
  std::vector<std::string> out;
  for (const UsageGroup& g : rows) out.push_back(g.name);
  return out;
}

std::vector<std::string> dates(const UsageReport& r) {
  std::vector<std::string> out;
  for (const UsageDay& d : r.days) out.push_back(d.date);
  return out;
}

}  // namespace

// The cases show the label rules: Claude names lose the claude- prefix and an eight-digit date,
// and join version digits with a dot, so claude-opus-4-1-20250805 gives opus 4.1; a dotted GPT
// version splits its suffix with a space; other names are lowercased and trimmed but otherwise
// stay as written.
TEST(UsageReport, ModelLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"claude-opus-4-1", "opus 4.1"},
      {"claude-opus-4-1-20250805", "opus 4.1"},
      {"claude-sonnet-4-5-20250929", "sonnet 4.5"},
      {"  Claude-Haiku-4-5 ", "haiku 4.5"},
      {"claude-opus-4-6[1m]", "opus 4.6"},
      {"claude-3-5-haiku", "3 5.haiku"},
      {"claude-3-5-haiku-20241022", "3 5.haiku"},
      {"claude-opus", "opus"},
      {"claude-opus-2025010", "opus 2025010"},  // seven digits: not a date
      {"claude-20250101", "claude-20250101"},   // only a date: the name stays
      {"claude-", "claude-"},                   // nothing to name the row by
      {"claude", "claude"},
      {"gpt-5.6-terra", "gpt-5.6 terra"},
      {"GPT-5.6-Luna", "gpt-5.6 luna"},
      {"gpt-6-astra", "gpt-6-astra"},
      {"gpt-5-codex", "gpt-5-codex"},
      {"gpt-5.3-codex", "gpt-5.3 codex"},
      {"gpt-5.1", "gpt-5.1"},
      {"gpt-5.1-", "gpt-5.1-"},
      {"gpt-5.2-x1", "gpt-5.2-x1"},
      {"codex", "codex"},
      {"", ""},
  };
  for (const auto& [model, label] : cases) EXPECT_EQ(model_group_label(model), label) << model;
}

TEST(UsageReport, PlannedDays) {
  struct Case {
    uint64_t days;
    std::optional<std::string> end;
    int64_t offset;
    uint64_t now;
    std::string want_end;
    std::string first, last;
    size_t count;
    size_t series;
  };
  // The series is 24 hourly points for a single day and one point per day otherwise; a days value
  // of 0 plans the same single day as 1, and an end after today is clamped to today.
  const Case cases[] = {
      {1, std::nullopt, 0, kNow, "2026-03-20", "2026-03-20", "2026-03-20", 1, 24},
      {0, std::nullopt, 0, kNow, "2026-03-20", "2026-03-20", "2026-03-20", 1, 24},
      {7, "2026-03-21", 0, kNow, "2026-03-20", "2026-03-14", "2026-03-20", 7, 7},  // tomorrow: today
      {7, "2999-01-01", 0, kNow, "2026-03-20", "2026-03-14", "2026-03-20", 7, 7},
      {7, "2026-03-20", 0, kNow, "2026-03-20", "2026-03-14", "2026-03-20", 7, 7},
      {3, "2026-03-01", 0, kNow, "2026-03-01", "2026-02-27", "2026-03-01", 3, 3},
      {2, "2024-03-01", 0, kNow, "2024-03-01", "2024-02-29", "2024-03-01", 2, 2},
      // At +09:00, 20:00 UTC is already the next local day.
      {1, std::nullopt, 32400, kNow + 10 * kHourMs, "2026-03-21", "2026-03-21", "2026-03-21", 1, 24},
      {3, "2026-03-02", 32400, kNow, "2026-03-02", "2026-02-28", "2026-03-02", 3, 3},
      // Any number of days: at most a year is looked at.
      {100000, std::nullopt, 0, kNow, "2026-03-20", "2025-03-20", "2026-03-20", 366, 366},
      {UINT64_MAX, std::nullopt, 32400, kNow, "2026-03-20", "2025-03-20", "2026-03-20", 366, 366},
      // The range stops at the epoch.
      {10, "1970-01-02", 0, kNow, "1970-01-02", "1970-01-01", "1970-01-02", 2, 2},
      {10, "1970-01-02", 32400, kNow, "1970-01-02", "1970-01-01", "1970-01-02", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.days << " days to " << c.end.value_or("-") << " at " << c.offset);
    // With false as the last argument, look_at is expected to equal the range itself.
    auto plan = plan_usage(c.days, c.end, c.offset, c.now, false);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->end, c.want_end);
    ASSERT_EQ(plan->range.size(), c.count);
    EXPECT_EQ(plan->range.front(), c.first);
    EXPECT_EQ(plan->range.back(), c.last);
    EXPECT_EQ(plan->series_length, c.series);
    EXPECT_EQ(plan->look_at, plan->range);
    // YYYY-MM-DD strings sort in date order, so this checks that the dates strictly ascend with no
    // repeats.
    for (size_t i = 1; i < plan->range.size(); ++i) EXPECT_LT(plan->range[i - 1], plan->range[i]);
  }
  // An end that sorts before today but is no date.
  for (const char* bad : {"1999", "", "2001-0x-01"}) {
    // Each of these ends sorts before today as a string, so it is not clamped, and parsing it
    // fails with the error "date".
    auto plan = plan_usage(7, std::string(bad), 0, kNow, false);
    ASSERT_FALSE(plan) << bad;
    EXPECT_EQ(plan.error(), "date");
  }
}

TEST(UsageReport, OneDayHasHourlySeries) {
  // Both 0 and 1 must give one day with an hourly series.
  for (uint64_t n : {0, 1}) {
    SCOPED_TRACE(n);
    Days days;
    Usage app = usage_of("claude-sonnet-4-5", 2.0, 100, 9);
    Usage codex = usage_of("gpt-5.6-terra", 1.0, 50, 14);
    Usage tmp_claude = usage_of("claude-sonnet-4-5", 0.5, 10, 9);
    Usage tmp_codex = usage_of("gpt-5.6-terra", 0.25, 5, 23);
    // The agents hold claude = app + tmp_claude and codex = codex + tmp_codex; projects at 3.0
    // plus scratch at 0.75 make the expected 3.75.
    days.reports["2026-03-20"] = day("2026-03-20", {.projects = {{"app", sum({app, codex})}},
                                                    .agents = {{"claude", sum({app, tmp_claude})},
                                                               {"codex", sum({codex, tmp_codex})}},
                                                    .scratch = {{"claude", tmp_claude}, {"codex", tmp_codex}},
                                                    .minutes = 42});
    auto r = report(days, n);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->end, "2026-03-20");
    EXPECT_EQ(dates(*r), std::vector<std::string>{"2026-03-20"});
    EXPECT_EQ(r->active_minutes, 42u);
    EXPECT_DOUBLE_EQ(r->total.cost, 3.75);
    ASSERT_EQ(r->total.by_hour.size(), 24u);  // one day keeps its hours
    // Hour 9 holds app's 2.0 plus tmp_claude's 0.5.
    EXPECT_DOUBLE_EQ(r->total.by_hour[9], 2.5);

    // Scratch work of both agents is one project.
    EXPECT_EQ(names(r->by_project), (std::vector<std::string>{"app", "임시 폴더"}));
    // The two agents' scratch folders merge into one row: 0.5 at hour 9 and 0.25 at hour 23, 0.75
    // in all.
    const UsageGroup& tmp = row(r->by_project, "임시 폴더");
    EXPECT_DOUBLE_EQ(tmp.usage.cost, 0.75);
    ASSERT_EQ(tmp.series_cost.size(), 24u);
    EXPECT_DOUBLE_EQ(tmp.series_cost[9], 0.5);
    EXPECT_DOUBLE_EQ(tmp.series_cost[23], 0.25);
    // With one day only the cost series has points, since by_hour holds dollars; token series stay
    // empty.
    EXPECT_TRUE(tmp.series_tokens.empty());
    const UsageGroup& codex_row = row(r->by_agent, "Codex");
    ASSERT_EQ(codex_row.series_cost.size(), 24u);
    EXPECT_DOUBLE_EQ(codex_row.series_cost[14], 1.0);
    EXPECT_TRUE(codex_row.series_tokens.empty());
    EXPECT_EQ(names(r->by_agent), (std::vector<std::string>{"Claude Code", "Codex"}));

    // Model rows carry no series in a one-day report; sonnet 4.5 (2.0 + 0.5) sorts before gpt-5.6
    // terra (1.0 + 0.25).
    EXPECT_EQ(names(r->by_model), (std::vector<std::string>{"sonnet 4.5", "gpt-5.6 terra"}));
    for (const UsageGroup& g : r->by_model) {
      EXPECT_TRUE(g.series_cost.empty());
      EXPECT_TRUE(g.series_tokens.empty());
    }
  }
}

TEST(UsageReport, SevenDaysHaveDailySeriesAndUnknownDays) {
  Days days;
  days.reports["2026-03-14"] = day("2026-03-14", {.projects = {{"app", usage_of("claude-opus-4-1", 3.0, 300)}},
                                                  .agents = {{"claude", usage_of("claude-opus-4-1", 3.0, 300)}},
                                                  .minutes = 10});
  // The uncounted day in the range should land in unknown_days, not in days.
  days.reports["2026-03-16"] = uncounted("2026-03-16");
  // 2026-03-17 has no report of its own: an idle day is in neither list.
  days.reports["2026-03-20"] = day("2026-03-20", {.projects = {{"app", usage_of("claude-opus-4-1-20250805", 1.5, 100)},
                                                               {"lib", usage_of("gpt-5.6-terra", 0.5, 40)}},
                                                  .agents = {{"claude", usage_of("claude-opus-4-1-20250805", 1.5, 100)},
                                                             {"codex", usage_of("gpt-5.6-terra", 0.5, 40)}},
                                                  .minutes = 20});
  // The end is tomorrow, so it is clamped to 2026-03-20 and the range runs from 03-14.
  auto r = report(days, 7, "2026-03-21");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->end, "2026-03-20");
  // days holds only days with counted usage; idle days like 03-17 appear in neither list.
  EXPECT_EQ(dates(*r), (std::vector<std::string>{"2026-03-14", "2026-03-20"}));
  EXPECT_EQ(r->unknown_days, std::vector<std::string>{"2026-03-16"});
  // 10 minutes on 03-14 plus 20 on 03-20.
  EXPECT_EQ(r->active_minutes, 30u);
  // Over more than one day the total drops its hourly array.
  EXPECT_TRUE(r->total.by_hour.empty());
  EXPECT_DOUBLE_EQ(r->total.cost, 5.0);
  // 300 + 100 + 40 input tokens.
  EXPECT_EQ(r->total.tokens.total(), 440u);

  const UsageGroup& app = row(r->by_project, "app");
  // Index 0 is 03-14 and index 6 is 03-20; days without usage are 0.
  EXPECT_EQ(app.series_cost, (std::vector<double>{3.0, 0, 0, 0, 0, 0, 1.5}));
  EXPECT_EQ(app.series_tokens, (std::vector<uint64_t>{300, 0, 0, 0, 0, 0, 100}));
  EXPECT_EQ(row(r->by_project, "lib").series_cost, (std::vector<double>{0, 0, 0, 0, 0, 0, 0.5}));
  // The dated and undated names of one model are one row, with its series.
  const UsageGroup& opus = row(r->by_model, "opus 4.1");
  EXPECT_DOUBLE_EQ(opus.usage.cost, 4.5);
  EXPECT_EQ(opus.usage.tokens.input, 400u);
  EXPECT_EQ(opus.series_cost, (std::vector<double>{3.0, 0, 0, 0, 0, 0, 1.5}));
  EXPECT_EQ(opus.series_tokens, (std::vector<uint64_t>{300, 0, 0, 0, 0, 0, 100}));
  EXPECT_EQ(row(r->by_agent, "Codex").series_tokens, (std::vector<uint64_t>{0, 0, 0, 0, 0, 0, 40}));
  // Every day in the range is asked for once, idle days included.
  EXPECT_EQ(days.asked.size(), 7u);
}

TEST(UsageReport, MonthToDateWithAndWithoutBudget) {
  // Every day of March so far cost $1 and 10 tokens; February's days $100.
  auto fill = [](Days& days) {
    for (int d = 1; d <= 28; ++d) {
      char date[16];
      std::snprintf(date, sizeof date, "2026-02-%02d", d);
      days.reports[date] = day(date, {.projects = {{"app", usage_of("claude-opus-4-1", 100.0, 1000)}}});
    }
    for (int d = 1; d <= 20; ++d) {
      char date[16];
      std::snprintf(date, sizeof date, "2026-03-%02d", d);
      days.reports[date] = day(date, {.projects = {{"app", usage_of("claude-opus-4-1", 1.0, 10)}}});
    }
  };
  {
    Days days;
    fill(days);
    // With a budget, month_cost covers the month up to today whatever the range: 20 March days at
    // $1 give 20 and 200 tokens.
    auto r = report(days, 7, std::nullopt, 50.0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_DOUBLE_EQ(r->month_cost, 20.0);
    EXPECT_EQ(r->month_tokens, 200u);
    EXPECT_EQ(r->monthly_budget, 50.0);
    EXPECT_EQ(r->days.size(), 7u);  // the month's other days are not in the range
    EXPECT_DOUBLE_EQ(r->total.cost, 7.0);
    // Twenty asks means each March day was read once, the seven range days among them; no date is
    // read twice.
    EXPECT_EQ(days.asked.size(), 20u);
  }
  {
    Days days;
    fill(days);
    auto r = report(days, 7);
    ASSERT_TRUE(r) << r.error();
    // Without a budget only the range's days in this month count: 7 days at $1.
    EXPECT_DOUBLE_EQ(r->month_cost, 7.0);
    EXPECT_EQ(r->month_tokens, 70u);
    EXPECT_EQ(r->monthly_budget, std::nullopt);
    EXPECT_EQ(days.asked.size(), 7u);
  }
  {
    // A range across the month's start: only this month's days count.
    Days days;
    fill(days);
    // The range is 02-25 to 03-03: four February days at $100 and three March days at $1 make 403,
    // but month_cost counts just the three March days.
    auto r = report(days, 7, "2026-03-03");
    ASSERT_TRUE(r) << r.error();
    EXPECT_DOUBLE_EQ(r->month_cost, 3.0);
    EXPECT_DOUBLE_EQ(r->total.cost, 403.0);
    auto with_budget = report(days, 7, "2026-03-03", 50.0);
    ASSERT_TRUE(with_budget);
    // With the budget, month_cost again covers March up to today, 20, while the range total is
    // unchanged.
    EXPECT_DOUBLE_EQ(with_budget->month_cost, 20.0);
    EXPECT_DOUBLE_EQ(with_budget->total.cost, 403.0);
  }
}

TEST(UsageReport, RowsSortByCostThenTokensThenName) {
  Days days;
  // Order is cost descending, then tokens descending, then name ascending: dear at 5.0 first,
  // more-tokens with 99 tokens ahead of the two 10-token rows, a-cheap before b-cheap, and the
  // unpriced free at 0 last.
  days.reports["2026-03-20"] = day(
      "2026-03-20", {.projects = {{"b-cheap", usage_of("claude-haiku-4-5", 1.0, 10)},
                                  {"a-cheap", usage_of("claude-haiku-4-5", 1.0, 10)},
                                  {"more-tokens", usage_of("claude-haiku-4-5", 1.0, 99)},
                                  {"dear", usage_of("claude-3-5-haiku", 5.0, 1)},
                                  {"free", usage_of("mystery-model", std::nullopt, 1000)}}});
  auto r = report(days, 2);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(names(r->by_project), (std::vector<std::string>{"dear", "more-tokens", "a-cheap", "b-cheap", "free"}));
  // Models sort the same way: 3 5.haiku at 5.0, haiku 4.5 at 3.0 over three projects, then the
  // unpriced mystery-model.
  EXPECT_EQ(names(r->by_model), (std::vector<std::string>{"3 5.haiku", "haiku 4.5", "mystery-model"}));
  // An unpriced model adds its tokens to `unpriced`, nothing to the cost.
  const UsageGroup& mystery = row(r->by_model, "mystery-model");
  EXPECT_EQ(mystery.usage.cost, 0.0);
  EXPECT_EQ(mystery.usage.unpriced, 1000u);
  EXPECT_EQ(mystery.usage.tokens.input, 1000u);
  // A two-day range ends today, so index 1 holds today's usage; the cost series stays 0 while the
  // token series shows the 1000 tokens.
  EXPECT_EQ(mystery.series_cost, (std::vector<double>{0, 0}));
  EXPECT_EQ(mystery.series_tokens, (std::vector<uint64_t>{0, 1000}));
  EXPECT_EQ(row(r->by_model, "haiku 4.5").usage.unpriced, 0u);
}

TEST(UsageReport, OlderReportsWithoutUsageMaps) {
  // Before project_usage and agent_usage were kept: the projects' metrics
  // and the sessions' usage stand in.
  Report r0;
  // Only projects and sessions are set, with no project_usage or agent_usage maps, so project rows
  // must come from the project metrics and agent rows from each session's usage.
  r0.date = "2026-03-19";
  ProjectDigest p;
  p.name = "app";
  p.metrics.usage = usage_of("claude-sonnet-4-5", 2.0, 20);
  SessionDigest s1, s2;
  s1.agent = "claude";
  s1.usage = usage_of("claude-sonnet-4-5", 1.5, 15);
  s2.agent = "codex";
  s2.usage = usage_of("gpt-5", 0.5, 5);
  p.sessions = {s1, s2};
  r0.digest.projects.push_back(p);
  r0.digest.metrics.usage = p.metrics.usage;
  Days days;
  days.reports[r0.date] = r0;
  auto r = report(days, 2);
  ASSERT_TRUE(r) << r.error();
  EXPECT_DOUBLE_EQ(row(r->by_project, "app").usage.cost, 2.0);
  EXPECT_EQ(names(r->by_agent), (std::vector<std::string>{"Claude Code", "Codex"}));
  EXPECT_DOUBLE_EQ(row(r->by_agent, "Codex").usage.cost, 0.5);
  // Index 0 of the two-day series is 03-19, the day of this report.
  EXPECT_EQ(row(r->by_agent, "Codex").series_cost, (std::vector<double>{0.5, 0}));
}

TEST(UsageReport, FirstFailingDayEndsTheReport) {
  Days days;
  days.failures["2026-03-16"] = Error{"first"};
  days.failures["2026-03-18"] = Error{"second"};
  days.failures["2026-03-05"] = Error{"month day"};
  // Days are read in range order, so 03-16 fails first; 03-05 lies outside the range and is not
  // read without a budget.
  auto r = report(days, 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "first");
  // A day only the budget looks at fails the report too, after the range.
  days.failures.erase("2026-03-16");
  days.failures.erase("2026-03-18");
  // With a budget the month's earlier days are read after the range, so 03-05 now fails the
  // report.
  auto b = report(days, 7, std::nullopt, 10.0);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "month day");
  // "1999" sorts before today, so it is parsed and rejected with "date".
  auto bad_end = report(days, 7, "1999");
  ASSERT_FALSE(bad_end);
  EXPECT_EQ(bad_end.error(), "date");
}

TEST(UsageReport, WrittenWithEveryMemberInOrder) {
  Days days;
  days.reports["2026-03-20"] = day("2026-03-20", {.projects = {{"app", usage_of("gpt-5.6-terra", 1.0, 10, 3)}},
                                                  .agents = {{"codex", usage_of("gpt-5.6-terra", 1.0, 10, 3)}},
                                                  .minutes = 5});
  auto r = report(days, 1);
  ASSERT_TRUE(r) << r.error();
  json::Json j = write_usage_report(*r);
  std::vector<std::string> keys;
  // Iterating the object yields keys in the order written, so the writer's member order is part of
  // what is checked.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"end", "days", "total", "active_minutes", "by_project", "by_model",
                                            "by_agent", "unknown_days", "month_cost", "month_tokens", "monthly_budget",
                                            "prices_as_of", "save_warning"}));
  // The first 28 characters cover the date and the start of the next key, showing a day begins
  // with date and then usage.
  EXPECT_EQ(json::dump_compact(j["days"][0]).substr(0, 28), R"({"date":"2026-03-20","usage")");
  EXPECT_TRUE(j["days"][0].contains("minutes"));
  // In a one-day report a model row writes empty series, and its usage has empty by_model and
  // by_hour even though the day's usage had both.
  EXPECT_EQ(json::dump_compact(j["by_model"][0]),
            R"({"name":"gpt-5.6 terra","usage":{"tokens":{"input":10,"output":0,"cache_read":0,"cache_write_5m":0,)"
            R"("cache_write_1h":0},"cost":1.0,"unpriced":0,"by_model":{},"by_hour":[]},"series_cost":[],"series_tokens":[]})");
  // The agent row keeps all 24 hourly points in the JSON.
  EXPECT_EQ(j["by_agent"][0]["series_cost"].size(), 24u);
  EXPECT_TRUE(j["monthly_budget"].is_null());
  EXPECT_EQ(j["prices_as_of"], "2026-10-02");

  // Amounts that are not finite are written as null.
  r->month_cost = std::numeric_limits<double>::infinity();
  r->monthly_budget = std::nan("");
  r->by_agent[0].series_cost[0] = std::numeric_limits<double>::infinity();
  j = write_usage_report(*r);
  EXPECT_TRUE(j["month_cost"].is_null());
  EXPECT_TRUE(j["monthly_budget"].is_null());
  EXPECT_TRUE(j["by_agent"][0]["series_cost"][0].is_null());
}
