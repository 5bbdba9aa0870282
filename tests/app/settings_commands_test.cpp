// The settings commands through the whole command path: the view of an
// empty data folder, the checks in their order with settings.json left as it
// was, the excluded list, and writers racing in threads.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include <fmt/format.h>

#include "agents/agent_files_support.h"
#include "commands/dispatch.h"
#include "commands/settings_view.h"
#include "notes/writer.h"
#include "settings.h"
#include "shared/json.h"
#include "shared/time.h"
#include "support.h"

using namespace kelto;
using namespace kelto::commands;
namespace fs = std::filesystem;

namespace {

struct SettingsEnv : test::AgentFilesEnv {
  fs::path settings() const { return data / "settings.json"; }
};

Json answer_json(const Answer& a) {
  EXPECT_TRUE(a.ok) << a.payload;
  auto v = json::parse_ordered(a.payload);
  return v ? *v : Json();
}

// 2026-03-05 at noon UTC: a Thursday of ISO week 10.
uint64_t march_5_noon() { return static_cast<uint64_t>(days_from_date(2026, 3, 5)) * 86400000ull + 43200000ull; }

}  // namespace

// A budget that is no amount, in the words the settings screen shows.
constexpr const char* BUDGET_REFUSAL = "월 예산은 0보다 큰 금액이어야 합니다. 예산을 두지 않으려면 칸을 비우고 저장하세요.";

TEST(SettingsView, ExcludedLinesTrimmedAndBlankOnesDropped) {
  SettingsEnv env;
  test::write_file(env.data / "excluded", "\n   \n\t /work/a  \r\n");
  EXPECT_EQ(read_excluded_list(), std::vector<std::string>{"/work/a"});
  // A folder in place of the file reads as no list.
  fs::remove(env.data / "excluded");
  fs::create_directories(env.data / "excluded");
  EXPECT_TRUE(read_excluded_list().empty());
}

TEST(SettingsView, AgentsAndStatusLineStates) {
  SettingsEnv env;
  fs::create_directories(env.home / ".claude");
  fs::create_directories(env.home / ".codex");
  test::write_file(env.home / ".claude/settings.json", "{ not json");
  test::write_file(env.data / "statusline.json", R"({"enabled":true,"original":{"type":"command","command":"x"},)"
                                                 R"("show_line":false,"projects":{}})");
  Json v = serialize_settings_view(build_settings_snapshot_at(march_5_noon(), 0));
  ASSERT_EQ(v["agents"].size(), 2u);
  EXPECT_EQ(v["agents"][0]["present"], true);
  EXPECT_EQ(v["agents"][0]["targets"][0]["state"], "error");
  EXPECT_EQ(v["agents"][1]["agent"], "codex");
  EXPECT_EQ(v["agents"][1]["present"], true);
  EXPECT_EQ(v["agents"][1]["targets"][0]["file"], (env.home / ".codex/hooks.json").string());
  // An enabled status line over a file that does not parse is disconnected, not an error.
  EXPECT_EQ(v["statusline"], "disconnected");
  EXPECT_EQ(v["statusline_had_original"], true);
  EXPECT_EQ(v["statusline_show_line"], false);

  test::write_file(env.home / ".claude/settings.json",
                   R"({"statusLine":{"type":"command","command":"k # kelto statusline"}})");
  EXPECT_EQ(statusline_state_name(), "on");
  test::write_file(env.home / ".claude/settings.json", R"({"statusLine":{"type":"command","command":"mine"}})");
  EXPECT_EQ(statusline_state_name(), "disconnected");
  test::write_file(env.home / ".claude/settings.json", R"([1])");
  EXPECT_EQ(statusline_state_name(), "disconnected");
}

// The whole answer for a data folder with nothing in it yet, on a fixed day:
// every member present, in order, and the note samples built from the
// default patterns.
TEST(SettingsView, EmptyDataFolderOnAFixedDay) {
  SettingsEnv env;
  ::unsetenv("XDG_CONFIG_HOME");
  const std::string bin = json::dump_compact(Json((env.data / "bin/kelto-hook").string()));
  const std::string claude_file = json::dump_compact(Json((env.home / ".claude/settings.json").string()));
  const std::string expected =
      R"({"settings":{"provider":"claude","model":"sonnet","codex_model":null,"auto_summary_at":null,)"
      R"("onboarded":false,"monthly_budget":null,"show_cost":true,"analytics":true,"mirror_dir":null,)"
      R"("obsidian_vault":null,"mirror_daily":"daily","mirror_weekly":"weekly","mirror_monthly":"monthly",)"
      R"("notify":true,"notify_open":"kelto"},"models":["sonnet","opus","haiku"],"excluded":[],)"
      R"("agents":[{"agent":"claude","present":false,"targets":[{"agent":"claude","file":)" +
      claude_file +
      R"(,"state":"missing","detail":null,"all_hooks_off":false}]},{"agent":"codex","present":false,"targets":[]}],)"
      R"("data_dir":)" + json::dump_compact(Json(env.data.string())) + R"(,"hook_binary":)" +
      bin +
      R"(,"hook_binary_present":false,"statusline":"off","statusline_had_original":false,)"
      R"("statusline_user_line":false,"statusline_show_line":true,"mirror":{"dir":null,"vault":null,"vault_missing":false,)"
      R"("last_error":null,"failed":0,"notes":0,"left_behind":0,"beside":0,"stranded":[],"last_saved":null,)"
      R"("samples":["daily/2026-03-05.md","weekly/2026-W10.md","monthly/2026-03.md"],"elsewhere":[]},)"
      R"("statusline_projects":[],"codex_hooks_untrusted":[],"settings_stranded":[]})";
  EXPECT_EQ(json::dump_compact(serialize_settings_view(build_settings_snapshot_at(march_5_noon(), 0))), expected);
  // Building the view reads only: the data folder is not even created.
  EXPECT_FALSE(fs::exists(env.data));
}

// The local day, not the UTC one, names the samples: late on 4 March UTC is
// already 5 March at +09:00, and a week's note is named by its ISO week.
TEST(SettingsView, SamplesFollowTheLocalDayAndThePatterns) {
  SettingsEnv env;
  const uint64_t late_march_4_utc = march_5_noon() - 13 * 3600000ull;  // 23:00 UTC on the 4th
  Json v = serialize_settings_view(build_settings_snapshot_at(late_march_4_utc, 9 * 3600));
  EXPECT_EQ(v["mirror"]["samples"][0], "daily/2026-03-05.md");
  v = serialize_settings_view(build_settings_snapshot_at(late_march_4_utc, 0));
  EXPECT_EQ(v["mirror"]["samples"][0], "daily/2026-03-04.md");

  test::write_file(env.settings(), R"({"provider":"claude","model":"sonnet","mirror_daily":"notes/day/",)"
                                   R"("mirror_weekly":"","mirror_monthly":"m"})");
  v = serialize_settings_view(build_settings_snapshot_at(march_5_noon(), 0));
  EXPECT_EQ(v["mirror"]["samples"], Json::parse(R"(["notes/day/2026-03-05.md","2026-W10.md","m/2026-03.md"])"));
}

namespace {

// A vault that Obsidian lists under the id "v1", and the settings that point
// the mirror at `dir` with `vault`.
struct MirrorEnv : SettingsEnv {
  fs::path vault;
  MirrorEnv() {
    ::unsetenv("XDG_CONFIG_HOME");
    vault = dir / "Vault";
    fs::create_directories(vault);
    test::write_file(home / ".config/obsidian/obsidian.json",
                     json::dump_compact(Json{{"vaults", {{"v1", {{"path", vault.string()}}}}}}));
  }
  void point_at(const fs::path& mirror, const char* vault_id) const {
    Json s{{"provider", "claude"}, {"model", "sonnet"}, {"mirror_dir", mirror.string()}};
    if (vault_id) s["obsidian_vault"] = vault_id;
    test::write_file(settings(), json::dump_compact(s));
  }
  Json mirror_view() const { return serialize_settings_view(build_settings_snapshot_at(march_5_noon(), 0))["mirror"]; }
};

}  // namespace

TEST(SettingsView, MirrorInsideTheConnectedVault) {
  MirrorEnv env;
  env.point_at(env.vault / "Notes", "v1");
  Json m = env.mirror_view();
  EXPECT_EQ(m["dir"], (env.vault / "Notes").string());
  EXPECT_EQ(m["vault"], (Json{{"id", "v1"}, {"name", "Vault"}, {"path", env.vault.string()}}));
  EXPECT_EQ(m["vault_missing"], false);
  EXPECT_EQ(m["samples"],
            Json::parse(R"(["Notes/daily/2026-03-05.md","Notes/weekly/2026-W10.md","Notes/monthly/2026-03.md"])"));

  // The vault folder itself, and a folder outside it that merely shares the
  // start of its name, give samples relative to the mirror folder.
  for (const fs::path& mirror : {env.vault, fs::path(env.vault.string() + "Old/kelto")}) {
    env.point_at(mirror, "v1");
    EXPECT_EQ(env.mirror_view()["samples"][0], "daily/2026-03-05.md") << mirror;
  }
}

// A user's own file held today's note name: the note went beside it, and
// the sample names where the note is.
TEST(SettingsView, SampleNamesTheNotePlacedBesideAFileOfTheUsers) {
  MirrorEnv env;
  const fs::path folder = env.vault / "Notes";
  env.point_at(folder, "v1");
  test::write_file(folder / "daily/2026-03-05.md", "내 메모\n");
  auto placed = write_mirror_note(mirror_state_path(), folder, "daily/2026-03-05.md", "# 노트\n");
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(test::read_file(folder / "daily/2026-03-05.md"), "내 메모\n");
  EXPECT_EQ(env.mirror_view()["samples"],
            Json::parse(R"(["Notes/daily/2026-03-05 (kelto).md","Notes/weekly/2026-W10.md","Notes/monthly/2026-03.md"])"));
}

// A mirror.json (hand-edited, or of any content) whose `beside` record puts
// today's note where no write would take it: at a name of the temporary
// files' form, in another folder, or at the note's own name. The view
// follows the writer: the note is shown at its own path and not counted
// as beside, though a file stands at the recorded name.
TEST(SettingsView, ABesideRecordTheWriterRefusesIsNotShown) {
  for (const char* placed : {"daily/.2026-03-05.md.0123456789abcdef.kelto-tmp", "daily/2026-03-05.md.kelto-tmp",
                             "weekly/2026-03-05 (kelto).md", "daily/2026-03-05.md"}) {
    SCOPED_TRACE(placed);
    MirrorEnv env;
    const fs::path folder = env.vault / "Notes";
    env.point_at(folder, "v1");
    test::write_file(folder / placed, "# 노트\n");
    const std::string key = fs::canonical(folder).string();
    MirrorState st;
    st.roots[key][placed] = note_content_hash("# 노트\n");
    st.beside[key]["daily/2026-03-05.md"] = placed;
    test::write_file(mirror_state_path(), serialize_mirror_state(st));
    Json m = env.mirror_view();
    EXPECT_EQ(m["samples"][0], "Notes/daily/2026-03-05.md");
    EXPECT_EQ(m["beside"], 0u);
  }
}

TEST(SettingsView, MissingVaultOrFolder) {
  MirrorEnv env;
  struct Case {
    fs::path mirror;
    const char* vault;
    bool missing;
  } cases[] = {
      {env.vault / "kelto", "gone-id", true},          // Obsidian no longer lists the vault
      {env.dir / "a/b/kelto", nullptr, true},          // the folder and its parent are both missing
      {env.dir / "notes", nullptr, false},             // only the folder: made at the next write
      {env.vault / "kelto", "v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mirror.string());
    env.point_at(c.mirror, c.vault);
    Json m = env.mirror_view();
    EXPECT_EQ(m["vault_missing"], c.missing);
    EXPECT_EQ(m["vault"].is_null(), !c.vault || std::string(c.vault) != "v1");
  }
}

TEST(SettingsView, NoteCountsHereAndElsewhereWithTheStoredOutcome) {
  MirrorEnv env;
  const fs::path state = env.data / "mirror.json";
  const fs::path old_dir = env.dir / "old", current = env.vault / "kelto", emptied = env.dir / "emptied";
  for (const char* note : {"daily/2026-03-01.md", "daily/2026-03-02.md", "weekly/2026-W09.md"})
    ASSERT_TRUE(write_mirror_note(state, old_dir, note, "x\n").ok());
  ASSERT_TRUE(write_mirror_note(state, current, "daily/2026-03-05.md", "x\n").ok());
  ASSERT_TRUE(write_mirror_note(state, emptied, "daily/2026-03-03.md", "x\n").ok());
  fs::remove(old_dir / "weekly/2026-W09.md");
  fs::remove(emptied / "daily/2026-03-03.md");
  MirrorState st = load_mirror_state(state);
  st.last_error = "디스크가 가득 찼습니다";
  st.last_saved = 1772712000000ull;
  test::write_file(state, serialize_mirror_state(st));

  env.point_at(current, "v1");
  Json m = env.mirror_view();
  EXPECT_EQ(m["notes"], 1u);
  EXPECT_EQ(m["elsewhere"], (Json::array({Json{{"dir", fs::canonical(old_dir).string()}, {"notes", 2}}})));
  EXPECT_EQ(m["last_error"], "디스크가 가득 찼습니다");
  EXPECT_EQ(m["last_saved"], 1772712000000ull);

  // Without a mirror folder nothing is counted, not even the old folders.
  test::write_file(env.settings(), R"({"provider":"claude","model":"sonnet"})");
  m = env.mirror_view();
  EXPECT_EQ(m["notes"], 0u);
  EXPECT_EQ(m["elsewhere"], Json::array());
  EXPECT_EQ(m["last_error"], "디스크가 가득 찼습니다");
}

// A save of the user's that a write cut short left at a temporary name is
// told, by its path below the mirror folder, for as long as it is there;
// kelto's own bytes at such a name are not. What such a name holds is
// judged by its bytes alone: one named like kelto's note bytes that holds
// something else is told too.
TEST(SettingsView, ASaveOfTheUsersLeftAtATemporaryNameIsTold) {
  MirrorEnv env;
  const fs::path state = env.data / "mirror.json", current = env.vault / "kelto";
  ASSERT_TRUE(write_mirror_note(state, current, "daily/2026-03-05.md", "x\n").ok());
  test::write_file(current / "daily/.2026-03-05.md.0123456789abcdef.kelto-tmp", "내가 고친 노트\n");
  test::write_file(current / "daily/.2026-03-05.md.fedcba9876543210.kelto-tmp", "x\n");
  test::write_file(current / "daily/.2026-03-05.md.0123456789abcdef0123456789abcdef.kelto-new", "내가 쓴 적 없는\n");
  env.point_at(current, "v1");
  EXPECT_EQ(env.mirror_view()["stranded"],
            Json::array({"daily/.2026-03-05.md.0123456789abcdef.kelto-tmp",
                         "daily/.2026-03-05.md.0123456789abcdef0123456789abcdef.kelto-new"}));
  fs::remove(current / "daily/.2026-03-05.md.0123456789abcdef.kelto-tmp");
  fs::remove(current / "daily/.2026-03-05.md.0123456789abcdef0123456789abcdef.kelto-new");
  EXPECT_EQ(env.mirror_view()["stranded"], Json::array());
}

// Notes written beside a file of the user's are counted; a state file that
// cannot be read is told as the section's error, and left as it is.
TEST(SettingsView, NotesBesideTheUsersFilesAndAStateThatCannotBeRead) {
  MirrorEnv env;
  const fs::path state = env.data / "mirror.json", current = env.vault / "kelto";
  test::write_file(current / "daily/2026-03-05.md", "내 일기\n");
  ASSERT_TRUE(write_mirror_note(state, current, "daily/2026-03-05.md", "x\n").ok());
  ASSERT_TRUE(write_mirror_note(state, current, "daily/2026-03-06.md", "x\n").ok());
  env.point_at(current, "v1");
  Json m = env.mirror_view();
  EXPECT_EQ(m["notes"], 2u);
  EXPECT_EQ(m["beside"], 1u);
  EXPECT_EQ(m["last_error"], nullptr);

  fs::rename(state, env.data / "kept.json");
  fs::create_directories(state);
  m = env.mirror_view();
  ASSERT_TRUE(m["last_error"].is_string());
  EXPECT_TRUE(m["last_error"].get<std::string>().starts_with("노트 기록을 읽을 수 없어 노트를 쓰지 않았습니다: "))
      << m["last_error"];
  EXPECT_TRUE(fs::is_directory(state));
}

TEST(SettingsView, PathInsideComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* base;
    std::optional<std::string> rest;
  } cases[] = {
      {"/u/Vault/Notes/kelto", "/u/Vault", "Notes/kelto"},
      {"/u/Vault//Notes/", "/u/Vault/", "Notes"},
      {"/u/Vault", "/u/Vault", ""},
      {"/u/VaultOld/kelto", "/u/Vault", std::nullopt},
      {"/u", "/u/Vault", std::nullopt},
      {"/u/Vault", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(path_inside(c.path, c.base), c.rest) << c.path << " in " << c.base;
}

TEST(SettingsCommands, ChecksInOrderLeaveTheFileAsItWas) {
  SettingsEnv env;
  ASSERT_TRUE(dispatch_text("save_analytics", R"({"on":false})").ok);
  const std::string before = test::read_file(env.settings());
  struct Case {
    const char* command;
    const char* args;
    const char* message;
  } cases[] = {
      {"save_settings", R"({"provider":"gemini","model":"gpt","codexModel":"a b"})", "unknown provider gemini"},
      {"save_settings", R"({"provider":"claude","model":"gpt","autoSummaryAt":"7:30"})", "unknown model gpt"},
      {"save_settings", R"({"provider":"codex","model":"sonnet","codexModel":"gpt 5","autoSummaryAt":"7:30"})",
       "Codex model must be one word, or unset for its default"},
      {"save_settings", R"({"provider":"claude","model":"sonnet","autoSummaryAt":"7:30"})",
       "time must be HH:MM, got 7:30"},
      {"save_settings", R"({"provider":"claude","model":"sonnet","autoSummaryAt":"24:00"})",
       "time must be HH:MM, got 24:00"},
      {"save_settings", R"({"provider":"claude","model":"sonnet","autoSummaryAt":" 7:30"})",
       "time must be HH:MM, got  7:30"},
      {"save_usage_settings", R"({"monthlyBudget":0,"showCost":true})", BUDGET_REFUSAL},
      {"save_usage_settings", R"({"monthlyBudget":-5,"showCost":true})", BUDGET_REFUSAL},
      // Too large for a double: never taken as "no budget".
      {"save_usage_settings", R"({"monthlyBudget":1e400,"showCost":true})", BUDGET_REFUSAL},
      {"save_usage_settings", R"({"monthlyBudget":-1e400,"showCost":true})", BUDGET_REFUSAL},
      {"save_notify", R"({"notify":true,"open":"app"})", "unknown notification target app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    Answer a = dispatch_text(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.message);
    EXPECT_EQ(test::read_file(env.settings()), before);
  }

  // A value edited in by hand blocks every change until it is mended.
  test::write_file(env.settings(), R"({"provider":"claude","model":"sonnet","mirror_dir":"rel/dir"})");
  Answer a = dispatch_text("save_analytics", R"({"on":true})");
  EXPECT_EQ(a.payload, "folder must be an absolute path, got rel/dir");
  test::write_file(env.settings(), R"({"provider":"claude","model":"sonnet","mirror_weekly":"a/../b"})");
  EXPECT_EQ(dispatch_text("finish_onboarding", "").payload, "folder must stay inside the mirror folder, got a/../b");
  EXPECT_EQ(test::read_file(env.settings()), R"({"provider":"claude","model":"sonnet","mirror_weekly":"a/../b"})");
}

TEST(SettingsCommands, EachCommandChangesOnlyItsFields) {
  SettingsEnv env;
  Json v = answer_json(dispatch_text(
      "save_settings", R"({"provider":"codex","model":"opus","codexModel":"  gpt-5 ","autoSummaryAt":"23:59"})"));
  EXPECT_EQ(v["settings"]["provider"], "codex");
  EXPECT_EQ(v["settings"]["model"], "opus");
  EXPECT_EQ(v["settings"]["codex_model"], "gpt-5");
  EXPECT_EQ(v["settings"]["auto_summary_at"], "23:59");
  EXPECT_EQ(load_settings().codex_model, "gpt-5");

  v = answer_json(dispatch_text("save_settings",
                                R"({"provider":"codex","model":"opus","codexModel":"   ","autoSummaryAt":""})"));
  EXPECT_TRUE(v["settings"]["codex_model"].is_null());
  EXPECT_TRUE(v["settings"]["auto_summary_at"].is_null());

  v = answer_json(dispatch_text("save_usage_settings", R"({"monthlyBudget":12.5,"showCost":false})"));
  EXPECT_EQ(v["settings"]["monthly_budget"], 12.5);
  EXPECT_EQ(v["settings"]["show_cost"], false);
  v = answer_json(dispatch_text("save_usage_settings", R"({"monthlyBudget":40,"showCost":false})"));
  EXPECT_EQ(v["settings"]["monthly_budget"], 40.0);
  v = answer_json(dispatch_text("save_usage_settings", R"({"showCost":true})"));
  EXPECT_TRUE(v["settings"]["monthly_budget"].is_null());

  v = answer_json(dispatch_text("save_notify", R"({"notify":false,"open":"obsidian"})"));
  EXPECT_EQ(v["settings"]["notify"], false);
  EXPECT_EQ(v["settings"]["notify_open"], "obsidian");
  v = answer_json(dispatch_text("save_analytics", R"({"on":false})"));
  EXPECT_EQ(v["settings"]["analytics"], false);

  Answer a = dispatch_text("finish_onboarding", "");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, "null");
  Settings s = load_settings();
  EXPECT_TRUE(s.onboarded);
  EXPECT_EQ(s.provider, "codex");
  EXPECT_EQ(s.model, "opus");
  EXPECT_TRUE(s.show_cost);
  EXPECT_FALSE(s.analytics);
  EXPECT_FALSE(s.notify);
  EXPECT_EQ(s.notify_open, "obsidian");
  EXPECT_EQ(test::read_file(env.settings()), serialize_settings(s));
  // Only the settings file itself is left: every save went through a rename.
  EXPECT_EQ(test::names_in(env.data), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(answer_json(dispatch_text("get_settings", ""))["settings"], settings_to_json(s));
}

TEST(SettingsCommands, ExcludedListExpandsHomeAndKeepsTheRest) {
  SettingsEnv env;
  test::set_env("HOME", "/Users/u");
  Json v = answer_json(dispatch_text("save_excluded", R"({"list":["~/work/private","  /tmp/x  ","","~"," \t "]})"));
  EXPECT_EQ(test::read_file(env.data / "excluded"), "/Users/u/work/private\n/tmp/x\n~\n");
  EXPECT_EQ(v["excluded"], Json::parse(R"(["/Users/u/work/private","/tmp/x","~"])"));

  // Relative paths and ~user are kept as typed; duplicates stay.
  v = answer_json(dispatch_text("save_excluded", R"({"list":["~bob/x","rel","rel"]})"));
  EXPECT_EQ(test::read_file(env.data / "excluded"), "~bob/x\nrel\nrel\n");

  ::unsetenv("HOME");
  v = answer_json(dispatch_text("save_excluded", R"({"list":["~/a"]})"));
  EXPECT_EQ(test::read_file(env.data / "excluded"), "~/a\n");

  v = answer_json(dispatch_text("save_excluded", R"({"list":[]})"));
  EXPECT_EQ(test::read_file(env.data / "excluded"), "\n");
  EXPECT_EQ(v["excluded"], Json::array());
  EXPECT_EQ(test::names_in(env.data), std::vector<std::string>{"excluded"});
}

// A list had bounds per path and on the count only: 1,000 paths of 4 KB
// (4 MB) were stored, and slowed every hook event and settings answer after.
TEST(SettingsCommands, ExcludedListIsBoundedInTotalAndARefusalStoresNothing) {
  SettingsEnv env;
  answer_json(dispatch_text("save_excluded", R"({"list":["/kept"]})"));
  const std::string path = "/" + std::string(PATH_MAX - 2, 'p');
  auto paths = [&](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(path);
    return json::dump_compact(Json{{"list", list}});
  };
  // The 4 MB list is past any argument text; 300 paths of 4 KB are past the
  // list's own bound.
  const std::string all = paths(1000);
  Answer a = dispatch_text("save_excluded", all);
  EXPECT_EQ(a.payload, fmt::format("명령 save_excluded: 인자 텍스트의 길이는 최대 {}바이트, 받은 값 {}바이트",
                                   kMaxArgsTextBytes, all.size()));
  a = dispatch_text("save_excluded", paths(300));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, fmt::format("명령 save_excluded: 인자 list의 항목 길이 합은 최대 {}바이트, 받은 값 {}바이트",
                                   kMaxListBytes, 300 * path.size()));
  EXPECT_EQ(test::read_file(env.data / "excluded"), "/kept\n");
  // Many folders of an ordinary length are taken.
  Json list = Json::array();
  for (int i = 0; i < 1000; ++i) list.push_back(fmt::format("/home/u/src/project-{:04}/build", i));
  EXPECT_EQ(answer_json(dispatch_text("save_excluded", json::dump_compact(Json{{"list", list}})))["excluded"].size(), 1000u);
}

TEST(SettingsCommands, ExcludedWriteErrorIsTheAnswer) {
  SettingsEnv env;
  test::write_file(env.data, "a file where the data folder should be");
  Answer a = dispatch_text("save_excluded", R"({"list":["/a"]})");
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.payload.empty());

  fs::remove(env.data);
  fs::create_directories(env.data / "excluded");
  a = dispatch_text("save_excluded", R"({"list":["/a"]})");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(fs::is_directory(env.data / "excluded"));
}

// Each thread moves one field away from its default, over and over, while a
// reader watches the file: no change is ever lost to another writer's stale
// copy, and the file is never seen half written.
TEST(SettingsCommands, RacingWritersNeverUndoEachOther) {
  SettingsEnv env;
  ASSERT_TRUE(dispatch_text("finish_onboarding", "").ok);
  const char* writes[][2] = {
      {"save_analytics", R"({"on":false})"},
      {"save_notify", R"({"notify":false,"open":"obsidian"})"},
      {"save_usage_settings", R"({"monthlyBudget":30,"showCost":false})"},
      {"save_settings", R"({"provider":"codex","model":"haiku","codexModel":"o3","autoSummaryAt":"18:00"})"},
  };
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, failed{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = test::read_file(env.settings());
      if (!parse_settings(text)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (auto& w : writes)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i)
        if (!dispatch_text(w[0], w[1]).ok) ++failed;
    });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
  Settings s = load_settings();
  EXPECT_TRUE(s.onboarded);
  EXPECT_FALSE(s.analytics);
  EXPECT_FALSE(s.notify);
  EXPECT_EQ(s.notify_open, "obsidian");
  EXPECT_EQ(s.monthly_budget, 30.0);
  EXPECT_FALSE(s.show_cost);
  EXPECT_EQ(s.provider, "codex");
  EXPECT_EQ(s.model, "haiku");
  EXPECT_EQ(s.codex_model, "o3");
  EXPECT_EQ(s.auto_summary_at, "18:00");
}
