/*
 * Tests with GoogleTest how kelto puts its hook groups into agent settings files and takes them
 * out, comparing whole files byte for byte against text built by the helpers below. Most tests
 * call apply_hook_config with an install or remove edit, and a third argument that, when true,
 * reports the changes without writing (see the dry and real runs compared in the install tests).
 * They then check the returned HookChanges, the file's exact text, and how many backup files
 * appear beside it. Other tests cover which groups count as kelto's, the error messages that leave
 * a file untouched, the status rows for every target, and concurrent edits of one file under the
 * shared lock. Environment variables are set with test::set_env before the calls that read them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "agents/install.h"
#include "agents/settings_backups.h"
#include "shared/files.h"
#include "shared/time.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

const fs::path kProgram = "/p/kelto-hook";

// Counts names in dir that hold the backup marker; the record file, named
// settings.json.kelto-backup-record, holds the marker too and would be counted.
size_t backups_in(const fs::path& dir) {
  size_t n = 0;
  for (const auto& name : test::names_in(dir)) n += name.find(".kelto-backup-") != std::string::npos;
  return n;
}

// The first HookEdit field is true for a removal, as in remove_edit below; both edits use the same
// program path that own_group_text writes.
HookEdit install_edit(Agent a = Agent::claude) { return HookEdit{false, a, kProgram}; }
HookEdit remove_edit(Agent a = Agent::claude) { return HookEdit{true, a, kProgram}; }

// The group text as it stands inside an event array of a pretty file.
std::string own_group_text(const std::string& event, const std::string& marker = "# kelto", bool timeout = true) {
  // Builds one of kelto's groups as it appears in a pretty-printed file, with the group indented
  // six spaces and its fields at twelve. The flag chooses both the agent name and the timeout:
  // true gives claude with "timeout": 5, and false gives codex with no timeout. Passing another
  // marker, or one with trailing blanks, makes groups that the recognising test also counts as
  // kelto's.
  return "      {\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
         "            \"command\": \"[ -x '/p/kelto-hook' ] && '/p/kelto-hook' --agent " +
         std::string(timeout ? "claude" : "codex") + " --event " + event + " || true " + marker + "\"" +
         (timeout ? ",\n            \"timeout\": 5\n" : "\n") + "          }\n        ]\n      }";
}

// A group with a matcher and a command without the marker, so no edit may touch it; it is indented
// to sit in an event array like own_group_text.
const std::string kUserGroup =
    "      {\n        \"matcher\": \"Bash\",\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
    "            \"command\": \"./lint.sh\"\n          }\n        ]\n      }";

// Writes a whole settings file in the two-space pretty layout. For example, {{"Stop", {}}} gives
// {, then "hooks": { with "Stop": [] on its own line, then the closing braces and a final line
// feed. An empty list gives "hooks": {} on one line.
std::string hooks_file(const std::vector<std::pair<std::string, std::vector<std::string>>>& events) {
  std::string out = "{\n  \"hooks\": {";
  for (size_t i = 0; i < events.size(); ++i) {
    // The first event follows the opening brace directly; each later one comes after a comma.
    out += (i ? ",\n    \"" : "\n    \"") + events[i].first + "\": [";
    for (size_t j = 0; j < events[i].second.size(); ++j) out += (j ? ",\n" : "\n") + events[i].second[j];
    // An empty array closes on the same line, matching how the writer prints [].
    out += events[i].second.empty() ? "]" : "\n    ]";
  }
  out += events.empty() ? "}\n}\n" : "\n  }\n}\n";
  return out;
}

// One own group per named event, in the given order; claude=false builds codex groups without
// timeout.
std::vector<std::pair<std::string, std::vector<std::string>>> all_own(const std::vector<std::string>& events,
                                                                     bool claude = true) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& e : events) out.push_back({e, {own_group_text(e, "# kelto", claude)}});
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

// Paths are put in single quotes, and a quote inside the path becomes '\'' as in shell; the test [
// -x ] and the trailing || true keep the command from failing when the program is absent.
TEST(HookCommands, CommandAndGroupShape) {
  EXPECT_EQ(hook_command(Agent::claude, "Stop", "/Users/u/Library/Application Support/kelto/bin/kelto-hook"),
            "[ -x '/Users/u/Library/Application Support/kelto/bin/kelto-hook' ] && "
            "'/Users/u/Library/Application Support/kelto/bin/kelto-hook' --agent claude --event Stop || true # kelto");
  EXPECT_EQ(json::dump_compact(hook_group(Agent::codex, "Stop", "/a'b")),
            R"({"hooks":[{"type":"command","command":"[ -x '/a'\\''b' ] && '/a'\\''b' --agent codex --event Stop || true # kelto"}]})");
  EXPECT_EQ(CLAUDE_HOOK_EVENTS.size(), 15u);
  EXPECT_EQ(CODEX_HOOK_EVENTS.size(), 9u);
}

// The cases show the rule: some command of the group must end in a marker, with trailing
// whitespace allowed. A marker followed by other words, a marker at the start, a command that is
// not a string, an empty or non-array hooks, or a root that is not an object are all not kelto's.
TEST(HookCommands, RecognisingOwnGroups) {
  struct Case {
    const char* group;
    bool own;
  } cases[] = {
      {R"({"hooks":[{"command":"x || true # kelto"}]})", true},
      {R"({"hooks":[{"command":"x || true # kelto \t\n"}]})", true},
      {R"({"hooks":[{"command":"x || true # wrenfold   "}]})", true},
      {R"({"hooks":[{"command":"./mine.sh"},{"command":"x # kelto"}]})", true},
      {R"({"hooks":[{"command":"x # kelto statusline"}]})", false},
      {R"({"hooks":[{"command":"# kelto x"}]})", false},
      {R"({"hooks":[{"command":["# kelto"]}]})", false},
      {R"({"hooks":[]})", false},
      {R"({"hooks":{"command":"# kelto"}})", false},
      {R"({"command":"# kelto"})", false},
      {R"(["# kelto"])", false},
      {R"("# kelto")", false},
  };
  // The message after << names the failing case, since the cases share one loop.
  for (const auto& c : cases) EXPECT_EQ(is_own_hook_group(*json::parse_ordered(c.group)), c.own) << c.group;
}

// Each case is a before text, the text expected after a removal, and the changes reported; a
// record of the lists kelto added decides whether emptied lists and a hooks object left empty are
// dropped or kept.
TEST(HookCommands, RemovingEditsExactBytes) {
  const std::string own_stop = own_group_text("Stop");
  const std::string own_pre = own_group_text("PreToolUse");
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string after;                  // empty: unchanged
    // The three lists are added, updated, removed. removed names an event once for each group
    // taken out, so the two groups in Custom give Custom twice.
    HookChanges changes;
    std::vector<std::string> added{};   // kelto's record: the lists it added (none: no record)
  } cases[] = {
      // The lists kelto's record shows it added go with kelto's entries.
      {"remove own and keep the user's, the record of kelto's Stop",
       hooks_file({{"Stop", {own_stop}}, {"PreToolUse", {kUserGroup, own_pre}}}),
       hooks_file({{"PreToolUse", {kUserGroup}}}), {{}, {}, {"Stop", "PreToolUse"}}, {"hooks.Stop"}},
      {"remove both markers from keys of any name, the record of kelto's Custom",
       hooks_file({{"Custom", {own_group_text("Custom", "# wrenfold"), own_stop}}, {"Stop", {}}}),
       hooks_file({{"Stop", {}}}), {{}, {}, {"Custom", "Custom"}}, {"hooks.Custom"}},
      {"remove the last own group of a file in kelto's layout alone, the record of kelto's hooks",
       hooks_file(all_own({"Stop"})), "{\n}\n", {{}, {}, {"Stop"}}, {"hooks", "hooks.Stop"}},
      {"remove the last own group beside a key of the user's, the record of kelto's hooks",
       "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"Stop\": [\n" + own_stop + "\n    ]\n  }\n}\n",
       "{\n  \"model\": \"opus\"\n}\n", {{}, {}, {"Stop"}}, {"hooks", "hooks.Stop"}},
      // No record of kelto's (kelto's data and the file's records lost):
      // the lists its entries sat in may be the user's own (a copy saved
      // back brings kelto's entries into the user's "Stop": [] as into a
      // list kelto added). Kelto's groups go, the lists stay.
      {"remove own and keep the user's",
       hooks_file({{"Stop", {own_stop}}, {"PreToolUse", {kUserGroup, own_pre}}}),
       hooks_file({{"Stop", {}}, {"PreToolUse", {kUserGroup}}}), {{}, {}, {"Stop", "PreToolUse"}}},
      {"remove both markers from keys of any name",
       hooks_file({{"Custom", {own_group_text("Custom", "# wrenfold"), own_stop}}, {"Stop", {}}}),
       hooks_file({{"Custom", {}}, {"Stop", {}}}), {{}, {}, {"Custom", "Custom"}}},
      // Only kelto's entries, but no record that kelto made the file: it
      // stays, emptied.
      {"remove the last own group of a file in kelto's layout alone", hooks_file(all_own({"Stop"})),
       hooks_file({{"Stop", {}}}), {{}, {}, {"Stop"}}},
      {"remove the last own group beside a key of the user's",
       "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"Stop\": [\n" + own_stop + "\n    ]\n  }\n}\n",
       "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"Stop\": []\n  }\n}\n", {{}, {}, {"Stop"}}},
      {"remove without hooks", "{\"model\": \"opus\"}", "", {}},
      {"remove with a malformed root", "[1, 2]", "", {}},
      {"remove with malformed hooks", "{\"hooks\": []}", "", {}},
      {"remove with an event that is no array", "{\"hooks\": {\"Stop\": {}, \"X\": 5}}", "", {}},
      {"remove from a missing file", std::nullopt, "", {}},
  };
  fs::path dir = test::scratch_dir();
  // Set before any record is saved or any edit is applied, so every case uses the same KELTO_HOME
  // under the scratch folder.
  test::set_env("KELTO_HOME", (dir / "data").string());
  int i = 0;
  for (const auto& c : cases) {
    // One folder per case, so backups are counted for that case alone.
    fs::path sub = dir / std::to_string(i++);
    fs::create_directories(sub);
    fs::path p = sub / "settings.json";
    if (c.before) test::write_file(p, *c.before);
    if (!c.added.empty())
      SettingsBackups(p).save_record(ConfigRecord{.wrote = files::content_hash(*c.before), .added = c.added});
    // false here means the edit is written, not only reported.
    auto r = apply_hook_config(p, remove_edit(), false);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.changes) << c.name;
    if (c.after == "gone") {
      EXPECT_FALSE(fs::exists(p)) << c.name;
      EXPECT_EQ(backups_in(sub), 0u) << c.name;
    } else if (c.after.empty()) {
      EXPECT_EQ(fs::exists(p), c.before.has_value()) << c.name;
      if (c.before) {
        EXPECT_EQ(test::read_file(p), *c.before) << c.name;
      }
      EXPECT_EQ(backups_in(sub), 0u) << c.name;
    } else {
      EXPECT_EQ(test::read_file(p), c.after) << c.name;
      EXPECT_EQ(backups_in(sub), 1u) << c.name;
    }
  }
}

TEST(HookCommands, InstallIntoAMissingClaudeFile) {
  fs::path dir = test::scratch_dir();
  fs::path p = dir / ".claude/settings.json";
  // The .claude folder does not exist yet, so the install also creates the parent folder.
  auto r = apply_hook_config(p, install_edit(), false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->added, CLAUDE_HOOK_EVENTS);
  EXPECT_TRUE(r->updated.empty() && r->removed.empty());
  // A new file gets every Claude event in list order, each with one own group.
  EXPECT_EQ(test::read_file(p), hooks_file(all_own(CLAUDE_HOOK_EVENTS)));
  // No backup; kelto's record that it made the file.
  const Strings made{"settings.json", "settings.json.kelto-backup-record"};
  EXPECT_EQ(test::names_in(p.parent_path()), made);

  // Again: nothing to do, nothing written, not even a backup.
  r = apply_hook_config(p, install_edit(), false);
  // The second run sees every group already current, so the changes are empty.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(test::names_in(p.parent_path()), made);
}

TEST(HookCommands, CodexGetsItsNineEventsWithoutTimeout) {
  fs::path dir = test::scratch_dir();
  fs::path p = dir / "hooks.json";
  test::write_file(p, "{}");
  // The Codex file holds only {} with no final line feed.
  auto r = apply_hook_config(p, install_edit(Agent::codex), false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->added, CODEX_HOOK_EVENTS);
  std::string want = hooks_file(all_own(CODEX_HOOK_EVENTS, false));
  want.pop_back();  // the old text had no final line feed
  EXPECT_EQ(test::read_file(p), want);
}

// Codex's hooks.json as kelto wrote it before Codex had SessionEnd: an install
// adds that event alone, after the user's and kelto's others.
TEST(HookCommands, ACodexInstallFromBeforeGainsSessionEnd) {
  // A file with eight Codex events, all kelto's.
  fs::path dir = test::scratch_dir();
  fs::path p = dir / "hooks.json";
  auto before = all_own({"SessionStart", "UserPromptSubmit", "PreToolUse", "PermissionRequest", "PostToolUse",
                         "SubagentStart", "SubagentStop", "Stop"},
                        false);
  // The user's group goes first in the third event (PreToolUse) and must stay ahead of kelto's.
  before[2].second.insert(before[2].second.begin(), kUserGroup);
  test::write_file(p, hooks_file(before));
  // The dry run must report the same single addition that the real run makes.
  auto dry = apply_hook_config(p, install_edit(Agent::codex), true);
  ASSERT_TRUE(dry.ok()) << dry.error();
  EXPECT_EQ(dry->added, Strings{"SessionEnd"});
  EXPECT_TRUE(dry->updated.empty());

  auto r = apply_hook_config(p, install_edit(Agent::codex), false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->added, Strings{"SessionEnd"});
  auto after = before;
  after.push_back({"SessionEnd", {own_group_text("SessionEnd", "# kelto", false)}});
  // The new event is appended after the existing keys, and nothing else in the file moves.
  EXPECT_EQ(test::read_file(p), hooks_file(after));
  // After the install, a dry run finds nothing left to do.
  EXPECT_TRUE(apply_hook_config(p, install_edit(Agent::codex), true)->empty());
}

// Stop holds one own group with a padded marker and a current one after a user group; PreToolUse
// holds the same current group twice.
TEST(HookCommands, InstallReplacesInPlaceAndDropsDuplicates) {
  fs::path dir = test::scratch_dir();
  fs::path p = dir / "settings.json";
  auto events = all_own(CLAUDE_HOOK_EVENTS);
  // Stop: the user's group, a former group (with trailing blanks), the
  // user's again, a second own group.
  for (auto& [name, groups] : events)
    if (name == "Stop") groups = {kUserGroup, own_group_text("Stop", "# wrenfold  "), kUserGroup, own_group_text("Stop")};
  // PreToolUse: two current own groups.
  for (auto& [name, groups] : events)
    if (name == "PreToolUse") groups = {own_group_text("PreToolUse"), own_group_text("PreToolUse")};
  test::write_file(p, hooks_file(events));

  auto before = apply_hook_config(p, install_edit(), true);
  ASSERT_TRUE(before.ok());
  // The padded Stop group is rewritten in place and counts as updated. The later Stop copy and the
  // second PreToolUse copy are dropped and count as removed.
  EXPECT_EQ(*before, (HookChanges{{}, {"Stop"}, {"PreToolUse", "Stop"}}));

  auto r = apply_hook_config(p, install_edit(), false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, *before);
  for (auto& [name, groups] : events) {
    // The rewritten group keeps the place of the first own group, between the two user groups.
    if (name == "Stop") groups = {kUserGroup, own_group_text("Stop"), kUserGroup};
    if (name == "PreToolUse") groups = {own_group_text("PreToolUse")};
  }
  EXPECT_EQ(test::read_file(p), hooks_file(events));
}

TEST(HookCommands, ErrorsLeaveTheFileUntouched) {
  fs::path dir = test::scratch_dir();
  fs::path p = dir / "settings.json";
  std::string where = p.string();
  // Nested past what the readers take: written back, it ended the app.
  const std::string deep_head = "{\"hooks\": {}, \"x\": ";
  // 300000 open brackets inside "x". The head is 19 characters long, so the expected column is 19
  // + 1024 = 1043.
  const std::string deep = deep_head + std::string(300000, '[') + std::string(300000, ']') + "}";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {deep, where + ": 올바른 JSON이 아니어서 손대지 않았습니다. 파일의 문법을 고친 뒤 다시 해 주세요. 자세히: nesting deeper than 1024 levels at line 1 column " +
                 std::to_string(deep_head.size() + 1024)},
      {"{\"hooks\": {", where + ": 올바른 JSON이 아니어서 손대지 않았습니다. 파일의 문법을 고친 뒤 다시 해 주세요. 자세히: syntax error while parsing object key - "
                                "unexpected end of input; expected string literal at line 1 column 12"},
      {"[]", where + ": 맨 바깥이 JSON 객체가 아니어서 손대지 않았습니다. 내용 전체를 { }로 감싼 객체로 고친 뒤 다시 해 주세요."},
      {"\"text\"\n", where + ": 맨 바깥이 JSON 객체가 아니어서 손대지 않았습니다. 내용 전체를 { }로 감싼 객체로 고친 뒤 다시 해 주세요."},
      {"{\"hooks\": []}", where + ": \"hooks\" 값이 JSON 객체가 아니어서 손대지 않았습니다. { } 객체로 고치거나 그 항목을 지운 뒤 다시 해 주세요."},
      {"{\"hooks\": null}", where + ": \"hooks\" 값이 JSON 객체가 아니어서 손대지 않았습니다. { } 객체로 고치거나 그 항목을 지운 뒤 다시 해 주세요."},
      {"{\"hooks\": {\"Stop\": {}}}", where + ": \"hooks.Stop\" 값이 배열이 아니어서 손대지 않았습니다. [ ] 배열로 고치거나 그 항목을 지운 뒤 다시 해 주세요."},
      {"{\"hooks\": {\"SessionEnd\": \"x\", \"Stop\": {}}}", where + ": \"hooks.SessionEnd\" 값이 배열이 아니어서 손대지 않았습니다. [ ] 배열로 고치거나 그 항목을 지운 뒤 다시 해 주세요."},
      {"{\"a\": \"caf\xe9\"}", where + " 파일을 읽지 못했습니다. UTF-8 텍스트로 읽을 수 없는 파일입니다. 파일을 UTF-8 텍스트로 저장한 뒤 다시 해 주세요."},
  };
  for (const auto& c : cases) {
    test::write_file(p, c.text);
    // Each case must fail, keep the file's bytes, and leave no backup or other file in the folder.
    auto r = apply_hook_config(p, install_edit(), false);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(test::read_file(p), c.text);
    EXPECT_EQ(test::names_in(dir), Strings{"settings.json"});
  }
  fs::remove(p);
  // A folder with content now stands where the file should be.
  fs::create_directories(p / "x");
  // Named, with what happened and what to do, in the user's language.
  const std::string folder_there =
      " 파일을 읽지 못했습니다. 파일이 있어야 할 자리에 폴더가 있습니다. 그 폴더를 다른 곳으로 옮긴 뒤 다시 해 주세요.";
  // Install and remove report the same message for the folder.
  EXPECT_EQ(apply_hook_config(p, install_edit(), false).error(), where + folder_there);
  EXPECT_EQ(apply_hook_config(p, remove_edit(), false).error(), where + folder_there);
}

TEST(HookCommands, StatusOfEveryTarget) {
  fs::path dir = test::scratch_dir();
  fs::path home = dir / "home";
  test::set_env("HOME", home.string());
  test::set_env("CODEX_HOME", (dir / "codex").string());
  fs::create_directories(dir / "codex");
  // With both Codex folders present, three targets are expected in this order.
  fs::create_directories(home / ".codex");
  auto targets = hook_config_targets();
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].agent, Agent::claude);
  EXPECT_EQ(targets[0].path, home / ".claude/settings.json");
  EXPECT_EQ(targets[1].agent, Agent::codex);
  EXPECT_EQ(targets[1].path, dir / "codex/hooks.json");
  EXPECT_EQ(targets[2].path, home / ".codex/hooks.json");

  // Each status read gives one compact JSON row per target, in target order.
  auto state = [&] {
    std::vector<std::string> out;
    for (const auto& s : hook_status(kProgram)) out.push_back(json::dump_compact(hook_status_json(s)));
    return out;
  };
  std::string claude_file = (home / ".claude/settings.json").string();
  std::string codex1 = (dir / "codex/hooks.json").string();
  std::string codex2 = (home / ".codex/hooks.json").string();
  // detail is put in raw, so the caller passes null or an already quoted string.
  auto row = [](const std::string& agent, const std::string& file, const std::string& st, const std::string& detail,
                bool all_off = false) {
    return "{\"agent\":\"" + agent + "\",\"file\":\"" + file + "\",\"state\":\"" + st + "\",\"detail\":" + detail +
           ",\"all_hooks_off\":" + (all_off ? "true" : "false") + "}";
  };
  // No file exists yet, so every target is missing with no detail.
  EXPECT_EQ(state(), (Strings{row("claude", claude_file, "missing", "null"), row("codex", codex1, "missing", "null"),
                              row("codex", codex2, "missing", "null")}));

  ASSERT_TRUE(apply_hook_config(targets[0].path, install_edit(), false).ok());
  // One Codex file lacks Stop; the other has an old program path and an
  // event that is not an array.
  auto codex_events = all_own(CODEX_HOOK_EVENTS, false);
  // Dropping the last listed event leaves one event missing, which the detail counts as 1 missing
  // and 0 changed.
  codex_events.pop_back();
  test::write_file(targets[1].path, hooks_file(codex_events));
  // Installing with another program path makes all nine entries count as changed in the status.
  ASSERT_TRUE(apply_hook_config(targets[2].path, HookEdit{false, Agent::codex, "/old/kelto-hook"}, false).ok());
  EXPECT_EQ(state(), (Strings{row("claude", claude_file, "installed", "null"),
                              row("codex", codex1, "partial", "\"빠진 사건 1, 바뀐 항목 0\""),
                              row("codex", codex2, "partial", "\"빠진 사건 0, 바뀐 항목 9\"")}));

  // Claude Code's own switch for every hook: installed still, and said so.
  // Only a JSON true switches them off; the file stays as the user wrote it.
  const std::string installed = test::read_file(targets[0].path);
  auto with_switch = [&](const std::string& value) {
    // Puts "disableAllHooks": value right after the first brace, in front of the installed text.
    test::write_file(targets[0].path, "{\"disableAllHooks\": " + value + ",\n" + installed.substr(installed.find('{') + 1));
  };
  // Only the JSON value true gives all_hooks_off; false and the string "true" do not.
  for (const auto& [value, off] : {std::pair<std::string, bool>{"true", true}, {"false", false}, {"\"true\"", false}}) {
    SCOPED_TRACE(value);
    with_switch(value);
    const std::string before = test::read_file(targets[0].path);
    EXPECT_EQ(state()[0], row("claude", claude_file, "installed", "null", off));
    // Reading the status never rewrites the file.
    EXPECT_EQ(test::read_file(targets[0].path), before);
  }
  test::write_file(targets[0].path, installed);

  test::write_file(targets[2].path, "{\"hooks\": {\"Stop\": {}}}");
  // The error row's detail is the same message the edit would give, escaped as a JSON string.
  EXPECT_EQ(state()[2], row("codex", codex2, "error", "\"" + codex2 + ": \\\"hooks.Stop\\\" 값이 배열이 아니어서 손대지 않았습니다. [ ] 배열로 고치거나 그 항목을 지운 뒤 다시 해 주세요.\""));

  // A duplicate own group alone: partial, counted nowhere.
  std::string text = test::read_file(targets[0].path);
  // A second copy of the Stop group goes in just before the first one.
  auto stop_at = text.find(own_group_text("Stop"));
  text.insert(stop_at, own_group_text("Stop") + ",\n");
  test::write_file(targets[0].path, text);
  // A duplicate makes the file partial even though no event is missing and no entry has changed.
  EXPECT_EQ(state()[0], row("claude", claude_file, "partial", "\"빠진 사건 0, 바뀐 항목 0\""));
}

TEST(HookCommands, ConcurrentEditsOfOneFileKeepEachOther) {
  fs::path dir = test::scratch_dir();
  test::set_env("KELTO_HOME", (dir / "data").string());
  fs::path p = dir / "settings.json";
  // n is a key of the user's file that the other thread counts up; it checks that no write loses
  // another's change.
  test::write_file(p, "{\"n\": 0}\n");
  // Another command of the same file (the status line switch) counts up a
  // key of its own under the same lock while hooks go in and out.
  std::thread hooks([&] {
    // Even rounds install and odd rounds remove, so the last of the 20 rounds is a removal.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(apply_hook_config(p, i % 2 ? remove_edit() : install_edit(), false).ok());
  });
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) {
      // The same lock that hook edits take, held for the whole read-change-write.
      auto lock = lock_agent_configs();
      auto w = change_config(files::UserFileWriter::user_statusline, p, false,
                             [](const ConfigText& r) -> Result<std::optional<Json>> {
                               Json v = *r.value;
                               v["n"] = v["n"].get<int>() + 1;
                               return std::optional<Json>(std::move(v));
                             });
      ASSERT_TRUE(w.ok()) << w.error();
    }
  });
  hooks.join();
  other.join();
  Json v = *json::parse_ordered(test::read_file(p));
  // Twenty increments survive only if no hook edit wrote back a file it read before an increment.
  EXPECT_EQ(v["n"], 20);
  // The last removal gives the file back without a "hooks" key where it
  // holds what kelto last wrote, else leaves it empty: no hook stays either way.
  EXPECT_TRUE(!v.contains("hooks") || v["hooks"] == Json::object()) << v.dump();
}
