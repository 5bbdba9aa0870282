// Stored reports as the user's record: a day written before it ended is
// made whole once, a day whose transcripts are gone is never emptied, a
// damaged file is kept aside before anything takes its place, and a week or
// month summarised before its end is made again once the period is over.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "summary/schedule.h"
#include "summary/summary_jobs.h"
#include "summary/summary_world.h"

namespace kelto {
namespace {

using json::Json;
using test::day_request;
using test::day_summary;
using test::read_file;
using test::SummaryWorld;

constexpr const char* kPast = "2025-03-10";  // a Monday

uint64_t at(const std::string& date, const std::string& hhmm) {
  return *parse_rfc3339_ms(date + "T" + hhmm + ":00.000Z");
}

uint64_t prompts_of(const Report& r) { return r.digest.metrics.prompts; }

// The files beside `name` that keep a damaged copy.
std::vector<fs::path> bad_copies(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& n : test::names_in(dir))
    if (n.rfind(name + ".bad-", 0) == 0) out.push_back(dir / n);
  return out;
}

Json week_answer(const std::vector<std::string>& ids, const std::string& headline) {
  Json turns = Json::array();
  for (const auto& id : ids) turns.push_back(id);
  return {{"headline", headline},
          {"time", Json::array({{{"label", "결제"}, {"project", "shop"}, {"turns", turns}, {"note", ""}}})},
          {"blockers", Json::array()},
          {"visuals", Json::array()},
          {"projects", Json::array()},
          {"analysis", {{"observations", Json::array()}, {"suggestions", Json::array()}}}};
}

// A subagent of `session` in the shop that spent 5,000 tokens at 09:03.
fs::path add_subagent(const SummaryWorld& w, const std::string& session) {
  const fs::path file =
      w.home / ".claude" / "projects" / ("-work-" + w.repo.filename().string()) / session / "subagents" / "agent-a.jsonl";
  test::Transcript sub;
  sub.cwd = w.repo.string();
  sub.assistant(test::at("09:03:00", kPast), Json::array(), "m-sub", "claude-haiku-4-5", test::input_tokens(5000));
  sub.write(file);
  return file;
}

// The day the rebuild tests make again: s1 (with a subagent file) and s2,
// summarized and stored as made at 10:30, before the day ended. Answers the
// made report and the subagent file, or none where making or storing failed.
std::optional<std::pair<Report, fs::path>> a_day_stored_before_its_end(SummaryWorld& w) {
  w.work_on(kPast, {"09:00"}, "s1");
  const fs::path subagent = add_subagent(w, "s1");
  w.work_on(kPast, {"09:30"}, "s2");
  w.set_summary(day_summary("월요일 작업", {"t1", "t2"}));
  auto made = summarize_day(day_request(kPast), 0);
  if (!made || !made->summary) return std::nullopt;
  Report during = *made;
  during.generated_at = at(kPast, "10:30");
  if (!save_day_report(during)) return std::nullopt;
  return std::pair{*made, subagent};
}

// Yesterday's records made after a 09:00 request, then a 20:00 request in
// the same session: the day is read again once, with its summary kept.
TEST(StoredDay, RecordsWrittenBeforeTheDayEndedAreRebuiltOnce) {
  SummaryWorld w;
  w.work_on(kPast, {"09:00"}, "s1");
  w.set_summary(day_summary("오전 작업", {"t1"}));
  auto made = summarize_day(day_request(kPast), 0);
  ASSERT_TRUE(made && made->summary) << (made ? "" : made.error());
  ASSERT_EQ(prompts_of(*made), 1u);
  // As the app wrote it at 10:00 that day.
  Report during = *made;
  during.generated_at = at(kPast, "10:00");
  ASSERT_TRUE(save_day_report(during));

  w.work_on(kPast, {"09:00", "20:00"}, "s1");
  for (bool records_only : {true, false}) {
    SCOPED_TRACE(records_only);
    auto r = summarize_day(day_request(kPast, false, records_only), 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(prompts_of(*r), 2u);
    EXPECT_EQ(r->summary, made->summary);
    EXPECT_EQ(r->model, "sonnet");
    EXPECT_EQ(r->provider, Agent::claude);
    EXPECT_GE(r->generated_at, r->digest.end);
    EXPECT_EQ(read_file(w.report_path(kPast)), serialize_report(*r));
  }
  EXPECT_EQ(w.runs(), 1u);

  // Now final: later changes to the transcripts no longer reach it.
  w.work_on(kPast, {"09:00", "20:00", "21:00"}, "s1");
  std::string before = read_file(w.report_path(kPast));
  auto again = summarize_day(day_request(kPast, false, true), 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(prompts_of(*again), 2u);
  EXPECT_EQ(read_file(w.report_path(kPast)), before);

  // The week's day line counts the whole day too.
  auto week = summarize_week(day_request(kPast, false, true), 0);
  ASSERT_TRUE(week) << week.error();
  ASSERT_EQ(week->days.size(), 1u);
  EXPECT_EQ(week->days[0].minutes, again->digest.metrics.active_minutes);
}

// Claude Code deletes transcripts after 30 days: nothing built without them
// may take the stored report's place.
TEST(StoredDay, DayWhoseTranscriptsAreGoneKeepsItsReport) {
  SummaryWorld w;
  w.work_on(kPast, {"09:00"}, "s1", "커밋");
  w.work_on("2025-03-11", {"09:00"}, "s2");
  w.set_summary(day_summary("월요일 작업", {"t1"}));
  ASSERT_TRUE(summarize_day(day_request(kPast), 0));
  ASSERT_TRUE(summarize_day(day_request("2025-03-11", false, true), 0));  // records only
  const std::string summarized = read_file(w.report_path(kPast));
  const std::string records = read_file(w.report_path("2025-03-11"));

  fs::remove_all(w.home / ".claude" / "projects");
  const std::string gone = "이 날의 대화 기록이 이 컴퓨터에 더 이상 없어 다시 만들지 않았습니다. 저장된 보고서는 그대로 둡니다.";
  auto refreshed = summarize_day(day_request(kPast, true), 0);  // "다시 만들기"
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), gone);
  auto generated = summarize_day(day_request("2025-03-11"), 0);  // "만들기" over records only
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error(), gone);
  EXPECT_EQ(w.runs(), 1u);
  EXPECT_EQ(read_file(w.report_path(kPast)), summarized);
  EXPECT_EQ(read_file(w.report_path("2025-03-11")), records);

  // Made before the day ended and due a rebuild: kept as it is, and the
  // records calls of the usage report still get its figures.
  Report during = *load_day_report(kPast);
  during.generated_at = at(kPast, "10:00");
  ASSERT_TRUE(save_day_report(during));
  const std::string kept = read_file(w.report_path(kPast));
  for (int i = 0; i < 2; ++i) {
    auto r = summarize_day(day_request(kPast, false, true), 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(prompts_of(*r), 1u);
    EXPECT_TRUE(r->summary);
  }
  EXPECT_EQ(read_file(w.report_path(kPast)), kept);
  // One whose use was never counted stays uncounted: no files is no zero.
  during.digest.metrics.usage.reset();
  for (auto& p : during.digest.projects) p.metrics.usage.reset();
  ASSERT_TRUE(save_day_report(during));
  auto uncounted = summarize_day(day_request(kPast, false, true), 0);
  ASSERT_TRUE(uncounted) << uncounted.error();
  EXPECT_FALSE(uncounted->digest.metrics.usage);
  EXPECT_FALSE(load_day_report(kPast)->digest.metrics.usage);

  // A folder the user excluded since is no lost transcript: its work goes.
  w.work_on("2025-03-12", {"09:00"}, "s3");
  ASSERT_TRUE(summarize_day(day_request("2025-03-12", false, true), 0));
  test::write_file(w.data / "excluded", w.repo.string() + "\n");
  w.set_summary(day_summary("없음", {"t1"}));
  auto excluded = summarize_day(day_request("2025-03-12", true), 0);
  ASSERT_TRUE(excluded) << excluded.error();
  EXPECT_TRUE(excluded->digest.projects.empty());
}

// Claude Code's clean-up deletes old files one by one: a session's subagent
// file can go while its own transcript stays. A day made again without it
// would lose the subagent's tokens as surely as a gone transcript loses its
// work, so the stored report stays, with its figures.
TEST(StoredDay, ASubagentFileGoneWhileItsSessionStaysKeepsTheReport) {
  SummaryWorld w;
  w.work_on(kPast, {"09:00"}, "s1");
  const fs::path subagent = add_subagent(w, "s1");
  w.set_summary(day_summary("월요일 작업", {"t1"}));
  auto made = summarize_day(day_request(kPast), 0);
  ASSERT_TRUE(made && made->summary) << (made ? "" : made.error());
  const uint64_t tokens = made->digest.metrics.usage->tokens.total();
  ASSERT_GE(tokens, 5000u);
  const std::string stored = read_file(w.report_path(kPast));

  fs::remove(subagent);
  auto refreshed = summarize_day(day_request(kPast, true), 0);  // "다시 만들기"
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(),
            "이 날의 대화 기록이 이 컴퓨터에 더 이상 없어 다시 만들지 않았습니다. 저장된 보고서는 그대로 둡니다.");
  EXPECT_EQ(w.runs(), 1u);
  EXPECT_EQ(read_file(w.report_path(kPast)), stored);

  // Made before the day ended and due a rebuild: kept, figures and all.
  Report during = *load_day_report(kPast);
  during.generated_at = at(kPast, "10:00");
  ASSERT_TRUE(save_day_report(during));
  auto r = summarize_day(day_request(kPast, false, true), 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->digest.metrics.usage->tokens.total(), tokens);
  EXPECT_EQ(r->summary, made->summary);
}

// A day stored before it ended is made again on its next read from the
// transcripts and git. With the repository renamed in between, git gives
// none of the day's commits, and the day used to be saved with none: every
// path that makes the day again keeps a stored commit git no longer has in
// any form.
TEST(StoredDay, ADayMadeAgainKeepsTheCommitsGitNoLongerGives) {
  SummaryWorld w;
  w.work_on(kPast, {"09:00"}, "s1", "결제 화면");
  test::commit_file(w.repo, "g.txt", "g\n", "결제 테스트", at(kPast, "09:40") / 1000);
  w.set_summary(day_summary("월요일 작업", {"t1"}));
  auto made = summarize_day(day_request(kPast), 0);
  ASSERT_TRUE(made && made->summary) << (made ? "" : made.error());
  ASSERT_EQ(made->digest.metrics.commits, 2u);
  Report during = *made;
  during.generated_at = at(kPast, "02:45");
  ASSERT_TRUE(save_day_report(during));
  fs::rename(w.repo, w.dir / "work" / "shop-renamed");

  auto r = summarize_day(day_request(kPast, false, true), 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(r->generated_at, r->digest.end);
  EXPECT_EQ(r->digest.metrics.commits, 2u);
  EXPECT_EQ(r->digest.metrics.my_commits, 2u);
  ASSERT_EQ(r->digest.projects.size(), 1u);
  EXPECT_EQ(r->digest.projects[0].commits, made->digest.projects[0].commits);
  EXPECT_EQ(r->summary, made->summary);
  EXPECT_EQ(read_file(w.report_path(kPast)), serialize_report(*r));

  // "다시 만들기" makes the day again too.
  auto again = summarize_day(day_request(kPast, true), 0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->digest.metrics.commits, 2u);
  EXPECT_EQ(load_day_report(kPast)->digest.projects[0].commits, made->digest.projects[0].commits);
}

// A day stored before it ended, made again after one session's subagent
// file was deleted while another session went on: the whole stored day used
// to be kept, and the later use of the other session was never added. Each
// session keeps its stored use or takes its recount on its own.
TEST(StoredDay, ADayMadeAgainKeepsOrTakesEachSessionOnItsOwn) {
  SummaryWorld w;
  auto stored = a_day_stored_before_its_end(w);
  ASSERT_TRUE(stored);
  const auto& [made, subagent] = *stored;
  auto session_tokens = [](const Report& r) {
    std::map<std::string, uint64_t> out;
    for (const ProjectDigest& p : r.digest.projects)
      for (const SessionDigest& s : p.sessions) out[s.session] = s.usage.tokens.total();
    return out;
  };
  const auto stored_sessions = session_tokens(made);
  ASSERT_EQ(stored_sessions.at("s1"), 5008u);
  ASSERT_EQ(stored_sessions.at("s2"), 8u);

  fs::remove(subagent);
  w.work_on(kPast, {"09:30", "20:00"}, "s2");
  auto r = summarize_day(day_request(kPast, false, true), 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(session_tokens(*r), (std::map<std::string, uint64_t>{{"s1", 5008}, {"s2", 16}}));
  EXPECT_EQ(r->digest.metrics.usage->tokens.total(), 5024u);
  EXPECT_EQ(r->digest.project_usage.at("shop").tokens.total(), 5024u);
  EXPECT_EQ(r->digest.projects[0].metrics.usage->tokens.total(), 5024u);
  EXPECT_EQ(r->summary, made.summary);
  EXPECT_GE(r->generated_at, r->digest.end);
  EXPECT_EQ(read_file(w.report_path(kPast)), serialize_report(*r));
  EXPECT_EQ(w.runs(), 1u);
}

// The same rebuild, with a session new on disk: a session that took its
// recount used to take its use but not its requests (its requests summed to
// less than its tokens), and the new session's use went unlisted, the
// session missing from the day. A session taking its recount takes its
// requests, a new session is listed with its own, and the day's counts and
// request ids follow, the summary's ids moved with their requests.
TEST(StoredDay, ADayMadeAgainListsEveryRequestOfTheSessionsItTakesFromDisk) {
  SummaryWorld w;
  auto stored = a_day_stored_before_its_end(w);
  ASSERT_TRUE(stored);
  const auto& [made, subagent] = *stored;
  ASSERT_EQ(prompts_of(made), 2u);

  fs::remove(subagent);
  w.work_on(kPast, {"09:30", "20:00"}, "s2");
  w.work_on(kPast, {"11:00"}, "s3");
  auto r = summarize_day(day_request(kPast, false, true), 0);
  ASSERT_TRUE(r) << r.error();
  std::map<std::string, std::vector<std::string>> requests;
  for (const ProjectDigest& p : r->digest.projects)
    for (const SessionDigest& s : p.sessions) {
      uint64_t turn_tokens = 0;
      for (const Turn& t : s.turns) {
        requests[s.session].push_back(t.id);
        turn_tokens += t.tokens.total();
      }
      if (s.session != "s1") {
        EXPECT_EQ(turn_tokens, s.usage.tokens.total()) << s.session;
      }
    }
  EXPECT_EQ(requests, (std::map<std::string, std::vector<std::string>>{
                          {"s1", {"t1"}}, {"s2", {"t2", "t4"}}, {"s3", {"t3"}}}));
  EXPECT_TRUE(r->digest.unlisted_usage.empty());
  EXPECT_EQ(prompts_of(*r), 4u);
  EXPECT_EQ(r->digest.metrics.sessions, 3u);
  ASSERT_EQ(r->digest.projects.size(), 1u);
  EXPECT_EQ(r->digest.projects[0].metrics.prompts, 4u);
  EXPECT_EQ(r->digest.metrics.usage->tokens.total(), 5032u);
  EXPECT_EQ(r->summary->time[0].turns, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(read_file(w.report_path(kPast)), serialize_report(*r));
}

// Claude Code writes nothing when a request is taken back before any
// answer: it is told from a session that then stays silent for a work
// break. A day stored within that time of its last request, after the day
// ended, kept the mark it had then (not taken back) for good; a day whose
// marks rest on that wait is made again once it has passed.
TEST(StoredDay, ADayStoredBeforeAWaitEndedIsMadeAgainOnceItHas) {
  SummaryWorld w;
  const std::string next = "2025-03-11";
  test::Transcript t;
  t.cwd = w.repo.string();
  t.prompt(test::at("21:00:00", kPast), "결제 화면 고쳐줘");
  t.reply(test::at("21:05:00", kPast), "고쳤습니다", "m1");
  t.prompt(test::at("23:58:00", kPast), "배포해줘");
  const fs::path file = w.home / ".claude" / "projects" / "-work-shop" / "s1.jsonl";
  test::write_left_at(t, file, test::at("23:58:00", kPast));
  auto made = summarize_day(day_request(kPast, false, true), 0);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->digest.projects.size(), 1u);
  ASSERT_EQ(made->digest.projects[0].sessions[0].turns.size(), 2u);
  ASSERT_TRUE(made->digest.projects[0].sessions[0].turns[1].interrupted);

  struct Case {
    const char* name;
    std::string stored_at;
    bool interrupted;
  } cases[] = {
      {"stored two minutes after the request", "00:00", true},
      {"stored after the wait", "00:10", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report stored = *made;
    stored.digest.projects[0].sessions[0].turns[1].interrupted = false;
    stored.generated_at = at(next, c.stored_at);
    ASSERT_TRUE(save_day_report(stored));
    auto r = summarize_day(day_request(kPast, false, true), 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->digest.projects[0].sessions[0].turns[1].interrupted, c.interrupted);
    EXPECT_EQ(read_file(w.report_path(kPast)), serialize_report(*r));
  }
}

TEST(StoredWeek, RefreshWithoutDayLinesKeepsTheStoredSummary) {
  SummaryWorld w;
  w.work_on(kPast, {"09:00"}, "s1");
  w.set_summary(week_answer({"03-10.P1"}, "한 주"));
  auto made = summarize_week(day_request(kPast), 0);
  ASSERT_TRUE(made && made->summary) << (made ? "" : made.error());
  const fs::path file = w.data / "reports" / "week-2025-03-10.json";
  const std::string stored = read_file(file);

  // The day reports and the transcripts are gone.
  fs::remove_all(w.home / ".claude" / "projects");
  for (int d = 10; d <= 16; ++d) fs::remove(w.report_path("2025-03-" + std::to_string(d)));
  auto refreshed = summarize_week(day_request(kPast, true), 0);
  ASSERT_FALSE(refreshed);
  EXPECT_NE(refreshed.error().find("저장된 보고서는 그대로 둡니다"), std::string::npos) << refreshed.error();
  EXPECT_EQ(read_file(file), stored);
  EXPECT_EQ(w.runs(), 1u);
}

// Each way a stored file gets damaged: the next save keeps the damaged
// bytes aside, and the history list can tell the day could not be read.
TEST(StoredDay, DamagedFileIsKeptAsideBeforeItIsReplaced) {
  struct Case {
    const char* name;
    std::string (*damage)(const std::string& good);
  };
  const Case cases[] = {
      {"one byte cut", [](const std::string& g) { return g.substr(0, g.size() - 1); }},
      {"half of it", [](const std::string& g) { return g.substr(0, g.size() / 2); }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"hand edit", [](const std::string& g) { return "// 메모\n" + g; }},
      {"duplicate key", [](const std::string& g) { return "{\"date\":\"2025-03-10\"," + g.substr(1); }},
      {"wrong type", [](const std::string& g) {
         std::string s = g;
         return s.replace(s.find("\"generated_at\":") + 15, 1, "\"x\",\"y\":1");
       }},
      {"not UTF-8", [](const std::string& g) { return g.substr(0, 20) + "\xff" + g.substr(20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SummaryWorld w;
    w.work_on(kPast, {"09:00"}, "s1");
    w.set_summary(day_summary("요약", {"t1"}));
    ASSERT_TRUE(summarize_day(day_request(kPast), 0));
    const std::string damaged = c.damage(read_file(w.report_path(kPast)));
    ASSERT_FALSE(parse_report(damaged));
    test::write_file(w.report_path(kPast), damaged);

    std::vector<std::string> unreadable;
    list_day_report_files(scan_reports_dir(), &unreadable);
    EXPECT_EQ(unreadable, std::vector<std::string>{kPast});

    auto r = summarize_day(day_request(kPast, false, true), 0);  // a records call
    ASSERT_TRUE(r) << r.error();
    auto copies = bad_copies(w.data / "reports", std::string(kPast) + ".json");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), damaged);
    EXPECT_TRUE(parse_report(read_file(w.report_path(kPast))));

    std::vector<std::string> aside;
    scan_reports_dir(&aside);
    EXPECT_EQ(aside, std::vector<std::string>{kPast});
  }
}

TEST(StoredPeriods, DamagedWeekAndMonthFilesAreKeptAside) {
  SummaryWorld w;
  const fs::path dir = w.data / "reports";
  test::write_file(dir / "week-2025-03-10.json", "{\"week_start\":\"2025-03-10\"");
  test::write_file(dir / "month-2025-03.json", "");
  ASSERT_TRUE(summarize_week(day_request(kPast, false, true), 0));
  ASSERT_TRUE(summarize_month(day_request("2025-03", false, true), 0));
  auto weeks = bad_copies(dir, "week-2025-03-10.json");
  auto months = bad_copies(dir, "month-2025-03.json");
  ASSERT_EQ(weeks.size(), 1u);
  ASSERT_EQ(months.size(), 1u);
  EXPECT_EQ(read_file(weeks[0]), "{\"week_start\":\"2025-03-10\"");
  EXPECT_EQ(read_file(months[0]), "");
  EXPECT_TRUE(load_week_report("2025-03-10"));
  EXPECT_TRUE(load_month_report("2025-03"));
}

// Work on 2025-10-07 and 2025-10-12 (the week of 10-06 lies wholly in
// October), and that week summarised on its Sunday at noon, before it ended.
void store_early_week(SummaryWorld& w, WeekReport& stored) {
  test::set_env("TZ", "UTC");  // the scheduler's check places weeks in the local zone
  w.work_on("2025-10-07", {"09:00"}, "s1");
  w.work_on("2025-10-12", {"09:00"}, "s2");
  w.set_summary(week_answer({"10-07.P1"}, "이른 요약"));
  auto early = summarize_week(day_request("2025-10-07"), 0);
  ASSERT_TRUE(early && early->summary) << (early ? "" : early.error());
  stored = *early;
  stored.generated_at = at("2025-10-12", "12:00");
  ASSERT_TRUE(save_week_report(stored));
}

// A week summarised on its Sunday afternoon spoke for part of the week.
TEST(StoredWeek, SummaryMadeBeforeTheWeekEndedIsMadeAgainAndNotTakenByTheMonth) {
  SummaryWorld w;
  WeekReport stored;
  ASSERT_NO_FATAL_FAILURE(store_early_week(w, stored));
  EXPECT_FALSE(is_final_summary(stored, 0));
  EXPECT_FALSE(has_report({ReportKind::week, "2025-10-06"}));

  // The month takes that week from its days, so both days count.
  w.set_summary(week_answer({"W10-06.T1", "10-07.P1", "10-12.P1"}, "시월"));
  auto month = summarize_month(day_request("2025-10"), 0);
  ASSERT_TRUE(month) << month.error();
  std::string input = w.last_input();
  EXPECT_NE(input.find("## 주 2025-10-06 (날짜별)"), std::string::npos) << input;
  EXPECT_EQ(input.find("(주간 요약)"), std::string::npos) << input;
  EXPECT_NE(input.find("### 2025-10-12"), std::string::npos) << input;

  // The scheduler's week job makes it again, once.
  const size_t runs = w.runs();
  w.set_summary(week_answer({"10-07.P1", "10-12.P1"}, "한 주 전체"));
  auto remade = summarize_week(day_request("2025-10-06"), 0);
  ASSERT_TRUE(remade && remade->summary);
  EXPECT_EQ(remade->summary->headline, "한 주 전체");
  EXPECT_EQ(w.runs(), runs + 1);
  EXPECT_TRUE(is_final_summary(*load_week_report("2025-10-06"), 0));
  EXPECT_TRUE(has_report({ReportKind::week, "2025-10-06"}));
  ASSERT_TRUE(summarize_week(day_request("2025-10-06"), 0));
  EXPECT_EQ(w.runs(), runs + 1);

  // A month summarised before it ended is not done either.
  MonthReport m = *load_month_report("2025-10");
  EXPECT_TRUE(is_final_summary(m, 0));
  m.generated_at = at("2025-10-31", "12:00");
  ASSERT_TRUE(save_month_report(m));
  EXPECT_FALSE(has_report({ReportKind::month, "2025-10"}));
}

// The remake of a week summarised on its Sunday fails (usage limit): the
// early summary is kept, and stays what it was, an early one. The scheduler
// asks for the week again, the month takes the week from its days, and the
// next run with a working agent makes the whole week. A month the same.
TEST(StoredPeriods, FailedRemakeOfAnEarlySummaryDoesNotMakeItFinal) {
  SummaryWorld w;
  WeekReport stored;
  ASSERT_NO_FATAL_FAILURE(store_early_week(w, stored));

  const std::string limit = R"({"type":"result","is_error":true,"result":"Claude AI usage limit reached|1760000000"})";
  w.set_answer(limit);
  const size_t runs = w.runs();
  auto failed = summarize_week(day_request("2025-10-06"), 0);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(w.runs(), runs + 1);
  ASSERT_TRUE(failed->summary && failed->summary_error);
  EXPECT_EQ(failed->summary->headline, "이른 요약");
  auto kept = load_week_report("2025-10-06");
  ASSERT_TRUE(kept && kept->summary);
  EXPECT_EQ(kept->summary->headline, "이른 요약");
  EXPECT_EQ(kept->generated_at, at("2025-10-12", "12:00"));
  EXPECT_FALSE(is_final_summary(*kept, 0));
  EXPECT_FALSE(has_report({ReportKind::week, "2025-10-06"}));

  // The month, its agent failing too, reads the week from its days.
  auto month = summarize_month(day_request("2025-10"), 0);
  ASSERT_TRUE(month) << month.error();
  std::string input = w.last_input();
  EXPECT_NE(input.find("## 주 2025-10-06 (날짜별)"), std::string::npos) << input;
  EXPECT_EQ(input.find("(주간 요약)"), std::string::npos) << input;

  // With the agent back, the week is made again, whole.
  w.set_summary(week_answer({"10-07.P1", "10-12.P1"}, "한 주 전체"));
  auto remade = summarize_week(day_request("2025-10-06"), 0);
  ASSERT_TRUE(remade && remade->summary);
  EXPECT_EQ(remade->summary->headline, "한 주 전체");
  EXPECT_TRUE(is_final_summary(*load_week_report("2025-10-06"), 0));

  // A month summarised on its last day, its remake failing.
  w.set_summary(week_answer({"W10-06.T1"}, "시월 초"));
  ASSERT_TRUE(summarize_month(day_request("2025-10", true), 0));
  MonthReport m = *load_month_report("2025-10");
  m.generated_at = at("2025-10-31", "12:00");
  ASSERT_TRUE(save_month_report(m));
  w.set_answer(limit);
  auto month_failed = summarize_month(day_request("2025-10"), 0);
  ASSERT_TRUE(month_failed && month_failed->summary_error) << (month_failed ? "" : month_failed.error());
  auto kept_month = load_month_report("2025-10");
  ASSERT_TRUE(kept_month && kept_month->summary);
  EXPECT_EQ(kept_month->summary->headline, "시월 초");
  EXPECT_EQ(kept_month->generated_at, at("2025-10-31", "12:00"));
  EXPECT_FALSE(is_final_summary(*kept_month, 0));
  EXPECT_FALSE(has_report({ReportKind::month, "2025-10"}));
}

}  // namespace
}  // namespace kelto
