// One scheduler pass end to end: a day of transcripts and commits, a fake
// Claude Code, the real report job, then the event and the notification.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "commands/dispatch.h"
#include "commands/scheduler.h"
#include "commands/summaries.h"
#include "shell_fake.h"
#include "summary/summary_world.h"

using namespace kelto;
using namespace kelto::commands;
using namespace kelto::test;

namespace {

constexpr const char* kWorkDay = "2025-03-10";  // a Monday

// 18:00 UTC on that day, with the schedule at 18:00.
AutoSummaryScheduler scheduler_at_six() {
  uint64_t six = static_cast<uint64_t>(days_from_date(2025, 3, 10)) * 86400000 + 18 * 3600000;
  return AutoSummaryScheduler(make_scheduled_report, SchedulerClock{[six] { return six; }, [] { return int64_t{0}; }});
}

void schedule(bool notify) {
  Settings s;
  s.auto_summary_at = "18:00";
  s.notify = notify;
  ASSERT_TRUE(validate_and_save_settings(s));
}

// The work day's two turns, and the agent's summary of them ("결제 화면 정리").
void two_turns_summarized(SummaryWorld& w) {
  w.work_on(kWorkDay, {"09:00", "10:00"}, "s1", "결제 화면 수정");
  w.set_summary(day_summary("결제 화면 정리", {"t1", "t2"}));
}

}  // namespace

TEST_F(WithRecordingShell, SchedulerMakesTodaysReportWithTheAgentAndTellsOfIt) {
  SummaryWorld w;
  schedule(true);
  two_turns_summarized(w);
  auto s = scheduler_at_six();

  testing::internal::CaptureStderr();
  auto made = s.pass();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(made);
  EXPECT_EQ(period_key(*made), "day:2025-03-10");
  EXPECT_EQ(w.runs(), 1u);
  auto stored = load_day_report(kWorkDay);
  ASSERT_TRUE(stored && stored->summary);
  EXPECT_EQ(stored->summary->headline, "결제 화면 정리");
  EXPECT_EQ(summaries_in_progress().load(), 0u);

  auto done = shell.events_named("auto-summary-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].window, "main");
  EXPECT_EQ(done[0].payload, R"({"ok":true,"duration_ms":0,"kind":"day","key":"2025-03-10"})");
  ASSERT_EQ(shell.notifications.size(), 1u);
  const SentNotification expected{"3월 10일 오늘 요약", "결제 화면 정리", ReportKind::day, kWorkDay};
  EXPECT_EQ(shell.notifications[0], expected);
}

TEST_F(WithRecordingShell, SchedulerFailedAgentIsToldAndNotTriedAgain) {
  SummaryWorld w;
  schedule(false);
  w.work_on(kWorkDay, {"09:00"}, "s1");
  w.set_answer(R"({"type":"result","is_error":true,"result":"boom"})");
  auto s = scheduler_at_six();

  testing::internal::CaptureStderr();
  s.pass();
  s.pass();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s.attempted().count("day:2025-03-10"));
  EXPECT_TRUE(s.attempted().count("week:2025-03-03"));
  auto stored = load_day_report(kWorkDay);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->summary);
  // Each event names its period and says how it went (the week before had
  // no work, so no agent to fail); with notifications off nothing is shown.
  auto done = shell.events_named("auto-summary-done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].payload, R"({"ok":false,"duration_ms":0,"kind":"day","key":"2025-03-10"})");
  EXPECT_EQ(done[1].payload, R"({"ok":true,"duration_ms":0,"kind":"week","key":"2025-03-03"})");
  EXPECT_TRUE(shell.notifications.empty());
  EXPECT_EQ(summaries_in_progress().load(), 0u);
}

namespace {

// Waits (up to 20 s) until `done` holds; the fake agent keeps a run open
// while its file "hold" exists.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

}  // namespace

TEST_F(WithRecordingShell, PressesWhileTheSchedulerMakesTheDayWaitForItsOneRun) {
  SummaryWorld w;
  schedule(false);
  two_turns_summarized(w);
  test::write_file(w.dir / "hold", "");
  auto s = scheduler_at_six();
  std::thread scheduled([&] { s.pass(); });
  ASSERT_TRUE(wait_until([&] { return w.runs() == 1; }));

  // The page learns of the run it did not start, by asking and by the event.
  Answer listed = dispatch("running_reports", Json::object());
  ASSERT_TRUE(listed.ok);
  EXPECT_NE(listed.payload.find(R"({"kind":"day","key":"2025-03-10","started_ms":)"), std::string::npos)
      << listed.payload;
  auto told = shell.events_named("report-runs");
  ASSERT_FALSE(told.empty());
  EXPECT_NE(told.back().payload.find(R"("key":"2025-03-10")"), std::string::npos);

  // "요약 만들기" and "다시 만들기" pressed meanwhile: both wait for the
  // scheduler's run and answer what it stored.
  Answer made, remade;
  std::thread press([&] { made = dispatch("day_report", Json{{"date", kWorkDay}, {"mode", "generate"}}); });
  std::thread again([&] { remade = dispatch("day_report", Json{{"date", kWorkDay}, {"mode", "refresh"}}); });
  EXPECT_TRUE(wait_until([&] { return report_run_waiters() == 2 || w.runs() > 1; }));
  fs::remove(w.dir / "hold");
  scheduled.join();
  press.join();
  again.join();

  EXPECT_EQ(w.runs(), 1u);
  for (const Answer* a : {&made, &remade}) {
    ASSERT_TRUE(a->ok) << a->payload;
    EXPECT_NE(a->payload.find("결제 화면 정리"), std::string::npos);
  }
  EXPECT_EQ(summaries_in_progress().load(), 0u);
  EXPECT_EQ(dispatch("running_reports", Json::object()).payload, "[]");
  EXPECT_EQ(shell.events_named("report-runs").back().payload, "[]");
}

TEST_F(WithRecordingShell, SchedulerLeavesADayThePageIsMakingToThatRun) {
  SummaryWorld w;
  schedule(false);
  two_turns_summarized(w);
  test::write_file(w.dir / "hold", "");
  Answer made;
  std::thread press([&] { made = dispatch("day_report", Json{{"date", kWorkDay}, {"mode", "generate"}}); });
  ASSERT_TRUE(wait_until([&] { return w.runs() == 1; }));

  // The pass goes on to the week (no work that week: no agent run), and
  // the day is not counted as attempted: had the press failed, a later
  // pass could still make it.
  auto s = scheduler_at_six();
  std::optional<ReportPeriod> first;
  std::atomic<bool> passed{false};
  std::thread scheduled([&] {
    first = s.pass();
    passed = true;
  });
  EXPECT_TRUE(wait_until([&] { return passed.load() || w.runs() > 1; }));
  fs::remove(w.dir / "hold");
  scheduled.join();
  press.join();
  ASSERT_TRUE(made.ok) << made.payload;
  ASSERT_TRUE(first);
  EXPECT_EQ(period_key(*first), "week:2025-03-03");
  EXPECT_FALSE(s.attempted().count("day:2025-03-10"));
  // The day is stored now: the next passes make no day report.
  s.pass();
  s.pass();
  EXPECT_FALSE(s.attempted().count("day:2025-03-10"));
  EXPECT_EQ(w.runs(), 1u);
}
