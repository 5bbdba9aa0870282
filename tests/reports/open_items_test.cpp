/*
 * Checks the list of open items: per-project things that are waiting or at issue, each with an id,
 * a start date and an optional close date and way of closing. Pure functions number new items, add
 * them from a daily summary, apply a day's summary as a repeatable update, and turn the list to
 * and from strict JSON. The other tests go through open.json under the folder named by KELTO_HOME.
 * They cover rebuilding the file from stored day reports when it is missing or unparsable,
 * refusing changes when it cannot be read, answering from kept items and closing by hand. The last
 * pair has two writers, in threads or in processes, that must lose nothing.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reports/open_items.h"
#include "safe_write.h"
#include "support.h"

using namespace kelto;

namespace {

// A data folder of the test's own.
fs::path use_home() {
  // Points KELTO_HOME at a scratch folder and clears the report cache, so reports read under an
  // earlier test's home do not answer here.
  fs::path home = test::scratch_dir() / "data";
  test::set_env("KELTO_HOME", home.string());
  clear_report_cache();
  return home;
}

OpenItem item(std::string id, std::string project, std::string text, OpenKind kind, std::string since,
              std::optional<std::string> closed_on = std::nullopt,
              std::optional<std::string> closed_how = std::nullopt) {
  // Fields follow the order the struct declares, which is also the order shown prints them in.
  return OpenItem{std::move(id), std::move(project), std::move(text), kind, std::move(since), std::move(closed_on),
                  std::move(closed_how)};
}

// A summary of project `project` with one in-progress entry, one next
// entry and blockers.
Summary summary_of(const std::string& project, std::vector<std::string> in_progress, std::vector<std::string> next = {},
                   std::vector<Blocker> blockers = {}, std::vector<OpenUpdate> updates = {}) {
  Summary s;
  s.headline = "h";
  ProjectSummary p;
  p.name = project;
  p.summary = "s";
  p.in_progress = std::move(in_progress);
  p.next = std::move(next);
  s.projects.push_back(p);
  s.blockers = std::move(blockers);
  s.open_updates = std::move(updates);
  return s;
}

Blocker blocker(std::string project, std::string title, bool resolved) {
  Blocker b;
  b.project = std::move(project);
  b.title = std::move(title);
  b.resolved = resolved;
  return b;
}

// The items as "id project text kind since closed_on closed_how" lines.
std::vector<std::string> shown(const std::vector<OpenItem>& items) {
  std::vector<std::string> out;
  // A missing close date or way of closing prints as a dash.
  for (const OpenItem& o : items)
    out.push_back(o.id + " " + o.project + " " + o.text + " " + std::string(open_kind_name(o.kind)) + " " + o.since +
                  " " + o.closed_on.value_or("-") + " " + o.closed_how.value_or("-"));
  return out;
}

void save_report(const std::string& date, const Summary& s) {
  Report r;
  r.date = date;
  r.digest.date = date;
  ProjectDigest p;
  // The report's digest holds one project, named after the summary's first project, or A when the
  // summary has none.
  p.name = s.projects.empty() ? "A" : s.projects[0].name;
  p.root = "/w/" + p.name;
  r.digest.projects.push_back(p);
  r.summary = s;
  ASSERT_TRUE(save_day_report(r).ok());
}

}  // namespace

// Only ids made of a lowercase o and a number count: x5, O5, oo2, o-4 and o1a are ignored, o+7
// counts as 7, and 2^64 is past the largest number, so it does not count.
TEST(OpenItems, NextIdIsOneAboveTheLargestNumberedId) {
  struct Case {
    std::vector<std::string> ids;
    std::string next;
  } cases[] = {
      {{}, "o1"},
      {{"o2", "o9", "x5"}, "o10"},
      {{"o+7", "o3"}, "o8"},
      {{"o", "o-4", "oo2", "O5", "o1a"}, "o1"},
      {{"o18446744073709551616"}, "o1"},  // past the largest number: not a number
      // At the largest number nothing lies above: the first free one.
      {{"o18446744073709551615"}, "o1"},
      {{"o1", "o18446744073709551615", "o3", "o2"}, "o4"},
  };
  for (const Case& c : cases) {
    std::vector<OpenItem> items;
    for (const std::string& id : c.ids) items.push_back(item(id, "A", "x", OpenKind::waiting, "2025-09-01"));
    add_open_item(items, "2025-09-22", std::nullopt, "A", "  새 일  ", OpenKind::issue);
    ASSERT_EQ(items.size(), c.ids.size() + 1);
    // With o18446744073709551615 present nothing lies above it, so the smallest free number is
    // taken: o1, or o4 when o1 to o3 are already used.
    EXPECT_EQ(items.back().id, c.next);
    EXPECT_EQ(items.back().text, "새 일");
    EXPECT_EQ(items.back().since, "2025-09-22");
    EXPECT_FALSE(items.back().closed_on);
  }
}

TEST(OpenItems, SummaryAddsWorkInProgressNextStepsAndUnsolvedBlockers) {
  Summary s = summary_of("A", {"로그인 화면", " "}, {"배포"},
                         {blocker("A", "테스트 실패", false), blocker("A", "풀린 것", true), blocker("B", "", false),
                          blocker("B", "인증 막힘", false)});
  std::vector<OpenItem> items;
  // Work in progress comes first, then next steps, then open blockers. The blank entry, the
  // resolved blocker and the blocker without a title add nothing, and the B blocker keeps its own
  // project although the summary's project is A.
  add_open_items_from_summary(items, "2025-09-22", s, std::nullopt);
  EXPECT_EQ(shown(items), (std::vector<std::string>{
                              "o1 A 로그인 화면 waiting 2025-09-22 - -",
                              "o2 A 배포 waiting 2025-09-22 - -",
                              "o3 A 테스트 실패 issue 2025-09-22 - -",
                              "o4 B 인증 막힘 issue 2025-09-22 - -",
                          }));
  // One project only.
  std::vector<OpenItem> only_b;
  // With a project given, only items of that project are added, numbered from o1 because the list
  // starts empty.
  add_open_items_from_summary(only_b, "2025-09-22", s, std::string("B"));
  EXPECT_EQ(shown(only_b), (std::vector<std::string>{"o1 B 인증 막힘 issue 2025-09-22 - -"}));
}

// In the fifth case an entry matches an item of the day by trimmed text and kind: 배포 as work in
// progress matches the closed o1 and is not added, but 배포 as a blocker is an issue and becomes o4.
TEST(OpenItems, DailyUpdateRules) {
  const std::string D = "2025-09-22";
  struct Case {
    const char* name;
    std::vector<OpenItem> before;
    Summary summary;
    std::vector<std::string> after;
  } cases[] = {
      {"done and dropped close earlier open items; other statuses and ids do nothing",
       {item("o1", "A", "a", OpenKind::waiting, "2025-09-20"), item("o2", "A", "b", OpenKind::issue, "2025-09-21"),
        item("o3", "A", "c", OpenKind::waiting, "2025-09-21"), item("o4", "A", "d", OpenKind::waiting, "2025-09-21")},
       summary_of("A", {}, {}, {},
                  {{"o1", "done"}, {"o2", "dropped"}, {"o3", "Done"}, {"o4", "open"}, {"o9", "done"}}),
       {"o1 A a waiting 2025-09-20 2025-09-22 끝남", "o2 A b issue 2025-09-21 2025-09-22 그만둠",
        "o3 A c waiting 2025-09-21 - -", "o4 A d waiting 2025-09-21 - -"}},
      {"an item of the day itself, or one already closed, is not closed again",
       {item("o1", "A", "a", OpenKind::waiting, "2025-09-20", "2025-09-21", "끝남")},
       summary_of("A", {"새 일"}, {}, {}, {{"o1", "dropped"}, {"o2", "done"}}),
       {"o1 A a waiting 2025-09-20 2025-09-21 끝남", "o2 A 새 일 waiting 2025-09-22 - -"}},
      {"a re-run takes back the open items and automatic closes of the day's earlier run",
       {item("o1", "A", "a", OpenKind::waiting, "2025-09-20", D, "끝남"),
        item("o2", "A", "b", OpenKind::waiting, "2025-09-20", D, "그만둠"),
        item("o3", "A", "old run", OpenKind::waiting, D)},
       summary_of("A", {"new run"}, {}, {}, {{"o2", "dropped"}}),
       {"o1 A a waiting 2025-09-20 - -", "o2 A b waiting 2025-09-20 2025-09-22 그만둠",
        "o3 A new run waiting 2025-09-22 - -"}},
      {"a user's close on the day stays through a re-run",
       {item("o1", "A", "a", OpenKind::waiting, "2025-09-20", D, "직접 닫음")},
       summary_of("A", {}, {}, {}, {}),
       {"o1 A a waiting 2025-09-20 2025-09-22 직접 닫음"}},
      {"an item of the day that the user closed stays and is not added again",
       {item("o1", "A", "배포", OpenKind::waiting, D, D, "직접 닫음"),
        item("o2", "A", "인증 막힘", OpenKind::issue, D, "2025-09-23", "직접 닫음"),
        item("o3", "A", "문서", OpenKind::waiting, D)},
       summary_of("A", {" 배포 "}, {"문서"}, {blocker("A", "인증 막힘", false), blocker("A", "배포", false)}),
       {"o1 A 배포 waiting 2025-09-22 2025-09-22 직접 닫음", "o2 A 인증 막힘 issue 2025-09-22 2025-09-23 직접 닫음",
        "o3 A 문서 waiting 2025-09-22 - -", "o4 A 배포 issue 2025-09-22 - -"}},
      {"an item of the day that a later summary closed stays and is not added again",
       {item("o1", "A", "배포", OpenKind::waiting, D, "2025-09-23", "끝남")},
       summary_of("A", {"배포"}),
       {"o1 A 배포 waiting 2025-09-22 2025-09-23 끝남"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OpenItem> items = c.before;
    // done closes with 끝남 and dropped with 그만둠, matched exactly, so Done does nothing, and unknown
    // ids are ignored. On a re-run, items the earlier run opened that day are replaced under their
    // id, and that day's automatic closes are undone unless the summary repeats them, as for o2 in
    // the third case. Closes by hand and closes dated later stay.
    update_open_items(items, D, c.summary);
    EXPECT_EQ(shown(items), c.after);
    // A second run with the same answer changes nothing more.
    std::vector<OpenItem> again = items;
    update_open_items(again, D, c.summary);
    EXPECT_EQ(shown(again), c.after);
  }
}

TEST(OpenItems, StoredTextIsCompactStrictAndRoundTrips) {
  std::vector<OpenItem> items{item("o1", "A", "따옴표 \" 와 줄\n바꿈", OpenKind::waiting, "2025-09-20"),
                              item("o2", "B", "b", OpenKind::issue, "2025-09-21", "2025-09-22", "끝남")};
  // Compact JSON with every key present: an open item writes null for both close fields, and the
  // quote and the newline in the text are escaped.
  std::string text = serialize_open_items(items);
  EXPECT_EQ(text,
            "[{\"id\":\"o1\",\"project\":\"A\",\"text\":\"따옴표 \\\" 와 줄\\n바꿈\",\"kind\":\"waiting\",\"since\":"
            "\"2025-09-20\",\"closed_on\":null,\"closed_how\":null},{\"id\":\"o2\",\"project\":\"B\",\"text\":\"b\","
            "\"kind\":\"issue\",\"since\":\"2025-09-21\",\"closed_on\":\"2025-09-22\",\"closed_how\":\"끝남\"}]");
  auto back = parse_open_items(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, items);

  // Parsing accepts any key order, missing close fields and unknown keys.
  EXPECT_TRUE(parse_open_items(R"([{"since":"2025-09-20","kind":"issue","text":"t","project":"A","id":"o1","x":1}])").ok());
  // Refused inputs: a top-level object, a kind that is not a known name, a kind in other case, a
  // missing since, a repeated key, a null text, an element that is not an object, and cut-off
  // text.
  for (const char* bad : {
           R"({"id":"o1"})",
           R"([{"id":"o1","project":"A","text":"t","kind":"todo","since":"2025-09-20"}])",
           R"([{"id":"o1","project":"A","text":"t","kind":"Issue","since":"2025-09-20"}])",
           R"([{"id":"o1","project":"A","text":"t","kind":"issue"}])",
           R"([{"id":"o1","id":"o2","project":"A","text":"t","kind":"issue","since":"2025-09-20"}])",
           R"([{"id":"o1","project":"A","text":null,"kind":"issue","since":"2025-09-20"}])",
           R"([1])",
           "[",
       }) {
    EXPECT_FALSE(parse_open_items(bad).ok()) << bad;
  }
}

TEST(OpenItems, MissingFileIsRebuiltFromTheLatestReportOfEachProject) {
  fs::path home = use_home();
  save_report("2025-09-01", summary_of("A", {"첫날 일"}));
  save_report("2025-09-02", summary_of("B", {"B 일"}, {}, {blocker("B", "B 막힘", false)}));
  Summary third = summary_of("A", {"셋째 날 일"}, {"다음"}, {blocker("B", "다른 프로젝트의 막힘", false)});
  save_report("2025-09-03", third);

  // The file is missing, so the list is built from each project's latest report. A comes from
  // 09-03 only, which leaves 첫날 일 out, then B comes from 09-02; the B blocker inside A's report
  // adds nothing. Ids follow that order.
  std::vector<OpenItem> items = read_open_items();
  EXPECT_EQ(shown(items), (std::vector<std::string>{
                              "o1 A 셋째 날 일 waiting 2025-09-03 - -",
                              "o2 A 다음 waiting 2025-09-03 - -",
                              "o3 B B 일 waiting 2025-09-02 - -",
                              "o4 B B 막힘 issue 2025-09-02 - -",
                          }));
  // The rebuild is written back as the file.
  EXPECT_EQ(test::read_file(home / "open.json"), serialize_open_items(items));
}

TEST(OpenItems, UnparsableFileIsKeptAsideAndRebuilt) {
  fs::path home = use_home();
  save_report("2025-09-03", summary_of("A", {"일"}));
  const std::string damaged = R"([{"id":"o1","project":"A","text":"t","kind":"later","since":"2025-09-01"}])";
  test::write_file(home / "open.json", damaged);

  // later is not a known kind, so the file fails to parse. It is moved aside under a name that
  // starts with open.json.bad-, exactly once and with its bytes intact, and the rebuild takes its
  // place.
  std::vector<OpenItem> items = read_open_items();
  EXPECT_EQ(shown(items), (std::vector<std::string>{"o1 A 일 waiting 2025-09-03 - -"}));
  EXPECT_EQ(test::read_file(home / "open.json"), serialize_open_items(items));
  std::vector<std::string> kept;
  for (const std::string& name : test::names_in(home))
    if (name.rfind("open.json.bad-", 0) == 0) kept.push_back(name);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::read_file(home / kept[0]), damaged);
}

TEST(OpenItems, UnreadableFileGivesTheRebuildAndIsLeftAlone) {
  fs::path home = use_home();
  save_report("2025-09-03", summary_of("A", {"일"}));
  fs::create_directories(home / "open.json" / "inside");  // a folder where the file belongs

  // Reading a folder fails, so the rebuild answers but is not written over the folder.
  EXPECT_EQ(shown(read_open_items()), (std::vector<std::string>{"o1 A 일 waiting 2025-09-03 - -"}));
  EXPECT_TRUE(fs::is_directory(home / "open.json" / "inside"));
  // A change is refused rather than put over what could not be read.
  EXPECT_FALSE(update_stored_open_items("2025-09-04", summary_of("A", {"x"})).ok());
  EXPECT_FALSE(close_open_item("o1", "2025-09-04").ok());
  EXPECT_TRUE(fs::is_directory(home / "open.json" / "inside"));
}

// The kept items answer while `open.json` keeps the stamp they were read
// under, once that stamp has settled; a change of the file, or a file that
// is missing (whose rebuild is written at once), reads the file again.
TEST(OpenItems, KeptItemsAnswerWhileTheFileKeepsItsStamp) {
  fs::path home = use_home();
  // Starts with no kept items, so the first read comes from the file.
  clear_open_items_kept();
  ASSERT_TRUE(write_open_items({item("o1", "A", "a", OpenKind::waiting, "2025-09-20")}).ok());
  // Lets the file's stamp settle so that the kept items may answer.
  test::settle_files(home);
  auto first = read_open_items_kept();
  EXPECT_EQ(shown(*first), (std::vector<std::string>{"o1 A a waiting 2025-09-20 - -"}));
  // Equal pointers: the second call hands back the same shared items.
  EXPECT_EQ(read_open_items_kept(), first);  // shared, not read again

  // Written again with other items: read again at once.
  ASSERT_TRUE(write_open_items({item("o1", "A", "b", OpenKind::waiting, "2025-09-20")}).ok());
  // No settling since the write, yet the change is seen at once.
  auto second = read_open_items_kept();
  EXPECT_EQ(shown(*second), (std::vector<std::string>{"o1 A b waiting 2025-09-20 - -"}));
  test::settle_files(home);
  auto settled = read_open_items_kept();
  EXPECT_EQ(read_open_items_kept(), settled);

  // A file that is gone: the rebuild, never the kept items.
  fs::remove(home / "open.json");
  // This home holds no reports, so the rebuild is empty.
  EXPECT_TRUE(read_open_items_kept()->empty());
}

TEST(OpenItems, UserCloseAndDailyUpdateThroughTheFile) {
  fs::path home = use_home();
  ASSERT_TRUE(write_open_items({item("o1", "A", "a", OpenKind::waiting, "2025-09-20"),
                                item("o2", "A", "b", OpenKind::waiting, "2025-09-20")})
                  .ok());
  auto closed = close_open_item("o2", "2025-09-22");
  ASSERT_TRUE(closed.ok()) << closed.error();
  // A close by hand is dated as given and marked 직접 닫음; the list returned is the stored one after
  // the change.
  EXPECT_EQ(shown(*closed)[1], "o2 A b waiting 2025-09-20 2025-09-22 직접 닫음");
  auto missing = close_open_item("o7", "2025-09-22");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "그 일을 찾지 못했습니다");

  // The daily update through the file keeps the earlier hand close of o2, closes o1 as done and
  // adds the new work as o3.
  ASSERT_TRUE(update_stored_open_items("2025-09-22", summary_of("A", {"새 일"}, {}, {}, {{"o1", "done"}})).ok());
  EXPECT_EQ(shown(read_open_items()), (std::vector<std::string>{
                                          "o1 A a waiting 2025-09-20 2025-09-22 끝남",
                                          "o2 A b waiting 2025-09-20 2025-09-22 직접 닫음",
                                          "o3 A 새 일 waiting 2025-09-22 - -",
                                      }));
  // No temporary file is left behind.
  for (const std::string& name : test::names_in(home)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST(OpenItems, WriteFailureIsReported) {
  fs::path home = use_home();
  // KELTO_HOME now lies under a regular file, so no folder can be made there and every write
  // fails.
  test::write_file(home / "file", "x");
  test::set_env("KELTO_HOME", (home / "file" / "data").string());
  EXPECT_FALSE(write_open_items({}).ok());
  EXPECT_FALSE(close_open_item("o1", "2025-09-22").ok());
}

namespace {

// Forty seeded items and forty daily runs in each concurrency test.
constexpr int kRounds = 40;

// Items o1..o{kRounds} of 2025-09-01, all open.
void seed_items() {
  std::vector<OpenItem> items;
  for (int i = 1; i <= kRounds; ++i)
    items.push_back(item("o" + std::to_string(i), "A", "일 " + std::to_string(i), OpenKind::waiting, "2025-09-01"));
  ASSERT_TRUE(write_open_items(items).ok());
}

void close_all() {
  for (int i = 1; i <= kRounds; ++i) ASSERT_TRUE(close_open_item("o" + std::to_string(i), "2025-10-01").ok());
}

// One daily summary per day of September from the 2nd, each adding one item.
void summarize_days() {
  for (int d = 2; d < 2 + kRounds; ++d) {
    // d runs from 2 to 41, so the dates run from 2025-09-02 to 2025-10-11, each adding one item.
    std::string date = *add_days("2025-09-01", d - 1);
    ASSERT_TRUE(update_stored_open_items(date, summary_of("A", {"날 " + date})).ok());
  }
}

// Every seeded item closed by hand, and every day's item there and open.
void expect_nothing_lost() {
  std::vector<OpenItem> items = read_open_items();
  std::set<std::string> ids;
  int closed = 0, added = 0;
  for (const OpenItem& o : items) {
    // The second member of insert's result is false when the id was already seen.
    EXPECT_TRUE(ids.insert(o.id).second) << "id twice: " << o.id;
    // Seeded items all start on 2025-09-01, the one date the daily runs never use.
    if (o.since == "2025-09-01") {
      EXPECT_EQ(o.closed_how, std::string("직접 닫음")) << o.id;
      ++closed;
    } else {
      EXPECT_FALSE(o.closed_on) << o.id;
      EXPECT_EQ(o.text, "날 " + o.since);
      ++added;
    }
  }
  EXPECT_EQ(closed, kRounds);
  EXPECT_EQ(added, kRounds);
}

}  // namespace

// The closes and the daily updates interleave on one file; the checks pass only if neither
// writer's change is written over by the other.
TEST(OpenItemsConcurrent, CloseAndDailyUpdateOnTwoThreadsLoseNothing) {
  use_home();
  seed_items();
  std::thread a(close_all);
  std::thread b(summarize_days);
  a.join();
  b.join();
  expect_nothing_lost();
}

TEST(OpenItemsConcurrent, CloseAndDailyUpdateInTwoProcessesLoseNothing) {
  use_home();
  seed_items();
  // A child process closes the items while the parent runs the daily updates. _exit ends the child
  // without running atexit handlers, and its exit status tells whether every close succeeded.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 1; i <= kRounds; ++i)
      if (!close_open_item("o" + std::to_string(i), "2025-10-01").ok()) ::_exit(1);
    ::_exit(0);
  }
  summarize_days();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_nothing_lost();
}
