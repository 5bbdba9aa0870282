// The daily summary job end to end: real transcripts and git, the real
// runner with a fake Claude Code, the report file, open.json and the note.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "digest/work_time.h"
#include "notes/writer.h"
#include "reports/open_items.h"
#include "reports/runner.h"
#include "shared/paths.h"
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

constexpr const char* kPast = "2025-03-10";

std::string all_notes(const fs::path& folder) {
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out += read_file(it->path());
  return out;
}

TEST(DailySummary, FreshSummaryIsCheckedStoredMirroredAndCarriesOpenItems) {
  SummaryWorld w;
  w.use_mirror();
  w.work_on(kPast, {"09:00", "10:00"}, "s1", "결제 화면 수정");
  w.set_summary(day_summary("결제 화면 정리", {"t1", "t2", "t9"}));

  testing::internal::CaptureStderr();
  auto r = summarize_day(day_request(kPast), 0);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();

  EXPECT_EQ(err, "Claude Code로 요약하는 중… (프로젝트 1개)\n");
  EXPECT_EQ(w.runs(), 1u);
  std::string input = w.last_input();
  EXPECT_NE(input.find("날짜: 2025-03-10\n"), std::string::npos) << input;
  EXPECT_NE(input.find("결제 화면 수정"), std::string::npos) << input;

  ASSERT_TRUE(r->summary);
  EXPECT_EQ(r->model, "sonnet");
  EXPECT_EQ(r->provider, Agent::claude);
  EXPECT_FALSE(r->summary_error);
  EXPECT_TRUE(r->usage_checked);
  EXPECT_EQ(r->turn_files_read, true);
  // The agent's unknown id is gone; the minutes are the two requests' own.
  ASSERT_EQ(r->summary->time.size(), 1u);
  EXPECT_EQ(r->summary->time[0].turns, (std::vector<std::string>{"t1", "t2"}));
  uint64_t ms = 0;
  for (const Turn& t : r->digest.projects.at(0).sessions.at(0).turns) ms += t.active_ms;
  EXPECT_GT(ms, 0u);
  EXPECT_EQ(r->summary->time[0].minutes, work_minutes(ms));

  EXPECT_EQ(read_file(w.report_path(kPast)), serialize_report(*r));
  std::vector<OpenItem> open = read_open_items();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].text, "배포 스크립트");
  EXPECT_EQ(open[0].since, kPast);

  std::string notes = all_notes(w.dir / "vault");
  EXPECT_NE(notes.find("결제 화면 정리"), std::string::npos);
  EXPECT_NE(notes.find("- [ ] 남은 일: 배포 스크립트 (shop)\n"), std::string::npos) << notes;
}

TEST(DailySummary, StoredSummaryIsReusedAndRefreshMakesItAgain) {
  SummaryWorld w;
  w.work_on(kPast, {"09:00"}, "s1");
  w.set_summary(day_summary("첫 요약", {"t1"}));
  auto first = summarize_day(day_request(kPast), 0);
  ASSERT_TRUE(first) << first.error();

  w.set_summary(day_summary("둘째 요약", {"t1"}));
  testing::internal::CaptureStderr();
  auto again = summarize_day(day_request(kPast), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(w.runs(), 1u);

  auto refreshed = summarize_day(day_request(kPast, true), 0);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(w.runs(), 2u);
  EXPECT_EQ(refreshed->summary->headline, "둘째 요약");
  EXPECT_EQ(load_day_report(kPast)->summary->headline, "둘째 요약");
}

// Each way the agent can fail, first on a day without a stored report, then
// as the refresh of a day with a good summary.
TEST(DailySummary, AgentFailuresNeverCostTheStoredSummary) {
  struct Case {
    const char* name;
    std::string printed;  // what the fake prints; empty: the program is missing
    const char* error_start;
  };
  const Case cases[] = {
      {"missing program", "", ""},
      {"agent error", R"({"type":"result","is_error":true,"result":"boom"})", ""},
      {"not json", R"({"type":"result","is_error":false,"result":"요약입니다"})", "요약 JSON을 읽지 못했습니다"},
      {"wrong shape", test::claude_answer(Json{{"headline", 5}}), "요약 모양이 다릅니다: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SummaryWorld w;
    w.use_mirror();
    w.work_on(kPast, {"09:00"}, "s1");
    auto fail_next = [&] {
      if (c.printed.empty())
        test::set_env("KELTO_CLAUDE_BIN", (w.dir / "no-such-claude").string());
      else
        w.set_answer(c.printed);
    };
    auto expected_error = [&] {
      auto direct = ask_agent(SummaryAgent{Agent::claude, "sonnet"}, "x", "y");
      return direct ? std::string() : direct.error();
    };

    // No stored report: the failure is stored, open items untouched.
    fail_next();
    (void)read_open_items();  // a missing open.json is written as its rebuild on first read
    std::string open_before = read_file(open_items_path());
    auto first = summarize_day(day_request(kPast), 0);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->summary_error);
    EXPECT_EQ(first->summary_error->rfind(c.error_start, 0), 0u) << *first->summary_error;
    if (std::string(c.error_start).empty()) {
      EXPECT_EQ(*first->summary_error, expected_error());
    }
    EXPECT_FALSE(first->summary);
    EXPECT_EQ(read_file(w.report_path(kPast)), serialize_report(*first));
    EXPECT_EQ(read_file(open_items_path()), open_before);

    // A good summary, then a failed refresh.
    test::set_env("KELTO_CLAUDE_BIN", (w.bin / "claude").string());
    w.set_summary(day_summary("좋은 요약", {"t1"}));
    auto good = summarize_day(day_request(kPast), 0);
    ASSERT_TRUE(good && good->summary) << (good ? "" : good.error());
    fs::remove_all(w.dir / "vault");
    fail_next();
    auto failed = summarize_day(day_request(kPast, true), 0);
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(failed->summary, good->summary);
    ASSERT_TRUE(failed->summary_error);
    EXPECT_EQ(failed->summary_error->rfind(c.error_start, 0), 0u);
    Report stored = *load_day_report(kPast);
    EXPECT_EQ(stored.summary, good->summary);
    // The failure stays with the report until the next make: the day read
    // again (its records, as the screen reads it) still says it.
    EXPECT_EQ(stored.summary_error, failed->summary_error);
    EXPECT_EQ(stored.model, "sonnet");
    EXPECT_GE(stored.generated_at, good->generated_at);
    EXPECT_FALSE(fs::exists(w.dir / "vault"));  // no note for a kept summary
    auto records = summarize_day(day_request(kPast, false, true), 0);
    ASSERT_TRUE(records) << records.error();
    EXPECT_EQ(records->summary, good->summary);
    EXPECT_EQ(records->summary_error, failed->summary_error);
    test::set_env("KELTO_CLAUDE_BIN", (w.bin / "claude").string());
    w.set_summary(day_summary("다시 만든 요약", {"t1"}));
    auto remade = summarize_day(day_request(kPast, true), 0);
    ASSERT_TRUE(remade && remade->summary) << (remade ? "" : remade.error());
    EXPECT_FALSE(remade->summary_error);
    EXPECT_FALSE(load_day_report(kPast)->summary_error);
  }
}

// An answer nested 300,000 levels deep ended the app as the summary checks
// copied it (or as claude's error value was written out); a 3 MB error text
// became a 3 MB summary_error. Both are failures of the run like any other:
// a short text stored as the report's summary_error.
TEST(DailySummary, AnAnswerNestedTooDeepOrAHugeErrorIsAShortFailure) {
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  const std::string is_error = R"({"type":"result","is_error":true,"result":)";
  const std::string too_deep =
      "요약 JSON을 읽지 못했습니다: 에이전트의 답이 읽을 수 있는 JSON이 아닙니다. 다시 만들어 보고, 되풀이되면 설정 > "
      "설정 탭 > 요약에서 다른 모델이나 에이전트를 골라 주세요. (1번째 줄 65번째 글자에서 64단계보다 깊게 겹쳐 있습니다)";
  struct Case {
    const char* what;
    Agent agent;
    std::string printed;  // claude's output, or codex's answer file
    std::string error;
  };
  const Case cases[] = {
      {"claude answer", Agent::claude, R"({"type":"result","is_error":false,"result":")" + deep + "\"}", too_deep},
      {"codex answer", Agent::codex, deep, too_deep},
      {"claude error value", Agent::claude, is_error + deep + "}",
       "claude 응답을 읽지 못했습니다: claude의 출력이 읽을 수 있는 JSON이 아닙니다. 터미널에서 claude를 한 번 실행해 "
       "설치와 로그인을 확인한 뒤 다시 만들어 주세요. (nesting deeper than 64 levels at line 1 column " +
           std::to_string(is_error.size() + 64) + ")"},
      {"claude error text of 3 MB", Agent::claude, is_error + "\"" + std::string(3 << 20, 'x') + "\"}",
       "claude 오류: " + std::string(300, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SummaryWorld w;
    w.work_on(kPast, {"09:00"}, "s1");
    w.set_answer(c.printed);
    test::write_file(w.dir / "codex-answer", c.printed);
    test::write_script(w.bin / "codex", "cat > /dev/null\nout=''; prev=''\n"
                                        "for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                                        "cat '" + (w.dir / "codex-answer").string() + "' > \"$out\"\n");
    test::set_env("KELTO_CODEX_BIN", (w.bin / "codex").string());
    auto r = summarize_day(DayReportRequest{kPast, SummaryAgent{c.agent, std::nullopt}, false, false}, 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->summary);
    EXPECT_EQ(r->summary_error, c.error);
    EXPECT_EQ(read_file(w.report_path(kPast)), serialize_report(*r));
  }
}

TEST(DailySummary, RecordsOnlyNeverRunsTheAgent) {
  SummaryWorld w;
  const std::string today = local_today(0);
  w.work_on(today, {"00:01"}, "s1");
  w.work_on(kPast, {"09:00"}, "s2");

  // A past day without a file: its records, no summary, written.
  auto past = summarize_day(day_request(kPast, false, true), 0);
  ASSERT_TRUE(past) << past.error();
  EXPECT_FALSE(past->summary);
  EXPECT_FALSE(past->model);
  EXPECT_EQ(past->digest.projects.size(), 1u);
  EXPECT_EQ(read_file(w.report_path(kPast)), serialize_report(*past));

  // Today with a stored summary: the records are made again around it.
  w.set_summary(day_summary("오늘 요약", {"t1"}));
  auto made = summarize_day(day_request(today), 0);
  ASSERT_TRUE(made && made->summary);
  Report old = *made;
  old.generated_at = 1000;
  old.digest.projects.clear();
  ASSERT_TRUE(save_day_report(old));
  auto records = summarize_day(day_request(today, false, true), 0);
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ(records->summary, made->summary);
  EXPECT_EQ(records->model, "sonnet");
  EXPECT_EQ(records->digest.projects.size(), 1u);
  EXPECT_GT(records->generated_at, 1000u);
  EXPECT_EQ(read_file(w.report_path(today)), serialize_report(*records));
  EXPECT_EQ(w.runs(), 1u);
}

// A stored summary taken onto fresh records of its day: today's records
// call, and a refresh whose agent fails. Requests are numbered by start
// over the day; when a session appears earlier in the day and another's
// folder is excluded since, the summary's ids must still name the same
// requests.
TEST(DailySummary, CarriedSummaryIdsFollowTheirRequests) {
  for (bool today_records : {true, false}) {
    SCOPED_TRACE(today_records ? "today's records" : "failed refresh");
    SummaryWorld w;
    const std::string day = today_records ? local_today(0) : kPast;
    w.work_on(day, {"00:20"}, "a");
    // Session a worked in another folder.
    const fs::path side = w.dir / "work" / "side";
    fs::create_directories(side);
    const fs::path a_file = w.home / ".claude" / "projects" / "-work-shop" / "a.jsonl";
    std::string a_text = test::read_file(a_file);
    for (size_t at; (at = a_text.find(w.repo.string())) != std::string::npos;)
      a_text.replace(at, w.repo.string().size(), side.string());
    test::write_file(a_file, a_text);
    w.work_on(day, {"00:40"}, "b");
    w.work_on(day, {"01:00"}, "d");
    // t1 (a) and t3 (d) in the block, t3 in the blocker.
    Json answer = day_summary("요약", {"t1", "t3"});
    answer["blockers"][0]["turns"] = Json::array({"t3"});
    w.set_summary(answer);
    auto made = summarize_day(day_request(day), 0);
    ASSERT_TRUE(made && made->summary) << (made ? "" : made.error());
    ASSERT_EQ(made->summary->time[0].turns, (std::vector<std::string>{"t1", "t3"}));

    test::write_file(excluded_list_path(), side.string() + "\n");
    w.work_on(day, {"00:00", "00:10"}, "c");  // now t1 and t2; b is t3, d is t4
    w.set_answer("no json at all");
    auto again = summarize_day(day_request(day, !today_records, today_records), 0);
    ASSERT_TRUE(again && again->summary) << (again ? "" : again.error());
    Report stored = *load_day_report(day);
    ASSERT_TRUE(stored.summary);
    for (const Summary* s : {&*again->summary, &*stored.summary}) {
      EXPECT_EQ(s->time[0].turns, std::vector<std::string>{"t4"});
      EXPECT_EQ(s->blockers[0].turns, std::vector<std::string>{"t4"});
    }
  }
}

TEST(DailySummary, DayWithoutWorkIsStoredWithoutAskingTheAgent) {
  SummaryWorld w;
  testing::internal::CaptureStderr();
  auto r = summarize_day(day_request(kPast), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->summary);
  EXPECT_FALSE(r->summary_error);
  EXPECT_FALSE(r->model);
  EXPECT_FALSE(r->provider);
  EXPECT_EQ(w.runs(), 0u);
  EXPECT_EQ(read_file(w.report_path(kPast)), serialize_report(*r));
}

TEST(DailySummary, BadDatesAndUnsavableReports) {
  SummaryWorld w;
  for (const char* date : {"2025-3-10", "2025-02-30", "../../x", "", "2025-03-10x"}) {
    auto r = summarize_day(day_request(date), 0);
    ASSERT_FALSE(r) << date;
    EXPECT_EQ(r.error(), kBadDateKey);
  }
  EXPECT_FALSE(fs::exists(w.data / "reports"));

  // A file where the folder belongs: the job fails with the system's text.
  test::write_file(w.data / "reports", "not a folder");
  auto r = summarize_day(day_request(kPast), 0);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read_file(w.data / "reports"), "not a folder");
}

// The report is in place but the flush of its folder failed (a full or
// failing disk): the open items and the note that follow from it are made
// all the same, or the day would stay without them (the scheduler counts
// the day as done), and the answer carries the warning. A save that never
// reached its name still fails the job (above).
TEST(DailySummary, AReportInPlaceWhoseFlushFailedStillGetsItsOpenItemsAndNote) {
  SummaryWorld w;
  w.use_mirror();
  w.work_on(kPast, {"09:00", "10:00"}, "s1", "결제 화면 수정");
  w.set_summary(day_summary("결제 화면 정리", {"t1", "t2"}));
  fs::create_directories(w.data / "reports");
  Result<Report> r = err("not run");
  {
    test::FolderFlushesFail flushes(w.data / "reports", ENOSPC);
    r = summarize_day(day_request(kPast), 0);
  }
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->save_warning);
  EXPECT_EQ(*r->save_warning, "저장했지만 디스크에 다 기록되었는지 확인하지 못해, 전원이 나가면 잃을 수 있습니다: " +
                                  files::describe_errno(ENOSPC));
  Report stored = *r;
  stored.save_warning.reset();
  EXPECT_EQ(read_file(w.report_path(kPast)), serialize_report(stored));
  std::vector<OpenItem> open = read_open_items();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].text, "배포 스크립트");
  EXPECT_NE(all_notes(w.dir / "vault").find("결제 화면 정리"), std::string::npos);
}

// The note is in place and recorded, but the flush of its folder failed:
// written, its surviving a power cut unknown, as for the report itself.
// mirror.json has it written and no failure; the answer carries the
// warning.
TEST(DailySummary, ANoteInPlaceWhoseFolderFlushFailedIsWrittenAndTheAnswerWarns) {
  SummaryWorld w;
  w.use_mirror();
  w.work_on(kPast, {"09:00", "10:00"}, "s1", "결제 화면 수정");
  w.set_summary(day_summary("결제 화면 정리", {"t1", "t2"}));
  fs::create_directories(w.dir / "vault" / "daily");
  Result<Report> r = err("not run");
  {
    test::FolderFlushesFail flushes(w.dir / "vault" / "daily", EIO);
    r = summarize_day(day_request(kPast), 0);
  }
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->save_warning);
  EXPECT_EQ(*r->save_warning, "저장했지만 디스크에 다 기록되었는지 확인하지 못해, 전원이 나가면 잃을 수 있습니다: " +
                                  files::describe_errno(EIO));
  MirrorState s = load_mirror_state();
  EXPECT_EQ(s.failed, (std::map<std::string, std::string>{}));
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.last, (std::map<std::string, std::string>{{std::string("day:") + kPast, "written"}}));
  EXPECT_TRUE(s.last_saved);
  EXPECT_EQ(count_existing_notes(s, w.dir / "vault"), 1u);
  EXPECT_NE(all_notes(w.dir / "vault").find("결제 화면 정리"), std::string::npos);
}

TEST(DailySummary, DigestLeavesOutExcludedFolders) {
  SummaryWorld w;
  w.work_on(kPast, {"09:00"}, "s1");
  auto with = build_day_digest(kPast, 0);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->projects.size(), 1u);
  test::write_file(w.data / "excluded", "\n  /nowhere  \n" + w.repo.string() + "\n");
  auto without = build_day_digest(kPast, 0);
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->projects.empty());
  EXPECT_EQ(build_day_digest("bad", 0).error(), kBadDateKey);
}

TEST(DailySummary, UsualMinutesFromTheLatestEarlierReports) {
  SummaryWorld w;
  auto save = [](const std::string& date, uint64_t minutes, const std::string& project) {
    Report r = test::make_report(date, {test::make_project(project, "/w/" + project, {}, minutes)});
    r.digest.metrics.active_minutes = minutes;
    ASSERT_TRUE(save_day_report(r));
  };
  save("2025-03-01", 10, "a");
  save("2025-03-02", 20, "b");
  EXPECT_FALSE(compute_usual_minutes("2025-03-10"));  // two are not enough
  save("2025-03-03", 0, "a");
  save("2025-03-10", 500, "a");  // the day itself never counts
  auto u = compute_usual_minutes("2025-03-10");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->days, 3u);
  EXPECT_EQ(u->average_minutes, 10u);
  EXPECT_EQ(u->projects["a"], (UsualProject{10, 2}));
  EXPECT_EQ(u->projects["b"], (UsualProject{20, 1}));

  for (int d = 11; d <= 30; ++d) save("2025-04-" + std::to_string(d), uint64_t(d), "c");
  u = compute_usual_minutes("2025-05-01");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->days, 14u);
  EXPECT_EQ(u->average_minutes, (17u + 30u) * 14u / 2u / 14u);  // April 17 to 30
  EXPECT_EQ(u->projects.size(), 1u);
}

TEST(DailySummary, NamesOfAgentsAndModels) {
  EXPECT_EQ(agent_display_name("claude"), "Claude Code");
  EXPECT_EQ(agent_display_name("codex"), "Codex");
  EXPECT_EQ(agent_display_name("other"), "other");
  EXPECT_EQ(report_model_name(std::nullopt), "default");
  EXPECT_EQ(report_model_name("opus"), "opus");
}

// A records-only call holds the day from its re-read to its save: a summary
// finished meanwhile waits, then lands on top instead of being overwritten.
TEST(DailySummaryTogether, SummaryFinishedDuringARecordsCallIsKept) {
  SummaryWorld w;
  const std::string today = local_today(0);
  w.work_on(today, {"00:01"}, "s1");
  w.set_summary(day_summary("오늘 요약", {"t1"}));

  std::future<Result<Report>> summary;
  std::atomic<bool> finished_inside{false};
  summary_jobs::set_pause_point([&](std::string_view point) {
    if (point != "day-records") return;
    summary = std::async(std::launch::async, [&] { return summarize_day(day_request(today), 0); });
    finished_inside = summary.wait_for(std::chrono::milliseconds(1500)) == std::future_status::ready;
  });
  auto records = summarize_day(day_request(today, false, true), 0);
  summary_jobs::set_pause_point(nullptr);
  ASSERT_TRUE(records) << records.error();
  ASSERT_TRUE(summary.valid());
  auto made = summary.get();
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(finished_inside.load());
  Report stored = *load_day_report(today);
  ASSERT_TRUE(stored.summary);
  EXPECT_EQ(stored.summary->headline, "오늘 요약");
}

// The agent runs without the day's lock: a records-only call completes
// meanwhile, and the summary saved after it keeps the fresh records.
TEST(DailySummaryTogether, RecordsCallDuringTheAgentRunDoesNotWaitNorWin) {
  SummaryWorld w;
  const std::string today = local_today(0);
  w.work_on(today, {"00:01"}, "s1");
  w.set_summary(day_summary("오늘 요약", {"t1"}));
  test::write_file(w.dir / "hold", "");

  auto summary = std::async(std::launch::async, [&] { return summarize_day(day_request(today), 0); });
  while (w.runs() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto records = summarize_day(day_request(today, false, true), 0);
  ASSERT_TRUE(records) << records.error();
  EXPECT_FALSE(records->summary);
  fs::remove(w.dir / "hold");
  auto made = summary.get();
  ASSERT_TRUE(made) << made.error();
  Report stored = *load_day_report(today);
  ASSERT_TRUE(stored.summary);
  EXPECT_EQ(stored.summary->headline, "오늘 요약");
  EXPECT_GE(made->generated_at, records->generated_at);
}

}  // namespace
}  // namespace kelto
