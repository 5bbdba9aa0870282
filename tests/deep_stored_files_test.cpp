// Stored files the user may edit, nested far deeper than any record of
// ours: a reader copied (or wrote out) the deep part by recursion and ended
// the program. Each reader now finds them unreadable, as it finds any
// damaged file, and the file's bytes survive.

#include <gtest/gtest.h>

#include "board/board.h"
#include "notes/writer.h"
#include "reports/open_items.h"
#include "reports/reports.h"
#include "settings.h"
#include "shared/live.h"
#include "shared/statusline_state.h"
#include "summary/suggestions.h"
#include "support.h"

namespace kelto {
namespace {

const std::string kDeep = std::string(300000, '[') + std::string(300000, ']');

TEST(DeepStoredFiles, EveryReaderFindsThemUnreadable) {
  fs::path dir = test::scratch_dir();
  test::set_env("KELTO_HOME", (dir / "data").string());
  struct Case {
    const char* what;
    std::string text;
    std::function<bool(const std::string&)> reads;  // whether the reader took the text
  };
  const std::vector<Case> cases = {
      {"statusline.json: the user's own status line, copied as it is",
       R"({"enabled":true,"original":)" + kDeep + R"(,"show_line":true})",
       [](const std::string& t) { return parse_statusline_state(t).has_value(); }},
      {"statusline.json: a project's",
       R"({"enabled":true,"original":null,"projects":{"/w":{"original":)" + kDeep + R"(}}})",
       [](const std::string& t) { return parse_statusline_state(t).has_value(); }},
      {"settings.json", R"({"provider":"claude","extra":)" + kDeep + "}",
       [](const std::string& t) { return parse_settings(t).has_value(); }},
      {"claude-live.json", R"({"limits":null,"sessions":)" + kDeep + "}",
       [](const std::string& t) { return parse_live(t).has_value(); }},
      {"open.json", "[" + kDeep + "]", [](const std::string& t) { return parse_open_items(t).ok(); }},
      {"mirror.json", R"({"files":)" + kDeep + "}", [](const std::string& t) { return parse_mirror_state(t).ok(); }},
      {"a day report", R"({"date":"2025-03-10","extra":)" + kDeep + "}",
       [](const std::string& t) { return parse_report(t).ok(); }},
      {"a week report", R"({"week_start":"2025-03-10","extra":)" + kDeep + "}",
       [](const std::string& t) { return parse_week_report(t).ok(); }},
      {"a month report", R"({"month":"2025-03","extra":)" + kDeep + "}",
       [](const std::string& t) { return parse_month_report(t).ok(); }},
      {"suggestions.json", "[" + kDeep + "]",
       [&](const std::string& t) {
         test::write_file(dir / "suggestions.json", t);
         return read_suggestions(dir / "suggestions.json").ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.reads(c.text));
  }
}

// The reader that replaces a damaged file keeps the user's bytes aside.
TEST(DeepStoredFiles, ADeepOpenItemsFileIsKeptAside) {
  fs::path dir = test::scratch_dir();
  fs::path data = dir / "data";
  test::set_env("KELTO_HOME", data.string());
  const std::string text = R"([{"id":"o1","project":"p","text":)" + kDeep + "}]";
  test::write_file(data / "open.json", text);
  EXPECT_TRUE(read_open_items().empty());
  std::string kept;
  for (const std::string& name : test::names_in(data))
    if (name.starts_with("open.json.bad-")) kept = test::read_file(data / name);
  EXPECT_EQ(kept, text);
}

}  // namespace
}  // namespace kelto
