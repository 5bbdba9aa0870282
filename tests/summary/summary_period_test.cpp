// Weekly and monthly summaries: the compact input with its ids, the minutes
// taken from the ids an answer lists, and the jobs end to end over stored
// day reports with a fake Claude Code.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "digest/work_time.h"
#include "notes/writer.h"
#include "reports/daily.h"
#include "summary/report_builders.h"
#include "summary/summary_jobs.h"
#include "summary/summary_world.h"
#include "flush_faults.h"

namespace kelto {
namespace {

using json::Json;
using test::day_request;
using test::day_summary;
using test::read_file;
using test::SummaryWorld;
using test::Transcript;

ProjectDigest project(const std::string& name, uint64_t minutes) {
  ProjectDigest p = test::make_project(name, "/w/" + name, {}, minutes);
  p.sessions.clear();
  return p;
}

TEST(PeriodInput, DayWithSummaryButNoTimeBlocksGetsProjectEntries) {
  Report r = test::make_report("2025-09-22", {project("web", 30), project("api", 0)});
  Commit c;
  c.subject = "로그인 수정";
  r.digest.projects[0].commits.push_back(c);
  r.summary->headline = "로그인 정리";
  Blocker b = test::make_blocker("테스트 실패", "", {"t1"}, "web");
  b.minutes = 12;
  b.signal = "make test 세 번";
  b.cause = "픽스처";
  r.summary->blockers = {b};
  r.summary->projects = {{"web", "로그인을 고쳤다.", {"로그인"}, {"숨은 일"}, {"배포"}}};

  PeriodInput in;
  write_period_day_lines(in, r);
  EXPECT_EQ(in.text,
            "- 시간 [09-22.P1] web 작업 (web) 30분\n"
            "요약: 로그인 정리\n"
            "- 막힘 [09-22.B1] 테스트 실패 (web) 12분, 안 풀림: make test 세 번 / 원인: 픽스처\n"
            "- web: 로그인을 고쳤다.\n"
            "  - 한 일: 로그인\n"
            "  - 다음: 배포\n"
            "  - 커밋: 로그인 수정\n");
  EXPECT_EQ(in.time, (std::map<std::string, uint64_t>{{"09-22.P1", 30 * 60000}}));
  EXPECT_EQ(in.blockers, (std::map<std::string, uint64_t>{{"09-22.B1", 12 * 60000}}));
}

// Two projects worked on side by side for one hour: each project's own
// timeline holds the whole hour, the day's shared one holds it once. The
// period's entries take each project's requests on the shared timeline, so
// they add up to the day (an hour), not to two hours.
TEST(PeriodInput, ProjectsWorkedSideBySideAddUpToTheDay) {
  Report r = test::make_report("2025-09-23",
                               {test::make_project("a", "/w/a", {{"t1", 40 * 60000}, {"t3", 0}}, 60),
                                test::make_project("b", "/w/b", {{"t2", 20 * 60000 + 59999}}, 60),
                                test::make_project("c", "/w/c", {{"t4", 29000}}, 1)},
                               {}, true, false);
  r.digest.metrics.active_minutes = 60;
  PeriodInput in;
  write_period_day_lines(in, r);
  EXPECT_EQ(in.time, (std::map<std::string, uint64_t>{{"09-23.P1", 40 * 60000}, {"09-23.P2", 20 * 60000 + 59999}}));
}

TEST(PeriodInput, DayWithoutSummaryShowsFiguresCommitsAndThreeRecaps) {
  Report r = test::make_report("2025-09-23", {project("a", 0), project("b", 12), project("c", 30)}, {}, true, false);
  ProjectDigest& b = r.digest.projects[1];
  b.metrics.prompts = 2;
  b.metrics.commits = 1;
  Commit c;
  c.subject = "b 커밋";
  b.commits.push_back(c);
  SessionDigest untitled;
  untitled.recaps = {"r1"};
  SessionDigest titled;
  titled.title = "세션 제목";
  titled.recaps = {"r1", "r2", "r3", "r4", "r5"};
  b.sessions = {untitled, titled};

  PeriodInput in;
  write_period_day_lines(in, r);
  EXPECT_EQ(in.text,
            "- 시간 [09-23.P2] b 작업 (b) 12분\n"
            "- 시간 [09-23.P3] c 작업 (c) 30분\n"
            "- a: 작업 0분, 요청 0, 커밋 0\n"
            "- b: 작업 12분, 요청 2, 커밋 1\n"
            "  - 커밋: b 커밋\n"
            "  - 요약: r1\n"
            "  - 세션: 세션 제목\n"
            "  - 요약: r1\n"
            "  - 요약: r2\n"
            "  - 요약: r3\n"
            "- c: 작업 30분, 요청 0, 커밋 0\n");
  EXPECT_EQ(in.time, (std::map<std::string, uint64_t>{{"09-23.P2", 12 * 60000}, {"09-23.P3", 30 * 60000}}));
  EXPECT_TRUE(in.blockers.empty());
}

TEST(PeriodInput, EmptyNotesAreLeftOutOfDaysButNotOfWeeks) {
  Report r = test::make_report("2025-09-24", {project("web", 25)});
  r.summary->headline = "h";
  r.summary->time = {{"라벨", "web", {"t1"}, "", 20}, {"둘", "web", {"t2"}, "메모", 5}};
  PeriodInput in;
  write_period_day_lines(in, r);
  EXPECT_EQ(in.text.substr(0, in.text.find("요약:")),
            "- 시간 [09-24.T1] 라벨 (web) 20분\n- 시간 [09-24.T2] 둘 (web) 5분: 메모\n");

  // Two weeks given by their summaries, both with a first block: their ids
  // differ by the week key, so their minutes stay apart.
  auto week = [](const std::string& monday, uint64_t minutes) {
    WeekReport w;
    w.week_start = monday;
    w.summary = WeekSummary{};
    w.summary->headline = "주 제목";
    w.summary->time = {{"라벨", "web", {}, "", minutes}};
    Blocker b = test::make_blocker("막힘", "", {}, "web", true);
    b.minutes = 10;
    b.signal = "근거";
    b.cause = "원인";
    w.summary->blockers = {b};
    w.summary->projects = {{"web", "요약", {"a"}, {"b"}, {"c"}}};
    return w;
  };
  PeriodInput month;
  write_period_week_lines(month, week("2025-09-22", 40));
  write_period_week_lines(month, week("2025-09-29", 7));
  EXPECT_EQ(month.text.substr(0, month.text.find("\n## 주 2025-09-29")),
            "\n## 주 2025-09-22 (주간 요약)\n"
            "요약: 주 제목\n"
            "- 시간 [W09-22.T1] 라벨 (web) 40분: \n"
            "- 막힘 [W09-22.B1] 막힘 (web) 10분, 풀림: 근거 / 원인: 원인\n"
            "- web: 요약\n"
            "  - 나간 것: a\n"
            "  - 이어지는 것: b\n");
  EXPECT_EQ(month.time, (std::map<std::string, uint64_t>{{"W09-22.T1", 40 * 60000}, {"W09-29.T1", 7 * 60000}}));
  EXPECT_EQ(month.blockers, (std::map<std::string, uint64_t>{{"W09-22.B1", 10 * 60000}, {"W09-29.B1", 10 * 60000}}));
}

TimeBlock block(const std::string& label, std::vector<std::string> ids) { return {label, "p", std::move(ids), "", 99}; }

// A period's block took its days' blocks' minutes, each rounded down, and
// summed them: a week's only block said 19 minutes under a week of 21, and
// a blocker of three days' 2.2 minutes of requests said none. It sums their
// work time and rounds that once, as a day's block does its requests'.
TEST(PeriodMinutes, APeriodsBlockRoundsItsDaysWorkTimeOnce) {
  auto day = [](const std::string& date, uint64_t ms, uint64_t blocked_ms) {
    Report r = test::make_report(date, {test::make_project("web", "/w/web", {{"t1", ms}, {"t2", blocked_ms}}, 0)});
    r.summary->time = {{"일", "web", {"t1", "t2"}, "", work_minutes(ms + blocked_ms)}};
    Blocker b = test::make_blocker("테스트 실패", "", {"t2"}, "web");
    b.minutes = work_minutes(blocked_ms);
    r.summary->blockers = {b};
    return r;
  };
  PeriodInput in;
  write_period_day_lines(in, day("2025-09-22", 6 * 60000 + 10000, 44000));
  write_period_day_lines(in, day("2025-09-23", 6 * 60000 + 10000, 44000));
  write_period_day_lines(in, day("2025-09-24", 6 * 60000 + 52000, 44000));
  WeekSummary s;
  s.time = {block("한 주", {"09-22.T1", "09-23.T1", "09-24.T1"})};
  s.blockers = {test::make_blocker("테스트 실패", "", {"09-22.B1", "09-23.B1", "09-24.B1"})};
  assign_block_minutes(s, in.time, in.blockers);
  ASSERT_EQ(s.time.size(), 1u);
  EXPECT_EQ(s.time[0].minutes, 21u);  // 21.4 minutes; the days said 6 + 6 + 7
  ASSERT_EQ(s.blockers.size(), 1u);
  EXPECT_EQ(s.blockers[0].minutes, 2u);  // 2.2 minutes; each day said 0
}

TEST(PeriodMinutes, OnlyKnownIdsCountAndEachOnce) {
  constexpr uint64_t m = 60000;
  const std::map<std::string, uint64_t> time = {{"09-22.T1", 30 * m}, {"09-22.T2", 10 * m}, {"09-23.P1", 5 * m}, {"09-24.T1", 0}};
  const std::map<std::string, uint64_t> blockers = {{"09-22.B1", 7 * m}, {"09-23.B1", 3 * m}};
  struct Case {
    const char* name;
    std::vector<TimeBlock> blocks;
    std::vector<std::pair<std::string, uint64_t>> want;  // label, minutes, in order
    std::vector<std::vector<std::string>> want_ids;
  };
  const Case cases[] = {
      {"unknown and repeated ids dropped, the rest gathered",
       {block("a", {"09-22.T2", "10-01.T1", "09-22.T2"}), block("b", {"09-22.T2", "09-22.T1"})},
       {{"b", 30}, {"a", 10}, {"묶이지 않은 일", 5}},
       {{"09-22.T1"}, {"09-22.T2"}, {"09-23.P1", "09-24.T1"}}},
      {"unclaimed ids worth nothing make no block; empty blocks go",
       {block("a", {"09-22.T1", "09-22.T2", "09-23.P1"}), block("none", {"x"}), block("zero", {"09-24.T1"})},
       {{"a", 45}},
       {{"09-22.T1", "09-22.T2", "09-23.P1"}}},
      {"equal minutes keep their order",
       {block("first", {"09-22.T2"}), block("second", {"09-23.P1", "09-24.T1"}), block("third", {"09-22.T1"})},
       {{"third", 30}, {"first", 10}, {"second", 5}},
       {{"09-22.T1"}, {"09-22.T2"}, {"09-23.P1", "09-24.T1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WeekSummary s;
    s.time = c.blocks;
    assign_block_minutes(s, time, blockers);
    std::vector<std::pair<std::string, uint64_t>> got;
    std::vector<std::vector<std::string>> ids;
    for (const TimeBlock& b : s.time) {
      got.emplace_back(b.label, b.minutes);
      ids.push_back(b.turns);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ids, c.want_ids);
  }

  WeekSummary s;
  s.blockers = {test::make_blocker("small", "", {"09-23.B1", "09-23.B1", "x"}),
                test::make_blocker("big", "", {"09-22.B1", "09-23.B1", "09-22.B1"})};
  assign_block_minutes(s, time, blockers);
  ASSERT_EQ(s.blockers.size(), 2u);
  EXPECT_EQ(s.blockers[0].title, "big");
  EXPECT_EQ(s.blockers[0].minutes, 17u);  // only a repeat next to itself is dropped
  EXPECT_EQ(s.blockers[1].turns, std::vector<std::string>{"09-23.B1"});
  EXPECT_EQ(s.blockers[1].minutes, 3u);
}

// Stored reports are outside input: work times near the top of the range
// add up to the largest count, as the day's sums do, never wrapping to a
// small one.
TEST(PeriodMinutes, SumsStopAtTheLargestCount) {
  const uint64_t half = UINT64_MAX / 2 + 1;
  const std::map<std::string, uint64_t> time = {{"09-22.T1", half}, {"09-22.T2", half}, {"09-23.T1", half},
                                                {"09-23.T2", half}};
  const std::map<std::string, uint64_t> blockers = {{"09-22.B1", half}, {"09-23.B1", half}};
  WeekSummary s;
  s.time = {block("a", {"09-22.T1", "09-22.T2"})};
  s.blockers = {test::make_blocker("b", "", {"09-22.B1", "09-23.B1"})};
  assign_block_minutes(s, time, blockers);
  ASSERT_EQ(s.time.size(), 2u);
  EXPECT_EQ(s.time[0].minutes, work_minutes(UINT64_MAX));
  EXPECT_EQ(s.time[1].label, "묶이지 않은 일");
  EXPECT_EQ(s.time[1].minutes, work_minutes(UINT64_MAX));
  EXPECT_EQ(s.blockers[0].minutes, work_minutes(UINT64_MAX));
}

Json week_answer(const std::vector<std::string>& ids, const std::string& headline = "한 주 제목") {
  Json t = Json::array();
  for (const auto& id : ids) t.push_back(id);
  return {{"headline", headline},
          {"time", Json::array({{{"label", "결제"}, {"project", "shop"}, {"turns", t}, {"note", "03-10.T1에서 09-22.T1 꾸준히"},
                                             {"minutes", "10"}}})},
          {"blockers", Json::array()},
          {"visuals", Json::array({{{"title", "흐름"}, {"mermaid", "graph LR\n A-->B"}, {"caption", "c"}}})},
          {"projects", Json::array({{{"name", "shop"},
                                     {"summary", "결제를 고쳤다."},
                                     {"shipped", Json::array({"결제"})},
                                     {"ongoing", Json::array()},
                                     {"next", Json::array()}}})}};
}

uint64_t block_minutes(const Report& r) {
  uint64_t m = 0;
  for (const TimeBlock& b : r.summary->time) m += b.minutes;
  return m;
}

// A past week: Monday 2025-03-10, work on Monday and Wednesday.
TEST(WeeklySummary, MadeFromTheDaysThenReusedAndNeverLostToAFailure) {
  SummaryWorld w;
  w.use_mirror();
  w.work_on("2025-03-10", {"09:00"}, "s1", "월요일 커밋");
  w.work_on("2025-03-12", {"09:00", "11:00"}, "s2");
  w.set_summary(day_summary("월요일", {"t1"}));
  auto monday = summarize_day(day_request("2025-03-10"), 0);
  ASSERT_TRUE(monday && monday->summary);

  w.set_summary(week_answer({"03-10.T1", "03-12.P1", "03-12.P1", "02-01.T1"}));
  testing::internal::CaptureStderr();
  auto r = summarize_week(day_request("2025-03-12"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(err, "Claude Code로 주간 요약을 쓰는 중… (2일)\n");

  std::string input = w.last_input();
  EXPECT_EQ(input.rfind("주 시작: 2025-03-10\n\n## 2025-03-10\n- 시간 [03-10.T1] 결제 화면 (shop) ", 0), 0u) << input;
  EXPECT_NE(input.find("\n## 2025-03-12\n- 시간 [03-12.P1] shop 작업 (shop) "), std::string::npos) << input;
  EXPECT_NE(input.find("  - 커밋: 월요일 커밋\n"), std::string::npos);

  // Every day of the week has its records now; only worked days are listed.
  for (int d = 10; d <= 16; ++d) EXPECT_TRUE(fs::exists(w.report_path("2025-03-" + std::to_string(d)))) << d;
  ASSERT_EQ(r->days.size(), 2u);
  EXPECT_EQ(r->days[0].headline, "월요일");
  EXPECT_FALSE(r->days[1].headline);
  Report wednesday = *load_day_report("2025-03-12");
  EXPECT_FALSE(wednesday.summary);

  ASSERT_TRUE(r->summary);
  ASSERT_EQ(r->summary->time.size(), 1u);
  EXPECT_EQ(r->summary->time[0].turns, (std::vector<std::string>{"03-10.T1", "03-12.P1"}));
  EXPECT_EQ(r->summary->time[0].minutes,
            block_minutes(*monday) + wednesday.digest.projects[0].metrics.active_minutes);
  // The input's ids are taken out of texts, others stay; the agent's minutes
  // (here a text) are no fault.
  EXPECT_EQ(r->summary->time[0].note, "09-22.T1 꾸준히");
  EXPECT_TRUE(r->summary->visuals.empty());  // not a flowchart
  EXPECT_EQ(r->model, "sonnet");
  EXPECT_EQ(read_file(w.data / "reports" / "week-2025-03-10.json"), serialize_week_report(*r));
  EXPECT_TRUE(fs::exists(w.dir / "vault" / "weekly" / "2025-W11.md"));

  // Reused: fresh days in the answer, the file as it was.
  WeekReport old = *r;
  old.days.pop_back();
  ASSERT_TRUE(save_week_report(old));
  auto again = summarize_week(day_request("2025-03-16"), 0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(w.runs(), 2u);
  EXPECT_EQ(again->summary, r->summary);
  EXPECT_EQ(again->days.size(), 2u);
  EXPECT_EQ(load_week_report("2025-03-10")->days.size(), 1u);

  // A failed or misshapen refresh keeps the stored summary.
  for (const std::string& printed : {std::string(R"({"type":"result","is_error":true,"result":"boom"})"),
                                     test::claude_answer(Json{{"headline", 1}})}) {
    w.set_answer(printed);
    auto failed = summarize_week(day_request("2025-03-10", true), 0);
    ASSERT_TRUE(failed) << failed.error();
    ASSERT_TRUE(failed->summary_error);
    EXPECT_EQ(failed->summary, r->summary);
    WeekReport stored = *load_week_report("2025-03-10");
    EXPECT_EQ(stored.summary, r->summary);
    EXPECT_FALSE(stored.summary_error);
  }
  EXPECT_EQ(summarize_week(day_request("2025-03-10", true), 0)->summary_error->rfind("주간 요약 JSON을 읽지 못했습니다: ", 0),
            0u);
}

// A week's answer nested 300,000 levels deep ended the app as the checks
// copied it: now the failure of the run, stored as the summary_error.
TEST(WeeklySummary, AnAnswerNestedTooDeepIsAFailureOfTheRun) {
  SummaryWorld w;
  w.work_on("2025-03-10", {"09:00"}, "s1");
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  w.set_answer(R"({"type":"result","is_error":false,"result":")" + deep + "\"}");
  auto r = summarize_week(day_request("2025-03-12"), 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->summary);
  EXPECT_EQ(r->summary_error,
            "요약 JSON을 읽지 못했습니다: 에이전트의 답이 읽을 수 있는 JSON이 아닙니다. 다시 만들어 보고, 되풀이되면 "
            "설정 > 설정 탭 > 요약에서 다른 모델이나 에이전트를 골라 주세요. (1번째 줄 65번째 글자에서 64단계보다 깊게 "
            "겹쳐 있습니다)");
  EXPECT_EQ(read_file(w.data / "reports" / "week-2025-03-10.json"), serialize_week_report(*r));
}

// Saved in place but the flush of the reports folder failed: the note
// follows and the answer warns, as for a day.
TEST(WeeklySummary, AWeekInPlaceWhoseFlushFailedStillGetsItsNote) {
  SummaryWorld w;
  w.use_mirror();
  w.work_on("2025-03-10", {"09:00"}, "s1", "월요일 커밋");
  w.set_summary(day_summary("월요일", {"t1"}));
  ASSERT_TRUE(summarize_day(day_request("2025-03-10"), 0));
  w.set_summary(week_answer({"03-10.T1"}));
  Result<WeekReport> r = err("not run");
  {
    test::FolderFlushesFail flushes(w.data / "reports", EIO);
    r = summarize_week(day_request("2025-03-12"), 0);
  }
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->summary);
  ASSERT_TRUE(r->save_warning);
  EXPECT_NE(r->save_warning->find("전원이 나가면 잃을 수 있습니다"), std::string::npos) << *r->save_warning;
  WeekReport stored = *r;
  stored.save_warning.reset();
  EXPECT_EQ(read_file(w.data / "reports" / "week-2025-03-10.json"), serialize_week_report(stored));
  EXPECT_TRUE(fs::exists(w.dir / "vault" / "weekly" / "2025-W11.md"));
}

TEST(WeeklySummary, WeekWithoutWorkIsStoredWithoutAskingTheAgent) {
  SummaryWorld w;
  auto r = summarize_week(day_request("2025-03-12"), 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->days.empty());
  EXPECT_FALSE(r->summary);
  EXPECT_FALSE(r->model);
  EXPECT_EQ(w.runs(), 0u);
  EXPECT_EQ(read_file(w.data / "reports" / "week-2025-03-10.json"), serialize_week_report(*r));
  EXPECT_EQ(summarize_week(day_request("2025-03-32"), 0).error(), kBadDateKey);
}

TEST(WeeklySummary, DaysAfterTodayAreNotLookedAt) {
  SummaryWorld w;
  const std::string today = local_today(0);
  w.work_on(today, {"00:01"}, "s1");
  w.set_summary(week_answer({}));
  auto r = summarize_week(day_request(today, false, true), 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(w.runs(), 0u);
  ASSERT_EQ(r->days.size(), 1u);
  EXPECT_EQ(r->days[0].date, today);
  for (const auto& name : test::names_in(w.data / "reports")) {
    if (name.rfind("week-", 0) == 0) continue;
    EXPECT_LE(name.substr(0, 10), today) << name;
  }
}

// Three projects commit on the same day: in what the week's agent reads,
// each commit stands under the project that made it, also under a day
// summary; a project the summary leaves out keeps its commits under its own
// figures.
TEST(WeeklySummary, EachCommitStandsUnderItsOwnProject) {
  SummaryWorld w;
  const std::vector<std::string> names = {"alpha", "beta", "gamma", "delta"};
  int n = 0;
  for (const std::string& name : names) {
    fs::path repo = w.other_repo(name);
    ++n;
    w.work_in(repo, "2025-03-10", {fmt::format("0{}:00", n)}, "s-" + name);
    for (int k = 1; k <= (name == "delta" ? 1 : 3); ++k)
      test::commit_file(repo, fmt::format("{}{}.txt", name, k), "x", fmt::format("{} 커밋 {}", name, k),
                        *parse_rfc3339_ms(fmt::format("2025-03-10T0{}:1{}:00.000Z", n, k)) / 1000);
  }
  Json projects = Json::array();
  for (const std::string name : {"gamma", "alpha", "beta"})
    projects.push_back({{"name", name},
                        {"summary", name + " 정리"},
                        {"done", Json::array({name + " 일"})},
                        {"in_progress", Json::array()},
                        {"next", Json::array()}});
  Json day = day_summary("세 프로젝트", {"t1", "t2", "t3", "t4"});
  day["projects"] = projects;
  w.set_summary(day);
  ASSERT_TRUE(summarize_day(day_request("2025-03-10"), 0));
  w.set_summary(week_answer({"03-10.T1"}));
  auto r = summarize_week(day_request("2025-03-10"), 0);
  ASSERT_TRUE(r) << r.error();

  const Report stored = *load_day_report("2025-03-10");
  uint64_t delta_minutes = 0;
  for (const ProjectDigest& p : stored.digest.projects)
    if (p.name == "delta") delta_minutes = p.metrics.active_minutes;
  const std::string input = w.last_input();
  const size_t from = input.find("- gamma: ");
  ASSERT_NE(from, std::string::npos) << input;
  EXPECT_EQ(input.substr(from),
            "- gamma: gamma 정리\n"
            "  - 한 일: gamma 일\n"
            "  - 커밋: gamma 커밋 1\n"
            "  - 커밋: gamma 커밋 2\n"
            "  - 커밋: gamma 커밋 3\n"
            "- alpha: alpha 정리\n"
            "  - 한 일: alpha 일\n"
            "  - 커밋: alpha 커밋 1\n"
            "  - 커밋: alpha 커밋 2\n"
            "  - 커밋: alpha 커밋 3\n"
            "- beta: beta 정리\n"
            "  - 한 일: beta 일\n"
            "  - 커밋: beta 커밋 1\n"
            "  - 커밋: beta 커밋 2\n"
            "  - 커밋: beta 커밋 3\n" +
                fmt::format("- delta: 작업 {}분, 요청 1, 커밋 1\n", delta_minutes) +
                "  - 커밋: delta 커밋 1\n");
  ASSERT_EQ(r->days.size(), 1u);
  EXPECT_EQ(r->days[0].commits, 10u);
}

// A team repository: `git log --all` brings a colleague's commit of a
// fetched branch into the day. Wherever commits are listed or counted (the
// day's input, the week's and the month's, the day note) it carries its
// author, and the user's own count and lines stand beside the whole.
TEST(PeriodSummaries, AColleaguesCommitIsMarkedWhereverCommitsAreListed) {
  SummaryWorld w;
  test::git_in(w.repo, {"config", "--global", "user.email", "me@example.com"});
  w.work_on("2025-03-10", {"09:00"}, "s1", "my change");
  // The colleague's commit, as a fetch leaves it: on a branch of its own.
  test::git_in(w.repo, {"checkout", "-q", "-b", "origin-main"});
  test::commit_file(w.repo, "alpha.txt", "a\nb\nc\n", "alpha: colleague's change",
                    *parse_rfc3339_ms("2025-03-10T10:00:00.000Z") / 1000, {"Kim", "kim@example.com"});
  test::git_in(w.repo, {"checkout", "-q", "main"});

  ASSERT_TRUE(summarize_day(day_request("2025-03-10", false, true), 0));
  const Report day = *load_day_report("2025-03-10");
  ASSERT_EQ(day.digest.projects.size(), 1u);
  const ProjectDigest& shop = day.digest.projects[0];
  ASSERT_EQ(shop.commits.size(), 2u);
  EXPECT_EQ(shop.metrics.my_commits, 1u);
  EXPECT_EQ(own_line_counts(shop.commits), (LineCounts{1, 0}));

  const std::string day_input = build_day_input(day.digest, std::nullopt, {}, 0);
  EXPECT_NE(day_input.find(", 커밋 2(내 커밋 1) (+4 -0, 내 커밋 +1 -0)\n"), std::string::npos) << day_input;
  EXPECT_NE(day_input.find(": alpha: colleague's change (+3 -0) (다른 사람: Kim)\n"), std::string::npos) << day_input;
  const std::string note = render_day_note(day, {});
  EXPECT_NE(note.find(" · 커밋 2 · 내 커밋 1 · +4 −0 (내 커밋 +1 −0)"), std::string::npos) << note;

  // The month and the week of a day without summary: the day's figures
  // and commits.
  const std::string marked = "  - 커밋: my change\n  - 커밋: alpha: colleague's change (다른 사람: Kim)\n";
  w.set_summary(week_answer({"03-10.P1"}));
  ASSERT_TRUE(summarize_month(day_request("2025-03"), 0));
  EXPECT_NE(w.last_input().find(", 커밋 2(내 커밋 1)\n" + marked), std::string::npos) << w.last_input();
  ASSERT_TRUE(summarize_week(day_request("2025-03-10"), 0));
  EXPECT_NE(w.last_input().find(", 커밋 2(내 커밋 1)\n" + marked), std::string::npos) << w.last_input();

  // With the day summarised: its project's commits.
  w.set_summary(day_summary("결제 화면", {"t1"}));
  ASSERT_TRUE(summarize_day(day_request("2025-03-10", true), 0));
  w.set_summary(week_answer({"03-10.T1"}));
  ASSERT_TRUE(summarize_week(day_request("2025-03-10", true), 0));
  EXPECT_NE(w.last_input().find("  - 다음: 배포 스크립트\n" + marked), std::string::npos) << w.last_input();
}

// A day on which only a subagent spent tokens (its session's last request
// was days before) has no project, but its use is the period's: the week
// and the month list it with its figures, count it in their totals and say
// what it was. A week with no other day is listed without asking the agent.
TEST(PeriodSummaries, ADayThatOnlySpentTokensIsListed) {
  SummaryWorld w;
  w.work_on("2025-03-10", {"09:00"}, "s1", "월요일 커밋");
  Transcript t;
  t.cwd = w.repo.string();
  t.prompt("2025-03-10T23:00:00.000Z", "긴 검사 돌려줘");
  const Json spent_tokens = {{"input_tokens", 400000}, {"output_tokens", 31699}};
  t.assistant("2025-03-12T10:00:00.000Z", Json::array(), "m-1", "claude-sonnet-4-5-20250929", spent_tokens, nullptr,
              true);
  t.assistant("2025-03-19T10:00:00.000Z", Json::array(), "m-2", "claude-sonnet-4-5-20250929", spent_tokens, nullptr,
              true);
  t.write(w.home / ".claude" / "projects" / "-work-shop" / "s2.jsonl");

  // The month first: its weeks, made records-only, are then given day by day.
  w.set_summary(week_answer({"03-10.P1"}, "삼월"));
  auto month = summarize_month(day_request("2025-03"), 0);
  ASSERT_TRUE(month) << month.error();
  const std::string month_input = w.last_input();
  auto week = summarize_week(day_request("2025-03-12"), 0);
  ASSERT_TRUE(week) << week.error();
  EXPECT_EQ(w.runs(), 2u);

  const Report worked = *load_day_report("2025-03-10");
  const Report spent = *load_day_report("2025-03-12");
  ASSERT_TRUE(spent.digest.projects.empty());
  ASSERT_TRUE(worked.digest.metrics.usage && spent.digest.metrics.usage);
  const Usage& u = *spent.digest.metrics.usage;
  ASSERT_EQ(u.tokens.total(), 431699u);
  ASSERT_GT(u.cost, 0.0);
  const std::string line =
      fmt::format("\n- 기록된 프로젝트 작업 없이 토큰만 썼습니다: 토큰 432K, 환산 비용 {}\n", format_cost(u.cost));
  EXPECT_NE(w.last_input().find("\n## 2025-03-12" + line), std::string::npos) << w.last_input();
  EXPECT_NE(month_input.find("\n### 2025-03-12" + line), std::string::npos) << month_input;
  EXPECT_NE(month_input.find("\n### 2025-03-19" + line), std::string::npos) << month_input;

  struct Totals {
    std::vector<std::string> dates;
    uint64_t tokens = 0;
    double cost = 0;
  };
  auto totals = [](const std::vector<DayLine>& days) {
    Totals sum;
    for (const DayLine& d : days) {
      sum.dates.push_back(d.date);
      sum.tokens += d.tokens.value_or(0);
      sum.cost += d.cost.value_or(0);
    }
    return sum;
  };
  const uint64_t worked_tokens = worked.digest.metrics.usage->tokens.total();
  const double worked_cost = worked.digest.metrics.usage->cost;
  Totals of_week = totals(week->days);
  EXPECT_EQ(of_week.dates, (std::vector<std::string>{"2025-03-10", "2025-03-12"}));
  EXPECT_EQ(of_week.tokens, worked_tokens + 431699);
  EXPECT_DOUBLE_EQ(of_week.cost, worked_cost + u.cost);
  Totals of_month = totals(month->days);
  EXPECT_EQ(of_month.dates, (std::vector<std::string>{"2025-03-10", "2025-03-12", "2025-03-19"}));
  EXPECT_EQ(of_month.tokens, worked_tokens + 2 * 431699);
  EXPECT_DOUBLE_EQ(of_month.cost, worked_cost + 2 * u.cost);
  const DayLine& only_usage = week->days[1];
  EXPECT_EQ(only_usage.minutes, 0u);
  EXPECT_EQ(only_usage.commits, 0u);
  EXPECT_TRUE(only_usage.projects.empty());
  EXPECT_EQ(read_file(w.data / "reports" / "week-2025-03-10.json"), serialize_week_report(*week));

  // A week whose only day spent tokens: listed, the agent not asked.
  auto quiet = summarize_week(day_request("2025-03-19"), 0);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(w.runs(), 2u);
  ASSERT_EQ(quiet->days.size(), 1u);
  EXPECT_EQ(quiet->days[0].date, "2025-03-19");
  EXPECT_EQ(quiet->days[0].tokens, 431699u);
  EXPECT_FALSE(quiet->summary);
}

// October 2025 begins on a Wednesday: its first week is given day by day
// from the first on; the week of the 6th by its summary; the week of the
// 27th runs into November and is given day by day.
TEST(MonthlySummary, WeeksGivenByTheirSummaryOrDayByDay) {
  SummaryWorld w;
  w.use_mirror();
  w.work_on("2025-09-30", {"09:00"}, "s0");
  w.work_on("2025-10-01", {"09:00"}, "s1");
  w.work_on("2025-10-07", {"09:00"}, "s2");
  w.work_on("2025-10-21", {"09:00"}, "s3");
  w.set_summary(day_summary("10월 7일", {"t1"}));
  ASSERT_TRUE(summarize_day(day_request("2025-10-07"), 0));
  w.set_summary(week_answer({"10-07.T1"}, "둘째 주"));
  auto week = summarize_week(day_request("2025-10-07"), 0);
  ASSERT_TRUE(week && week->summary) << (week ? "" : week.error());

  w.set_summary(week_answer({"W10-06.T1", "10-01.P1", "10-21.P1"}, "시월"));
  testing::internal::CaptureStderr();
  auto r = summarize_month(day_request("2025-10"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(err, "Claude Code로 월간 요약을 쓰는 중… (3일)\n");

  std::string input = w.last_input();
  EXPECT_EQ(input.rfind("달: 2025-10\n\n## 주 2025-09-29 (날짜별)\n\n### 2025-10-01\n- 시간 [10-01.P1]", 0), 0u) << input;
  EXPECT_EQ(input.find("2025-09-30"), std::string::npos);
  EXPECT_NE(input.find("\n## 주 2025-10-06 (주간 요약)\n요약: 둘째 주\n- 시간 [W10-06.T1] 결제 (shop) "),
            std::string::npos)
      << input;
  EXPECT_NE(input.find("\n## 주 2025-10-13 (날짜별)\n\n## 주 2025-10-20 (날짜별)\n\n### 2025-10-21\n"),
            std::string::npos);
  EXPECT_NE(input.find("\n## 주 2025-10-27 (날짜별)\n"), std::string::npos);
  EXPECT_EQ(input.find("## 주 2025-11"), std::string::npos);

  std::vector<std::string> dates;
  for (const DayLine& d : r->days) dates.push_back(d.date);
  EXPECT_EQ(dates, (std::vector<std::string>{"2025-10-01", "2025-10-07", "2025-10-21"}));
  ASSERT_TRUE(r->summary);
  uint64_t expected = week->summary->time[0].minutes;
  for (const char* d : {"2025-10-01", "2025-10-21"})
    expected += load_day_report(d)->digest.projects[0].metrics.active_minutes;
  EXPECT_EQ(r->summary->time.at(0).minutes, expected);
  EXPECT_EQ(read_file(w.data / "reports" / "month-2025-10.json"), serialize_month_report(*r));
  EXPECT_TRUE(fs::exists(w.dir / "vault" / "monthly" / "2025-10.md"));

  EXPECT_EQ(summarize_month(day_request("2025-1"), 0).error(), kBadDateKey);
}

// One month job builds each day's digest once, today's included, though it
// reaches today through its week and again day by day.
TEST(MonthlySummary, EachDigestIsBuiltOncePerJob) {
  SummaryWorld w;
  const std::string today = local_today(0);
  w.work_on(today, {"00:01"}, "s1");
  std::map<std::string, int> built;
  summary_jobs::set_pause_point([&](std::string_view point) {
    if (point.rfind("day-digest ", 0) == 0) ++built[std::string(point.substr(11))];
  });
  auto r = summarize_month(day_request(today, false, true), 0);
  summary_jobs::set_pause_point(nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(built[today], 1);
  for (const auto& [day, n] : built) EXPECT_EQ(n, 1) << day;
  EXPECT_EQ(w.runs(), 0u);
}

}  // namespace
}  // namespace kelto
