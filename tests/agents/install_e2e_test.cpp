// Installing into real-looking agent files, running the written commands
// through a shell, and taking everything out again.
#include <gtest/gtest.h>

#include "agents/install.h"
#include "agents/statusline.h"
#include "shared/text.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

const std::string kClaudeSettings = R"json({
  "$schema": "https://json.schemastore.org/claude-code-settings.json",
  "model": "opus",
  "env": {
    "DISABLE_TELEMETRY": "1",
    "BASH_DEFAULT_TIMEOUT_MS": "300000"
  },
  "permissions": {
    "allow": [
      "Bash(npm run test:*)",
      "Read(~/.zshrc)"
    ],
    "deny": [],
    "defaultMode": "acceptEdits"
  },
  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [
          {
            "type": "command",
            "command": "jq -r '.tool_input.command' >> ~/.claude/bash-log.txt"
          }
        ]
      }
    ],
    "Stop": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "notify-send '작업 끝'",
            "timeout": 10
          }
        ]
      }
    ]
  },
  "statusLine": {
    "type": "command",
    "command": "~/.claude/statusline.sh",
    "padding": 0
  },
  "alwaysThinkingEnabled": true,
  "feedbackSurveyState": {
    "lastShownTime": 1754089421307
  }
}
)json";

const std::string kCodexHooks = R"({
  "hooks": {
    "UserPromptSubmit": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "python3 ~/.codex/log_prompt.py"
          }
        ]
      }
    ]
  }
})";

// Counts event lines across every file in the events folder, returning 0 when that folder does not
// exist yet, so callers can take a baseline before any hook has run.
size_t event_lines(const fs::path& data) {
  size_t n = 0;
  if (!fs::exists(data / "events")) return 0;
  for (const auto& e : fs::directory_iterator(data / "events")) n += test::lines_of(test::read_file(e.path())).size();
  return n;
}

// Returns the last line of the last non-empty events file the directory iterator visits. The
// events folder is not checked first, so callers use this only after an event has been written.
std::string last_event_line(const fs::path& data) {
  std::string last;
  for (const auto& e : fs::directory_iterator(data / "events")) {
    auto lines = test::lines_of(test::read_file(e.path()));
    if (!lines.empty()) last = lines.back();
  }
  return last;
}

// One hook command found in an agent's file: agent is the name expected in the event's "agent"
// field, event is the hooks key it sits under, and text is the command run through the shell.
struct Command {
  std::string agent;
  std::string event;
  std::string text;
};

// Parses the file with key order kept and walks every event key, every group and every entry,
// keeping only commands is_own_hook_command accepts, so the user's own hooks are skipped. The
// parse result is dereferenced unchecked, so the file must hold valid JSON.
std::vector<Command> own_commands(const fs::path& file, const std::string& agent) {
  std::vector<Command> out;
  Json root = *json::parse_ordered(test::read_file(file));
  for (auto it = root["hooks"].begin(); it != root["hooks"].end(); ++it)
    for (const Json& group : it.value())
      for (const Json& entry : group["hooks"]) {
        std::string cmd = entry["command"].get<std::string>();
        if (is_own_hook_command(cmd)) out.push_back({agent, it.key(), cmd});
      }
  return out;
}

}  // namespace

TEST(HookInstall, CommandsStartTheCopyAndRemovalRestoresTheFiles) {
  fs::path dir = test::scratch_dir();
  // The apostrophe in the home folder forces the written commands to quote paths correctly for the
  // shell.
  fs::path home = dir / "it's home";
  test::set_env("HOME", home.string());
  ::unsetenv("KELTO_HOME");
  ::unsetenv("CODEX_HOME");
  fs::path claude_file = home / ".claude/settings.json";
  fs::path codex_file = home / ".codex/hooks.json";
  test::write_file(claude_file, kClaudeSettings);
  test::write_file(codex_file, kCodexHooks);
  ::unsetenv("XDG_DATA_HOME");
  fs::path data = home / ".local/share/kelto";

  auto copied = refresh_hook_program(KELTO_HOOK_BIN);
  ASSERT_TRUE(copied.ok()) << copied.error();
  // The value is true here because the program is copied for the first time in a fresh home.
  EXPECT_TRUE(*copied);
  fs::path program = hook_program_path();
  ASSERT_EQ(program, data / "bin/kelto-hook");

  auto targets = hook_config_targets();
  ASSERT_EQ(targets.size(), 2u);
  for (const auto& t : targets) {
    // The first HookEdit field is false for installing; the removal pass further down passes true.
    auto r = apply_hook_config(t.path, HookEdit{false, t.agent, program}, false);
    ASSERT_TRUE(r.ok()) << r.error();
    // Installing must add exactly the agent's full event list, in the same order.
    EXPECT_EQ(r->added, hook_events(t.agent));
  }
  for (const auto& s : hook_status(program)) EXPECT_EQ(s.state, "installed") << s.file;

  // The user's groups are untouched and come first.
  Json claude = *json::parse_ordered(test::read_file(claude_file));
  // The user's entries are still at index 0 of their groups, so the added groups were appended
  // after them.
  EXPECT_EQ(claude["hooks"]["Stop"][0]["hooks"][0]["command"], "notify-send '작업 끝'");
  EXPECT_EQ(claude["hooks"]["PreToolUse"][0]["matcher"], "Bash");
  EXPECT_EQ(claude["statusLine"]["command"], "~/.claude/statusline.sh");

  auto commands = own_commands(claude_file, "claude");
  auto codex = own_commands(codex_file, "codex");
  commands.insert(commands.end(), codex.begin(), codex.end());
  // The expected count is 15 commands from the Claude file plus 9 from the Codex file, in that
  // order after the insert.
  ASSERT_EQ(commands.size(), 15u + 9u);
  size_t lines = event_lines(data);
  for (const auto& c : commands) {
    // Each command gets a sample hook payload on stdin and must exit 0 with empty stdout.
    auto r = test::run_shell(c.text, R"({"session_id":"s-1","cwd":"/work/p"})");
    ASSERT_TRUE(r.success()) << c.text << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    // Incrementing lines before comparing means each command must append exactly one event line.
    ASSERT_EQ(event_lines(data), ++lines) << c.text;
    Json ev = *json::parse_ordered(last_event_line(data));
    EXPECT_EQ(ev["agent"], c.agent);
    EXPECT_EQ(ev["event"], c.event);
    EXPECT_EQ(ev["session"], "s-1");
  }

  // Without the copy every command still succeeds and does nothing.
  fs::remove(program);
  // With the copy gone each command must still exit 0 and print nothing on either stream, and the
  // event count must not move.
  for (const auto& c : commands) {
    auto r = test::run_shell(c.text, R"({"session_id":"s-1"})");
    EXPECT_TRUE(r.success()) << c.text;
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_EQ(event_lines(data), lines);

  for (const auto& t : targets) {
    auto r = apply_hook_config(t.path, HookEdit{true, t.agent, program}, false);
    ASSERT_TRUE(r.ok()) << r.error();
    // In file order: the user's events first.
    auto removed = r->removed;
    auto events = hook_events(t.agent);
    // Sorting both lists makes the check ignore order, since removal reports events in file order.
    std::sort(removed.begin(), removed.end());
    std::sort(events.begin(), events.end());
    EXPECT_EQ(removed, events);
  }
  // Exact comparison: removal must give back the original bytes, including the Codex file's lack
  // of a trailing newline.
  EXPECT_EQ(test::read_file(claude_file), kClaudeSettings);
  EXPECT_EQ(test::read_file(codex_file), kCodexHooks);
  for (const auto& s : hook_status(program)) EXPECT_EQ(s.state, "missing") << s.file;
}

// The desktop session and the agent's terminal can name two data folders
// (an XDG_DATA_HOME set only in ~/.bashrc, a sandboxed editor's own, a
// KELTO_HOME of another copy): the written commands still write where the app
// that installed them reads.
TEST(HookInstall, CommandsWriteIntoTheAppsFolderWhateverTheTerminalNames) {
  fs::path dir = test::scratch_dir();
  test::set_env("HOME", (dir / "home").string());
  ::unsetenv("KELTO_HOME");
  // The install runs with this desktop XDG_DATA_HOME, so the copy and its data live under "desktop
  // data/kelto".
  test::set_env("XDG_DATA_HOME", (dir / "desktop data").string());
  fs::path data = dir / "desktop data/kelto";

  ASSERT_TRUE(refresh_hook_program(KELTO_HOOK_BIN).ok());
  fs::path program = hook_program_path();
  ASSERT_EQ(program, data / "bin/kelto-hook");
  fs::path project = dir / "home/work/p";
  fs::create_directories(project);
  const std::vector<std::string> hooks{hook_command(Agent::claude, "Stop", program),
                                       hook_command(Agent::codex, "PreToolUse", program)};
  const std::vector<std::string> status_lines{user_statusline_command(program),
                                              project_statusline_command(project.string(), program)};

  // One simulated terminal environment in which the already written commands are run.
  struct Terminal {
    const char* what;
    const char* xdg;    // nullptr: unset
    const char* kelto;  // nullptr: unset
  };
  const Terminal terminals[] = {
      {"XDG_DATA_HOME from ~/.bashrc", "term data", nullptr},
      {"no XDG_DATA_HOME", nullptr, nullptr},
      {"KELTO_HOME of another copy", nullptr, "other kelto"},
  };
  // The count carries across all terminals, since every run must land in the same data folder.
  size_t lines = 0;
  for (const auto& t : terminals) {
    SCOPED_TRACE(t.what);
    if (t.xdg) test::set_env("XDG_DATA_HOME", (dir / t.xdg).string());
    else ::unsetenv("XDG_DATA_HOME");
    if (t.kelto) test::set_env("KELTO_HOME", (dir / t.kelto).string());
    else ::unsetenv("KELTO_HOME");
    fs::remove(data / "claude-live.json");
    for (const auto& c : hooks) {
      auto r = test::run_shell(c, R"({"session_id":"s-1","cwd":"/work/p"})");
      ASSERT_TRUE(r.success()) << c << "\n" << r.err;
      EXPECT_EQ(event_lines(data), ++lines) << c;
    }
    for (const auto& c : status_lines) {
      // Deleting the live file before each status line command means its presence afterwards
      // proves that command wrote it.
      fs::remove(data / "claude-live.json");
      auto r = test::run_shell(c, R"({"session_id":"s-1","model":{"display_name":"Opus"}})");
      ASSERT_TRUE(r.success()) << c << "\n" << r.err;
      EXPECT_TRUE(fs::exists(data / "claude-live.json")) << c;
    }
  }
  // Nothing went where the terminals pointed.
  EXPECT_FALSE(fs::exists(dir / "term data"));
  // This is the default location the "no XDG_DATA_HOME" terminal would name.
  EXPECT_FALSE(fs::exists(dir / "home/.local/share/kelto"));
  EXPECT_FALSE(fs::exists(dir / "other kelto"));
}

// A data folder whose path is not UTF-8 (a home folder named in Latin-1):
// the agents' files are JSON and cannot hold those bytes, so the commands
// name them through printf; they start the copy in that very folder, and a
// command written with the bytes replaced (by an earlier version) does not
// count as installed.
TEST(HookInstall, ADataFolderThatIsNotUtf8IsNamedExactly) {
  fs::path dir = test::scratch_dir();
  // Both names hold bytes that are not valid UTF-8 together with shell-special characters, so
  // quoting and byte-exact naming are both exercised.
  for (const std::string& name : {std::string("caf\xe9 100%\\x"), std::string("-\xff'q\"$(x)")}) {
    SCOPED_TRACE(name);
    fs::path data = dir / name;
    test::set_env("HOME", (dir / "home").string());
    test::set_env("KELTO_HOME", data.string());
    ::unsetenv("CODEX_HOME");
    fs::path claude_file = dir / "home/.claude/settings.json";
    // Each pass starts from an empty home so the previous name's settings do not carry over.
    fs::remove_all(dir / "home");
    ASSERT_TRUE(refresh_hook_program(KELTO_HOOK_BIN).ok());
    const fs::path program = hook_program_path();

    // What an earlier version wrote: the path as text, bytes replaced.
    Json lossy = Json::object();
    lossy["hooks"]["Stop"] = Json::array({hook_group(Agent::claude, "Stop", program)});
    std::string stop = hook_command(Agent::claude, "Stop", program);
    // The command text must stay valid UTF-8 even though the program path is not, so it can be
    // stored in JSON.
    EXPECT_TRUE(text::is_valid_utf8(stop)) << stop;
    // Builds the older style command around a lossily converted path; it points at a file that
    // does not exist, so it must not count as installed.
    std::string replaced = "[ -x '" + text::lossy_utf8(program.native()) + "' ] && '" +
                           text::lossy_utf8(program.native()) + "' --agent claude --event Stop || true # kelto";
    lossy["hooks"]["Stop"][0]["hooks"][0]["command"] = replaced;
    test::write_file(claude_file, json::dump_pretty(lossy) + "\n");
    // Only the lossy command is present, so the first status entry must report partial rather than
    // installed.
    EXPECT_EQ(hook_status(program)[0].state, "partial");

    // Installing over the lossy entry must bring the status to installed.
    auto r = apply_hook_config(claude_file, HookEdit{false, Agent::claude, program}, false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(hook_status(program)[0].state, "installed");
    size_t lines = event_lines(data);
    // Every command of ours now in the file must run and append one event line inside the
    // non-UTF-8 folder.
    for (const auto& c : own_commands(claude_file, "claude")) {
      auto run = test::run_shell(c.text, R"({"session_id":"s-1"})");
      ASSERT_TRUE(run.success()) << c.text << "\n" << run.err;
      ASSERT_EQ(event_lines(data), ++lines) << c.text;
    }
    fs::remove(data / "claude-live.json");
    // The user status line command must also reach the same folder, shown by the live file
    // appearing there.
    auto line = test::run_shell(user_statusline_command(program), R"({"session_id":"s-1","model":{"display_name":"Opus"}})");
    ASSERT_TRUE(line.success()) << line.err;
    EXPECT_TRUE(fs::exists(data / "claude-live.json"));
  }
}
