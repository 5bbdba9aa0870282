/*
 * Tests for the settings file kept under the folder named by KELTO_HOME. load_settings either
 * takes the whole file or falls back to Settings{} whole, and serialize_settings writes one fixed
 * text form that parse_settings reads back. validate_and_save_settings runs its checks in a fixed
 * order and writes nothing when one fails. update_settings loads, applies a change and saves; it
 * keeps an unreadable file aside, and concurrent changes to different members all survive. Each
 * test calls use_data_dir first, so it reads and writes only its own scratch folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "settings.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;

namespace {

// Points KELTO_HOME at "<scratch>/data" but does not create that folder: the tests rely on
// load_settings coping with a missing folder and on the first save creating it.
fs::path use_data_dir() {
  fs::path dir = test::scratch_dir() / "data";
  test::set_env("KELTO_HOME", dir.string());
  return dir;
}

}  // namespace

// A budget that is no amount, in the words the settings screen shows.
constexpr const char* BUDGET_REFUSAL = "월 예산은 0보다 큰 금액이어야 합니다. 예산을 두지 않으려면 칸을 비우고 저장하세요.";

// With no settings.json, load_settings returns exactly Settings{}. The defaults also decide the
// summary agent: claude with the "sonnet" model.
TEST(Settings, DefaultsWithoutAFile) {
  use_data_dir();
  Settings s = load_settings();
  EXPECT_EQ(s, Settings{});
  EXPECT_EQ(s.provider, "claude");
  EXPECT_EQ(s.model, "sonnet");
  EXPECT_TRUE(s.analytics && s.show_cost && s.notify);
  EXPECT_FALSE(s.onboarded);
  EXPECT_FALSE(s.codex_model || s.auto_summary_at || s.monthly_budget || s.mirror_dir || s.obsidian_vault);
  EXPECT_EQ(s.mirror_daily, "daily");
  EXPECT_EQ(s.mirror_weekly, "weekly");
  EXPECT_EQ(s.mirror_monthly, "monthly");
  EXPECT_EQ(s.notify_open, "kelto");
  EXPECT_EQ(summary_agent(s), (SummaryAgent{Agent::claude, "sonnet"}));
}

// The cases show the file is taken whole or not at all. In "null provider", show_cost is false in
// the file, yet the result is Settings{} with show_cost true, because the bad provider throws the
// whole file away. A null optional and an unknown key ("theme") do not count as defects.
TEST(Settings, ReadingTheFile) {
  Settings codex;
  codex.provider = "codex";
  Settings budget;
  budget.monthly_budget = 50;
  Settings frac;
  frac.monthly_budget = 12.5;
  frac.show_cost = false;
  Settings vault;
  vault.mirror_dir = "/Users/u/vault";
  vault.obsidian_vault = "abc";
  struct Case {
    const char* name;
    std::string text;
    Settings want;
  } cases[] = {
      {"only provider", R"({"provider": "codex"})", codex},
      {"surrounding whitespace", "\n  {\"provider\":\"codex\"}  \n\n", codex},
      {"null optional, extra key", R"({"codex_model": null, "theme": "dark", "provider": "codex"})", codex},
      {"whole-number budget", R"({"monthly_budget": 50})", budget},
      {"fraction budget", R"({"monthly_budget": 12.5, "show_cost": false})", frac},
      {"mirror", R"({"mirror_dir": "/Users/u/vault", "obsidian_vault": "abc"})", vault},
      {"null provider", R"({"provider": null, "show_cost": false})", Settings{}},
      {"numeric model", R"({"model": 3, "show_cost": false})", Settings{}},
      {"text boolean", R"({"show_cost": "no"})", Settings{}},
      {"text budget", R"({"monthly_budget": "50", "show_cost": false})", Settings{}},
      {"key twice", R"({"provider": "codex", "provider": "codex"})", Settings{}},
      {"text after the object", R"({"provider": "codex"} x)", Settings{}},
      {"two objects", R"({"provider": "codex"}{})", Settings{}},
      {"not an object", R"(["codex"])", Settings{}},
      {"not JSON", "provider = codex", Settings{}},
      {"empty", "", Settings{}},
      {"invalid UTF-8", "{\"provider\": \"codex\", \"model\": \"\xff\"}", Settings{}},
  };
  // One data folder serves every case, and each case overwrites settings.json, so no case sees
  // another's file.
  fs::path dir = use_data_dir();
  for (const auto& c : cases) {
    test::write_file(dir / "settings.json", c.text);
    EXPECT_EQ(load_settings(), c.want) << c.name;
  }
  test::write_file(dir / "settings.json", R"({"provider": "codex"})");
  // With provider codex and no codex_model, the summary model is nullopt; the default claude model
  // "sonnet" is not carried over to codex.
  EXPECT_EQ(summary_agent(load_settings()), (SummaryAgent{Agent::codex, std::nullopt}));
}

// The form is fixed: this key order, two-space indent, unset optionals as null, and no newline
// after the closing brace.
TEST(Settings, ExactFileForm) {
  EXPECT_EQ(serialize_settings(Settings{}),
            "{\n"
            "  \"provider\": \"claude\",\n"
            "  \"model\": \"sonnet\",\n"
            "  \"codex_model\": null,\n"
            "  \"auto_summary_at\": null,\n"
            "  \"onboarded\": false,\n"
            "  \"monthly_budget\": null,\n"
            "  \"show_cost\": true,\n"
            "  \"analytics\": true,\n"
            "  \"mirror_dir\": null,\n"
            "  \"obsidian_vault\": null,\n"
            "  \"mirror_daily\": \"daily\",\n"
            "  \"mirror_weekly\": \"weekly\",\n"
            "  \"mirror_monthly\": \"monthly\",\n"
            "  \"notify\": true,\n"
            "  \"notify_open\": \"kelto\"\n"
            "}");
  Settings s;
  s.provider = "codex";
  s.codex_model = "gpt-5";
  s.auto_summary_at = "07:30";
  s.monthly_budget = 50;
  s.mirror_dir = "/v/\"q\"";
  std::string text = serialize_settings(s);
  // A whole-number budget is written as a double with ".0", so 50 becomes "50.0".
  EXPECT_NE(text.find("\"monthly_budget\": 50.0,"), std::string::npos);
  EXPECT_NE(text.find("\"mirror_dir\": \"/v/\\\"q\\\"\","), std::string::npos);
  // The escaped quotes in mirror_dir survive the trip, so parse_settings returns a value equal to
  // s.
  EXPECT_EQ(parse_settings(text), s);
  s.monthly_budget = 0.1 + 0.2;
  // The budget is written in the shortest form that reads back to the same double: 0.1 + 0.2
  // becomes 0.30000000000000004, not 0.3.
  EXPECT_NE(serialize_settings(s).find("\"monthly_budget\": 0.30000000000000004,"), std::string::npos);
  s.monthly_budget = std::nan("");
  // NaN has no JSON number form and is written as null, so the text still parses and reads back as
  // an unset budget.
  EXPECT_NE(serialize_settings(s).find("\"monthly_budget\": null,"), std::string::npos);
}

// Only the first failing check's message comes back. The cases show the provider is checked before
// the model, mirror_dir before the folder patterns, and the daily pattern before the weekly one. A
// time needs two-digit hours 00–23 and minutes 00–59. The budget must be finite and above zero. A
// pattern may be empty, but not absolute, not start with ~, and not hold a backslash, "." or "..".
TEST(Settings, ChecksInOrderWithTheirMessages) {
  using Change = std::function<void(Settings&)>;
  // One message covers every codex_model that is empty or contains any space, a no-break space
  // included.
  const std::string one_word = "Codex model must be one word, or unset for its default";
  struct Case {
    const char* name;
    Change change;
    std::string want;  // empty: passes
  } cases[] = {
      {"defaults", [](Settings&) {}, ""},
      {"provider case", [](Settings& s) { s.provider = "Claude"; }, "unknown provider Claude"},
      {"provider before model", [](Settings& s) { s.provider = "x"; s.model = "y"; }, "unknown provider x"},
      {"model", [](Settings& s) { s.model = "Opus"; }, "unknown model Opus"},
      {"model haiku", [](Settings& s) { s.model = "haiku"; }, ""},
      {"codex model", [](Settings& s) { s.codex_model = "gpt-5"; }, ""},
      {"codex model leading space", [](Settings& s) { s.codex_model = " gpt-5"; }, one_word},
      {"codex model inner space", [](Settings& s) { s.codex_model = "gpt 5"; }, one_word},
      {"codex model no-break space", [](Settings& s) { s.codex_model = "gpt\u00a05"; }, one_word},
      {"codex model empty", [](Settings& s) { s.codex_model = ""; }, one_word},
      {"codex model spaces", [](Settings& s) { s.codex_model = "   "; }, one_word},
      {"time 07:30", [](Settings& s) { s.auto_summary_at = "07:30"; }, ""},
      {"time 23:59", [](Settings& s) { s.auto_summary_at = "23:59"; }, ""},
      {"time +7:30", [](Settings& s) { s.auto_summary_at = "+7:30"; }, ""},
      {"time 7:30", [](Settings& s) { s.auto_summary_at = "7:30"; }, "time must be HH:MM, got 7:30"},
      {"time 24:00", [](Settings& s) { s.auto_summary_at = "24:00"; }, "time must be HH:MM, got 24:00"},
      {"time 23:60", [](Settings& s) { s.auto_summary_at = "23:60"; }, "time must be HH:MM, got 23:60"},
      {"time 07-30", [](Settings& s) { s.auto_summary_at = "07-30"; }, "time must be HH:MM, got 07-30"},
      {"time 07:3x", [](Settings& s) { s.auto_summary_at = "07:3x"; }, "time must be HH:MM, got 07:3x"},
      {"time -1:30", [](Settings& s) { s.auto_summary_at = "-1:30"; }, "time must be HH:MM, got -1:30"},
      {"budget 50", [](Settings& s) { s.monthly_budget = 50; }, ""},
      {"budget 0", [](Settings& s) { s.monthly_budget = 0; }, BUDGET_REFUSAL},
      {"budget -5", [](Settings& s) { s.monthly_budget = -5; }, BUDGET_REFUSAL},
      {"budget inf", [](Settings& s) { s.monthly_budget = INFINITY; }, BUDGET_REFUSAL},
      {"budget nan", [](Settings& s) { s.monthly_budget = std::nan(""); }, BUDGET_REFUSAL},
      {"notify obsidian", [](Settings& s) { s.notify_open = "obsidian"; }, ""},
      {"notify target", [](Settings& s) { s.notify_open = "finder"; }, "unknown notification target finder"},
      {"mirror ~", [](Settings& s) { s.mirror_dir = "~/notes"; }, "folder must be an absolute path, got ~/notes"},
      {"mirror empty", [](Settings& s) { s.mirror_dir = ""; }, "folder must be an absolute path, got "},
      {"mirror absolute", [](Settings& s) { s.mirror_dir = "/Users/u/vault/reports"; }, ""},
      {"pattern nested", [](Settings& s) { s.mirror_daily = "notes/daily"; }, ""},
      {"pattern empty", [](Settings& s) { s.mirror_weekly = ""; }, ""},
      {"pattern /", [](Settings& s) { s.mirror_daily = "/daily"; }, "folder must stay inside the mirror folder, got /daily"},
      {"pattern ~", [](Settings& s) { s.mirror_daily = "~/daily"; }, "folder must stay inside the mirror folder, got ~/daily"},
      {"pattern backslash", [](Settings& s) { s.mirror_monthly = "a\\b"; }, "folder must stay inside the mirror folder, got a\\b"},
      {"pattern ..", [](Settings& s) { s.mirror_weekly = "../x"; }, "folder must stay inside the mirror folder, got ../x"},
      {"pattern .", [](Settings& s) { s.mirror_daily = "a/./b"; }, "folder must stay inside the mirror folder, got a/./b"},
      {"pattern trailing ..", [](Settings& s) { s.mirror_daily = "a/.."; }, "folder must stay inside the mirror folder, got a/.."},
      {"pattern order", [](Settings& s) { s.mirror_daily = "/d"; s.mirror_weekly = "/w"; }, "folder must stay inside the mirror folder, got /d"},
      {"pattern after mirror", [](Settings& s) { s.mirror_dir = "rel"; s.mirror_daily = "/d"; }, "folder must be an absolute path, got rel"},
      {"all bad", [](Settings& s) { s.provider = "p"; s.model = "m"; s.codex_model = ""; s.notify_open = "n"; }, "unknown provider p"},
  };
  fs::path dir = use_data_dir();
  for (const auto& c : cases) {
    Settings s;
    c.change(s);
    // A passing case is saved to the file, and the load that follows must return it unchanged, so
    // each case also checks the round trip through settings.json.
    auto r = validate_and_save_settings(s);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(load_settings(), s) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.want) << c.name;
    }
  }
}

TEST(Settings, SaveWritesTheWholeFileAndAFailedCheckWritesNothing) {
  fs::path dir = use_data_dir();
  Settings s;
  s.onboarded = true;
  // This first save has to create the data folder, because use_data_dir only sets the variable.
  ASSERT_TRUE(validate_and_save_settings(s).ok());  // creates the data folder
  EXPECT_EQ(test::read_file(dir / "settings.json"), serialize_settings(s));
  std::string before = test::read_file(dir / "settings.json");
  s.model = "gpt";
  // "gpt" is not a known model, so the check fails. The file must stay byte for byte the same, and
  // no temporary file may be left beside it.
  EXPECT_FALSE(validate_and_save_settings(s).ok());
  EXPECT_EQ(test::read_file(dir / "settings.json"), before);
  EXPECT_EQ(test::names_in(dir), std::vector<std::string>{"settings.json"});
}

TEST(Settings, SaveReportsTheSystemsError) {
  fs::path dir = test::scratch_dir();
  test::write_file(dir / "file", "x");
  // The data folder would have to sit under a regular file, so creating it fails with ENOTDIR. The
  // error is the system's own text for it, not a message of kelto's.
  test::set_env("KELTO_HOME", (dir / "file/data").string());
  auto r = validate_and_save_settings(Settings{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory");
}

TEST(Settings, AFileThatDidNotReadIsKeptAsideBeforeItIsReplaced) {
  fs::path dir = use_data_dir();
  const std::string broken = "{\"provider\": \"codex\", \"model\": \"opus\",}\n";
  test::write_file(dir / "settings.json", broken);
  fs::permissions(dir / "settings.json", fs::perms(0600));
  // The trailing comma makes the file unreadable. Before writing the new file, update_settings
  // keeps the old bytes as "settings.json.broken-…" with the same 0600 mode.
  ASSERT_TRUE(update_settings([](Settings& s) { s.onboarded = true; }).ok());
  auto names = test::names_in(dir);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "settings.json");
  EXPECT_EQ(names[1].rfind("settings.json.broken-", 0), 0u);
  EXPECT_EQ(test::read_file(dir / names[1]), broken);
  EXPECT_EQ(fs::status(dir / names[1]).permissions() & fs::perms::all, fs::perms(0600));
  // A file that reads is simply replaced.
  ASSERT_TRUE(update_settings([](Settings& s) { s.onboarded = false; }).ok());
  // The current file reads, so no second broken copy is made and the folder still holds two names.
  EXPECT_EQ(test::names_in(dir).size(), 2u);
}

TEST(Settings, ConcurrentChangesOfDifferentMembersBothSurvive) {
  fs::path dir = use_data_dir();
  // After this, analytics is false in the file. Any load that returns true must have fallen back
  // to defaults, meaning it saw a missing or half-written file.
  ASSERT_TRUE(update_settings([](Settings& s) { s.analytics = false; }).ok());
  std::atomic<bool> done{false};
  std::atomic<int> defaults_seen{0};
  std::thread reader([&] {
    while (!done) {
      if (load_settings().analytics) ++defaults_seen;
    }
  });
  // Each thread counts in its own member: a change that fell between
  // another's load and save would be lost and the count would fall short.
  std::thread budget([] {
    // Each update adds one to the budget read in that same update. If a load and save could
    // interleave with the other thread's, an increment would be lost and the total would fall
    // below 100.
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(update_settings([](Settings& s) { s.monthly_budget = s.monthly_budget.value_or(0) + 1; }).ok());
  });
  std::thread daily([] {
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(update_settings([](Settings& s) { s.mirror_daily += "d"; }).ok());
  });
  budget.join();
  daily.join();
  done = true;
  reader.join();
  Settings s = load_settings();
  EXPECT_EQ(s.monthly_budget, 100.0);
  EXPECT_EQ(s.mirror_daily, "daily" + std::string(100, 'd'));
  EXPECT_FALSE(s.analytics);
  // None of the many loads during the writes fell back to defaults, and no temporary file is left
  // beside settings.json.
  EXPECT_EQ(defaults_seen.load(), 0);
  EXPECT_EQ(test::names_in(dir), std::vector<std::string>{"settings.json"});
}

TEST(Settings, ProviderAndSummaryAgent) {
  EXPECT_EQ(parse_provider("claude"), Agent::claude);
  EXPECT_EQ(parse_provider("codex"), Agent::codex);
  // Matching is exact and case-sensitive: capital letters, a leading space, an empty string or an
  // unknown name all give nullopt.
  for (const char* p : {"Claude", " codex", "", "gpt"}) EXPECT_EQ(parse_provider(p), std::nullopt) << p;
  Settings s;
  s.provider = "gemini";
  s.model = "opus";
  s.codex_model = "gpt-5";
  // An unknown provider such as "gemini" falls back to claude with the model field. codex_model is
  // used only when the provider is codex.
  EXPECT_EQ(summary_agent(s), (SummaryAgent{Agent::claude, "opus"}));
  s.provider = "codex";
  EXPECT_EQ(summary_agent(s), (SummaryAgent{Agent::codex, "gpt-5"}));
}

TEST(Settings, ALinkedSettingsFileStaysALinkAndKeepsItsMode) {
  fs::path dir = use_data_dir();
  fs::path real = dir.parent_path() / "dotfiles/settings.json";
  test::write_file(real, serialize_settings(Settings{}));
  fs::permissions(real, fs::perms(0600));
  fs::create_directories(dir);
  fs::create_symlink(real, dir / "settings.json");
  // The link here uses an absolute target. Saving through it rewrites the real file, leaves the
  // link in place and keeps the real file's 0600 mode.
  ASSERT_TRUE(update_settings([](Settings& s) { s.onboarded = true; }).ok());
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
  EXPECT_TRUE(load_settings().onboarded);
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms(0600));
}
