// The report commands: the history list through the command layer, its
// answer byte for byte, and what it leaves out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "commands/report_commands.h"
#include "reports/open_items.h"
#include "reports/reports.h"
#include "support.h"

using namespace kelto;
using namespace kelto::commands;

namespace {

std::string golden(const std::string& name) {
  return test::read_file(fs::path(KELTO_TEST_DATA) / "reports" / "golden" / name);
}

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
  auto r = parse_report(golden("day-2025-09-22.json"));
  EXPECT_TRUE(r.ok());
  r->date = date;
  r->digest.metrics.active_minutes = minutes;
  r->digest.metrics.commits = 3;
  if (!projects) r->digest.projects.clear();
  if (headline) {
    EXPECT_TRUE(r->summary.has_value());
    r->summary->headline = *headline;
  } else {
    r->summary.reset();
  }
  return serialize_report(*r);
}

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

TEST(ListReports, NoFolderGivesTwoEmptyLists) {
  use_home();
  Answer a = dispatch("list_reports", Json::object());
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, R"({"days":[],"weeks":[]})");
}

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
  test::write_file(dir / "week-2025-09-08.json", "{");
  test::write_file(dir / "2025-09-26.json", "not json");

  ASSERT_TRUE(write_open_items({
                                   item("o1", OpenKind::issue, "2025-09-22"),
                                   item("o2", OpenKind::issue, "2025-09-22", "2025-09-23"),  // closed: not counted
                                   item("o3", OpenKind::waiting, "2025-09-22"),
                                   item("o4", OpenKind::waiting, "2025-09-22"),
                                   item("o5", OpenKind::issue, "2025-09-24"),
                                   item("o6", OpenKind::waiting, "2025-09-21"),  // a day not listed
                               })
                  .ok());

  Answer a = dispatch("list_reports", Json::object());
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload,
            R"({"days":[)"
            R"({"date":"2025-09-24","headline":null,"minutes":30,"commits":3,"waiting":0,"issues":1},)"
            R"({"date":"2025-09-23","headline":"리뷰","minutes":45,"commits":3,"waiting":0,"issues":0},)"
            R"({"date":"2025-09-22","headline":"버그 잡은 날","minutes":125,"commits":3,"waiting":2,"issues":1}],)"
            R"("weeks":[{"week_start":"2025-09-22","headline":"한 주"},{"week_start":"2025-09-15","headline":null}]})");

  // The second call reads the same files from the cache and answers the same;
  // a changed week file is read again.
  EXPECT_EQ(dispatch("list_reports", Json::object()).payload, a.payload);
  test::write_file(dir / "week-2025-09-15.json", week("2025-09-15", "고친 주 요약"));
  Answer b = dispatch("list_reports", Json::object());
  EXPECT_NE(b.payload.find(R"({"week_start":"2025-09-15","headline":"고친 주 요약"})"), std::string::npos) << b.payload;
}

TEST(ListReports, TheFileNameIsTheDateShown) {
  // A report copied under another name is listed under that name, and the
  // open items are counted against the name.
  fs::path dir = use_home() / "reports";
  test::write_file(dir / "2025-09-30.json", day("2025-09-22", "복사본"));
  ASSERT_TRUE(write_open_items({item("o1", OpenKind::waiting, "2025-09-30")}).ok());
  Answer a = dispatch("list_reports", Json::object());
  EXPECT_EQ(a.payload,
            R"({"days":[{"date":"2025-09-30","headline":"복사본","minutes":90,"commits":3,"waiting":1,"issues":0}],)"
            R"("weeks":[]})");
}

TEST(ReportMode, OnlyTheThreeExactTexts) {
  EXPECT_EQ(parse_report_mode("records"), ReportMode::records);
  EXPECT_EQ(parse_report_mode("generate"), ReportMode::generate);
  EXPECT_EQ(parse_report_mode("refresh"), ReportMode::refresh);
  for (const char* bad : {"Generate", "generate ", "", "REFRESH", "record"}) EXPECT_FALSE(parse_report_mode(bad)) << bad;
}
