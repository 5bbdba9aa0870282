/*
 * Tests the parts of the note writer that notes share: YAML front matter (quoting, rendered keys,
 * values taken from a day report or summed over day lines), the section of wiki links, and picking
 * and writing a file name that is still free in a folder. Day values come from the golden report
 * in notes_support.h; the others come from small values built here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notes/writer.h"
#include "notes_support.h"

using namespace kelto;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each line gets a fixed 10 minutes, so a sum of n lines is 10·n. With three lines that is the 30
// checked below.
DayLine costed(std::string date, std::optional<double> cost, std::map<std::string, uint64_t> projects = {}) {
  DayLine d;
  d.date = std::move(date);
  d.minutes = 10;
  d.cost = cost;
  d.projects = std::move(projects);
  return d;
}

}  // namespace

TEST(FrontMatter, QuoteYamlText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      // Lines trimmed and joined; spaces inside a line kept; blank lines
      // dropped; CR alone also ends a line.
      {"첫 줄\n   둘째  줄  \n\n", "\"첫 줄 둘째  줄\""},
      {"a\r\nb\rc", "\"a b c\""},
      {"\u3000전각 공백\u3000", "\"전각 공백\""},
      // Backslash doubled first, then the quote escaped.
      {"a\\\"b", "\"a\\\\\\\"b\""},
      // Characters YAML refuses are escaped; the tab stays.
      {"a\x01" "b\x1f" "c\x7f" "d", "\"a\\x01b\\x1Fc\\x7Fd\""},
      {"tab\there", "\"tab\there\""},
      {"c1\xc2\x85" "x\xc2\x9f" "y", "\"c1\\x85x\\x9Fy\""},
      {"ls\u2028ps\u2029end", "\"ls\\u2028ps\\u2029end\""},
      {"\u2028앞뒤\u2029", "\"앞뒤\""},
      {"한글 \"따옴표\"", "\"한글 \\\"따옴표\\\"\""},
  };
  // Printing the input on failure shows which case broke, since the table has many.
  for (const auto& [in, want] : cases) EXPECT_EQ(quote_yaml_text(in), want) << in;
}

// The projects keep their given order and the repeated "web" stays. The cost is cut to two
// decimals (3.14159 gives 3.14). The millisecond time 1790000000999 is printed to whole seconds in
// UTC.
TEST(FrontMatter, RendersEveryKeyInOrder) {
  FrontMatter fm{"daily", "2026-09-21", "하루 \"요약\"", {"web", "api", "web"}, 135, 3.14159, 1790000000999};
  EXPECT_EQ(render_front_matter(fm),
            "---\nkelto_format: 1\ntype: daily\ndate: 2026-09-21\nheadline: \"하루 \\\"요약\\\"\"\n"
            "projects: [\"web\", \"api\", \"web\"]\nactive_minutes: 135\ncost_usd: 3.14\n"
            "generated: 2026-09-21T14:13:20Z\ntags: [kelto]\n---\n\n"
            "> [!note] kelto가 요약을 만들 때마다 다시 쓰는 노트입니다. 메모는 다른 노트에 쓰고 이 노트를 링크하세요.\n\n");
}

// 59999 ms prints as 00:00:59, not 00:01:00, so the milliseconds are cut off rather than rounded.
// A cost of nullopt leaves the cost_usd key out.
TEST(FrontMatter, NoProjectsNoCostAndSecondsNeverRoundedUp) {
  FrontMatter fm{"daily", "1970-01-01", "", {}, 0, std::nullopt, 59999};
  std::string text = render_front_matter(fm);
  EXPECT_TRUE(has(text, "\nprojects: []\n"));
  EXPECT_FALSE(has(text, "cost_usd"));
  EXPECT_TRUE(has(text, "\ngenerated: 1970-01-01T00:00:59Z\n"));
}

TEST(FrontMatter, DayValuesFollowShowCostAndUsage) {
  Report r = test::golden_day_report();
  FrontMatter on = day_front_matter(r, true);
  EXPECT_EQ(on.projects, std::vector<std::string>{"web"});
  EXPECT_EQ(on.active_minutes, 47u);
  EXPECT_EQ(on.cost, r.digest.metrics.usage->cost);
  EXPECT_FALSE(day_front_matter(r, false).cost);
  // A known cost of 0 is still written. Only a missing usage, or show_cost false, drops the key.
  r.digest.metrics.usage->cost = 0;
  EXPECT_EQ(day_front_matter(r, true).cost, 0.0);  // shown, even at 0
  r.digest.metrics.usage.reset();
  EXPECT_FALSE(day_front_matter(r, true).cost);
}

// The costs 1.5 and 2.25 add up to 3.75, and the day with no known cost is skipped rather than
// making the total unknown. Project names from all days are merged without duplicates and sorted
// by byte, so "Web" (0x57) comes before "api" (0x61).
TEST(FrontMatter, WeekValuesSumKnownCostsAndSortProjects) {
  std::vector<DayLine> days{costed("2026-09-21", 1.5, {{"web", 1}, {"api", 2}}), costed("2026-09-22", std::nullopt),
                            costed("2026-09-23", 2.25, {{"Web", 1}, {"web", 3}})};
  FrontMatter fm = collect_front_matter("weekly", "2026-09-21", "h", days, true, 7);
  EXPECT_EQ(fm.projects, (std::vector<std::string>{"Web", "api", "web"}));
  EXPECT_EQ(fm.active_minutes, 30u);
  EXPECT_EQ(fm.cost, 3.75);
  EXPECT_TRUE(has(render_front_matter(fm), "\ncost_usd: 3.75\n"));
  EXPECT_FALSE(collect_front_matter("weekly", "2026-09-21", "h", days, false, 7).cost);
  std::vector<DayLine> unknown{costed("2026-09-21", std::nullopt)};
  // When no day has a known cost, the key is left out rather than written as 0.
  EXPECT_FALSE(collect_front_matter("weekly", "2026-09-21", "h", unknown, true, 7).cost);
}

TEST(FrontMatter, LinkSection) {
  // An empty list gives no heading at all, not an empty section.
  EXPECT_EQ(render_link_section("일별 기록", {}), "");
  EXPECT_EQ(render_link_section("주별 기록", {"2026-W38", "2026-W39"}), "\n## 주별 기록\n\n[[2026-W38]] · [[2026-W39]]\n");
}

// The plain name is tried first. After that comes "stem (n).md" with n counting up from 1, and the
// first name that nothing has is returned.
TEST(FreeFileName, TakesTheFirstFreeNumber) {
  fs::path dir = test::scratch_dir();
  EXPECT_EQ(*free_file_name(dir, "a", "md"), dir / "a.md");
  test::write_file(dir / "a.md", "1");
  test::write_file(dir / "a (1).md", "2");
  EXPECT_EQ(*free_file_name(dir, "a", "md"), dir / "a (2).md");
  // A dangling link is something: the name is taken.
  fs::create_symlink(dir / "nowhere", dir / "a (2).md");
  EXPECT_EQ(*free_file_name(dir, "a", "md"), dir / "a (3).md");
  // A missing folder makes the first name free.
  EXPECT_EQ(*free_file_name(dir / "missing", "a", "md"), dir / "missing" / "a.md");
}

TEST(FreeFileName, RefusesNamesThatLeaveTheFolder) {
  fs::path dir = test::scratch_dir();
  // The embedded NUL is built with an explicit length of 3, since a C string would end at it.
  for (const std::string& stem : std::vector<std::string>{"../x", "a/b", ".", "..", std::string("a\0b", 3)}) {
    auto r = free_file_name(dir, stem, "md");
    EXPECT_FALSE(r.ok()) << stem;
    EXPECT_FALSE(write_free_file(dir, stem, "md", "x").ok()) << stem;
  }
  EXPECT_FALSE(free_file_name(dir, "a", "../md").ok());
}

// The symlink at "r (1).md" counts as taken, so "outside.txt" behind it is never written. Empty
// text still creates a file and takes the next number.
TEST(FreeFileName, WriteNeverOverwritesAndNeverFollowsALink) {
  fs::path dir = test::scratch_dir();
  fs::path outside = dir / "outside.txt";
  test::write_file(outside, "keep");
  test::write_file(dir / "out" / "r.md", "old");
  fs::create_symlink(outside, dir / "out" / "r (1).md");
  auto p = write_free_file(dir / "out", "r", "md", "new");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, dir / "out" / "r (2).md");
  EXPECT_EQ(test::read_file(*p), "new");
  EXPECT_EQ(test::read_file(dir / "out" / "r.md"), "old");
  EXPECT_EQ(test::read_file(outside), "keep");
  auto again = write_free_file(dir / "out", "r", "md", "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, dir / "out" / "r (3).md");
  // Unlike free_file_name, which returns the first name for a missing folder, writing into a
  // missing folder fails.
  EXPECT_FALSE(write_free_file(dir / "missing", "r", "md", "x").ok());
}
