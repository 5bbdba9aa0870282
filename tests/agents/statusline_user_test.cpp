// The user's status line: switching kelto's command into Claude Code's user
// settings and back, byte for byte, and the written command run through a
// shell with the real kelto-hook.
#include <gtest/gtest.h>

#include "git_support.h"
#include "shared/live.h"
#include "shared/statusline_state.h"
#include "agents/statusline.h"
#include "support.h"
#include "agents/agent_files_support.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

Json parse(const std::string& text) { return test::parsed(text); }

struct UserEnv : test::AgentFilesEnv {
  const fs::path settings = file(Agent::claude);
  std::string text() const { return test::read_file(settings); }
  std::vector<std::string> claude_files() const { return test::names_in(home / ".claude"); }
};

const std::string kUserSettings = R"({
  "model": "opus",
  "statusLine": {
    "type": "command",
    "command": "~/.claude/statusline.sh",
    "padding": 0
  },
  "alwaysThinkingEnabled": true
}
)";

// A settings file in the two-space form with `line` as its statusLine.
std::string with_statusline(const std::string& line) {
  Json root = Json::object();
  root["model"] = "opus";
  root["statusLine"] = parse(line);
  root["theme"] = "dark";
  return json::dump_pretty(root) + "\n";
}

// The status JSON that Claude Code writes to the command's stdin.
std::string status_input(const std::string& session) {
  return R"({"session_id":")" + session +
         R"(","cwd":"/home/dev/app","model":{"id":"claude-opus-4-7","display_name":"Opus 4.7"},)"
         R"("context_window":{"context_window_size":200000,"used_percentage":42.5},)"
         R"("rate_limits":{"five_hour":{"used_percentage":12,"resets_at":1741615200}}})";
}

}  // namespace

// Each case switches on, off, on again and off again, checking that the second switch on writes
// the same bytes as the first and that each switch off gives back the user's exact text.
TEST(UserStatusline, OnOffOnAgainKeepsTheUsersFile) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no settings.json
    Json original;                    // what statusline.json keeps
    // The command is left as the placeholder "CMD" here and replaced by user_statusline_command()
    // before comparing, so the cases stay independent of where kelto lives.
    Json installed;                   // the statusLine while on, command aside
  };
  Json cmd = "CMD";
  // For example, "user value" keeps the user's padding 0 beside kelto's command. "foreign" keeps
  // refreshInterval 5. "plain string" records the string "echo hi" as the original but installs
  // only type and command.
  std::vector<Case> cases{
      {"no file", std::nullopt, nullptr, {{"type", "command"}, {"command", cmd}}},
      {"no status line", "{\n  \"model\": \"opus\"\n}", nullptr, {{"type", "command"}, {"command", cmd}}},
      {"user value", kUserSettings, parse(kUserSettings)["statusLine"],
       {{"type", "command"}, {"command", cmd}, {"padding", 0}}},
      // A third key of the user's after type and command, and a foreign tool's line.
      {"foreign", with_statusline(R"({"command": "other-tool line", "refreshInterval": 5, "type": "command"})"),
       parse(R"({"command": "other-tool line", "refreshInterval": 5, "type": "command"})"),
       parse(R"({"command": "CMD", "refreshInterval": 5, "type": "command"})")},
      {"plain string", with_statusline("\"echo hi\""), "echo hi", {{"type", "command"}, {"command", cmd}}},
      {"null root", "null", nullptr, {{"type", "command"}, {"command", cmd}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserEnv env;
    // Start each case with neither the .claude folder nor the data folder, so only c.file decides
    // what exists.
    fs::remove_all(env.home / ".claude");
    fs::remove_all(env.data);
    if (c.file) test::write_file(env.settings, *c.file);

    auto s = switch_user_statusline(true, false);
    ASSERT_TRUE(s.ok()) << s.error();
    std::string on_text = env.text();
    // The on text keeps the user's final byte. "no status line" and "null" do not end in a
    // newline, so the result ends in '}'. A missing file, kUserSettings and with_statusline all
    // end in '\n'.
    EXPECT_EQ(on_text.back(), c.file && c.file->back() != '\n' ? '}' : '\n');
    Json root = parse(on_text);
    Json expected = c.installed;
    expected["command"] = user_statusline_command();
    EXPECT_EQ(json::dump_compact(root["statusLine"]), json::dump_compact(expected));
    Saved state = load_statusline_state();
    EXPECT_TRUE(state.enabled);
    EXPECT_FALSE(state.show_line);
    // The original is null when there was no file, no statusLine key or a null root; otherwise it
    // is the user's statusLine value.
    EXPECT_EQ(state.original, c.original);

    ASSERT_TRUE(switch_user_statusline(false, true).ok());
    // A missing file has no text to compare, and the text "null" is not expected back byte for
    // byte.
    if (c.file && *c.file != "null") {
      EXPECT_EQ(env.text(), *c.file);
    }
    // Switching on a second time from the restored file must reproduce the first on text exactly.
    ASSERT_TRUE(switch_user_statusline(true, false).ok());
    EXPECT_EQ(env.text(), on_text);
    ASSERT_TRUE(switch_user_statusline(false, true).ok());
    if (c.file && *c.file != "null") {
      EXPECT_EQ(env.text(), *c.file);
    }
    state = load_statusline_state();
    EXPECT_FALSE(state.enabled);
    EXPECT_EQ(state.original, nullptr);
    EXPECT_FALSE(state.show_line);  // kept from the last switch on
  }
}

// The second switch on, with show_line false, must not replace the recorded original or add files,
// but it does store the new show_line.
TEST(UserStatusline, OnTwiceKeepsTheFirstOriginalAndWritesNoNewBackup) {
  UserEnv env;
  test::write_file(env.settings, kUserSettings);
  ASSERT_TRUE(switch_user_statusline(true, true).ok());
  std::string on_text = env.text();
  auto files = env.claude_files();
  // Three names: settings.json, one backup and kelto's record.
  EXPECT_EQ(files.size(), 3u);  // the file, one backup and kelto's record of the file
  ASSERT_TRUE(switch_user_statusline(true, false).ok());
  EXPECT_EQ(env.text(), on_text);
  // The same list of names after the second switch on shows that it wrote no new backup.
  EXPECT_EQ(env.claude_files(), files);
  Saved state = load_statusline_state();
  EXPECT_EQ(state.original, parse(kUserSettings)["statusLine"]);
  EXPECT_FALSE(state.show_line);
}

// The user replaced kelto's command while it was on. Switching off keeps the user's text and still
// clears the state.
TEST(UserStatusline, ReplacedCommandIsLeftAloneWhenSwitchingOff) {
  UserEnv env;
  test::write_file(env.settings, kUserSettings);
  ASSERT_TRUE(switch_user_statusline(true, true).ok());
  std::string theirs = with_statusline(R"({"type": "command", "command": "starship statusline"})");
  test::write_file(env.settings, theirs);
  ASSERT_TRUE(switch_user_statusline(false, true).ok());
  EXPECT_EQ(env.text(), theirs);
  EXPECT_FALSE(load_statusline_state().enabled);
  EXPECT_EQ(load_statusline_state().original, nullptr);
}

// Each file must fail on and be left unchanged with no backup and no state. Switching off then
// succeeds, except for invalid JSON, which fails with the parser's message.
TEST(UserStatusline, UnusableSettingsAreLeftUntouched) {
  struct Case {
    std::string name;
    std::string text;
    std::string on_error;   // prefix of the answer when switching on
    std::string off_error;  // the answer switching off; empty: success
  };
  std::vector<Case> cases{
      {"invalid JSON", "{\n  \"model\": \"opus\",\n", ": 올바른 JSON이 아니어서 손대지 않았습니다. 파일의 문법을 고친 뒤 다시 해 주세요. 자세히: ", " at line "},
      {"array root", "[1, 2]\n", ": 맨 바깥이 JSON 객체가 아니어서 손대지 않았습니다. 내용 전체를 { }로 감싼 객체로 고친 뒤 다시 해 주세요.", ""},
      {"not UTF-8", "{\"model\": \"\xff\"}\n",
       " 파일을 읽지 못했습니다. UTF-8 텍스트로 읽을 수 없는 파일입니다. 파일을 UTF-8 텍스트로 저장한 뒤 다시 해 주세요.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserEnv env;
    test::write_file(env.settings, c.text);
    auto s = switch_user_statusline(true, true);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find(c.on_error), std::string::npos) << s.error();
    EXPECT_EQ(env.text(), c.text);
    // Only settings.json remains, so the failed switch wrote no backup and no record.
    EXPECT_EQ(env.claude_files(), std::vector<std::string>{"settings.json"});
    // No statusline.json in the data folder means no state was saved for the failed switch.
    EXPECT_FALSE(fs::exists(env.data / "statusline.json"));

    s = switch_user_statusline(false, true);
    if (c.off_error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error();
    } else {
      ASSERT_FALSE(s.ok());
      // The parser's own message: no path in front.
      EXPECT_NE(s.error().find(c.off_error), std::string::npos) << s.error();
      // The settings path must not appear in this error.
      EXPECT_EQ(s.error().find(env.settings.string()), std::string::npos);
    }
    EXPECT_EQ(env.text(), c.text);
    EXPECT_EQ(env.claude_files(), std::vector<std::string>{"settings.json"});
  }
}

// A regular file stands where the data folder belongs, so saving the state fails. The settings
// must then keep their text and gain no backup.
TEST(UserStatusline, AFailedStateSaveLeavesTheSettingsAlone) {
  UserEnv env;
  test::write_file(env.settings, kUserSettings);
  test::write_file(env.data, "a file where the data folder belongs");
  EXPECT_FALSE(switch_user_statusline(true, true).ok());
  EXPECT_EQ(env.text(), kUserSettings);
  EXPECT_EQ(env.claude_files(), std::vector<std::string>{"settings.json"});
}

TEST(UserStatusline, SwitchingOffUnwrapsEveryProject) {
  UserEnv env;
  fs::path repo = env.dir / "repo";
  test::git_init(repo);
  std::string exclude = test::read_file(repo / ".git/info/exclude");
  // Both projects sit in one repository, so their wraps share a single .git/info/exclude.
  std::string shared = "{\n  \"statusLine\": {\n    \"command\": \"echo p\"\n  }\n}\n";
  for (const char* name : {"a", "b"}) test::write_file(repo / name / ".claude/settings.json", shared);
  test::write_file(env.settings, kUserSettings);
  ASSERT_TRUE(switch_user_statusline(true, true).ok());
  ASSERT_TRUE(wrap_project_statusline((repo / "a").string()).ok());
  ASSERT_TRUE(wrap_project_statusline((repo / "b").string()).ok());
  // One project record for each wrapped folder.
  EXPECT_EQ(load_statusline_state().projects.size(), 2u);

  ASSERT_TRUE(switch_user_statusline(false, true).ok());
  // Switching off gives back the user's settings and also unwraps both projects.
  EXPECT_EQ(env.text(), kUserSettings);
  EXPECT_TRUE(load_statusline_state().projects.empty());
  EXPECT_FALSE(fs::exists(repo / "a/.claude/settings.local.json"));
  EXPECT_FALSE(fs::exists(repo / "b/.claude/settings.local.json"));
  // After both unwraps the exclude file must be back to the bytes read before the wraps.
  EXPECT_EQ(test::read_file(repo / ".git/info/exclude"), exclude);
}

// An end-to-end check that runs the written commands through a shell with the real hook program.
TEST(UserStatusline, WrittenCommandsRunTheUsersLineAndUpdateTheLiveFile) {
  UserEnv env;
  // A home with a space and a quote: every path in the commands is quoted.
  fs::path home = env.dir / "it's home";
  fs::create_directories(home);
  test::set_env("HOME", home.string());
  ::unsetenv("KELTO_HOME");
  fs::path settings = home / ".claude/settings.json";
  std::string user = with_statusline(R"({
    "type": "command",
    "command": "cat > /dev/null; printf '내 상태줄 %s' ok",
    "padding": 0
  })");
  test::write_file(settings, user);
  // Copies the built kelto-hook binary to where the written commands run it.
  auto copied = refresh_hook_program(KELTO_HOOK_BIN);
  ASSERT_TRUE(copied.ok()) << copied.error();

  ASSERT_TRUE(switch_user_statusline(true, true).ok());
  std::string command = parse(test::read_file(settings))["statusLine"]["command"].get<std::string>();
  // The status JSON from status_input goes to stdin. Its used_percentage of 42.5 must reach the
  // live file for session s-1, along with the five_hour limit.
  auto r = test::run_shell(command, status_input("s-1"));
  ASSERT_TRUE(r.success()) << r.err;
  EXPECT_EQ(r.out, "내 상태줄 ok");
  Live live = load_live(live_file_path());
  ASSERT_EQ(live.sessions.count("s-1"), 1u);
  EXPECT_EQ(live.sessions["s-1"].context_percent, 42.5);
  ASSERT_TRUE(live.limits && live.limits->five_hour);

  // A wrapped project's command runs the project's own line.
  fs::path project = env.dir / "proj ect";
  // A project path with a space, so the project's wrapped command must quote it too.
  test::write_file(project / ".claude/settings.json",
                   "{\"statusLine\": {\"type\": \"command\", \"command\": \"printf project-line\"}}\n");
  ASSERT_TRUE(wrap_project_statusline(project.string()).ok());
  std::string project_command =
      parse(test::read_file(project / ".claude/settings.local.json"))["statusLine"]["command"].get<std::string>();
  // Session s-2 must be recorded in the live file beside s-1.
  r = test::run_shell(project_command, status_input("s-2"));
  ASSERT_TRUE(r.success()) << r.err;
  EXPECT_EQ(r.out, "project-line");
  EXPECT_EQ(load_live(live_file_path()).sessions.count("s-2"), 1u);

  // Switching off restores the user's bytes and removes the wrapped project's settings.local.json.
  ASSERT_TRUE(switch_user_statusline(false, true).ok());
  EXPECT_EQ(test::read_file(settings), user);
  EXPECT_FALSE(fs::exists(project / ".claude/settings.local.json"));
}
