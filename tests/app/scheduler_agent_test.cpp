// One scheduler pass end to end: a day of transcripts and commits, a fake
// Claude Code, the real report job, then the event and the notification.
#include <gtest/gtest.h>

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

}  // namespace

TEST_F(WithRecordingShell, SchedulerMakesTodaysReportWithTheAgentAndTellsOfIt) {
  SummaryWorld w;
  schedule(true);
  w.work_on(kWorkDay, {"09:00", "10:00"}, "s1", "결제 화면 수정");
  w.set_summary(day_summary("결제 화면 정리", {"t1", "t2"}));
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
