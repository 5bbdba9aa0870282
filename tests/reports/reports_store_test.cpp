#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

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

std::string golden(const std::string& name) {
  return test::read_file(fs::path(KELTO_TEST_DATA) / "reports" / "golden" / name);
}

Report golden_report() {
  auto r = parse_report(golden("day-2025-09-22.json"));
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : Report{};
}

// A data folder of the test's own.
fs::path use_home() {
  fs::path home = test::scratch_dir() / "data";
  test::set_env("KELTO_HOME", home.string());
  clear_report_cache();
  clear_brief_memory();
  return home;
}

std::string dated(const std::string& date) {
  Report r = golden_report();
  r.date = date;
  return serialize_report(r);
}

std::vector<std::string> dates_of(const std::vector<ReportRef>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r->date);
  return out;
}

}  // namespace

TEST(ReportStore, NoFolderMeansNoReports) {
  fs::path home = use_home();
  EXPECT_EQ(reports_dir(), home / "reports");
  EXPECT_FALSE(load_day_report("2025-09-22"));
  EXPECT_FALSE(load_week_report("2025-09-22"));
  EXPECT_FALSE(load_month_report("2025-09"));
  EXPECT_TRUE(list_day_reports().empty());
  EXPECT_FALSE(fs::exists(home));
}

TEST(ReportStore, ListingSkipsStrayNamesAndSortsByTheDateInside) {
  fs::path dir = use_home() / "reports";
  test::write_file(dir / "2025-09-22.json", golden("day-2025-09-22.json"));
  test::write_file(dir / "2025-09-23.json", "not json");
  Report empty = golden_report();
  empty.date = "2025-09-24";
  empty.digest.projects.clear();
  test::write_file(dir / "2025-09-24.json", serialize_report(empty));
  test::write_file(dir / "week-2025-09-22.json", golden("week-2025-09-22.json"));
  test::write_file(dir / "month-2025-09.json", golden("month-2025-09.json"));
  test::write_file(dir / "Week-2025-09-22.json", golden("week-2025-09-22.json"));
  test::write_file(dir / "2025-09-26.json.812-3.tmp", dated("2025-09-26"));
  test::write_file(dir / "2025-09-27.JSON", dated("2025-09-27"));
  test::write_file(dir / "notes.txt", dated("2025-09-28"));
  test::write_file(dir / "latin1.json", "{\"date\":\"\xe9\"}");
  fs::create_directories(dir / "2025-09-25.json");
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);  // must not hang the listing
  // Another name holding a valid report: listed under the date inside.
  test::write_file(dir / "copy.json", dated("2025-09-21"));
  test::write_file(dir / "other.json", dated("2025-09-21"));
  test::write_file(dir / ".json", dated("2025-09-20"));

  auto list = list_day_reports();
  EXPECT_EQ(dates_of(list), (std::vector<std::string>{"2025-09-20", "2025-09-21", "2025-09-21", "2025-09-22"}));

  // Equal dates keep the folder's order.
  std::vector<std::string> folder_order;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name == "copy.json" || name == "other.json") folder_order.push_back(name);
  }
  ASSERT_EQ(list.size(), 4u);
  std::string first = test::read_file(dir / folder_order[0]);
  EXPECT_EQ(serialize_report(*list[1]), first);

  // The empty day loads, though it is not listed; the broken one does not.
  EXPECT_TRUE(load_day_report("2025-09-24"));
  EXPECT_FALSE(load_day_report("2025-09-23"));
  EXPECT_FALSE(load_day_report("2025-09-25"));
  EXPECT_TRUE(load_week_report("2025-09-22"));
  EXPECT_TRUE(load_month_report("2025-09"));
  // A key that is not a Monday only looks for that name.
  EXPECT_FALSE(load_week_report("2025-09-23"));
}

TEST(ReportStore, RepeatedListingsShareParsesUntilAFileChanges) {
  fs::path dir = use_home() / "reports";
  ASSERT_TRUE(save_day_report(golden_report()));
  Report other = golden_report();
  other.date = "2025-09-23";
  ASSERT_TRUE(save_day_report(other));
  test::settle_files(dir);  // a file just written is read again until then

  auto first = list_day_reports();
  auto second = list_day_reports();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].get(), second[0].get());
  EXPECT_EQ(first[1].get(), second[1].get());

  // A save (a new file by rename) is seen at once.
  other.summary->headline = "바뀐 제목";
  ASSERT_TRUE(save_day_report(other));
  auto third = list_day_reports();
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].get(), first[0].get());
  EXPECT_EQ(third[1]->summary->headline, "바뀐 제목");

  // So is a change in place of the same size with the old modification
  // time put back.
  fs::path path = dir / "2025-09-23.json";
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string text = test::read_file(path);
  size_t at = text.find("바뀐 제목");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, std::string("바뀐 제목").size(), "다른 제목");
  {
    std::ofstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f << text;
  }
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto fourth = list_day_reports();
  ASSERT_EQ(fourth.size(), 2u);
  EXPECT_EQ(fourth[1]->summary->headline, "다른 제목");

  // A removed file leaves the list; a broken one is passed over.
  fs::remove(dir / "2025-09-22.json");
  test::write_file(path, "{");
  EXPECT_TRUE(list_day_reports().empty());
}

TEST(ReportStore, PeriodKeysBecomePathsOnlyInTheirShape) {
  fs::path home = use_home();
  struct Case {
    std::string key;
    bool day;
    bool month;
  };
  for (const Case& c : std::vector<Case>{{"2025-09-22", true, false},
                                         {"0000-00-00", true, false},
                                         {"2025-09", false, true},
                                         {"2025-9-22", false, false},
                                         {"2025-09-22 ", false, false},
                                         {"2025/09/22", false, false},
                                         {"2025-09-2x", false, false},
                                         {"2025-09-22/../../x", false, false},
                                         {"../2025-09", false, false},
                                         {"２０２５-09-22", false, false},
                                         {"", false, false}}) {
    EXPECT_EQ(is_day_key(c.key), c.day) << c.key;
    EXPECT_EQ(is_month_key(c.key), c.month) << c.key;
    EXPECT_EQ(day_report_path(c.key).ok(), c.day) << c.key;
    EXPECT_EQ(week_report_path(c.key).ok(), c.day) << c.key;
    EXPECT_EQ(month_report_path(c.key).ok(), c.month) << c.key;
  }
  EXPECT_EQ(*day_report_path("2025-09-22"), home / "reports" / "2025-09-22.json");
  EXPECT_EQ(*week_report_path("2025-09-22"), home / "reports" / "week-2025-09-22.json");
  EXPECT_EQ(*month_report_path("2025-09"), home / "reports" / "month-2025-09.json");

  // A hostile key creates no folder and no file anywhere.
  Report r = golden_report();
  r.date = "2025-09-22/../../x";
  Status s = save_day_report(r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "날짜 형식은 YYYY-MM-DD입니다");
  WeekReport w;
  w.week_start = "../2025-09-22";
  EXPECT_EQ(save_week_report(w).error(), "날짜 형식은 YYYY-MM-DD입니다");
  MonthReport m;
  m.month = "2025-09/x";
  EXPECT_EQ(save_month_report(m).error(), "날짜 형식은 YYYY-MM-DD입니다");
  EXPECT_FALSE(fs::exists(home));
  EXPECT_FALSE(fs::exists(home.parent_path() / "x"));
  EXPECT_FALSE(load_day_report("2025-09-22/../../x"));
}

TEST(ReportStore, SavesMakeAPrivateFolderAndReadBack) {
  fs::path home = use_home();
  ::umask(022);
  Report r = golden_report();
  ASSERT_TRUE(save_day_report(r));
  struct stat st;
  ASSERT_EQ(::stat((home / "reports").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(test::read_file(home / "reports" / "2025-09-22.json"), golden("day-2025-09-22.json"));
  EXPECT_EQ(load_day_report("2025-09-22"), r);

  WeekReport w = *parse_week_report(golden("week-2025-09-22.json"));
  MonthReport m = *parse_month_report(golden("month-2025-09.json"));
  ASSERT_TRUE(save_week_report(w));
  ASSERT_TRUE(save_month_report(m));
  EXPECT_EQ(load_week_report("2025-09-22"), w);
  EXPECT_EQ(load_month_report("2025-09"), m);
  EXPECT_EQ(test::names_in(home / "reports"),
            (std::vector<std::string>{"2025-09-22.json", "month-2025-09.json", "week-2025-09-22.json"}));

  // A folder in the way of the file is the save's error, the old folder
  // untouched.
  Report blocked = r;
  blocked.date = "2025-09-23";
  fs::create_directories(home / "reports" / "2025-09-23.json" / "keep");
  EXPECT_FALSE(save_day_report(blocked).ok());
  EXPECT_TRUE(fs::exists(home / "reports" / "2025-09-23.json" / "keep"));
}

TEST(ReportStore, WeekStemsOnlyForWeeksWithASummary) {
  fs::path dir = use_home() / "reports";
  WeekReport w = *parse_week_report(golden("week-2025-09-22.json"));
  ASSERT_TRUE(save_week_report(w));
  w.week_start = "2025-09-29";
  w.summary.reset();
  ASSERT_TRUE(save_week_report(w));
  test::write_file(dir / "week-2025-10-06.json", "{");
  w.week_start = "2025-10-13";
  w.summary = WeekSummary{"h", {}, {}, {}, {}, {}};
  ASSERT_TRUE(save_week_report(w));
  auto stem = [](std::string_view key) -> std::optional<std::string> {
    if (key == "2025-10-13") return std::nullopt;
    return "W" + std::string(key);
  };
  EXPECT_EQ(summarized_week_stems({"2025-09-15", "2025-09-22", "2025-09-29", "2025-10-06", "2025-10-13"}, stem),
            (std::vector<std::string>{"W2025-09-22"}));
}

TEST(ReportStore, PlainFileHelpers) {
  fs::path dir = test::scratch_dir();
  EXPECT_TRUE(ensure_dir(dir / "a" / "b"));
  EXPECT_TRUE(ensure_dir(dir / "a" / "b"));
  test::write_file(dir / "file", "x");
  EXPECT_FALSE(ensure_dir(dir / "file" / "c").ok());

  test::write_file(dir / "long", "a much longer old content");
  ASSERT_TRUE(write_file(dir / "long", "new"));
  EXPECT_EQ(test::read_file(dir / "long"), "new");
  EXPECT_FALSE(write_file(dir / "a", "x").ok());

  EXPECT_EQ(*read_text_file(dir / "long"), "new");
  auto missing = read_text_file(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  test::write_file(dir / "latin1", "caf\xe9");
  EXPECT_FALSE(read_text_file(dir / "latin1").ok());
  EXPECT_FALSE(read_text_file(dir / "a").ok());
}

// Day reports are parsed through simdjson with a fallback to the other
// reader; both must give the same answer to the same faults.
TEST(ReportStore, BothReadersOfADayReportAgree) {
  const std::vector<std::string> summaries = {
      R"({"headline":"h"})",
      R"({"headline":null})",
      R"({"headline":"h","time":[{"label":"l","minutes":1.0}]})",
      R"({"headline":"h","time":[{"label":"l","minutes":-1}]})",
      R"({"headline":"h","time":[{"label":"l","minutes":18446744073709551615}]})",
      R"({"headline":"h","time":[{"label":"l","minutes":18446744073709551616}]})",
      R"({"headline":"h","blockers":[{"title":"t","resolved":1}]})",
      R"({"headline":"h","analysis":{"observations":[1]}})",
      R"({"headline":"h","later":{"x":[{"y":1,"y":2}]}})",
      R"({"headline":"h","headline":"h"})",
      R"({"headline":"h","visuals":[{"title":"t","mermaid":"\ud800"}]})",
      R"({"headline":"h","projects":[{"name":"n","summary":"s","done":null}]})",
  };
  std::string text = golden("day-2025-09-22.json");
  size_t at = text.find(R"("summary":{"headline")");
  size_t end = text.find(R"(,"summary_error")");
  ASSERT_TRUE(at != std::string::npos && end != std::string::npos);
  for (const auto& s : summaries) {
    std::string changed = text.substr(0, at) + "\"summary\":" + s + text.substr(end);
    auto whole = parse_report(changed);
    auto value = json::parse_strict(s);
    if (!value) {
      EXPECT_FALSE(whole.ok()) << s;
      continue;
    }
    auto alone = summary_from_value(*value);
    ASSERT_EQ(whole.ok(), alone.ok()) << s << ": " << (whole.ok() ? alone.error() : whole.error());
    if (alone.ok()) {
      EXPECT_EQ(*whole->summary, *alone) << s;
    } else {
      EXPECT_EQ(whole.error(), "member `summary." + alone.error().substr(8)) << s;
    }
  }
}

// Loading leaves the UTF-8 check to the parse: a report with bytes that are
// not UTF-8 anywhere in it still does not load, as the text reader refuses
// it, and listings count it damaged.
TEST(ReportStore, TextThatIsNotUtf8NeverLoads) {
  fs::path dir = use_home() / "reports";
  const std::string valid = dated("2025-09-22");
  const size_t at = valid.find("\"headline\":\"") + 12;
  for (const std::string& bad : {std::string("\xff"), std::string("\xed\xa0\x80"), std::string("\xc0\xaf"),
                                 std::string("\xe2\x82"), std::string("\xf4\x90\x80\x80")}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    clear_report_cache();
    std::string text = valid;
    text.insert(at, bad);
    test::write_file(dir / "2025-09-22.json", text);
    EXPECT_FALSE(read_text_file(dir / "2025-09-22.json"));
    EXPECT_FALSE(load_day_report("2025-09-22"));
    std::vector<std::string> damaged;
    EXPECT_TRUE(list_day_report_files(scan_reports_dir(), &damaged).empty());
    EXPECT_EQ(damaged, std::vector<std::string>{"2025-09-22"});
  }
  // A noncharacter is still a character: the text reader and the parse
  // both take it.
  std::string text = valid;
  text.insert(at, "\xef\xbf\xbe");
  test::write_file(dir / "2025-09-22.json", text);
  EXPECT_TRUE(read_text_file(dir / "2025-09-22.json"));
  EXPECT_TRUE(load_day_report("2025-09-22"));
}

// ---------------------------------------------------------------------------
// Briefs of the stored day reports: the same answers as the full listing,
// whether they come from a parse, from memory or from the cache file, and a
// cache entry trusted only while its report file keeps the stamp it had.

namespace {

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
  test::settle_files(dir);  // kept from their first reading on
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
  test::settle_files(reports_dir());
  ASSERT_EQ(compute_usual_minutes("2025-03-10")->average_minutes, 20u);

  // An entry of the file, changed by hand while the report file keeps its
  // stamp, is what a new process would answer: the reports are not parsed.
  json::Json cache = read_cache();
  ASSERT_EQ(cache["version"], "report-briefs 2");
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
  test::settle_files(reports_dir());
  EXPECT_EQ(compute_usual_minutes("2025-03-10")->average_minutes, 20u);
  for (const json::Json& e : read_cache()["files"]) {
    if (e["date"] == "2025-03-02") {
      EXPECT_EQ(e["active_minutes"], 20);
    }
  }

  // A damaged cache file is passed over and replaced; so is one of
  // another version.
  for (std::string bad : {std::string("{\"version\":\"report-briefs 1\",\"files\":[{"), std::string("[]"),
                          std::string("{\"version\":\"report-briefs 0\",\"files\":[]}")}) {
    SCOPED_TRACE(bad);
    test::write_file(report_brief_cache_path(), bad);
    clear_brief_memory();
    EXPECT_EQ(compute_usual_minutes("2025-03-10")->average_minutes, 20u);
    EXPECT_EQ(read_cache()["files"].size(), 3u);
  }
  // An entry of another shape is passed over, its report read again; the
  // other entries still answer.
  cache = read_cache();
  for (json::Json& e : cache["files"]) {
    if (e["date"] == "2025-03-01") e["stamp"] = json::Json::array({1, 2, 3});
    if (e["date"] == "2025-03-02") e["active_minutes"] = 200;
  }
  test::write_file(report_brief_cache_path(), json::dump_compact(cache));
  clear_brief_memory();
  EXPECT_EQ(compute_usual_minutes("2025-03-10")->average_minutes, 80u);
  for (const json::Json& e : read_cache()["files"]) {
    if (e["date"] == "2025-03-01") {
      EXPECT_EQ(e["stamp"].size(), 7u);
    }
  }
  fs::remove(report_brief_cache_path());
  clear_brief_memory();

  // A report that was damaged and is mended, and a deleted one, show at
  // once, and the deleted one's entry leaves the file.
  test::write_file(*day_report_path("2025-03-03"), "{");
  test::settle_files(reports_dir());
  EXPECT_FALSE(compute_usual_minutes("2025-03-10"));
  for (const json::Json& e : read_cache()["files"]) {
    if (e["name"] == "2025-03-03.json") {
      EXPECT_EQ(e["damaged"], true);
    }
  }
  ASSERT_TRUE(save_day_report(day("2025-03-03", 60, {"b"})));
  ASSERT_TRUE(save_day_report(day("2025-03-04", 90, {"b"})));
  test::settle_files(reports_dir());
  EXPECT_EQ(compute_usual_minutes("2025-03-10")->average_minutes, 45u);
  fs::remove(*day_report_path("2025-03-01"));
  clear_brief_memory();
  EXPECT_EQ(compute_usual_minutes("2025-03-10")->average_minutes, 56u);
  EXPECT_EQ(read_cache()["files"].size(), 3u);
}

// A day listed with 11 minutes and then saved with 33 within the same tick
// of the file system's clock: its file gets the stamp the kept brief was
// taken with. A brief whose stamp had not settled when taken is never
// trusted: the file is read again, and kept only once its stamp settles.
TEST(ReportBriefs, BriefOfAStampThatMayRepeatIsNotTrusted) {
  use_home();
  ASSERT_TRUE(save_day_report(day("2025-03-01", 11, {"a"})));
  test::settle_files(reports_dir());
  auto minutes = [] {
    std::vector<BriefRef> listed = list_day_briefs();
    return listed.size() == 1 ? listed[0]->active_minutes : 0;
  };
  ASSERT_EQ(minutes(), 11u);

  // The kept entry, as it would have been taken from the first bytes had
  // they been read in the tick of the second save: the stamp of the file
  // as it is now, taken at that tick.
  const fs::path path = *day_report_path("2025-03-01");
  ASSERT_TRUE(save_day_report(day("2025-03-01", 33, {"a"})));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  json::Json cache = read_cache();
  ASSERT_EQ(cache["files"].size(), 1u);
  ASSERT_EQ(cache["files"][0]["active_minutes"], 11);
  cache["files"][0]["stamp"] = json::write_stamp(files::stamp_of(st));
  cache["files"][0]["taken"] = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  test::write_file(report_brief_cache_path(), json::dump_compact(cache));
  clear_brief_memory();
  clear_report_cache();
  EXPECT_EQ(minutes(), 33u);
  // The entry that was not trusted leaves the file (the new brief joins it
  // only when read once its stamp had settled).
  for (const json::Json& e : read_cache()["files"]) EXPECT_EQ(e["active_minutes"], 33);
  test::settle_files(reports_dir());
  EXPECT_EQ(minutes(), 33u);
  ASSERT_EQ(read_cache()["files"].size(), 1u);
  EXPECT_EQ(read_cache()["files"][0]["active_minutes"], 33);
  clear_brief_memory();
  clear_report_cache();
  EXPECT_EQ(minutes(), 33u);
}

// Which stamps may answer for their file, by how long before the moment
// the file last changed (mtime and ctime both count).
TEST(ReportBriefs, SettledStampsTable) {
  constexpr int64_t s = 1'000'000'000;
  const int64_t moment = 1'741'478'400 * s + 500'000'000;
  auto stamp = [](int64_t m_s, int64_t m_ns, int64_t c_s, int64_t c_ns) {
    return files::FileStamp{1, 2, 3, m_s, m_ns, c_s, c_ns};
  };
  struct Case {
    const char* name;
    files::FileStamp st;
    bool settled;
  } cases[] = {
      {"nanoseconds, a second before", stamp(1'741'478'399, 500'000'000, 1'741'478'399, 500'000'000), true},
      {"nanoseconds, 50 ms before", stamp(1'741'478'400, 450'000'000, 1'741'478'400, 450'000'000), true},
      {"nanoseconds, 10 ms before", stamp(1'741'478'400, 490'000'000, 1'741'478'400, 490'000'000), false},
      {"nanoseconds, the same moment", stamp(1'741'478'400, 500'000'000, 1'741'478'400, 500'000'000), false},
      {"whole seconds, the same second", stamp(1'741'478'400, 0, 1'741'478'400, 0), false},
      {"whole seconds, the second before", stamp(1'741'478'399, 0, 1'741'478'399, 0), false},
      {"whole seconds, three seconds before", stamp(1'741'478'397, 0, 1'741'478'397, 0), true},
      {"old mtime, ctime just now", stamp(1'000'000'000, 1, 1'741'478'400, 495'000'000), false},
      {"mtime in the future", stamp(1'800'000'000, 1, 1'741'478'000, 1), false},
      {"times beyond any clock", stamp(INT64_MAX, 0, INT64_MIN, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(json::stamp_settled(c.st, moment), c.settled) << c.name;
}
