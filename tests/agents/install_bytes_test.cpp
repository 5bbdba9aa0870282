// The user's bytes in the agents' files kelto changes: every member kelto
// does not touch is written back exactly as it was spelled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/agent_files_support.h"
#include "agents/install.h"
#include "agents/statusline.h"
#include "git_support.h"
#include "shared/statusline_state.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

// The hook program path written into kelto's commands; every step of a case uses the same one, so
// a second install has nothing to change.
const fs::path kProgram = "/p/kelto-hook";

// Takes out every name holding ".kelto-backup-", records included (their names carry that text
// too), so the next removal runs as if kelto had kept nothing of the file.
void remove_backups(const fs::path& dir) {
  for (const auto& name : test::names_in(dir))
    if (name.find(".kelto-backup-") != std::string::npos) fs::remove(dir / name);
}

// One layout of the user's file, run through install, re-install, removal, a stale-copy removal
// and a removal without a record.
struct FileCase {
  const char* name;
  std::string text;
  // Each span includes the bytes where kelto's member joins the user's, so a match shows kelto
  // kept the user's indent, line end and separator, not just the values.
  std::vector<std::string> kept;  // spans that must come back as they are
  // When true, the final comparison skips events the user's hooks already held and does not expect
  // the hooks object to be left empty.
  bool had_hooks;                 // the user's own hooks object was there
};

// Built once and shared by both agents. "empty object" has no spans; only the whole-text round
// trip checks it.
const std::vector<FileCase>& file_cases() {
  static const std::vector<FileCase> cases{
      {"numbers spelled past what nlohmann writes",
       "{\n  \"big\": 123456789012345678901234567890,\n  \"neg\": -0,\n  \"exp\": 1E5,\n  \"money\": 1.50\n}\n",
       {"\"big\": 123456789012345678901234567890,\n  \"neg\": -0,\n  \"exp\": 1E5,\n  \"money\": 1.50"},
       false},
      {"tabs", "{\n\t\"model\": \"opus\",\n\t\"n\": 1.50\n}\n", {"{\n\t\"model\": \"opus\",\n\t\"n\": 1.50,\n\t\"hooks\""},
       false},
      {"CRLF", "{\r\n  \"model\": \"opus\",\r\n  \"n\": -0\r\n}\r\n", {"{\r\n  \"model\": \"opus\",\r\n  \"n\": -0,\r\n"},
       false},
      {"BOM, one line", "\xEF\xBB\xBF{\"model\":\"opus\", \"n\":1E5}", {"\xEF\xBB\xBF{\"model\":\"opus\", \"n\":1E5, "},
       false},
      {"repeated keys elsewhere", "{\n  \"env\": {\"A\": \"1\", \"A\": \"2\"},\n  \"x\": 1,\n  \"x\": 2\n}\n",
       {"\"env\": {\"A\": \"1\", \"A\": \"2\"},\n  \"x\": 1,\n  \"x\": 2"}, false},
      {"empty object", "{}", {}, false},
      {"the user's hooks, members after kelto's, unicode escapes",
       "{\n  \"hooks\": {\n    \"St\\u006fp\": [\n      {\"hooks\": [{\"type\": \"command\", \"command\": \"say \\u00e9\","
       " \"timeout\": 1E1}]}\n    ],\n    \"Custom\": [ ]\n  },\n  \"after\": 1.0e0\n}\n",
       {"\"St\\u006fp\": [\n      {\"hooks\": [{\"type\": \"command\", \"command\": \"say \\u00e9\", \"timeout\": 1E1}]}",
        "\"Custom\": [ ]", "\"after\": 1.0e0\n}\n"},
       true},
  };
  return cases;
}

// Spans are found by plain substring search. A failure names the case, the step, and prints the
// whole file.
void expect_kept(const std::string& text, const FileCase& c, const char* when) {
  for (const auto& span : c.kept) EXPECT_NE(text.find(span), std::string::npos) << c.name << ", " << when << ":\n" << text;
}

}  // namespace

// Each agent and case gets its own folder, so no case finds another's backups. KELTO_HOME under
// the scratch folder keeps kelto's records there too.
TEST(AgentFileBytes, InstallAndRemovalKeepTheUserBytes) {
  const fs::path dir = test::scratch_dir();
  test::set_env("KELTO_HOME", (dir / "data").string());
  for (Agent agent : {Agent::claude, Agent::codex}) {
    for (const auto& c : file_cases()) {
      const fs::path folder = dir / std::string(agent_name(agent)) / c.name;
      const fs::path file = folder / (agent == Agent::claude ? "settings.json" : "hooks.json");
      test::write_file(file, c.text);
      auto in = apply_hook_config(file, HookEdit{false, agent, kProgram}, false);
      ASSERT_TRUE(in.ok()) << c.name << ": " << in.error();
      // One added entry per event of the agent, even where the user already had a list for that
      // event.
      ASSERT_EQ(in->added.size(), hook_events(agent).size()) << c.name;
      expect_kept(test::read_file(file), c, "installed");
      // Installing again changes nothing.
      const std::string installed = test::read_file(file);
      ASSERT_TRUE(apply_hook_config(file, HookEdit{false, agent, kProgram}, false).ok());
      EXPECT_EQ(test::read_file(file), installed) << c.name;

      // Removal right after install: the file is still what kelto wrote, so the first backup's
      // bytes must come back exactly.
      auto out = apply_hook_config(file, HookEdit{true, agent, kProgram}, false);
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error();
      EXPECT_EQ(test::read_file(file), c.text) << c.name;

      // A copy read while kelto's entries were in, saved back after kelto
      // gave the file back: the record kelto kept of the file given back
      // shows the lists it had added, and they go with its entries.
      test::write_file(file, installed);
      ASSERT_TRUE(apply_hook_config(file, HookEdit{true, agent, kProgram}, false).ok());
      // For "{}" what comes back is "{\n}": the text that stood after kelto's member, not the
      // original two bytes.
      if (c.text == "{}")
        EXPECT_EQ(test::read_file(file), "{\n}") << c.name;  // what stood after kelto's member
      else
        EXPECT_EQ(test::read_file(file), c.text) << c.name;

      // Without kelto's record and backups (removed by the user, or the
      // file synced from another machine) kelto's entries go and the user's
      // bytes stay; the lists they sat in stay too, empty, since nothing
      // tells them from lists of the user's.
      ASSERT_TRUE(apply_hook_config(file, HookEdit{false, agent, kProgram}, false).ok());
      // Re-installed first, then every backup and record removed, so this removal has nothing to
      // tell kelto's lists from the user's.
      remove_backups(folder);
      ASSERT_TRUE(apply_hook_config(file, HookEdit{true, agent, kProgram}, false).ok());
      const std::string removed = test::read_file(file);
      expect_kept(removed, c, "removed without a record");
      Json left = *json::parse_ordered(removed);
      const Json found = c.text == "{}" ? Json::object() : *json::parse_ordered(c.text);
      for (const auto& event : hook_events(agent)) {
        // Lists the user's file already held are left to json_same; every other event must be an
        // empty list, then is erased before comparing.
        if (c.had_hooks && found["hooks"].contains(event)) continue;
        EXPECT_EQ(left["hooks"][event], Json::array()) << c.name << " " << event;
        left["hooks"].erase(event);
      }
      // With no hooks object of the user's, the one kelto added stays behind, emptied, and is
      // dropped before the comparison.
      if (!c.had_hooks) {
        EXPECT_EQ(left["hooks"], Json::object()) << c.name;
        left.erase("hooks");
      }
      EXPECT_TRUE(json_same(left, found)) << c.name << "\n" << removed;
    }
  }
}

// The same key twice in one object: the change is refused, since either copy could be the one
// meant.
TEST(AgentFileBytes, KeltosKeyRepeatedIsRefusedAndTheFileKept) {
  const fs::path dir = test::scratch_dir();
  const fs::path file = dir / "settings.json";
  const std::string text = "{\n  \"hooks\": {},\n  \"model\": \"opus\",\n  \"hooks\": {\"Stop\": []}\n}\n";
  test::write_file(file, text);
  auto r = apply_hook_config(file, HookEdit{false, Agent::claude, kProgram}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), file.string() +
                           ": \"hooks\" 항목이 한 객체 안에 두 번 이상 적혀 있어, 어느 쪽을 바꿔야 할지 알 수 "
                           "없으므로 손대지 않았습니다. 하나만 남기고 지운 뒤 다시 해 주세요.");
  EXPECT_EQ(test::read_file(file), text);
  // No backup and no temporary file either: nothing was written at all.
  EXPECT_EQ(test::names_in(dir), std::vector<std::string>{"settings.json"});
}

// A project's local settings with CRLF, tabs, a big number and a repeated key. Wrapping changes
// only the status-line command.
TEST(AgentFileBytes, ProjectStatusLineWrapAndUnwrapKeepTheUserBytes) {
  const test::AgentFilesEnv env;
  const fs::path project = env.dir / "project";
  test::git_init(project);
  const fs::path local = project / ".claude/settings.local.json";
  const std::string text =
      "{\r\n\t\"permissions\": {\"allow\": [\"Bash(make:*)\"], \"n\": 123456789012345678901234567890},\r\n"
      "\t\"statusLine\": {\"type\": \"command\", \"command\": \"bash line.sh\", \"padding\": 1.50},\r\n"
      "\t\"env\": {\"A\": \"1\", \"A\": \"2\"}\r\n}";
  test::write_file(local, text);
  auto w = wrap_project_statusline(project.string());
  ASSERT_TRUE(w.ok()) << w.error();
  const std::string wrapped = test::read_file(local);
  // Checked in two halves around the command, since the wrapped command's text is not fixed here.
  // Unwrapping must then give the exact bytes back.
  EXPECT_NE(wrapped.find("{\r\n\t\"permissions\": {\"allow\": [\"Bash(make:*)\"], \"n\": "
                         "123456789012345678901234567890},\r\n\t\"statusLine\": {\"type\": \"command\", \"command\": "),
            std::string::npos)
      << wrapped;
  EXPECT_NE(wrapped.find("\"padding\": 1.50},\r\n\t\"env\": {\"A\": \"1\", \"A\": \"2\"}\r\n}"), std::string::npos)
      << wrapped;
  auto u = unwrap_project_statusline(project.string());
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(test::read_file(local), text);
}

// A second switch-on that would write the same bytes leaves the file alone and makes no second
// backup.
TEST(AgentFileBytes, UserStatusLineOnTwiceInTheUsersLayoutWritesOnce) {
  const test::AgentFilesEnv env;
  const fs::path file = claude_settings_path();
  const std::string text = "{\n    \"model\": \"opus\",\n    \"statusLine\": {\"type\": \"command\", \"command\": \"x.sh\", "
                           "\"padding\": 1.50},\n    \"n\": 1E5\n}\n";
  test::write_file(file, text);
  ASSERT_TRUE(switch_user_statusline(true, true).ok());
  const std::string on = test::read_file(file);
  EXPECT_NE(on.find("\"padding\": 1.50},\n    \"n\": 1E5\n}\n"), std::string::npos) << on;
  // The same bytes again: no rewrite, and no second backup of them.
  ASSERT_TRUE(switch_user_statusline(true, true).ok());
  EXPECT_EQ(test::read_file(file), on);
  size_t backups = 0;
  for (const auto& name : test::names_in(file.parent_path()))
    backups += name.find(".kelto-backup-") != std::string::npos && !name.ends_with("record");
  EXPECT_EQ(backups, 1u);
  ASSERT_TRUE(switch_user_statusline(false, false).ok());
  // Switching off gives back the user's exact bytes, kept in the single backup.
  EXPECT_EQ(test::read_file(file), text);
}
