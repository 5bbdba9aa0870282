// Blocker classification with a fake Claude Code: the work list, the labels
// taken from the answer, and the write-back that never wipes a summary made
// while the agent ran.

#include <gtest/gtest.h>

#include "safe_write.h"
#include "shared/text.h"
#include "summary/report_builders.h"
#include "summary/summary_jobs.h"
#include "summary/summary_world.h"

namespace kelto {
namespace {

using json::Json;
using test::make_blocker;
using test::make_project;
using test::make_report;
using test::read_file;
using test::SummaryWorld;

// A one-project report whose generated_at is fixed at 1234, so the write-back of labels can be
// checked for leaving it unchanged.
Report day(const std::string& date, std::vector<Blocker> blockers) {
  Report r = make_report(date, {make_project("shop", "/w/shop", {})}, std::move(blockers));
  r.generated_at = 1234;
  r.usage_checked = true;
  return r;
}

// Dereferences both the loaded report and its summary, so it must only be called for a day that
// was saved with a summary.
std::vector<std::string> kinds_of(const std::string& date) {
  std::vector<std::string> out;
  Report r = *load_day_report(date);
  for (const Blocker& b : r.summary->blockers) out.push_back(b.kind);
  return out;
}

TEST(BlockerClassification, InstructionsAreTheFixedText) {
  std::string_view text = classification_instructions();
  // The length is counted in characters, not bytes, since the text is Korean.
  EXPECT_EQ(text::char_count(text), 452u);
  EXPECT_EQ(text.substr(0, text.find('\n')), "당신은 개발 작업 중 막힌 곳의 기록을 읽고 유형을 하나씩 붙이는 도우미입니다.");
  EXPECT_NE(text.find("\n\n입력은 막힌 곳마다 한 줄입니다: [B번호] 제목 / 근거 / 원인.\n각 B번호에 아래 중 하나만 붙입니다. test_fail("),
            std::string::npos);
  EXPECT_NE(text.find("other(위에 없는 것).\n기록에 있는 것만 보고 고릅니다. 애매하면 other입니다.\n\n출력은 "
                      "{\"B1\": \"misread\", \"B2\": \"env\"} 모양의 JSON 하나만 냅니다. 다른 글이나 코드 블록 "
                      "표시는 붙이지 않습니다."),
            std::string::npos);
  EXPECT_EQ(text.back(), '.');
}

// With no reports, nothing is classified; then neither a blocker that already has a kind nor a
// report without a summary gives work, so the agent is never run.
TEST(BlockerClassification, NothingToClassifyAsksNoAgent) {
  SummaryWorld w;
  EXPECT_EQ(*classify_blockers(), 0u);
  ASSERT_TRUE(save_day_report(day("2025-03-10", {make_blocker("a", "env", {"t1"})})));
  Report no_summary = day("2025-03-11", {});
  no_summary.summary.reset();
  ASSERT_TRUE(save_day_report(no_summary));
  EXPECT_EQ(*label_blocker_kinds(), 0u);
  EXPECT_EQ(w.runs(), 0u);
}

TEST(BlockerClassification, LabelsFromTheAnswerLandOnlyWhereUsable) {
  SummaryWorld w;
  Blocker spaces = make_blocker("b", "   ", {"t1"});
  // A kind made only of spaces counts as unclassified, like an empty one, while "slow" is left out
  // of the work list.
  ASSERT_TRUE(save_day_report(day("2025-03-10", {make_blocker("a", "", {"t1"}), spaces, make_blocker("k", "slow", {})})));
  ASSERT_TRUE(save_day_report(day("2025-03-12", {make_blocker("c", "", {}), make_blocker("d", "", {})})));
  // Blockers are numbered across reports in date order, so B1 and B2 are on 03-10 and B3 and B4
  // are on 03-12.
  w.set_answer(test::claude_answer(Json{{"B1", " env "}, {"B2", 7}, {"B3", "  "}, {"B4", "Env"}}));

  auto n = classify_blockers();
  ASSERT_TRUE(n) << n.error();
  // Two labels land: B1's " env " trimmed to env, and B4's "Env" as given. B2's number and B3's
  // blank text leave those blockers unchanged.
  EXPECT_EQ(*n, 2u);
  // Each work line is "[B<n>] title / signal / cause", followed by a newline.
  EXPECT_EQ(w.last_input(),
            "[B1] a / signal of a / cause of a\n"
            "[B2] b / signal of b / cause of b\n"
            "[B3] c / signal of c / cause of c\n"
            "[B4] d / signal of d / cause of d\n");
  EXPECT_EQ(kinds_of("2025-03-10"), (std::vector<std::string>{"env", "   ", "slow"}));
  EXPECT_EQ(kinds_of("2025-03-12"), (std::vector<std::string>{"", "Env"}));
  // Writing labels back keeps the report's generated_at.
  EXPECT_EQ(load_day_report("2025-03-12")->generated_at, 1234u);

  // An answer that is not an object labels nothing.
  w.set_answer(test::claude_answer(Json::array({"env"})));
  // An answer that is not an object is not an error; it labels nothing.
  EXPECT_EQ(*classify_blockers(), 0u);
}

TEST(BlockerClassification, AgentFailureChangesNoFile) {
  SummaryWorld w;
  ASSERT_TRUE(save_day_report(day("2025-03-10", {make_blocker("a", "", {})})));
  std::string before = read_file(w.report_path("2025-03-10"));
  w.set_answer(R"({"type":"result","is_error":true,"result":"boom"})");
  auto n = classify_blockers();
  ASSERT_FALSE(n);
  // The agent's error text is carried into the job's error.
  EXPECT_NE(n.error().find("boom"), std::string::npos) << n.error();
  EXPECT_EQ(read_file(w.report_path("2025-03-10")), before);
}

TEST(BlockerClassification, FirstUnwritableReportStopsTheWriting) {
  SummaryWorld w;
  ASSERT_TRUE(save_day_report(day("2025-03-10", {make_blocker("a", "", {})})));
  ASSERT_TRUE(save_day_report(day("2025-03-11", {make_blocker("b", "", {})})));
  ASSERT_TRUE(save_day_report(day("2025-03-12", {make_blocker("c", "", {})})));
  // Every temporary name the rewrite of the second could use is taken.
  for (uint64_t i = 0; i < 200; ++i) fs::create_directories(atomic_temp_path(w.report_path("2025-03-11"), i));
  w.set_answer(test::claude_answer(Json{{"B1", "env"}, {"B2", "slow"}, {"B3", "misread"}}));
  auto n = classify_blockers();
  ASSERT_FALSE(n);
  EXPECT_FALSE(n.error().empty());
  // The first report was written before the failure and keeps its label, while the second and
  // third stay unlabeled.
  EXPECT_EQ(kinds_of("2025-03-10"), std::vector<std::string>{"env"});
  EXPECT_EQ(kinds_of("2025-03-11"), std::vector<std::string>{""});
  EXPECT_EQ(kinds_of("2025-03-12"), std::vector<std::string>{""});
}

// While the agent works the day's summary is made again: a blocker that is
// gone gets nothing, one classified meanwhile keeps its kind, one that is
// still there unclassified gets its label, and the new summary stays.
TEST(BlockerClassification, ReportChangedWhileTheAgentRunsKeepsTheNewSummary) {
  SummaryWorld w;
  ASSERT_TRUE(save_day_report(day("2025-03-10", {make_blocker("gone", "", {}), make_blocker("kept", "", {}),
                                                 make_blocker("meanwhile", "", {})})));
  // The remade summary drops "gone", adds an unclassified "new", gives "meanwhile" a kind and
  // keeps "kept" unclassified, in a different order.
  Report remade = day("2025-03-10", {make_blocker("new", "", {}), make_blocker("meanwhile", "review_loop", {}),
                                     make_blocker("kept", "", {})});
  remade.summary->headline = "다시 만든 요약";
  // The hook runs after the agent has answered but before the labels are written back, so the
  // remade report is what the write-back finds.
  summary_jobs::set_pause_point([&](std::string_view point) {
    if (point == "classify-agent-done") {
      ASSERT_TRUE(save_day_report(remade));
    }
  });
  w.set_answer(test::claude_answer(Json{{"B1", "env"}, {"B2", "slow"}, {"B3", "other"}}));
  auto n = classify_blockers();
  // Clear the hook so it cannot fire in later tests.
  summary_jobs::set_pause_point(nullptr);
  ASSERT_TRUE(n) << n.error();
  // Only B2's slow lands, on "kept": B1's blocker is gone, B3's "meanwhile" already has a kind,
  // and "new" was never asked about.
  EXPECT_EQ(*n, 1u);
  Report now = *load_day_report("2025-03-10");
  EXPECT_EQ(now.summary->headline, "다시 만든 요약");
  EXPECT_EQ(kinds_of("2025-03-10"), (std::vector<std::string>{"", "review_loop", "slow"}));
}

}  // namespace
}  // namespace kelto
