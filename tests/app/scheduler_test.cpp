// Scheduler passes with an injected clock and report maker: which period
// each pass makes, the event after a day report, the notification, the
// spinner count on every way out, and no second try in the same run.
#include <gtest/gtest.h>

#include <stdexcept>

#include "commands/scheduler.h"
#include "commands/summaries.h"
#include "reports/reports.h"
#include "settings.h"
#include "shared/time.h"
#include "shell_fake.h"
#include "support.h"

using namespace kelto;
using namespace kelto::commands;
using test::SentNotification;

namespace {

// Converts a UTC date and time to epoch milliseconds: whole days times 86,400,000 plus minutes of
// the day times 60,000, so 18:00 adds 1,080 × 60,000 = 64,800,000.
uint64_t utc_ms(int64_t y, uint32_t mo, uint32_t d, int64_t h, int64_t mi) {
  return static_cast<uint64_t>(days_from_date(y, mo, d) * 86400000 + (h * 60 + mi) * 60000);
}

// Drives AutoSummaryScheduler with a fake report maker and a clock held in `now`, so each test
// decides the time and what each run answers.
struct SchedulerPasses : test::WithRecordingShell {
  fs::path data;
  uint64_t now = utc_ms(2026, 3, 7, 18, 0);  // a Saturday
  // Added to the clock by each report run.
  uint64_t run_takes = 1500;
  // Period keys in the order the scheduler asked for them.
  std::vector<std::string> made;
  // Value of summaries_in_progress() seen inside each run, to check that the scheduler raises the
  // count around the maker call.
  std::vector<uint64_t> busy_while_made;
  // By default a run succeeds: no error, and a headline of "헤드라인 " followed by the period key.
  std::function<MadeReport(const ReportPeriod&)> answer = [](const ReportPeriod& p) {
    return MadeReport{std::nullopt, "헤드라인 " + p.key};
  };

  // Points KELTO_HOME at a scratch data folder, then stores a schedule of 18:00 with notifications
  // on.
  void SetUp() override {
    WithRecordingShell::SetUp();
    data = fs::weakly_canonical(test::scratch_dir()) / "data";
    fs::create_directories(data);
    test::set_env("KELTO_HOME", data.string());
    settings("18:00", true);
  }
  // Writes settings.json directly, with no validation, so the scheduler can be given times the
  // save commands would refuse.
  void settings(const std::optional<std::string>& at, bool notify) const {
    Settings s;
    s.auto_summary_at = at;
    s.notify = notify;
    test::write_file(data / "settings.json", serialize_settings(s));
  }
  // The maker expects the Claude agent and offset 0, the value the clock's second function gives.
  // It moves `now` forward by `run_takes` before answering, so each event's duration_ms equals
  // run_takes, even when `answer` throws.
  AutoSummaryScheduler scheduler() {
    return AutoSummaryScheduler(
        [this](const ReportPeriod& p, const SummaryAgent& agent, int64_t offset) {
          EXPECT_EQ(agent.agent, Agent::claude);
          EXPECT_EQ(offset, 0);
          made.push_back(period_key(p));
          busy_while_made.push_back(summaries_in_progress().load());
          now += run_takes;
          return answer(p);
        },
        SchedulerClock{[this] { return now; }, [] { return int64_t{0}; }});
  }
};

}  // namespace

// On Saturday 2026-03-07 the previous week starts on Monday 2026-02-23 and the previous month is
// 2026-02. Each pass makes at most one of these, so the fourth pass makes nothing.
TEST_F(SchedulerPasses, DayThenWeekThenMonthOnePerPass) {
  auto s = scheduler();
  for (int i = 0; i < 4; ++i) s.pass();
  EXPECT_EQ(made, (std::vector<std::string>{"day:2026-03-07", "week:2026-02-23", "month:2026-02"}));
  EXPECT_EQ(busy_while_made, (std::vector<uint64_t>{1, 1, 1}));
  EXPECT_EQ(summaries_in_progress().load(), 0u);
  // Each report tells the main window which period it saved.
  EXPECT_EQ(shell.events_named("auto-summary-done"),
            (std::vector<test::SentEvent>{
                {"main", "auto-summary-done", R"({"ok":true,"duration_ms":1500,"kind":"day","key":"2026-03-07"})"},
                {"main", "auto-summary-done", R"({"ok":true,"duration_ms":1500,"kind":"week","key":"2026-02-23"})"},
                {"main", "auto-summary-done", R"({"ok":true,"duration_ms":1500,"kind":"month","key":"2026-02"})"},
            }));
  EXPECT_EQ(shell.notifications, (std::vector<SentNotification>{
                                     {"3월 7일 오늘 요약", "헤드라인 2026-03-07", ReportKind::day, "2026-03-07"},
                                     {"지난주 요약", "헤드라인 2026-02-23", ReportKind::week, "2026-02-23"},
                                     {"2월 요약", "헤드라인 2026-02", ReportKind::month, "2026-02"},
                                 }));
}

// The day already has a stored summary and is skipped. A week report that holds only summary_error
// is made again, so the first pass goes to the week.
TEST_F(SchedulerPasses, StoredSummaryCountsAsDoneAnErrorOnlyReportDoesNot) {
  Report with;
  with.date = "2026-03-07";
  with.summary = Summary{};
  ASSERT_TRUE(save_day_report(with).ok());
  WeekReport failed;
  failed.week_start = "2026-02-23";
  failed.summary_error = "claude를 찾을 수 없습니다";
  ASSERT_TRUE(save_week_report(failed).ok());
  auto s = scheduler();
  s.pass();
  EXPECT_EQ(made, std::vector<std::string>{"week:2026-02-23"});
}

// The second pass moves on to the week instead of retrying the failed day. The day's notification
// body keeps only the text up to the error's first period, while the week's body is the period
// name alone.
TEST_F(SchedulerPasses, FailureIsToldOnceAndNotRetriedInThisRun) {
  answer = [](const ReportPeriod& p) -> MadeReport {
    if (p.kind == ReportKind::day) return {"Claude Code 사용 한도에 걸렸습니다. 나중에 다시 해 주세요", std::nullopt};
    return {"claude를 찾을 수 없습니다", std::nullopt};
  };
  auto s = scheduler();
  s.pass();
  s.pass();
  EXPECT_EQ(made, (std::vector<std::string>{"day:2026-03-07", "week:2026-02-23"}));
  EXPECT_EQ(shell.events_named("auto-summary-done").at(0).payload, R"({"ok":false,"duration_ms":1500,"kind":"day","key":"2026-03-07"})");
  EXPECT_EQ(shell.notifications, (std::vector<SentNotification>{
                                     {"요약을 만들지 못했어요", "3월 7일 오늘 요약: Claude Code 사용 한도에 걸렸습니다",
                                      ReportKind::day, "2026-03-07"},
                                     {"요약을 만들지 못했어요", "지난주 요약", ReportKind::week, "2026-02-23"},
                                 }));
}

// The exception still counts as a finished attempt: pass returns the period, the spinner count
// drops back to 0, and the period goes into attempted().
TEST_F(SchedulerPasses, ThrowingRunLowersTheCountAndCountsAsFailed) {
  answer = [](const ReportPeriod&) -> MadeReport { throw std::runtime_error("boom"); };
  auto s = scheduler();
  EXPECT_TRUE(s.pass());
  EXPECT_EQ(summaries_in_progress().load(), 0u);
  EXPECT_EQ(shell.events_named("auto-summary-done").at(0).payload, R"({"ok":false,"duration_ms":1500,"kind":"day","key":"2026-03-07"})");
  EXPECT_EQ(shell.notifications.at(0).title, "요약을 만들지 못했어요");
  EXPECT_TRUE(s.attempted().count("day:2026-03-07"));
}

// With notifications off only the event is sent. A run with neither a headline nor an error sends
// no notification even when notifications are on.
TEST_F(SchedulerPasses, NoNotificationWhenOffOrWithoutHeadline) {
  settings("18:00", false);
  auto s = scheduler();
  s.pass();
  EXPECT_EQ(shell.events_named("auto-summary-done").size(), 1u);
  EXPECT_TRUE(shell.notifications.empty());

  settings("18:00", true);
  answer = [](const ReportPeriod&) { return MadeReport{}; };
  s.pass();
  EXPECT_TRUE(shell.notifications.empty());
}

// The run starts at 23:59 and takes 2 minutes, so it ends at 00:01 on 8 March. The key stays
// 2026-03-07 but the title calls it yesterday, and the duration is 120,000.
TEST_F(SchedulerPasses, ReportEndingAfterMidnightIsYesterdays) {
  now = utc_ms(2026, 3, 7, 23, 59);
  run_takes = 2 * 60000;
  auto s = scheduler();
  s.pass();
  ASSERT_EQ(shell.notifications.size(), 1u);
  EXPECT_EQ(shell.notifications[0].title, "3월 7일 어제 요약");
  EXPECT_EQ(shell.events_named("auto-summary-done").at(0).payload, R"({"ok":true,"duration_ms":120000,"kind":"day","key":"2026-03-07"})");
}

// A time chosen that has passed today (07:00 or midnight, chosen at 18:00)
// makes today's report at the next pass, as a later time does when it comes.
TEST_F(SchedulerPasses, TimeEarlierThanNowMakesTodayAtTheNextPass) {
  // Each time is already past at 18:00, so a fresh scheduler makes the day on its first pass.
  for (const char* at : {"07:00", "00:00", "17:30"}) {
    settings(at, false);
    made.clear();
    auto s = scheduler();
    s.pass();
    EXPECT_EQ(made, std::vector<std::string>{"day:2026-03-07"}) << at;
  }
}

// An unset time or one that cannot be read makes pass return nothing, with no run and no event.
TEST_F(SchedulerPasses, UnsetOrUnreadableTimeDoesNothing) {
  for (std::optional<std::string> at : {std::optional<std::string>(), std::optional<std::string>("24:00"),
                                        std::optional<std::string>("7:00:00"), std::optional<std::string>("a:b")}) {
    settings(at, true);
    auto s = scheduler();
    EXPECT_FALSE(s.pass());
  }
  EXPECT_TRUE(made.empty());
  EXPECT_TRUE(shell.events_named("auto-summary-done").empty());
  // Read loosely: 7:5 is 07:05.
  settings("7:5", true);
  // The clock is exactly at 07:05, so a time equal to now counts as reached.
  now = utc_ms(2026, 3, 7, 7, 5);
  auto s = scheduler();
  s.pass();
  EXPECT_EQ(made, std::vector<std::string>{"day:2026-03-07"});
}

TEST_F(SchedulerPasses, ClockGoingBackGivesZeroDuration) {
  // Unsigned wraparound makes each run move the clock back 5 s. The duration is then reported as 0
  // rather than as a huge wrapped value.
  run_takes = static_cast<uint64_t>(-5000);
  auto s = scheduler();
  s.pass();
  EXPECT_EQ(shell.events_named("auto-summary-done").at(0).payload, R"({"ok":true,"duration_ms":0,"kind":"day","key":"2026-03-07"})");
}
