// The agent setup commands end to end in a temporary home: hooks installed
// into Claude Code's settings.json and Codex's hooks.json beside the user's
// own entries and removed again, the status line for the user and per
// project in real git repositories, and the roots the page may name.
#include <gtest/gtest.h>

#include <functional>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "agents/agent_files_support.h"
#include "agents/install.h"
#include "commands/dispatch.h"
#include "commands/setup_commands.h"
#include "git_support.h"
#include "shared/json.h"
#include "shared/time.h"
#include "support.h"

using namespace kelto;
using namespace kelto::commands;
namespace fs = std::filesystem;

namespace {

// The user's own Claude Code settings, with a Stop hook and a statusLine of their own. Tests
// compare the file with this exact text after a removal, so its spacing and final newline are part
// of what is checked.
const std::string kClaude = R"({
  "model": "opus",
  "hooks": {
    "Stop": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "notify-send done"
          }
        ]
      }
    ]
  },
  "statusLine": {
    "type": "command",
    "command": "~/.claude/line.sh"
  }
}
)";

// The user's own Codex hooks.json, with one UserPromptSubmit entry. Unlike kClaude it ends without
// a newline, so the byte-for-byte checks after a removal cover both endings.
const std::string kCodex = R"({
  "hooks": {
    "UserPromptSubmit": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "python3 ~/.codex/log.py"
          }
        ]
      }
    ]
  }
})";

// Adds the two agent file paths, taken from the base's file(), and a count of recorded events to
// the agent-files environment.
struct SetupEnv : test::AgentFilesEnv {
  const fs::path claude_file = file(Agent::claude);
  const fs::path codex_file = file(Agent::codex);
  // Sums the lines of every file in data/events. It returns 0 before that folder exists, because
  // directory_iterator throws on a missing folder. One fired hook adds one line, so tests compare
  // counts taken before and after.
  size_t event_lines() const {
    size_t n = 0;
    if (!fs::exists(data / "events")) return 0;
    for (const auto& e : fs::directory_iterator(data / "events"))
      n += test::lines_of(test::read_file(e.path())).size();
    return n;
  }
};

// A non-ok answer is recorded as a test failure but does not stop the test. The payload is parsed
// with key order kept. A parse failure yields a default Json, so the caller's comparisons fail.
Json answer_json(const Answer& a) {
  EXPECT_TRUE(a.ok) << a.payload;
  auto v = json::parse_ordered(a.payload);
  return v ? *v : Json();
}

// Flattens a view into one "agent:state" string per target, in agent order and then target order.
// For example, two agents with one installed target each give
// {"claude:installed","codex:installed"}. An agent with no targets adds nothing.
std::vector<std::string> states(const Json& view) {
  std::vector<std::string> out;
  for (const auto& a : view["agents"])
    for (const auto& t : a["targets"]) out.push_back(a["agent"].get<std::string>() + ":" + t["state"].get<std::string>());
  return out;
}

// The first of our commands in an agent file.
std::string own_command(const fs::path& file) {
  // Assumes the file holds valid JSON. Walks every event, group and hook entry, and returns the
  // first command that is_own_hook_command accepts. It returns an empty string when none matches.
  Json root = *json::parse_ordered(test::read_file(file));
  for (const auto& [event, groups] : root["hooks"].items())
    for (const auto& g : groups)
      for (const auto& h : g["hooks"])
        if (is_own_hook_command(h["command"].get<std::string>())) return h["command"].get<std::string>();
  return "";
}

}  // namespace

TEST(SetHooks, InstallBesideTheUsersEntriesFireAndRemoveAgain) {
  SetupEnv env;
  test::write_file(env.claude_file, kClaude);
  test::write_file(env.codex_file, kCodex);

  // A null agent means every agent; the answer lists Claude Code first and then Codex.
  Json v = answer_json(dispatch_text("set_hooks", R"({"installThem":true,"agent":null})"));
  EXPECT_EQ(states(v), (std::vector<std::string>{"claude:installed", "codex:installed"}));
  EXPECT_EQ(v["hook_binary"], (env.data / "bin/kelto-hook").string());
  EXPECT_EQ(v["hook_binary_present"], true);
  // The copy is the program shipped beside the running executable.
  EXPECT_EQ(test::read_file(env.data / "bin/kelto-hook"), test::read_file(KELTO_HOOK_BIN));

  // After the install, the user's Stop hook is still the first entry of its group, and their
  // statusLine is unchanged.
  Json claude = *json::parse_ordered(test::read_file(env.claude_file));
  EXPECT_EQ(claude["hooks"]["Stop"][0]["hooks"][0]["command"], "notify-send done");
  EXPECT_EQ(claude["statusLine"]["command"], "~/.claude/line.sh");

  // What was written fires on the next agent event.
  for (const fs::path& file : {env.claude_file, env.codex_file}) {
    // Each installed command is run with a session JSON on stdin; exactly one new event line is
    // expected per run.
    size_t before = env.event_lines();
    auto r = test::run_shell(own_command(file), R"({"session_id":"s-1","cwd":"/work/p"})");
    ASSERT_TRUE(r.success()) << r.err;
    EXPECT_EQ(env.event_lines(), before + 1) << file;
  }

  // Removal must give back the exact original text of both files, so the install may not reformat
  // what it leaves behind.
  v = answer_json(dispatch_text("set_hooks", R"({"installThem":false,"agent":null})"));
  EXPECT_EQ(states(v), (std::vector<std::string>{"claude:missing", "codex:missing"}));
  EXPECT_EQ(test::read_file(env.claude_file), kClaude);
  EXPECT_EQ(test::read_file(env.codex_file), kCodex);
}

TEST(SetHooks, OneAgentAtATime) {
  SetupEnv env;
  test::write_file(env.claude_file, kClaude);
  // Codex has its folder but no hooks.json, and the install still reports it as installed.
  fs::create_directories(env.codex_file.parent_path());

  // Codex alone: Claude Code's file is not touched.
  Json v = answer_json(dispatch_text("set_hooks", R"({"installThem":true,"agent":"codex"})"));
  EXPECT_EQ(states(v), (std::vector<std::string>{"claude:missing", "codex:installed"}));
  EXPECT_EQ(test::read_file(env.claude_file), kClaude);

  // Removing skips a home without hooks.json and creates none.
  fs::remove(env.codex_file);
  // With no agent key, both agents are addressed. Claude Code's file holds none of our hooks, so
  // it stays exactly as written.
  v = answer_json(dispatch_text("set_hooks", R"({"installThem":false})"));
  EXPECT_FALSE(fs::exists(env.codex_file));
  EXPECT_EQ(test::read_file(env.claude_file), kClaude);
}

TEST(SetHooks, CodexOnlyWithoutAnyCodexHomeStillRefreshesTheCopy) {
  SetupEnv env;
  // No Codex home folder exists at all. The copy in data/bin is still made, while Codex (the
  // second agent) shows no targets and no Claude Code file is created.
  Json v = answer_json(dispatch_text("set_hooks", R"({"installThem":true,"agent":"codex"})"));
  EXPECT_TRUE(fs::exists(env.data / "bin/kelto-hook"));
  EXPECT_FALSE(fs::exists(env.claude_file));
  EXPECT_EQ(v["agents"][1]["targets"], Json::array());
}

TEST(SetHooks, RefusalsTouchNothing) {
  SetupEnv env;
  test::write_file(env.codex_file, kCodex);
  // A name that differs only in case, and an empty name, are refused like an unknown one. The
  // message is a fixed prefix followed by the name as given.
  for (const char* agent : {"gemini", "Claude", ""}) {
    Answer a = dispatch_text("set_hooks", json::dump_compact(Json{{"installThem", true}, {"agent", agent}}));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, std::string("알 수 없는 에이전트: ") + agent);
  }
  // The data folder was never created, so a refusal comes before the program is copied.
  EXPECT_FALSE(fs::exists(env.data));

  // Claude Code comes first: its bad file stops the run before Codex's.
  test::write_file(env.claude_file, "{\"hooks\": ");
  Answer a = dispatch_text("set_hooks", R"({"installThem":true})");
  EXPECT_FALSE(a.ok);
  // Only the prefix is compared, via rfind at position 0, because the parser's detail text follows
  // it.
  EXPECT_EQ(a.payload.rfind(env.claude_file.string() + ": 올바른 JSON이 아니어서 손대지 않았습니다. 파일의 문법을 고친 뒤 다시 해 주세요. 자세히: ", 0), 0u) << a.payload;
  EXPECT_EQ(test::read_file(env.claude_file), "{\"hooks\": ");
  EXPECT_EQ(test::read_file(env.codex_file), kCodex);
}

// An app without the program beside it: an install with no copy in the data
// folder is refused before any agent file changes; an earlier copy is used
// as it is; a removal needs neither.
TEST(SetHooks, NoShippedProgram) {
  SetupEnv env;
  test::write_file(env.claude_file, kClaude);
  // hook_helper_in gives the helper's path when it sits in the given folder, and nothing
  // otherwise.
  EXPECT_FALSE(hook_helper_in(env.dir));
  EXPECT_EQ(hook_helper_in(fs::path(KELTO_HOOK_BIN).parent_path()), fs::path(KELTO_HOOK_BIN));

  const Json install = Json::parse(R"({"installThem":true,"agent":null})");
  // Passing nullopt as the shipped program's location stands for an app without the helper beside
  // it.
  auto r = set_hooks_with(install, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "앱 안에서 훅 프로그램을 찾지 못했습니다. 앱을 다시 내려받아 주세요.");
  EXPECT_EQ(test::read_file(env.claude_file), kClaude);
  EXPECT_FALSE(fs::exists(env.data / "bin"));
  // get_settings still names the path where the copy belongs, and marks it as not present.
  Json v = answer_json(dispatch_text("get_settings", ""));
  EXPECT_EQ(v["hook_binary"], (env.data / "bin/kelto-hook").string());
  EXPECT_EQ(v["hook_binary_present"], false);

  test::write_file(env.data / "bin/kelto-hook", "#!/bin/sh\nexit 0\n");
  r = set_hooks_with(install, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["hook_binary_present"], true);
  // The existing copy is used as it is and not overwritten.
  EXPECT_EQ(test::read_file(env.data / "bin/kelto-hook"), "#!/bin/sh\nexit 0\n");
  // The installed command points at the copy in the data folder.
  EXPECT_NE(own_command(env.claude_file).find((env.data / "bin/kelto-hook").string()), std::string::npos);

  fs::remove(env.data / "bin/kelto-hook");
  r = set_hooks_with(Json::parse(R"({"installThem":false,"agent":"claude"})"), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_file(env.claude_file), kClaude);
}

TEST(SetStatusline, OnAndOffForTheUser) {
  SetupEnv env;
  test::write_file(env.claude_file, kClaude);
  // Before the switch, the user's own line is known to the screen.
  Json v = answer_json(dispatch_text("get_settings", ""));
  // The user's own statusLine is in place, so the screen reports it.
  EXPECT_EQ(v["statusline_user_line"], true);
  // kClaude had a statusLine, so had_original becomes true. The showLine value comes back as
  // statusline_show_line.
  v = answer_json(dispatch_text("set_statusline", R"({"on":true,"showLine":false})"));
  EXPECT_EQ(v["statusline"], "on");
  EXPECT_EQ(v["statusline_had_original"], true);
  EXPECT_EQ(v["statusline_user_line"], false);
  EXPECT_EQ(v["statusline_show_line"], false);

  // Switching off puts the original command back, so the file equals kClaude again and nothing
  // original is held any more.
  v = answer_json(dispatch_text("set_statusline", R"({"on":false,"showLine":true})"));
  EXPECT_EQ(v["statusline"], "off");
  EXPECT_EQ(v["statusline_had_original"], false);
  EXPECT_EQ(v["statusline_user_line"], true);
  EXPECT_EQ(test::read_file(env.claude_file), kClaude);

  // A broken file is refused and left exactly as it was.
  test::write_file(env.claude_file, "{oops");
  Answer a = dispatch_text("set_statusline", R"({"on":true,"showLine":true})");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.payload.find("올바른 JSON이 아니어서 손대지 않았습니다"), std::string::npos) << a.payload;
  EXPECT_EQ(test::read_file(env.claude_file), "{oops");
}

// A settings file kelto cannot change answers in Korean: which file, what
// happened, what to do; never the system's bare text. Nothing is recorded.
TEST(SetStatusline, AFileThatCannotBeChangedIsNamedInKorean) {
  SetupEnv env;
  // Each case builds one obstacle in a fresh home and data folder. The expected answer is the path
  // of the obstacle followed by a fixed sentence.
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path named;
    std::string said;
  } cases[] = {
      {"a folder where settings.json belongs", [&] { fs::create_directories(env.claude_file / "x"); }, env.claude_file,
       " 파일을 읽지 못했습니다. 파일이 있어야 할 자리에 폴더가 있습니다. 그 폴더를 다른 곳으로 옮긴 뒤 다시 해 주세요."},
      {"a file where the Claude Code folder belongs", [&] { test::write_file(env.home / ".claude", "x"); },
       env.home / ".claude",
       " 폴더를 만들지 못했습니다. 같은 이름의 파일이 이미 있습니다. 그 파일을 다른 곳으로 옮긴 뒤 다시 해 주세요."},
      {"a file where the data folder belongs", [&] {
         // Here Claude Code's settings are valid, so the failure comes from creating the data
         // folder.
         test::write_file(env.claude_file, kClaude);
         test::write_file(env.data, "x");
       },
       env.data, " 폴더를 만들지 못했습니다. 같은 이름의 파일이 이미 있습니다. 그 파일을 다른 곳으로 옮긴 뒤 다시 해 주세요."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are cleared before each case, so obstacles from earlier cases do not carry
    // over.
    fs::remove_all(env.home);
    fs::remove_all(env.data);
    c.make();
    Answer a = dispatch_text("set_statusline", R"({"on":true,"showLine":true})");
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.named.string() + c.said);
  }
}

namespace {

// A folder kelto cannot write into while it lives: read-only by a bind
// mount where the process runs as root (permission bits do not stop root),
// else by its mode. Which error the system gives is in `e`.
struct UnwritableFolder {
  fs::path dir;
  bool mounted = false;
  int e = 0;
  explicit UnwritableFolder(fs::path d) : dir(std::move(d)) {
    // Without root, taking away the write bits is enough, and the system answers EACCES.
    if (::geteuid() != 0) {
      fs::permissions(dir, fs::perms(0555));
      e = EACCES;
      return;
    }
    const std::string q = "'" + dir.string() + "'";
    // As root, the folder is bind-mounted onto itself and then remounted read-only. If either step
    // fails, e stays 0 and the caller skips the test. If the bind worked but the remount did not,
    // mounted is still true, so the destructor unmounts.
    mounted = std::system(("mount --bind " + q + " " + q + " 2>/dev/null").c_str()) == 0;
    if (mounted && std::system(("mount -o remount,bind,ro " + q + " 2>/dev/null").c_str()) == 0) e = EROFS;
  }
  // Undoes whichever method was used: unmount, or restore mode 0755 so the folder is writable
  // again.
  ~UnwritableFolder() {
    if (mounted) (void)std::system(("umount '" + dir.string() + "'").c_str());
    else if (e == EACCES) fs::permissions(dir, fs::perms(0755));
  }
};

}  // namespace

// A Claude Code folder kelto cannot write: the answer names the file in
// Korean, and since nothing changed, the view says off, not that another
// tool took the line away.
TEST(SetStatusline, AFolderKeltoCannotWriteIsNamedAndNothingIsRecorded) {
  SetupEnv env;
  test::write_file(env.claude_file, kClaude);
  UnwritableFolder folder(env.claude_file.parent_path());
  // e is 0 only when root could not get a read-only mount; neither method worked, so the test
  // cannot run.
  if (folder.e == 0) GTEST_SKIP() << "no read-only bind mount here";
  Answer a = dispatch_text("set_statusline", R"({"on":true,"showLine":true})");
  ASSERT_FALSE(a.ok);
  // The expected sentence depends on which error the folder gives: read-only disk or missing
  // permission.
  const std::string why = folder.e == EROFS
                              ? " 파일을 바꾸지 못했습니다. 읽기 전용으로 연결된 디스크에 있습니다. 쓸 수 있게 다시 연결한 뒤 다시 해 주세요."
                              : " 파일을 바꾸지 못했습니다. 이 파일이나 그 폴더에 접근할 권한이 없습니다. 폴더와 파일의 권한과 "
                                "주인을 확인한 뒤 다시 해 주세요.";
  EXPECT_EQ(a.payload, env.claude_file.string() + why);
  EXPECT_EQ(test::read_file(env.claude_file), kClaude);
  // The failed write recorded nothing, so the view reports plain off.
  EXPECT_EQ(answer_json(dispatch_text("get_settings", ""))["statusline"], "off");
}

TEST(SetProjectStatusline, ListedRootsOnlyThenAllOff) {
  SetupEnv env;
  fs::path a = env.dir / "repo-a", b = env.dir / "repo-b";
  for (const fs::path& r : {a, b}) {
    test::git_init(r);
    test::write_file(r / ".claude/settings.json", R"({"statusLine":{"type":"command","command":"echo own"}})");
  }
  // One Stop event per repository, a second old, is written into the events file named for today.
  // This is how both roots become known projects.
  uint64_t now = now_ms();
  std::string events;
  for (const fs::path& r : {a, b})
    events += R"({"v":1,"t":)" + std::to_string(now - 1000) + R"(,"agent":"claude","event":"Stop","cwd":)" +
              json::dump_compact(Json(r.string())) + "}\n";
  test::write_file(env.data / "events" / (ms_to_date(now) + ".jsonl"), events);

  // Roots the page may not name: refused by name before anything is touched.
  fs::path stranger = env.dir / "stranger";
  test::git_init(stranger);
  test::write_file(stranger / ".claude/settings.json", R"({"statusLine":{"command":"x"}})");
  // The refused roots are: a real repository with no event, a relative path, two roots joined by a
  // line feed, a root with a trailing NUL, and a path that climbs through "..".
  const std::string refused[] = {
      stranger.string(),
      "relative/repo-a",
      a.string() + "\n" + b.string(),
      a.string() + std::string(1, '\0'),
      a.string() + "/../repo-b",
  };
  for (const auto& r : refused) {
    // Each bad root follows the valid root a. Since a's local settings must stay absent, the whole
    // request is refused before any root is changed.
    Json args{{"roots", Json::array({a.string(), r})}, {"on", true}};
    Answer ans = dispatch("set_project_statusline", args);
    EXPECT_FALSE(ans.ok);
    // The root is named in its JSON-quoted form, so a line feed cannot forge a line.
    EXPECT_NE(ans.payload.find(json::dump_compact(Json(r))), std::string::npos) << ans.payload;
    EXPECT_FALSE(fs::exists(a / ".claude/settings.local.json"));
  }
  EXPECT_FALSE(fs::exists(env.data / "statusline.json"));

  // Wrapping only a lists both projects, with a wrapped and b not. It also adds a marker line to
  // a's .git/info/exclude.
  Json v = answer_json(dispatch("set_project_statusline", Json{{"roots", Json::array({a.string()})}, {"on", true}}));
  ASSERT_EQ(v["statusline_projects"].size(), 2u);
  EXPECT_EQ(v["statusline_projects"][0]["root"], a.string());
  EXPECT_EQ(v["statusline_projects"][0]["wrapped"], true);
  EXPECT_EQ(v["statusline_projects"][1]["wrapped"], false);
  EXPECT_NE(test::read_file(a / ".git/info/exclude").find("# kelto statusline"), std::string::npos);

  // Empty roots: every project whose wrapped flag differs from `on`.
  v = answer_json(dispatch_text("set_project_statusline", R"({"roots":[],"on":true})"));
  // With empty roots and on true, b, the one project not yet wrapped, is wrapped.
  EXPECT_EQ(v["statusline_projects"][1]["wrapped"], true);
  v = answer_json(dispatch_text("set_project_statusline", R"({"roots":[],"on":false})"));
  for (const auto& p : v["statusline_projects"]) EXPECT_EQ(p["wrapped"], false) << p;
  EXPECT_FALSE(fs::exists(a / ".claude/settings.local.json"));
  EXPECT_FALSE(fs::exists(b / ".claude/settings.local.json"));
  // Switching a off removes its marker line from the exclude file again.
  EXPECT_EQ(test::read_file(a / ".git/info/exclude").find("# kelto statusline"), std::string::npos);

  // A root held only in statusline.json (its events aged out) may still be switched off.
  ASSERT_TRUE(answer_json(dispatch("set_project_statusline", Json{{"roots", Json::array({b.string()})}, {"on", true}}))
                  .is_object());
  // With the events gone, b is known only through statusline.json.
  fs::remove_all(env.data / "events");
  v = answer_json(dispatch("set_project_statusline", Json{{"roots", Json::array({b.string()})}, {"on", false}}));
  EXPECT_FALSE(fs::exists(b / ".claude/settings.local.json"));
}

namespace {

// Writes an executable script at dir/bin/name and returns its path.
fs::path fake_program(const fs::path& dir, const std::string& name, const std::string& body) {
  return test::write_script(dir / "bin" / name, body);
}

fs::path fake_codex(const fs::path& dir, const std::string& body) { return fake_program(dir, "codex", body); }

}  // namespace

TEST(CodexModels, ListedModelsByPriorityTheRestLast) {
  SetupEnv env;
  test::set_env("SHELL", "/bin/false");
  fs::path args_file = env.dir / "args";
  // The listing mixes a hidden entry, one without priority, fractional and huge priorities, a
  // numeric slug, a missing slug, a numeric display_name and a negative priority.
  const std::string listing = R"({"models":[)"
                              R"({"slug":"hidden","display_name":"H","visibility":"hide","priority":0},)"
                              R"({"slug":"nopri","display_name":"No priority","visibility":"list"},)"
                              R"({"slug":"two","display_name":"Two","visibility":"list","priority":2},)"
                              R"({"slug":"frac","visibility":"list","priority":0.5},)"
                              R"({"slug":"one","display_name":"One","visibility":"list","priority":1,"extra":{}},)"
                              R"({"slug":"big","display_name":"Big","visibility":"list","priority":1e30},)"
                              R"({"slug":5,"visibility":"list","priority":0},)"
                              R"({"display_name":"no slug","visibility":"list"},)"
                              R"({"slug":"neg","display_name":7,"visibility":"list","priority":-3})"
                              R"(],"other":1})";
  // The script records its arguments and PATH, prints the listing, and writes noise to stderr,
  // which must not disturb the result.
  fs::path codex = fake_codex(env.dir, "echo \"$@|$PATH\" > '" + args_file.string() + "'\ncat <<'END'\n" + listing +
                                           "\nEND\necho noise >&2\n");
  test::set_env("KELTO_CODEX_BIN", codex.string());
  Answer a = dispatch_text("codex_models", "");
  ASSERT_TRUE(a.ok) << a.payload;
  // Listed entries with integer priority come first in ascending order: neg at -3, then one, then
  // two. After them come nopri, frac and big in listing order. A missing or non-string
  // display_name falls back to the slug. Hidden entries and entries without a string slug are
  // dropped.
  EXPECT_EQ(a.payload, R"([{"slug":"neg","name":"neg"},{"slug":"one","name":"One"},{"slug":"two","name":"Two"},)"
                       R"({"slug":"nopri","name":"No priority"},{"slug":"frac","name":"frac"},)"
                       R"({"slug":"big","name":"Big"}])");
  std::string seen = test::read_file(args_file);
  // The arguments are "debug models", and the program's own folder leads PATH.
  EXPECT_EQ(seen.rfind("debug models|" + codex.parent_path().string() + ":", 0), 0u) << seen;
}

TEST(CodexModels, AnythingButAListIsEmpty) {
  SetupEnv env;
  test::set_env("SHELL", "/bin/false");
  // Plain text, a bare array, models that are not an array, no models key, empty output and broken
  // JSON all give an empty list with ok.
  for (const char* out : {"error: not logged in", "[]", R"({"models":{}})", R"({"nomodels":[]})", "", "{\"models\":[}"}) {
    fs::path codex = fake_codex(env.dir, std::string("printf '%s' '") + out + "'\n");
    test::set_env("KELTO_CODEX_BIN", codex.string());
    Answer a = dispatch_text("codex_models", "");
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, "[]") << out;
  }
  // Not found anywhere: an empty list, no error.
  test::set_env("KELTO_CODEX_BIN", (env.dir / "none").string());
  test::set_env("PATH", (env.dir / "empty").string());
  EXPECT_EQ(dispatch_text("codex_models", "").payload, "[]");
}

// A Codex that never answers is killed with everything it started.
TEST(CodexModels, HangIsCutOffWithItsChildren) {
  SetupEnv env;
  test::set_env("SHELL", "/bin/false");
  fs::path pid_file = env.dir / "child.pid";
  // The script starts a 60-second sleep in the background, records its pid and waits for it.
  fs::path codex = fake_codex(env.dir, "sleep 60 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  auto t0 = std::chrono::steady_clock::now();
  Json list = list_codex_models(codex, std::chrono::milliseconds(300));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(list, Json::array());
  // A bound well below the 60-second sleep, so only a cut-off can pass.
  EXPECT_LT(secs, 10.0);
  pid_t child = static_cast<pid_t>(std::stol(test::read_file(pid_file)));
  // Gone, or at most a zombie waiting for its reaper.
  for (int i = 0; i < 100 && ::kill(child, 0) == 0; ++i) {
    std::string stat = test::read_file("/proc/" + std::to_string(child) + "/stat");
    if (stat.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string stat = test::read_file("/proc/" + std::to_string(child) + "/stat");
  // An empty read means the /proc entry is gone.
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

TEST(Environment, NothingInstalled) {
  SetupEnv env;
  test::set_env("SHELL", "/bin/false");
  // An empty PATH and unset overrides leave neither program findable.
  test::set_env("PATH", (env.dir / "empty").string());
  ::unsetenv("KELTO_CLAUDE_BIN");
  ::unsetenv("KELTO_CODEX_BIN");
  Answer a = dispatch_text("environment", "");
  ASSERT_TRUE(a.ok) << a.payload;
  // The exact text also fixes the key order of the answer.
  EXPECT_EQ(a.payload, R"({"claude_bin":null,"codex_bin":null,"claude_data":false,"codex_homes":[],"home":)" +
                           Json(env.home.string()).dump() + R"(,"hooks_installed":false,"onboarded":false})");

  fs::path claude = fake_program(env.dir, "claude", "exit 0\n");
  test::set_env("KELTO_CLAUDE_BIN", claude.string());
  // A projects folder marks Claude Code data; a .codex folder is a Codex home.
  fs::create_directories(env.home / ".claude/projects");
  fs::create_directories(env.home / ".codex");
  ASSERT_TRUE(dispatch_text("set_hooks", R"({"installThem":true})").ok);
  ASSERT_TRUE(dispatch_text("finish_onboarding", "").ok);
  Json v = *json::parse_ordered(dispatch_text("environment", "").payload);
  EXPECT_EQ(v["claude_bin"], claude.string());
  EXPECT_EQ(v["claude_data"], true);
  EXPECT_EQ(v["codex_homes"], Json::array({(env.home / ".codex").string()}));
  EXPECT_EQ(v["hooks_installed"], true);
  EXPECT_EQ(v["onboarded"], true);
}
