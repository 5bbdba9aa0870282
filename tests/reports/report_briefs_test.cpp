// Briefs of the stored day reports: the same answers as the full listing,
// whether they come from a parse, from memory or from the cache file, and a
// cache entry trusted only while its report file keeps the stamp it had.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "reports/report_briefs.h"
#include "reports/reports.h"
#include "shared/json.h"
#include "summary/summary.h"
#include "support.h"

using namespace kelto;

namespace {

Report golden_report() {
  auto r = parse_report(test::read_file(fs::path(KELTO_TEST_DATA) / "reports" / "golden" / "day-2025-09-22.json"));
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : Report{};
}

fs::path use_home() {
  fs::path home = test::scratch_dir() / "data";
  test::set_env("KELTO_HOME", home.string());
  clear_report_cache();
  clear_brief_memory();
  return home;
}

using Listed = std::vector<std::pair<std::string, DayBrief>>;

// What the full listing gives, as briefs.
Listed from_full_reports(std::vector<std::string>& damaged) {
  Listed out;
  for (const NamedReport& n : list_day_report_files(scan_reports_dir(), &damaged))
    out.emplace_back(n.stem, brief_of(*n.report));
  return out;
}

Listed from_briefs(std::vector<std::string>& damaged) {
  Listed out;
  for (const NamedBrief& n : list_day_brief_files(scan_reports_dir(), &damaged)) out.emplace_back(n.stem, *n.brief);
  return out;
}

Report day(const std::string& date, uint64_t minutes, std::vector<std::string> projects) {
  Report r = golden_report();
  r.date = date;
  ProjectDigest model = r.digest.projects.at(0);
  r.digest.projects.clear();
  for (const std::string& name : projects) {
    ProjectDigest p = model;
    p.name = name;
    p.metrics.active_minutes = minutes;
    r.digest.projects.push_back(std::move(p));
  }
  r.digest.metrics.active_minutes = minutes;
  return r;
}

json::Json read_cache() {
  auto j = json::parse_strict(test::read_file(report_brief_cache_path()));
  EXPECT_TRUE(j.ok());
  return j.ok() ? *j : json::Json();
}

}  // namespace

TEST(ReportBriefs, SameAnswersAsTheFullListingFromAParseMemoryOrTheCacheFile) {
  fs::path dir = use_home() / "reports";
  Report golden = golden_report();
  ASSERT_TRUE(save_day_report(golden));
  // A hand-written file: pretty-printed, a summary without headline text,
  // named apart from the date inside.
  Report hand = day("2025-09-23", 77, {"b", "a"});
  hand.summary->headline = "";
  test::write_file(dir / "hand.json", json::dump_pretty(write_report(hand)));
  Report no_summary = day("2025-09-20", 5, {"a"});
  no_summary.summary.reset();
  ASSERT_TRUE(save_day_report(no_summary));
  ASSERT_TRUE(save_day_report(day("2025-09-25", 9, {})));  // no project: not listed
  const std::string valid = serialize_report(day("2025-09-24", 30, {"c"}));
  test::write_file(dir / "2025-09-24.json", valid.substr(0, valid.size() / 2));  // cut: damaged
  test::write_file(dir / "2025-09-26.json", "not json");
  Report twice = golden;
  twice.date = "2025-09-21";
  test::write_file(dir / "copy.json", serialize_report(twice));
  test::write_file(dir / "other.json", serialize_report(day("2025-09-21", 3, {"x"})));
  test::write_file(dir / "week-2025-09-22.json", "{}");
  test::write_file(dir / "month-2025-09.json", "{}");
  fs::create_directories(dir / "2025-09-27.json");
  std::vector<std::pair<fs::path, std::string>> bytes_before;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) bytes_before.emplace_back(e.path(), test::read_file(e.path()));

  std::vector<std::string> damaged_full;
  const Listed full = from_full_reports(damaged_full);
  ASSERT_EQ(full.size(), 5u);
  std::vector<std::string> sorted_damaged = damaged_full;
  std::sort(sorted_damaged.begin(), sorted_damaged.end());
  EXPECT_EQ(sorted_damaged, (std::vector<std::string>{"2025-09-24", "2025-09-26"}));

  std::vector<BriefRef> expected_sorted;
  for (const ReportRef& r : list_day_reports()) expected_sorted.push_back(std::make_shared<DayBrief>(brief_of(*r)));

  struct State {
    const char* name;
    bool clear_memory;
    bool clear_reports;
    bool remove_file;
  };
  for (const State& s : {State{"nothing kept", true, true, true}, State{"kept in memory", false, true, false},
                         State{"only the cache file", true, true, false},
                         State{"only the full reports", true, false, true}}) {
    SCOPED_TRACE(s.name);
    if (s.clear_memory) clear_brief_memory();
    if (s.remove_file) fs::remove(report_brief_cache_path());
    if (!s.clear_reports) (void)list_day_reports();
    if (s.clear_reports) clear_report_cache();
    std::vector<std::string> damaged;
    EXPECT_EQ(from_briefs(damaged), full);
    EXPECT_EQ(damaged, damaged_full);
    std::vector<BriefRef> sorted = list_day_briefs();
    ASSERT_EQ(sorted.size(), expected_sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(*sorted[i], *expected_sorted[i]) << i;
    EXPECT_TRUE(fs::is_regular_file(report_brief_cache_path()));
  }
  // The project minutes and headline come through as stored.
  for (const auto& [stem, b] : full)
    if (stem == "hand") {
      EXPECT_EQ(b.projects, (std::vector<std::pair<std::string, uint64_t>>{{"b", 77}, {"a", 77}}));
      EXPECT_EQ(b.headline, std::optional<std::string>(""));
    } else if (stem == "2025-09-20") {
      EXPECT_EQ(b.headline, std::nullopt);
    }

  // A listing never writes a report file, not even a damaged one.
  for (const auto& [path, bytes] : bytes_before) EXPECT_EQ(test::read_file(path), bytes) << path;
  EXPECT_EQ(test::names_in(dir).size(), bytes_before.size() + 1);  // and the folder entry
}

TEST(ReportBriefs, CacheEntryAnswersOnlyWhileItsFileKeepsItsStamp) {
  fs::path home = use_home();
  EXPECT_TRUE(list_day_briefs().empty());
  EXPECT_FALSE(fs::exists(home));  // no data folder, no cache file
  ASSERT_TRUE(save_day_report(day("2025-03-01", 10, {"a"})));
  ASSERT_TRUE(save_day_report(day("2025-03-02", 20, {"a"})));
  ASSERT_TRUE(save_day_report(day("2025-03-03", 30, {"b"})));
  ASSERT_EQ(compute_usual_minutes("2025-03-10")->average_minutes, 20u);

  // An entry of the file, changed by hand while the report file keeps its
  // stamp, is what a new process would answer: the reports are not parsed.
  json::Json cache = read_cache();
  ASSERT_EQ(cache["version"], "report-briefs 1");
  ASSERT_EQ(cache["files"].size(), 3u);
  for (json::Json& e : cache["files"])
    if (e["date"] == "2025-03-02") e["active_minutes"] = 200;
  test::write_file(report_brief_cache_path(), json::dump_compact(cache));
  clear_brief_memory();
  clear_report_cache();
  EXPECT_EQ(compute_usual_minutes("2025-03-10")->average_minutes, 80u);

  // The same bytes written again move the stamp: the file is read again.
  fs::path path = *day_report_path("2025-03-02");
  test::write_file(path, test::read_file(path));
  EXPECT_EQ(compute_usual_minutes("2025-03-10")->average_minutes, 20u);
  for (const json::Json& e : read_cache()["files"]) {
    if (e["date"] == "2025-03-02") {
      EXPECT_EQ(e["active_minutes"], 20);
    }
  }

  // A damaged cache file is passed over and replaced; so is one of
  // another version or with one entry of another shape.
  for (std::string bad : {std::string("{\"version\":\"report-briefs 1\",\"files\":[{"), std::string("[]"),
                          std::string("{\"version\":\"report-briefs 0\",\"files\":[]}")}) {
    SCOPED_TRACE(bad);
    test::write_file(report_brief_cache_path(), bad);
    clear_brief_memory();
    EXPECT_EQ(compute_usual_minutes("2025-03-10")->average_minutes, 20u);
    EXPECT_EQ(read_cache()["files"].size(), 3u);
  }
  cache = read_cache();
  cache["files"][0]["stamp"] = json::Json::array({1, 2, 3});
  cache["files"][1]["active_minutes"] = 999;  // would answer, were the file trusted
  test::write_file(report_brief_cache_path(), json::dump_compact(cache));
  clear_brief_memory();
  EXPECT_EQ(compute_usual_minutes("2025-03-10")->average_minutes, 20u);

  // A report that was damaged and is mended, and a deleted one, show at
  // once, and the deleted one's entry leaves the file.
  test::write_file(*day_report_path("2025-03-03"), "{");
  EXPECT_FALSE(compute_usual_minutes("2025-03-10"));
  for (const json::Json& e : read_cache()["files"]) {
    if (e["name"] == "2025-03-03.json") {
      EXPECT_EQ(e["damaged"], true);
    }
  }
  ASSERT_TRUE(save_day_report(day("2025-03-03", 60, {"b"})));
  ASSERT_TRUE(save_day_report(day("2025-03-04", 90, {"b"})));
  EXPECT_EQ(compute_usual_minutes("2025-03-10")->average_minutes, 45u);
  fs::remove(*day_report_path("2025-03-01"));
  clear_brief_memory();
  EXPECT_EQ(compute_usual_minutes("2025-03-10")->average_minutes, 56u);
  EXPECT_EQ(read_cache()["files"].size(), 3u);
}
