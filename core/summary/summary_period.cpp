// The weekly and monthly summaries: their compact input made from the day
// (and week) reports, with the ids whose minutes the program adds up, the
// agent run, and the save that never loses a stored summary.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "digest/work_time.h"
#include "notes/writer.h"
#include "reports/daily.h"
#include "reports/runner.h"
#include "shared/text.h"
#include "shared/time.h"
#include "summary/summary_jobs.h"

namespace kelto {

namespace {

struct TimeEntry {
  std::string id;
  std::string label;
  std::string project;
  std::string note;
  uint64_t minutes = 0;
  uint64_t ms = 0;  // the work time the minutes are rounded from
};

// Minutes of a stored file (outside input) as work time, the largest count
// where they hold more.
uint64_t minutes_ms(uint64_t minutes) { return minutes > UINT64_MAX / 60000 ? UINT64_MAX : minutes * 60000; }

// The work time of a day's block from its requests (the minutes are that
// time rounded once); a block whose requests the day does not hold (a file
// from before blocks named them) has its minutes only.
uint64_t block_ms(const std::vector<std::string>& ids, uint64_t minutes, const std::map<std::string_view, uint64_t>& by_id) {
  uint64_t ms = 0;
  bool found = false;
  for (const std::string& id : ids)
    if (auto it = by_id.find(id); it != by_id.end()) {
      ms = saturating_add(ms, it->second);
      found = true;
    }
  return found ? ms : minutes_ms(minutes);
}

std::map<std::string_view, uint64_t> request_ms(const Report& r) {
  std::map<std::string_view, uint64_t> out;
  for (const ProjectDigest& p : r.digest.projects)
    for (const SessionDigest& s : p.sessions)
      for (const Turn& t : s.turns) out.emplace(t.id, t.active_ms);
  return out;
}

std::string_view month_day(std::string_view date) { return date.size() > 5 ? date.substr(5) : std::string_view(); }

std::vector<TimeEntry> day_time_entries(const Report& r) {
  std::vector<TimeEntry> out;
  std::string_view md = month_day(r.date);
  if (r.summary && !r.summary->time.empty()) {
    const auto by_id = request_ms(r);
    for (size_t i = 0; i < r.summary->time.size(); ++i) {
      const TimeBlock& b = r.summary->time[i];
      out.push_back({fmt::format("{}.T{}", md, i + 1), b.label, b.project, b.note, b.minutes,
                     block_ms(b.turns, b.minutes, by_id)});
    }
    return out;
  }
  // Projects worked on side by side share the day's one timeline: each
  // gets the time its own requests hold on it (as a day's blocks do), so
  // the entries add up to the day instead of counting parallel time twice.
  for (size_t i = 0; i < r.digest.projects.size(); ++i) {
    const ProjectDigest& p = r.digest.projects[i];
    uint64_t ms = 0;
    bool any_turn = false;
    for (const SessionDigest& s : p.sessions)
      for (const Turn& t : s.turns) {
        ms = saturating_add(ms, t.active_ms);
        any_turn = true;
      }
    const uint64_t minutes = any_turn ? work_minutes(ms) : p.metrics.active_minutes;
    if (minutes == 0) continue;
    out.push_back({fmt::format("{}.P{}", md, i + 1), fmt::format("{} 작업", p.name), p.name, "", minutes,
                   any_turn ? ms : minutes_ms(minutes)});
  }
  return out;
}

std::string_view resolved_word(bool resolved) { return resolved ? "풀림" : "안 풀림"; }

void write_commits(std::string& out, const ProjectDigest& p) {
  for (const Commit& c : p.commits) out += fmt::format("  - 커밋: {}{}\n", c.subject, others_commit_note(c));
}

void write_project_figures(std::string& out, const ProjectDigest& p) {
  const Metrics& m = p.metrics;
  std::string mine = m.my_commits && *m.my_commits != m.commits ? fmt::format("(내 커밋 {})", *m.my_commits)
                                                                : std::string();
  out += fmt::format("- {}: 작업 {}분, 요청 {}, 커밋 {}{}\n", p.name, m.active_minutes, m.prompts, m.commits, mine);
  write_commits(out, p);
}

// The day's tokens, when it has any.
std::optional<uint64_t> day_tokens(const DayDigest& d) {
  if (!d.metrics.usage || d.metrics.usage->tokens.total() == 0) return std::nullopt;
  return d.metrics.usage->tokens.total();
}

// A day on which tokens were spent but no project was worked on (a
// subagent that ran on after its session, a session in a scratch folder):
// said in so many words, so that the day is not read as project work.
void write_usage_only_line(std::string& out, const DayDigest& d) {
  auto tokens = day_tokens(d);
  if (!tokens) return;
  const double cost = d.metrics.usage->cost;
  out += fmt::format("- 기록된 프로젝트 작업 없이 토큰만 썼습니다: 토큰 {}{}\n", format_token_total(*tokens),
                     std::isfinite(cost) && cost > 0 ? fmt::format(", 환산 비용 {}", format_cost(cost)) : std::string());
}

// The local start of the day after a period, or nothing when it cannot be
// placed in time.
std::optional<uint64_t> period_end(std::string_view first_day_after, int64_t offset_seconds) {
  auto w = parse_local_day(first_day_after, offset_seconds);
  if (!w) return std::nullopt;
  return w->start;
}

std::optional<uint64_t> week_end(std::string_view monday, int64_t offset_seconds) {
  auto next = add_days(monday, 7);
  return next ? period_end(*next, offset_seconds) : std::nullopt;
}

std::optional<uint64_t> month_end(std::string_view month, int64_t offset_seconds) {
  // 31 days after the first always land in the next month.
  auto later = add_days(fmt::format("{}-01", month), 31);
  return later ? period_end(later->substr(0, 7) + "-01", offset_seconds) : std::nullopt;
}

template <class R>
bool final_against(const R& r, std::optional<uint64_t> end) {
  // A period that cannot be placed in time has no end to wait for.
  return r.summary && (!end || r.generated_at >= *end);
}

}  // namespace

bool is_final_summary(const WeekReport& r, int64_t offset_seconds) {
  return final_against(r, week_end(r.week_start, offset_seconds));
}

bool is_final_summary(const MonthReport& r, int64_t offset_seconds) {
  return final_against(r, month_end(r.month, offset_seconds));
}

void write_period_day_lines(PeriodInput& in, const Report& r) {
  std::string& out = in.text;
  std::string_view md = month_day(r.date);
  for (const TimeEntry& e : day_time_entries(r)) {
    out += fmt::format("- 시간 [{}] {} ({}) {}분{}\n", e.id, e.label, e.project, e.minutes,
                       e.note.empty() ? std::string() : fmt::format(": {}", e.note));
    in.time[e.id] = e.ms;
  }
  if (r.digest.projects.empty()) write_usage_only_line(out, r.digest);
  if (!r.summary) {
    for (const ProjectDigest& p : r.digest.projects) {
      write_project_figures(out, p);
      for (const SessionDigest& s : p.sessions) {
        if (auto title = session_title(s)) out += fmt::format("  - 세션: {}\n", *title);
        for (size_t i = 0; i < s.recaps.size() && i < 3; ++i) out += fmt::format("  - 요약: {}\n", s.recaps[i]);
      }
    }
    return;
  }
  const Summary& s = *r.summary;
  out += fmt::format("요약: {}\n", s.headline);
  const auto by_id = request_ms(r);
  for (size_t i = 0; i < s.blockers.size(); ++i) {
    const Blocker& b = s.blockers[i];
    out += fmt::format("- 막힘 [{}.B{}] {} ({}) {}분, {}: {} / 원인: {}\n", md, i + 1, b.title, b.project, b.minutes,
                       resolved_word(b.resolved), b.signal, b.cause);
    in.blockers[fmt::format("{}.B{}", md, i + 1)] = block_ms(b.turns, b.minutes, by_id);
  }
  // Each commit goes under the project that made it: listed after the last
  // project, every commit would read as that project's.
  std::set<std::string_view> named;
  for (const ProjectSummary& p : s.projects) {
    out += fmt::format("- {}: {}\n", p.name, p.summary);
    for (const std::string& d : p.done) out += fmt::format("  - 한 일: {}\n", d);
    for (const std::string& n : p.next) out += fmt::format("  - 다음: {}\n", n);
    if (!named.insert(p.name).second) continue;
    for (const ProjectDigest& d : r.digest.projects)
      if (d.name == p.name) write_commits(out, d);
  }
  // A project the summary does not name keeps its commits under its own
  // figures.
  for (const ProjectDigest& p : r.digest.projects)
    if (!p.commits.empty() && !named.count(p.name)) write_project_figures(out, p);
}

void write_period_week_lines(PeriodInput& in, const WeekReport& w) {
  std::string& out = in.text;
  const WeekSummary& s = *w.summary;
  std::string key = fmt::format("W{}", month_day(w.week_start));
  out += fmt::format("\n## 주 {} (주간 요약)\n", w.week_start);
  out += fmt::format("요약: {}\n", s.headline);
  for (size_t i = 0; i < s.time.size(); ++i) {
    const TimeBlock& b = s.time[i];
    std::string id = fmt::format("{}.T{}", key, i + 1);
    out += fmt::format("- 시간 [{}] {} ({}) {}분: {}\n", id, b.label, b.project, b.minutes, b.note);
    // A week keeps its blocks' minutes only.
    in.time[id] = minutes_ms(b.minutes);
  }
  for (size_t i = 0; i < s.blockers.size(); ++i) {
    const Blocker& b = s.blockers[i];
    std::string id = fmt::format("{}.B{}", key, i + 1);
    out += fmt::format("- 막힘 [{}] {} ({}) {}분, {}: {} / 원인: {}\n", id, b.title, b.project, b.minutes,
                       resolved_word(b.resolved), b.signal, b.cause);
    in.blockers[id] = minutes_ms(b.minutes);
  }
  for (const WeekProject& p : s.projects) {
    out += fmt::format("- {}: {}\n", p.name, p.summary);
    for (const std::string& x : p.shipped) out += fmt::format("  - 나간 것: {}\n", x);
    for (const std::string& x : p.ongoing) out += fmt::format("  - 이어지는 것: {}\n", x);
  }
}

namespace {

DayLine day_line_of(const Report& r) {
  DayLine d;
  d.date = r.date;
  const Metrics& m = r.digest.metrics;
  d.minutes = m.active_minutes;
  d.commits = m.commits;
  d.my_commits = m.my_commits;
  if (m.usage) {
    d.cost = m.usage->cost;
    d.tokens = m.usage->tokens.total();
  }
  if (r.summary) d.headline = r.summary->headline;
  for (const ProjectDigest& p : r.digest.projects) d.projects[p.name] = p.metrics.active_minutes;
  return d;
}

// The records-only day job a period job asks for.
DayReportRequest records_of(const DayReportRequest& period, std::string day) {
  return DayReportRequest{std::move(day), period.agent, false, true};
}

constexpr std::string_view kPeriodGone =
    "이 기간의 기록이 이 컴퓨터에 더 이상 없어 다시 만들지 않았습니다. 저장된 보고서는 그대로 둡니다.";

// Week and month reports differ only in their key, names and texts.
template <class R>
struct PeriodKindOf;

template <>
struct PeriodKindOf<WeekReport> {
  static constexpr ReportKind period = ReportKind::week;
  static constexpr std::string_view progress = "{}로 주간 요약을 쓰는 중… ({}일)";
  static constexpr std::string_view shape_error = "주간 요약 JSON을 읽지 못했습니다";
  static std::string_view instructions() { return weekly_instructions(); }
  static std::string& key(WeekReport& r) { return r.week_start; }
  static std::optional<uint64_t> end(std::string_view key, int64_t offset) { return week_end(key, offset); }
  static std::optional<WeekReport> load(std::string_view key) { return load_week_report(key); }
  static Status save(const WeekReport& r) { return save_week_report(r); }
  static std::optional<std::string> mirror(const WeekReport& r) { return mirror_week_report(r); }
};

template <>
struct PeriodKindOf<MonthReport> {
  static constexpr ReportKind period = ReportKind::month;
  static constexpr std::string_view progress = "{}로 월간 요약을 쓰는 중… ({}일)";
  static constexpr std::string_view shape_error = "월간 요약 JSON을 읽지 못했습니다";
  static std::string_view instructions() { return monthly_instructions(); }
  static std::string& key(MonthReport& r) { return r.month; }
  static std::optional<uint64_t> end(std::string_view key, int64_t offset) { return month_end(key, offset); }
  static std::optional<MonthReport> load(std::string_view key) { return load_month_report(key); }
  static Status save(const MonthReport& r) { return save_month_report(r); }
  static std::optional<std::string> mirror(const MonthReport& r) { return mirror_month_report(r); }
};

// Decides, runs the agent when needed, saves and mirrors: the part the week
// and the month share once their input and days are made.
template <class R>
Result<R> finish_period(const DayReportRequest& request, std::string key, std::vector<DayLine> days,
                        const PeriodInput& input, int64_t offset_seconds) {
  using K = PeriodKindOf<R>;
  // Days that only spent tokens are listed, but give the agent nothing to
  // sum up: without a day of project work it is not asked.
  const bool worked = std::any_of(days.begin(), days.end(), [](const DayLine& d) { return !d.projects.empty(); });
  R report;
  K::key(report) = key;
  report.days = std::move(days);
  {
    // A stored report is looked at only now, under the lock, so a summary
    // stored while the days were made is seen. A records-only call keeps the
    // stored summary even with `refresh`: it may never lose one.
    auto lock = lock_report_period(K::period, key);
    auto stored = K::load(key);
    // A summary made before its period ended stands until the period is
    // over; then it is made again once, for the whole period.
    const bool current = stored && stored->summary &&
                         (is_final_summary(*stored, offset_seconds) ||
                          now_ms() < K::end(key, offset_seconds).value_or(0));
    if (stored && ((!request.refresh && current) || request.records_only)) {
      stored->days = std::move(report.days);
      return std::move(*stored);
    }
    // Made again without a single day of work (the day reports and
    // transcripts are gone), the report would lose its summary for nothing.
    if (stored && stored->summary && !worked) return Error{std::string(kPeriodGone)};
    if (request.records_only || !worked) {
      report.generated_at = now_ms();
      Status saved = K::save(report);
      if (!saved_in_place(saved)) return Error{saved.error()};
      if (saved.in_place()) report.save_warning = saved.error();
      if (auto warning = K::mirror(report); warning && !report.save_warning) report.save_warning = warning;
      return report;
    }
  }

  summary_jobs::log_line(fmt::format(fmt::runtime(K::progress), agent_display_name(agent_name(request.agent.agent)),
                       report.days.size()));
  report.model = report_model_name(request.agent.model);
  report.provider = request.agent.agent;
  auto answer = ask_agent(request.agent, K::instructions(), input.text);
  if (!answer) {
    report.summary_error = answer.error();
  } else if (auto summary = week_summary_from_value(without_agent_minutes(*answer)); !summary) {
    report.summary_error = answer_shape_failure(K::shape_error, summary.error());
  } else {
    report.summary = std::move(summary).value();
    clip_agent_texts(*report.summary);
    assign_block_minutes(*report.summary, input.time, input.blockers);
    IdSet ids;
    for (const auto& [id, _] : input.time) ids.insert(id);
    for (const auto& [id, _] : input.blockers) ids.insert(id);
    strip_summary_ids(report.summary->time, report.summary->blockers, ids);
    keep_valid_visuals(report.summary->visuals);
  }

  auto lock = lock_report_period(K::period, key);
  std::optional<std::string> failure;
  report.generated_at = now_ms();
  if (!report.summary && report.summary_error) {
    if (auto stored = K::load(key); stored && stored->summary) {
      failure = std::move(report.summary_error);
      report.summary_error.reset();
      report.summary = std::move(stored->summary);
      report.model = std::move(stored->model);
      report.provider = stored->provider;
      // The kept summary speaks for the time it was made: saved as made now,
      // one made before its period ended would pass for final, and would
      // never be made again nor left out of the month.
      report.generated_at = stored->generated_at;
    }
  }
  // In place with its flush failed is saved: the note follows, the answer
  // warns (as for a day).
  Status saved = K::save(report);
  if (!saved_in_place(saved)) return Error{saved.error()};
  if (saved.in_place()) report.save_warning = saved.error();
  if (failure) {
    report.summary_error = std::move(failure);
    return report;
  }
  if (auto warning = K::mirror(report); warning && !report.save_warning) report.save_warning = warning;
  return report;
}

}  // namespace

void assign_block_minutes(WeekSummary& summary, const std::map<std::string, uint64_t>& time_ids,
                          const std::map<std::string, uint64_t>& blocker_ids) {
  std::set<std::string> claimed;
  for (TimeBlock& b : summary.time) {
    std::vector<std::string> kept;
    uint64_t ms = 0;
    for (std::string& id : b.turns) {
      auto it = time_ids.find(id);
      if (it == time_ids.end() || !claimed.insert(id).second) continue;
      ms = saturating_add(ms, it->second);
      kept.push_back(std::move(id));
    }
    b.turns = std::move(kept);
    b.minutes = work_minutes(ms);
  }
  TimeBlock rest;
  rest.label = "묶이지 않은 일";
  uint64_t rest_ms = 0;
  for (const auto& [id, ms] : time_ids) {
    if (claimed.count(id)) continue;
    rest.turns.push_back(id);
    rest_ms = saturating_add(rest_ms, ms);
  }
  rest.minutes = work_minutes(rest_ms);
  if (!rest.turns.empty() && rest.minutes > 0) summary.time.push_back(std::move(rest));
  std::erase_if(summary.time, [](const TimeBlock& b) { return b.minutes == 0; });
  std::stable_sort(summary.time.begin(), summary.time.end(),
                   [](const TimeBlock& a, const TimeBlock& b) { return a.minutes > b.minutes; });

  for (Blocker& b : summary.blockers) {
    std::vector<std::string> kept;
    uint64_t ms = 0;
    for (std::string& id : b.turns) {
      auto it = blocker_ids.find(id);
      if (it == blocker_ids.end() || (!kept.empty() && kept.back() == id)) continue;
      ms = saturating_add(ms, it->second);
      kept.push_back(std::move(id));
    }
    b.turns = std::move(kept);
    b.minutes = work_minutes(ms);
  }
  std::stable_sort(summary.blockers.begin(), summary.blockers.end(),
                   [](const Blocker& a, const Blocker& b) { return a.minutes > b.minutes; });
}

namespace summary_jobs {

Result<WeekReport> summarize_week(const DayReportRequest& request, int64_t offset_seconds, JobMemory& memory) {
  if (!is_day_key(request.date) || !is_real_day(request.date)) return Error{std::string(kBadDateKey)};
  auto monday = week_start(request.date, offset_seconds);
  if (!monday || !is_day_key(*monday)) return Error{std::string(kBadDateKey)};
  if (!parse_local_day(*monday, offset_seconds)) return Error{"date"};
  const std::string today = local_today(offset_seconds);

  PeriodInput input;
  input.text = fmt::format("주 시작: {}\n", *monday);
  std::vector<DayLine> days;
  for (int64_t i = 0; i < 7; ++i) {
    auto day = add_days(*monday, i);
    if (!day) return Error{"date"};
    if (*day > today) break;
    auto r = summarize_day(records_of(request, *day), offset_seconds, memory);
    if (!r) return Error{r.error()};
    // A day with tokens spent but no project is listed too: its use is the
    // week's.
    if (r->digest.projects.empty() && !day_tokens(r->digest)) continue;
    input.text += fmt::format("\n## {}\n", *day);
    write_period_day_lines(input, *r);
    days.push_back(day_line_of(*r));
  }
  return finish_period<WeekReport>(request, *monday, std::move(days), input, offset_seconds);
}

}  // namespace summary_jobs

Result<WeekReport> summarize_week(const DayReportRequest& request, int64_t offset_seconds) {
  summary_jobs::JobMemory memory;
  return summary_jobs::summarize_week(request, offset_seconds, memory);
}

Result<MonthReport> summarize_month(const DayReportRequest& request, int64_t offset_seconds) {
  if (request.date.size() < 7) return Error{std::string(kBadDateKey)};
  const std::string month = request.date.substr(0, 7);
  if (!is_month_key(month) || !is_real_month(month)) return Error{std::string(kBadDateKey)};
  const std::string first = month + "-01";
  const std::string today = local_today(offset_seconds);
  summary_jobs::JobMemory memory;

  PeriodInput input;
  input.text = fmt::format("달: {}\n", month);
  std::vector<DayLine> days;
  auto monday = week_start(first, offset_seconds);
  if (!monday) return Error{"date"};
  for (;;) {
    if (*monday > today) break;
    if (!text::starts_with(*monday, month) && *monday >= first) break;
    auto week = summary_jobs::summarize_week(records_of(request, *monday), offset_seconds, memory);
    if (!week) return Error{week.error()};
    std::vector<DayLine> in_month;
    bool whole = text::starts_with(*monday, month);
    for (const DayLine& d : week->days) {
      if (text::starts_with(d.date, month))
        in_month.push_back(d);
      else
        whole = false;
    }
    // A week summary made before the week ended leaves out the rest of the
    // week: the month takes such a week from its days.
    if (whole && is_final_summary(*week, offset_seconds) && !week->summary->time.empty() && !in_month.empty()) {
      write_period_week_lines(input, *week);
    } else {
      input.text += fmt::format("\n## 주 {} (날짜별)\n", *monday);
      for (const DayLine& d : in_month) {
        auto r = summary_jobs::summarize_day(records_of(request, d.date), offset_seconds, memory);
        if (!r) return Error{r.error()};
        input.text += fmt::format("\n### {}\n", d.date);
        write_period_day_lines(input, *r);
      }
    }
    days.insert(days.end(), in_month.begin(), in_month.end());
    monday = add_days(*monday, 7);
    if (!monday) return Error{"date"};
  }
  return finish_period<MonthReport>(request, month, std::move(days), input, offset_seconds);
}

}  // namespace kelto
