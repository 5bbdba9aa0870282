// The report commands: the history list through the command layer, its
// answer byte for byte, and what it leaves out; the day, week and month
// reports and the backfill over a fake Claude Code.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.h"
#include "commands/summaries.h"
#include "commands/report_commands.h"
#include "reports/open_items.h"
#include "reports/reports.h"
#include "summary/summary_world.h"
#include "coarse_stamps.h"
#include "support.h"

using namespace kelto;
using namespace kelto::commands;

namespace {

// Reads a fixture from the reports/golden folder under the test data root; the day, week and month
// helpers parse these fixtures and change only the fields a test checks.
std::string golden(const std::string& name) {
  return test::read_file(fs::path(KELTO_TEST_DATA) / "reports" / "golden" / name);
}

// Points KELTO_HOME at a fresh data folder and empties the report cache, so a listing kept from an
// earlier test in the same process cannot answer for this test's files; reports then live in the
// returned home's "reports" folder.
fs::path use_home() {
  fs::path home = test::scratch_dir() / "data";
  test::set_env("KELTO_HOME", home.string());
  clear_report_cache();
  return home;
}

// A day report of `date` with work recorded (the golden day), or without a
// project; `headline` nothing drops the summary.
std::string day(const std::string& date, std::optional<std::string> headline, uint64_t minutes = 90,
                bool projects = true) {
  // EXPECT_TRUE is used rather than ASSERT_TRUE because gtest's ASSERT macros can only appear in
  // functions returning void, and this helper returns the serialized text.
  auto r = parse_report(golden("day-2025-09-22.json"));
  EXPECT_TRUE(r.ok());
  r->date = date;
  r->digest.metrics.active_minutes = minutes;
  // Commits are fixed at 3, so every listed row below expects "commits":3 whatever date or minutes
  // it was given.
  r->digest.metrics.commits = 3;
  // No projects and zero minutes together make a day that recorded nothing, which the listing
  // leaves out, as with 2025-09-25.
  if (!projects) r->digest.projects.clear();
  if (headline) {
    EXPECT_TRUE(r->summary.has_value());
    r->summary->headline = *headline;
  } else {
    r->summary.reset();
  }
  return serialize_report(*r);
}

// Same pattern as day: only week_start and the summary headline change, and a missing headline
// removes the whole summary, so the list shows null.
std::string week(const std::string& monday, std::optional<std::string> headline) {
  auto w = parse_week_report(golden("week-2025-09-22.json"));
  EXPECT_TRUE(w.ok());
  w->week_start = monday;
  if (headline) {
    EXPECT_TRUE(w->summary.has_value());
    w->summary->headline = *headline;
  } else {
    w->summary.reset();
  }
  return serialize_week_report(*w);
}

// Every item belongs to project kelto; passing closed_on also sets closed_how to kClosedDone,
// which is what makes the listing skip it when counting.
OpenItem item(std::string id, OpenKind kind, std::string since, std::optional<std::string> closed_on = {}) {
  OpenItem i;
  i.id = std::move(id);
  i.project = "kelto";
  i.text = "할 일";
  i.kind = kind;
  i.since = std::move(since);
  if (closed_on) {
    i.closed_on = closed_on;
    i.closed_how = std::string(kClosedDone);
  }
  return i;
}

}  // namespace

// The answer is compared as an exact string, so key order, spacing and the presence of all three
// arrays are part of what is checked.
TEST(ListReports, NoFolderGivesTwoEmptyLists) {
  use_home();
  Answer a = dispatch("list_reports", Json::object());
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, R"({"days":[],"weeks":[],"unreadable":[]})");
}

// Counts come from open items whose since equals the row's date. For 2025-09-22 that is o1 (issue)
// plus o3 and o4 (waiting), giving waiting 2 and issues 1. o2 is closed and o6 names a day that
// has no row, so neither is counted anywhere.
TEST(ListReports, DaysAndWeeksNewestFirstWithOpenCountsOfTheirFirstDay) {
  fs::path dir = use_home() / "reports";
  test::write_file(dir / "2025-09-22.json", day("2025-09-22", "버그 잡은 날", 125));
  test::write_file(dir / "2025-09-24.json", day("2025-09-24", std::nullopt, 30));
  test::write_file(dir / "2025-09-23.json", day("2025-09-23", "리뷰", 45));
  // Recorded nothing: not in the history.
  test::write_file(dir / "2025-09-25.json", day("2025-09-25", "빈 날", 0, false));
  // A month report ends in .json too; a week file that does not parse is skipped.
  test::write_file(dir / "month-2025-09.json", golden("month-2025-09.json"));
  test::write_file(dir / "week-2025-09-22.json", week("2025-09-22", "한 주"));
  test::write_file(dir / "week-2025-09-15.json", week("2025-09-15", std::nullopt));
  // An unparsable week file shows up neither in weeks nor in unreadable; the expected unreadable
  // list holds only day names.
  test::write_file(dir / "week-2025-09-08.json", "{");
  test::write_file(dir / "2025-09-26.json", "not json");
  // A kept-aside file with a ".bad-<millis>" suffix is still reported by its date, and unreadable
  // is newest first: 27 before 26.
  test::write_file(dir / "2025-09-27.json.bad-1760000000000", "{");

  ASSERT_TRUE(write_open_items({
                                   item("o1", OpenKind::issue, "2025-09-22"),
                                   item("o2", OpenKind::issue, "2025-09-22", "2025-09-23"),  // closed: not counted
                                   item("o3", OpenKind::waiting, "2025-09-22"),
                                   item("o4", OpenKind::waiting, "2025-09-22"),
                                   item("o5", OpenKind::issue, "2025-09-24"),
                                   item("o6", OpenKind::waiting, "2025-09-21"),  // a day not listed
                               })
                  .ok());

  // 2025-09-24 shows a null headline because its summary was removed, and issues 1 from o5.
  Answer a = dispatch("list_reports", Json::object());
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload,
            R"({"days":[)"
            R"({"date":"2025-09-24","headline":null,"minutes":30,"commits":3,"waiting":0,"issues":1},)"
            R"({"date":"2025-09-23","headline":"리뷰","minutes":45,"commits":3,"waiting":0,"issues":0},)"
            R"({"date":"2025-09-22","headline":"버그 잡은 날","minutes":125,"commits":3,"waiting":2,"issues":1}],)"
            R"("weeks":[{"week_start":"2025-09-22","headline":"한 주"},{"week_start":"2025-09-15","headline":null}],)"
            // A day file that does not parse, and one kept aside earlier.
            R"("unreadable":["2025-09-27","2025-09-26"]})");

  // The second call reads the same files from the cache and answers the same;
  // a changed week file is read again.
  EXPECT_EQ(dispatch("list_reports", Json::object()).payload, a.payload);
  // The rewritten week file must be read again rather than served from the cache; the changed
  // headline proves it.
  test::write_file(dir / "week-2025-09-15.json", week("2025-09-15", "고친 주 요약"));
  Answer b = dispatch("list_reports", Json::object());
  EXPECT_NE(b.payload.find(R"({"week_start":"2025-09-15","headline":"고친 주 요약"})"), std::string::npos) << b.payload;
}

TEST(ListReports, EveryChangeBetweenTwoCallsShowsAtOnce) {
  // Each step changes the folder or open.json right after a listing that
  // kept everything, then the next listing must answer the new state.
  fs::path home = use_home();
  fs::path dir = home / "reports";
  test::write_file(dir / "2025-09-22.json", day("2025-09-22", "첫날"));
  test::write_file(dir / "week-2025-09-22.json", week("2025-09-22", "첫 주"));
  ASSERT_TRUE(write_open_items({item("o1", OpenKind::waiting, "2025-09-22")}).ok());
  // EXPECT rather than ASSERT, because the lambda returns the payload.
  auto listed = [] {
    Answer a = dispatch("list_reports", Json::object());
    EXPECT_TRUE(a.ok) << a.payload;
    return a.payload;
  };
  // what labels a failure, change alters the folder or open.json, and shows is a substring the
  // next listing must contain.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string shows;
  };
  // The steps depend on their order. "A day file gone" expects 2025-09-22 to be the only day left
  // because the step before added 2025-09-23. The damaged 2025-09-24 appears only under
  // unreadable.
  const std::vector<Step> steps = {
      {"a day file written in place", [&] { test::write_file(dir / "2025-09-22.json", day("2025-09-22", "고친 첫날")); },
       R"("headline":"고친 첫날")"},
      {"a new day file", [&] { test::write_file(dir / "2025-09-23.json", day("2025-09-23", "둘째 날", 61)); },
       R"({"date":"2025-09-23","headline":"둘째 날","minutes":61)"},
      {"a day file gone", [&] { fs::remove(dir / "2025-09-23.json"); },
       R"({"days":[{"date":"2025-09-22",)"},
      {"a day file damaged", [&] { test::write_file(dir / "2025-09-24.json", "{\"date\""); },
       R"("unreadable":["2025-09-24"])"},
      {"a week file written in place", [&] { test::write_file(dir / "week-2025-09-22.json", week("2025-09-22", "고친 주")); },
       R"({"week_start":"2025-09-22","headline":"고친 주"})"},
      {"open items replaced", [&] {
         // ASSERT_TRUE is allowed here since this lambda returns void.
         ASSERT_TRUE(write_open_items({item("o1", OpenKind::issue, "2025-09-22"), item("o2", OpenKind::issue, "2025-09-22")}).ok());
       },
       R"("waiting":0,"issues":2)"},
      {"open.json edited in place", [&] {
         // Writes open.json directly instead of through write_open_items, so the listing has to
         // notice an edit made outside the writer.
         test::write_file(home / "open.json", serialize_open_items({item("o1", OpenKind::waiting, "2025-09-22"),
                                                                    item("o2", OpenKind::waiting, "2025-09-22"),
                                                                    item("o3", OpenKind::waiting, "2025-09-22")}));
       },
       R"("waiting":3,"issues":0)"},
      {"a day file replaced by a rename", [&] {
         // The day file is replaced by a rename from a temporary file rather than rewritten in
         // place; the listing must still show the new content, 7 minutes.
         test::write_file(dir / "next.tmp", day("2025-09-22", "바꾼 첫날", 7));
         fs::rename(dir / "next.tmp", dir / "2025-09-22.json");
       },
       R"({"date":"2025-09-22","headline":"바꾼 첫날","minutes":7,)"},
  };
  // Each step lists twice before changing anything; the second listing must equal the first,
  // showing the kept state answers the same.
  for (const Step& s : steps) {
    std::string before = listed();
    EXPECT_EQ(listed(), before) << s.what;  // kept, and the same
    s.change();
    std::string after = listed();
    EXPECT_NE(after.find(s.shows), std::string::npos) << s.what << ": " << after;
  }
  // A list made with every cache emptied answers the same as the kept one.
  std::string kept = listed();
  // Both caches are emptied, so this listing is built from the files alone and must match the
  // cached one byte for byte.
  clear_report_cache();
  clear_history_caches();
  EXPECT_EQ(listed(), kept);
}

// On a file system that keeps whole seconds, a week file and open.json
// saved again within the second with the same size (the inode the save
// before freed taken again) keep their stamp: the list shows the new
// headline and counts all the same, not those it kept.
TEST(ListReports, SavesThatRepeatAStampShowAtOnce) {
  fs::path home = use_home();
  fs::path dir = home / "reports";
  test::write_file(dir / "2025-09-22.json", day("2025-09-22", "첫날"));
  test::write_file(dir / "2025-09-23.json", day("2025-09-23", "둘째 날"));
  // One whole second, a day past now, is used for both files, so the saves below cannot be told
  // apart by time alone.
  const int64_t second = static_cast<int64_t>(::time(nullptr)) + 86400;
  test::coarse_stamp(dir / "week-2025-09-22.json", second);
  test::coarse_stamp(home / "open.json", second);
  // "첫 주" and "새 주" are both 7 bytes in UTF-8 (3+1+3), and both since dates are 10 characters.
  // Each save therefore keeps the size of the one before.
  auto save = [&](const std::string& week_headline, const std::string& since) {
    test::write_file(dir / "week.tmp", week("2025-09-22", week_headline));
    fs::rename(dir / "week.tmp", dir / "week-2025-09-22.json");
    ASSERT_TRUE(write_open_items({item("o1", OpenKind::waiting, since)}).ok());
  };
  auto listed = [] {
    Answer a = dispatch("list_reports", Json::object());
    EXPECT_TRUE(a.ok) << a.payload;
    return a.payload;
  };
  // With o1 since 2025-09-22, the first day carries waiting 1.
  save("첫 주", "2025-09-22");
  std::string first = listed();
  EXPECT_NE(first.find(R"({"week_start":"2025-09-22","headline":"첫 주"})"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("headline":"첫날","minutes":90,"commits":3,"waiting":1)"), std::string::npos) << first;
  // Two rounds of switching back and forth: moving o1 to 2025-09-23 moves the waiting count from
  // 첫날 to 둘째 날. Returning must reproduce the first listing exactly, not a kept one.
  for (int i = 0; i < 2; ++i) {
    save("새 주", "2025-09-23");
    std::string after = listed();
    EXPECT_NE(after.find(R"({"week_start":"2025-09-22","headline":"새 주"})"), std::string::npos) << after;
    EXPECT_NE(after.find(R"("headline":"둘째 날","minutes":90,"commits":3,"waiting":1)"), std::string::npos) << after;
    EXPECT_NE(after.find(R"("headline":"첫날","minutes":90,"commits":3,"waiting":0)"), std::string::npos) << after;
    save("첫 주", "2025-09-22");
    EXPECT_EQ(listed(), first);
  }
  // The stamps set by coarse_stamp are cleared at the end of the test.
  test::clear_coarse_stamps();
}

// The file's content says 2025-09-22, but the row uses the name 2025-09-30, and o1 (since
// 2025-09-30) is counted against that name.
TEST(ListReports, TheFileNameIsTheDateShown) {
  // A report copied under another name is listed under that name, and the
  // open items are counted against the name.
  fs::path dir = use_home() / "reports";
  test::write_file(dir / "2025-09-30.json", day("2025-09-22", "복사본"));
  ASSERT_TRUE(write_open_items({item("o1", OpenKind::waiting, "2025-09-30")}).ok());
  Answer a = dispatch("list_reports", Json::object());
  EXPECT_EQ(a.payload,
            R"({"days":[{"date":"2025-09-30","headline":"복사본","minutes":90,"commits":3,"waiting":1,"issues":0}],)"
            R"("weeks":[],"unreadable":[]})");
}

// Only the exact lowercase words parse; a changed case, a trailing space, an empty string or
// "record" all give an empty result.
TEST(ReportMode, OnlyTheThreeExactTexts) {
  EXPECT_EQ(parse_report_mode("records"), ReportMode::records);
  EXPECT_EQ(parse_report_mode("generate"), ReportMode::generate);
  EXPECT_EQ(parse_report_mode("refresh"), ReportMode::refresh);
  for (const char* bad : {"Generate", "generate ", "", "REFRESH", "record"}) EXPECT_FALSE(parse_report_mode(bad)) << bad;
}

// ---------------------------------------------------------------------------
// The report jobs through the commands, with a fake Claude Code.

namespace {

// With TZ set to UTC, as every caller here does, subtracting n × 86,400,000 ms moves exactly n
// calendar days; n = 0 is today.
std::string days_before_today(int n) {
  return ms_to_date(now_ms() - static_cast<uint64_t>(n) * 86400000ull);
}

Json report_args(const std::string& date, const std::string& mode) { return {{"date", date}, {"mode", mode}}; }

}  // namespace

// The refusal echoes the mode as received, trailing space included. Nothing starts: the
// in-progress count is unchanged, the agent never runs and no reports folder is made.
TEST(ReportCommands, UnknownModesAreRefusedAsReceivedBeforeAnyWork) {
  test::SummaryWorld w;
  const uint64_t before = summaries_in_progress().load();
  for (const char* mode : {"Generate", "generate ", "", "REFRESH"}) {
    for (const char* cmd : {"day_report", "week_report", "month_report"}) {
      Answer a = dispatch(cmd, report_args("2025-03-10", mode));
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.payload, std::string("unknown mode ") + mode);
    }
  }
  EXPECT_EQ(summaries_in_progress().load(), before);
  EXPECT_EQ(w.runs(), 0u);
  EXPECT_FALSE(fs::exists(w.data / "reports"));
}

TEST(ReportCommands, RecordsStoreAPastDayWithoutRunningTheAgent) {
  // tzset makes the C library reread TZ after it changes.
  test::set_env("TZ", "UTC");
  ::tzset();
  test::SummaryWorld w;
  const std::string day = days_before_today(2);
  w.work_on(day, {"09:00", "09:30"}, "s1", "결제 수정");
  Answer a = dispatch("day_report", report_args(day, "records"));
  ASSERT_TRUE(a.ok) << a.payload;
  auto r = parse_report(a.payload);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->date, day);
  EXPECT_FALSE(r->summary);
  EXPECT_EQ(r->digest.projects.size(), 1u);
  EXPECT_EQ(w.runs(), 0u);
  EXPECT_EQ(summaries_in_progress().load(), 0u);
  // Stored, and answered from the file the second time.
  EXPECT_EQ(test::read_file(w.report_path(day)), a.payload);
  EXPECT_EQ(dispatch("day_report", report_args(day, "records")).payload, a.payload);
  // A bad date is the job's refusal, unchanged.
  Answer bad = dispatch("day_report", report_args("2025-3-1", "records"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.payload, "날짜 형식은 YYYY-MM-DD입니다");
}

TEST(ReportCommands, GenerateHoldsTheSpinnerUntilTheJobReturnsAlsoWhenTheAgentFails) {
  test::set_env("TZ", "UTC");
  ::tzset();
  test::SummaryWorld w;
  const std::string day = days_before_today(1);
  w.work_on(day, {"10:00", "10:20"}, "s1");
  w.set_summary(test::day_summary("결제 화면을 고쳤다", {"t1", "t2"}));
  test::write_file(w.dir / "hold", "");
  Answer a;
  std::thread t([&] { a = dispatch("day_report", report_args(day, "generate")); });
  // Waits up to 500 × 20 ms = 10 s for the fake agent to be run. While the hold file is still
  // there the job is not expected to have returned, so the count reads 1.
  for (int i = 0; i < 500 && w.runs() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(summaries_in_progress().load(), 1u);
  fs::remove(w.dir / "hold");
  t.join();
  EXPECT_EQ(summaries_in_progress().load(), 0u);
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_NE(a.payload.find("결제 화면을 고쳤다"), std::string::npos);

  // A broken answer on refresh: the report comes back with its error and
  // keeps the summary made before; the count is back down.
  w.set_answer("not json");
  // Refresh over a broken agent answer still succeeds: summary_error is set, the earlier headline
  // stays, and runs totals 2, one for generate and one for refresh.
  Answer b = dispatch("day_report", report_args(day, "refresh"));
  ASSERT_TRUE(b.ok) << b.payload;
  auto r = parse_report(b.payload);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->summary_error);
  ASSERT_TRUE(r->summary);
  EXPECT_EQ(r->summary->headline, "결제 화면을 고쳤다");
  EXPECT_EQ(summaries_in_progress().load(), 0u);
  EXPECT_EQ(w.runs(), 2u);
}

TEST(ReportCommands, WeekAndMonthAnswerTheirStoredForms) {
  test::set_env("TZ", "UTC");
  ::tzset();
  test::SummaryWorld w;
  // 2025-03-12 is a Wednesday, so the week starts Monday 2025-03-10, and the month is 2025-03;
  // records mode runs no agent.
  Answer week = dispatch("week_report", report_args("2025-03-12", "records"));
  ASSERT_TRUE(week.ok) << week.payload;
  auto wr = parse_week_report(week.payload);
  ASSERT_TRUE(wr.ok()) << wr.error();
  EXPECT_EQ(wr->week_start, "2025-03-10");
  Answer month = dispatch("month_report", report_args("2025-03-12", "records"));
  ASSERT_TRUE(month.ok) << month.payload;
  auto mr = parse_month_report(month.payload);
  ASSERT_TRUE(mr.ok()) << mr.error();
  EXPECT_EQ(mr->month, "2025-03");
  EXPECT_EQ(w.runs(), 0u);
}

TEST(Backfill, FillsMissingPastDaysWithRecordsOnlyAndCountsDaysWithWork) {
  test::set_env("TZ", "UTC");
  ::tzset();
  test::SummaryWorld w;
  // Zero days answers "0" and does not even create the reports folder.
  EXPECT_EQ(dispatch("backfill", {{"days", 0}}).payload, "0");
  EXPECT_FALSE(fs::exists(w.data / "reports"));

  w.work_on(days_before_today(2), {"09:00"}, "s1");
  // Days 1 to 3 before today all get a file, but the answer is "1": only day 2 had work. Today and
  // day 4 are left alone.
  Answer a = dispatch("backfill", {{"days", 3}});
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, "1");
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(fs::exists(w.report_path(days_before_today(n)))) << n;
  EXPECT_FALSE(fs::exists(w.report_path(days_before_today(0))));
  EXPECT_FALSE(fs::exists(w.report_path(days_before_today(4))));
  EXPECT_EQ(w.runs(), 0u);
  EXPECT_EQ(summaries_in_progress().load(), 0u);
  // Nothing left to add: the same call adds nothing.
  EXPECT_EQ(dispatch("backfill", {{"days", 3}}).payload, "0");
}

TEST(Backfill, AskingForMoreThanNinetyDaysFillsNinety) {
  // With zero days asked nothing is added, even before a SummaryWorld exists.
  auto added = backfill_days(0, 0, 86400000ull * 400);
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(*added, 0u);
  test::SummaryWorld w;
  test::set_env("TZ", "UTC");
  ::tzset();
  // Asking for 500 days is capped: the reports folder ends up with exactly 90 .json files.
  ASSERT_TRUE(backfill_days(500, 0, now_ms()).ok());
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(w.data / "reports"))
    if (e.path().extension() == ".json") ++files;
  EXPECT_EQ(files, 90u);
}
