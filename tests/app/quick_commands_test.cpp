/*
 * Checks the quick commands through dispatch: today's date and the week's Monday from a clock and
 * UTC offset, raising the main window, revealing a path, opening the download page, and counting
 * summaries in progress. FakeShell records each shell hook call and answers the one status the
 * test sets. WithFakeShell installs it before each test and removes it after, so the global hook
 * never outlives the object. Tests without a shell show the shell commands refusing while today
 * still answers, and a table checks how the package address is built from the update endpoints.
 */
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

#include <fmt/format.h>

#include "commands/app_config.h"
#include "commands/dispatch.h"
#include "commands/quick_commands.h"
#include "commands/shell_hooks.h"
#include "commands/summaries.h"
#include "shared/json.h"
#include "shared/time.h"
#include "support.h"

using namespace kelto;
using namespace kelto::commands;

namespace {

// 2026-12-13 is a Sunday, 2026-12-14 a Monday.
constexpr uint64_t SUN_2350_UTC = 1797205800000ull;  // 2026-12-13T23:50:00Z

// Each call is recorded before the shared open_result is returned, so failed calls still show in
// the lists; the default status counts as success.
struct FakeShell : ShellHooks {
  std::vector<std::optional<std::string>> shown;
  std::vector<std::string> opened, revealed;
  Status open_result;
  void show_main(const std::optional<std::string>& screen) override { shown.push_back(screen); }
  Status open_external(const std::string& target) override {
    opened.push_back(target);
    return open_result;
  }
  Status reveal(const std::string& path) override {
    revealed.push_back(path);
    return open_result;
  }
};

struct WithFakeShell : ::testing::Test {
  FakeShell shell;
  void SetUp() override { set_shell_hooks(&shell); }
  void TearDown() override { set_shell_hooks(nullptr); }
};

}  // namespace

// today_at adds the offset to the instant before taking the date, and gives the Monday on or
// before that date as week_start. Sunday 23:50 UTC plus nine hours is Monday 08:50, so both fields
// are that Monday.
TEST(Today, LocalDateAndMondayAcrossMidnight) {
  ASSERT_EQ(ms_to_date(SUN_2350_UTC), "2026-12-13");
  struct Case {
    uint64_t now;
    int64_t offset;
    const char* date;
    const char* monday;
  } cases[] = {
      {SUN_2350_UTC, 0, "2026-12-13", "2026-12-07"},             // Sunday: six days back
      {SUN_2350_UTC, 9 * 3600, "2026-12-14", "2026-12-14"},      // Seoul: just past midnight, a Monday
      {SUN_2350_UTC + 600000, 0, "2026-12-14", "2026-12-14"},    // UTC midnight itself
      {SUN_2350_UTC + 599999, 0, "2026-12-13", "2026-12-07"},    // one millisecond before
      {SUN_2350_UTC, -5 * 3600, "2026-12-13", "2026-12-07"},     // New York, the evening before
      {SUN_2350_UTC, 20 * 60, "2026-12-14", "2026-12-14"},       // a 20-minute offset crosses midnight
      {1000, -3600, "1970-01-01", "1970-01-01"},                 // before the epoch counts as the epoch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    Json t = today_at(c.now, c.offset);
    EXPECT_EQ(json::dump_compact(t), std::string(R"({"date":")") + c.date + R"(","week_start":")" + c.monday + "\"}");
  }
}

TEST(Today, ThroughDispatchFollowsTz) {
  test::set_env("TZ", "Asia/Seoul");
  // Without zoneinfo, the POSIX form KST-9 gives the same plus nine hours, since POSIX writes
  // offsets with west as positive.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Seoul")) test::set_env("TZ", "KST-9");
  ASSERT_EQ(local_utc_offset(), 9 * 3600);
  uint64_t before = now_ms();
  Answer a = dispatch("today", Json::object());
  uint64_t after = now_ms();
  ASSERT_TRUE(a.ok) << a.payload;
  // Either side of the call, in case it ran across midnight.
  std::string d1 = json::dump_compact(today_at(before, 9 * 3600));
  std::string d2 = json::dump_compact(today_at(after, 9 * 3600));
  EXPECT_TRUE(a.payload == d1 || a.payload == d2) << a.payload;
}

TEST_F(WithFakeShell, OpenMainPassesTheScreen) {
  // A string screen is passed through, and null or a missing key both give no screen. false is
  // refused before reaching the shell, which is why only three calls are recorded.
  EXPECT_EQ(dispatch_text("open_main", R"({"screen":"usage"})").payload, "null");
  EXPECT_TRUE(dispatch_text("open_main", R"({"screen":null})").ok);
  EXPECT_TRUE(dispatch_text("open_main", R"({})").ok);
  EXPECT_FALSE(dispatch_text("open_main", R"({"screen":false})").ok);
  ASSERT_EQ(shell.shown.size(), 3u);
  EXPECT_EQ(shell.shown[0], "usage");
  EXPECT_EQ(shell.shown[1], std::nullopt);
  EXPECT_EQ(shell.shown[2], std::nullopt);
}

TEST_F(WithFakeShell, RevealTakesOnlyAbsolutePaths) {
  // The path need not exist; only its form is checked before the shell gets it.
  EXPECT_EQ(dispatch_text("reveal", R"({"path":"/no/such/file.md"})").payload, "null");
  // Empty, option-like, relative, home-relative and URL forms are all refused with the input
  // echoed.
  for (const char* bad : {"", "-R", "--help", "relative/file", "~/x", "./x", "file:///etc/passwd"}) {
    SCOPED_TRACE(bad);
    Answer a = dispatch("reveal", Json{{"path", bad}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, std::string("절대 경로가 아닙니다: ") + bad);
  }
  // An embedded NUL byte makes the path refused too.
  EXPECT_FALSE(dispatch("reveal", Json{{"path", std::string("/a\0b", 4)}}).ok);
  // Longer than the system takes: refused whole, and not echoed back.
  for (const std::string& bad : {"/" + std::string(PATH_MAX - 1, 'a'), std::string(40 << 10, 'a'),
                                 std::string(40 << 10, '/')}) {
    Answer a = dispatch("reveal", Json{{"path", bad}});
    EXPECT_FALSE(a.ok);
    // The message gives the size and a 4095-byte maximum. The first case is PATH_MAX bytes long,
    // and the 40960-byte ones are far over.
    EXPECT_EQ(a.payload, fmt::format("경로가 너무 깁니다: {}바이트 (최대 4095바이트)", bad.size()));
  }
  // One byte below PATH_MAX, this path is accepted and reaches the shell.
  std::string longest = "/" + std::string(PATH_MAX - 2, 'a');
  EXPECT_EQ(dispatch("reveal", Json{{"path", longest}}).payload, "null");
  // Only the two accepted paths reached the shell, in call order.
  EXPECT_EQ(shell.revealed, (std::vector<std::string>{"/no/such/file.md", longest}));

  shell.open_result = err("No such file or directory");
  // The shell's error text becomes the payload.
  EXPECT_EQ(dispatch_text("reveal", R"({"path":"/x"})").payload, "No such file or directory");
}

TEST_F(WithFakeShell, OpenDownloadOpensThePackageBesideTheManifest) {
  // This build names no endpoint, so the environment may (one process per test).
  setenv("KELTO_UPDATE_ENDPOINT", "https://h.example/app/latest.json", 1);
  Answer a = dispatch("open_download", Json::object());
  EXPECT_EQ(a.payload, "null");
  ASSERT_EQ(shell.opened.size(), 1u);
  // download_address over the configured endpoints gives the address the command opened: the
  // package takes the manifest's place in its folder.
  auto expected = download_address(update_endpoints());
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(shell.opened[0], *expected);
  EXPECT_EQ(shell.opened[0], "https://h.example/app/Kelto-linux-x86_64.tar.gz");
  shell.open_result = err("xdg-open: not found");
  EXPECT_EQ(dispatch("open_download", Json::object()).payload, "xdg-open: not found");
}

TEST(QuickCommands, WithoutShellTheyRejectAndTodayStillAnswers) {
  set_shell_hooks(nullptr);
  EXPECT_FALSE(dispatch_text("open_main", "{}").ok);
  EXPECT_FALSE(dispatch_text("reveal", R"({"path":"/x"})").ok);
  EXPECT_TRUE(dispatch_text("today", "{}").ok);
}

// Only the first endpoint is used. Its last path part is replaced by the package name, or the name
// is appended after a trailing slash. A bare file name is refused as a bad address, and an empty
// list gets the no-address text.
TEST(DownloadAddress, Table) {
  struct Case {
    std::vector<std::string> endpoints;
    const char* result;
    bool ok;
  } cases[] = {
      {{"https://h.example/app/latest.json"}, "https://h.example/app/Kelto-linux-x86_64.tar.gz", true},
      {{"https://h.example/app/"}, "https://h.example/app/Kelto-linux-x86_64.tar.gz", true},
      {{"https://h.example/a/latest.json", "https://other/x.json"}, "https://h.example/a/Kelto-linux-x86_64.tar.gz",
       true},
      {{"latest.json"}, "bad update address", false},
      {{}, "이 빌드에는 업데이트 주소가 없습니다", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto r = download_address(c.endpoints);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.result);
  }
  // A build names no endpoint unless it is set at configure time.
  for (const auto& e : update_endpoints()) {
    // Every configured endpoint must be an https address ending in /latest.json; with none
    // configured, nothing is checked.
    EXPECT_TRUE(e.ends_with("/latest.json"));
    EXPECT_TRUE(e.starts_with("https://"));
  }
}

// Each SummaryInProgress raises the shared counter while it lives and lowers it when destroyed.
// Leaving a scope or unwinding from an exception therefore brings the count back down: two objects
// give 2, then 0.
TEST(SummaryCounter, ComesDownOnEveryPath) {
  ASSERT_EQ(summaries_in_progress().load(), 0u);
  {
    SummaryInProgress a;
    SummaryInProgress b;
    EXPECT_EQ(summaries_in_progress().load(), 2u);
  }
  EXPECT_EQ(summaries_in_progress().load(), 0u);
  try {
    SummaryInProgress held;
    EXPECT_EQ(summaries_in_progress().load(), 1u);
    throw std::runtime_error("the agent failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(summaries_in_progress().load(), 0u);
}
