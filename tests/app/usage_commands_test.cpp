// Account limits: the Claude Code live file and the newest rate-limit record
// of every Codex home, with the reset rule and the accounts' labels.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/dispatch.h"
#include "commands/usage_commands.h"
#include "shared/json.h"
#include "shared/live.h"
#include "settings.h"
#include "shared/time.h"
#include "support.h"

using namespace kelto;
using namespace kelto::commands;
namespace fs = std::filesystem;

namespace {

// 2026-01-05T12:00:00Z
constexpr uint64_t kNow = 1767614400000;
constexpr uint64_t kMin = 60000;

std::string line(const Json& j) { return json::dump_compact(j) + "\n"; }

Json rate_line(const Json& primary, const Json& secondary, const Json& timestamp = "2026-01-05T11:00:00Z") {
  Json j = Json::object();
  if (!timestamp.is_null()) j["timestamp"] = timestamp;
  j["type"] = "event_msg";
  j["payload"] = {{"type", "token_count"},
                  {"info", nullptr},
                  {"rate_limits", {{"primary", primary}, {"secondary", secondary}}}};
  return j;
}

Json win(double used, const Json& resets) {
  return {{"used_percent", used}, {"window_minutes", 300}, {"resets_at", resets}};
}

// A session log at `day` ("YYYY/MM/DD") with the modification time `mtime`
// (seconds since the epoch).
fs::path session_log(const fs::path& home, const std::string& day, const std::string& name, const std::string& body,
                     int64_t mtime) {
  fs::path p = home / "sessions" / day / name;
  test::write_file(p, body);
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime))));
  return p;
}

std::string answer(const std::vector<AccountLimits>& list) { return json::dump_compact(account_limits_list_json(list)); }

}  // namespace

TEST(UsageLimits, ClaudeWindowsAndTheResetRule) {
  EXPECT_EQ(answer(account_limits(kNow, 0, Live{}, {})), "[]");

  Live live;
  live.limits = Limits{Window{73, kNow - kMin}, Window{40.5, kNow + kMin}, Window{12, std::nullopt}, kNow - 5 * kMin};
  EXPECT_EQ(answer(account_limits(kNow, 0, live, {})),
            fmt::format(R"([{{"agent":"claude","label":"Claude Code","five_hour":{{"used_percent":0.0,"resets_at":{}}},)"
                        R"("weekly":{{"used_percent":40.5,"resets_at":{}}},"spend":{{"used_percent":12.0,"resets_at":null}},)"
                        R"("at":{}}}])",
                        kNow - kMin, kNow + kMin, kNow - 5 * kMin));
  // A reset exactly now has happened, and says when; absent windows stay
  // null.
  live.limits = Limits{Window{50, kNow}, std::nullopt, std::nullopt, 0};
  EXPECT_EQ(answer(account_limits(kNow, 0, live, {})),
            fmt::format(R"([{{"agent":"claude","label":"Claude Code","five_hour":{{"used_percent":0.0,"resets_at":{}}},)"
                        R"("weekly":null,"spend":null,"at":0}}])",
                        kNow));
}

TEST(UsageLimits, CodexHomesLabelsAndRecords) {
  fs::path dir = test::scratch_dir();
  fs::path dot = dir / "home/.codex";
  fs::path v1 = dir / "home/Library/Application Support/vimo/codex-accounts/a/home";
  fs::path v2 = dir / "home/Library/Application Support/vimo/codex-accounts/b/home";
  fs::path none = dir / "empty-home";
  fs::create_directories(none / "sessions/2025/12/01");
  const int64_t now_s = static_cast<int64_t>(kNow / 1000);

  // .codex: the newest file has no record, the second newest has one (its
  // last record wins); its five-hour reset has passed, its weekly one has not.
  session_log(dot, "2026/01/05", "rollout-old.jsonl",
              line(rate_line(win(1, 1), win(2, 2))) +
                  line(rate_line(win(10, now_s - 60), win(20, now_s + 3600))),
              now_s - 600);
  session_log(dot, "2026/01/05", "rollout-new.jsonl",
              line({{"type", "event_msg"}, {"payload", {{"type", "agent_message"}, {"message", "rate_limits"}}}}) +
                  "{broken rate_limits\n",
              now_s - 60);
  // First vimo home: resets_at of 1,700,000,000 s, a fraction, no timestamp,
  // a primary without used_percent; yesterday's folder; CRLF lines.
  session_log(v1, "2026/01/04", "r.jsonl",
              json::dump_compact(rate_line({{"resets_at", 5}}, win(30, 1.5), nullptr)) + "\r\n", now_s - 86400);
  // Second vimo home: a timestamp that does not parse, resets_at 1.7e9.
  session_log(v2, "2026/01/02", "r.jsonl",
              line(rate_line(win(99.5, 1700000000), win(5, -3), "yesterday")), now_s - 3 * 86400);

  auto list = account_limits(kNow, 0, Live{}, {dot, none, v1, v2});
  EXPECT_EQ(answer(list),
            fmt::format(R"([{{"agent":"codex","label":"Codex","five_hour":{{"used_percent":0.0,"resets_at":{passed}}},)"
                        R"("weekly":{{"used_percent":20.0,"resets_at":{weekly}}},"spend":null,"at":{at}}},)"
                        R"x({{"agent":"codex","label":"Codex (Vimo 1)","five_hour":null,)x"
                        R"("weekly":{{"used_percent":30.0,"resets_at":null}},"spend":null,"at":0}},)"
                        R"x({{"agent":"codex","label":"Codex (Vimo 2)","five_hour":{{"used_percent":0.0,"resets_at":1700000000000}},)x"
                        R"("weekly":{{"used_percent":5.0,"resets_at":null}},"spend":null,"at":0}}])",
                        fmt::arg("passed", (now_s - 60) * 1000), fmt::arg("weekly", (now_s + 3600) * 1000),
                        fmt::arg("at", *parse_rfc3339_ms("2026-01-05T11:00:00Z"))));
  // The past reset of 1,700,000,000 s is applied by the reset rule; in the
  // future it is passed on in milliseconds.
  EXPECT_EQ(read_codex_rate_window(&*json::parse_ordered(R"({"used_percent":7,"resets_at":1700000000})"))->resets_at,
            1700000000000u);

  // Codex gives no reset time (null): the window is used as it says and its
  // reset stays unknown, never a reset that has come.
  fs::path unknown = dir / "unknown-reset";
  session_log(unknown, "2026/01/05", "r.jsonl", line(rate_line(win(38, nullptr), win(12, nullptr))), now_s);
  EXPECT_EQ(answer(account_limits(kNow, 0, Live{}, {unknown})),
            fmt::format(R"([{{"agent":"codex","label":"Codex","five_hour":{{"used_percent":38.0,"resets_at":null}},)"
                        R"("weekly":{{"used_percent":12.0,"resets_at":null}},"spend":null,"at":{}}}])",
                        *parse_rfc3339_ms("2026-01-05T11:00:00Z")));

  // One vimo home alone is "Codex (Vimo)".
  EXPECT_EQ(account_limits(kNow, 0, Live{}, {v1})[0].label, "Codex (Vimo)");
  // Folders of eight days ago are out of reach.
  fs::path old = dir / "old";
  session_log(old, "2025/12/28", "r.jsonl", line(rate_line(win(1, nullptr), win(1, nullptr))), now_s);
  EXPECT_EQ(answer(account_limits(kNow, 0, Live{}, {old})), "[]");
}

TEST(UsageLimits, OnlyFiveFilesAreTried) {
  fs::path home = test::scratch_dir() / "codex";
  const int64_t now_s = static_cast<int64_t>(kNow / 1000);
  session_log(home, "2026/01/05", "with-record.jsonl", line(rate_line(win(1, nullptr), nullptr)), now_s - 100);
  for (int i = 0; i < 5; ++i) session_log(home, "2026/01/05", fmt::format("plain-{}.jsonl", i), "{}\n", now_s - i);
  EXPECT_EQ(answer(account_limits(kNow, 0, Live{}, {home})), "[]");
  // A folder among the candidates is a failed try.
  fs::remove(home / "sessions/2026/01/05/plain-4.jsonl");
  fs::create_directories(home / "sessions/2026/01/05/sub");
  EXPECT_EQ(answer(account_limits(kNow, 0, Live{}, {home})), "[]");
  fs::remove_all(home / "sessions/2026/01/05/sub");
  EXPECT_EQ(answer(account_limits(kNow, 0, Live{}, {home})),
            R"([{"agent":"codex","label":"Codex","five_hour":{"used_percent":1.0,"resets_at":null},)"
            R"("weekly":null,"spend":null,"at":1767610800000}])");
}

// Codex names its day folders by the local date. At +09:00, 20:00 UTC is
// already the next local day: its folder must be seen at once.
TEST(UsageLimits, LocalDayFoldersAreSeenEastOfUtc) {
  fs::path home = test::scratch_dir() / "codex";
  const uint64_t evening = kNow + 8 * 3600000;  // 2026-01-05T20:00Z = 2026-01-06 05:00 +09:00
  const int64_t t = static_cast<int64_t>(evening / 1000);
  session_log(home, "2026/01/06", "r.jsonl", line(rate_line(win(42, nullptr), nullptr)), t - 60);
  auto list = account_limits(evening, 9 * 3600, Live{}, {home});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].five_hour->used_percent, 42);
  // West of UTC the local folders lie behind: the last UTC day is still read.
  EXPECT_EQ(codex_day_folders(kNow, -5 * 3600).front(), "2026/01/05");
  EXPECT_EQ(codex_day_folders(evening, 9 * 3600),
            (std::vector<std::string>{"2026/01/05", "2026/01/06", "2026/01/04", "2026/01/03", "2026/01/02",
                                      "2026/01/01", "2025/12/31", "2025/12/30"}));
  // A newer file in the UTC folder still wins by its modification time.
  session_log(home, "2026/01/05", "r2.jsonl", line(rate_line(win(7, nullptr), nullptr)), t - 1);
  EXPECT_EQ(account_limits(evening, 9 * 3600, Live{}, {home})[0].five_hour->used_percent, 7);
}

TEST(UsageLimits, ThroughTheCommand) {
  fs::path dir = test::scratch_dir();
  test::set_env("HOME", (dir / "home").string());
  test::set_env("KELTO_HOME", (dir / "data").string());
  test::set_env("CODEX_HOME", (dir / "codex-env").string());
  EXPECT_EQ(dispatch("usage_limits", Json::object()).payload, "[]");

  const uint64_t now = now_ms();
  Live live;
  live.limits = Limits{Window{73, now + 3600000}, std::nullopt, std::nullopt, 5};
  fs::create_directories(dir / "data");
  ASSERT_TRUE(write_live_file(dir / "data/claude-live.json", live).ok());
  std::string day = ms_to_date(now);
  std::replace(day.begin(), day.end(), '-', '/');
  session_log(dir / "codex-env", day, "r.jsonl", line(rate_line(win(3, nullptr), nullptr)),
              static_cast<int64_t>(now / 1000));
  session_log(dir / "home/.codex", day, "r.jsonl", line(rate_line(nullptr, win(4, nullptr))),
              static_cast<int64_t>(now / 1000));
  Answer a = dispatch("usage_limits", Json::object());
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.payload,
            fmt::format(R"([{{"agent":"claude","label":"Claude Code","five_hour":{{"used_percent":73.0,"resets_at":{}}},)"
                        R"("weekly":null,"spend":null,"at":5}},)"
                        R"({{"agent":"codex","label":"Codex","five_hour":{{"used_percent":3.0,"resets_at":null}},)"
                        R"("weekly":null,"spend":null,"at":1767610800000}},)"
                        R"({{"agent":"codex","label":"Codex","five_hour":null,)"
                        R"("weekly":{{"used_percent":4.0,"resets_at":null}},"spend":null,"at":1767610800000}}])",
                        now + 3600000));
}

TEST(UsageReport, ThroughTheCommand) {
  fs::path dir = test::scratch_dir();
  test::set_env("HOME", (dir / "home").string());
  test::set_env("KELTO_HOME", (dir / "data").string());
  test::set_env("CODEX_HOME", (dir / "codex-env").string());
  test::set_env("TZ", "UTC");
  const std::string today = local_today(0);

  // A day with nothing: today's records are made (and stored) on the way.
  Answer a = dispatch("usage_report", {{"days", 0}});
  ASSERT_TRUE(a.ok) << a.payload;
  Json r = Json::parse(a.payload);
  EXPECT_EQ(r["end"], today);
  // Its use is known, and nothing.
  ASSERT_EQ(r["days"].size(), 1u);
  EXPECT_EQ(r["days"][0]["date"], today);
  EXPECT_EQ(r["days"][0]["usage"]["cost"], 0.0);
  EXPECT_EQ(r["by_project"], Json::array());
  EXPECT_EQ(r["unknown_days"], Json::array());
  EXPECT_TRUE(r["monthly_budget"].is_null());
  EXPECT_EQ(r["prices_as_of"], "2026-10-02");
  EXPECT_TRUE(fs::exists(dir / "data" / "reports" / (today + ".json")));

  // An end after today is today; one before it that is no date fails.
  Answer later = dispatch("usage_report", {{"days", 7}, {"end", "2999-01-01"}});
  ASSERT_TRUE(later.ok) << later.payload;
  EXPECT_EQ(Json::parse(later.payload)["end"], today);
  Answer bad = dispatch("usage_report", {{"days", 7}, {"end", "1999"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.payload, "date");

  // The budget setting comes back with the report.
  Settings s = load_settings();
  s.monthly_budget = 25;
  ASSERT_TRUE(validate_and_save_settings(s).ok());
  Answer budget = dispatch("usage_report", {{"days", 1}, {"end", nullptr}});
  ASSERT_TRUE(budget.ok) << budget.payload;
  EXPECT_EQ(Json::parse(budget.payload)["monthly_budget"], 25.0);
}

// The warm-up does the screen's first read ahead of it: today's records are
// stored; with a data folder it cannot use, it ends quietly.
TEST(UsageReport, WarmUpReadsAheadAndEndsQuietlyOnErrors) {
  fs::path dir = test::scratch_dir();
  test::set_env("HOME", (dir / "home").string());
  test::set_env("CODEX_HOME", (dir / "codex-env").string());
  test::set_env("TZ", "UTC");
  const std::string today = local_today(0);

  test::set_env("KELTO_HOME", (dir / "data").string());
  warm_usage_report(std::chrono::milliseconds(0));
  EXPECT_TRUE(fs::exists(dir / "data" / "reports" / (today + ".json")));

  test::write_file(dir / "not-a-folder", "x");
  test::set_env("KELTO_HOME", (dir / "not-a-folder").string());
  warm_usage_report(std::chrono::milliseconds(0));
  EXPECT_EQ(test::read_file(dir / "not-a-folder"), "x");
}
