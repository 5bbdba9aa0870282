// Black-box tests of kelto-hook's hook mode: the built program, a controlled
// environment and stdin, and the event log it leaves behind.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "agents/install.h"
#include "hook_mode.h"
#include "shared/json.h"
#include "shared/time.h"
#include "data_folder_cases.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;

namespace {

// Each instance is a fresh scratch home with its own data folder, so every table case starts from
// an empty event log. The environment pairs go to each hook run, and the terminal variables in
// `unset` are cleared, so the host's terminal settings never reach the `term` member unless a test
// sets them.
struct HookEnv {
  fs::path home;
  fs::path data;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset{"TERM_PROGRAM", "VIMO_PANE_KEY", "TMUX_PANE", "ITERM_SESSION_ID"};

  HookEnv() {
    home = test::scratch_dir();
    data = home / "data";
    // KELTO_HOME points the hook at `data`, so its events land in data/events. HOME is the scratch
    // folder too, so no fallback can reach the real home.
    env = {{"HOME", home.string()}, {"KELTO_HOME", data.string()}};
  }

  // Runs the hook and answers the lines it left in the event log (all days).
  std::vector<std::string> run(const std::vector<std::string>& args, const std::string& input,
                               std::vector<std::pair<std::string, std::string>> extra = {}) {
    // A copy, so the extra pairs hold for this run only; they follow the base pairs in the list.
    auto e = env;
    e.insert(e.end(), extra.begin(), extra.end());
    auto unset_now = unset;
    // A variable the caller sets is taken off the unset list, so for example TMUX_PANE=%3 reaches
    // the hook instead of being cleared.
    for (const auto& [k, v] : extra) std::erase(unset_now, k);
    auto out = test::run_hook(args, input, e, unset_now);
    // Every run must start, exit 0 and print nothing on stdout or stderr. That includes the runs
    // that write no line, such as the one with no agent and the one whose data folder is a file.
    EXPECT_TRUE(out.started);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
    // Answers the whole log, not just the new line, so callers compare counts taken before and
    // after a run.
    return all_lines();
  }

  // When the events folder does not exist, the iterator sets `ec` and the loop never runs, so the
  // answer is empty. The set orders the paths by name, so the day files are read in name order,
  // each in its own line order.
  std::vector<std::string> all_lines() const {
    std::vector<std::string> lines;
    std::error_code ec;
    std::set<fs::path> files;
    for (auto it = fs::directory_iterator(data / "events", ec); !ec && it != fs::directory_iterator(); ++it)
      files.insert(it->path());
    for (const auto& f : files)
      for (auto& l : test::lines_of(test::read_file(f))) lines.push_back(l);
    return lines;
  }
};

// Strict parse. A line that does not parse records a test failure naming the line and answers an
// empty Json, so the test goes on to its other checks.
json::Json parse_line(const std::string& line) {
  auto v = json::parse_strict(line);
  EXPECT_TRUE(v.ok()) << line;
  return v.ok() ? *v : json::Json();
}

// Member names in the order the object iterates them, which the first test compares with the order
// the hook wrote them.
std::vector<std::string> keys_of(const json::Json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

// The input holds every key the hook recognises, plus a nested session_id inside tool_input that
// must not replace the top-level "s1". Its hook_event_name PreToolUse must also win over --event
// Stop.
TEST(HookMode, FullRecordInMemberOrder) {
  HookEnv h;
  std::string input = R"({"session_id":"s1","transcript_path":"/h/.claude/projects/p/s1.jsonl","cwd":"/w/p",)"
                      R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":"tu1","turn_id":"u1",)"
                      R"("notification_type":"permission_prompt","agent_id":"a1","agent_type":"Explore","source":"startup",)"
                      R"("tool_input":{"command":"ls","session_id":"nested"}})";
  // `t` must fall between the clock readings taken just before and just after the run.
  uint64_t before = now_ms();
  auto lines = h.run({"--agent", "claude", "--event", "Stop"}, input,
                     {{"TERM_PROGRAM", "vimo"}, {"TMUX_PANE", "%3"}, {"ITERM_SESSION_ID", "w0t0p0:AB"}});
  uint64_t after = now_ms();
  ASSERT_EQ(lines.size(), 1u);
  auto ev = parse_line(lines[0]);
  EXPECT_EQ(keys_of(ev), (std::vector<std::string>{"v", "t", "agent", "event", "session", "tool", "cwd", "log",
                                                    "tool_use", "turn", "note", "subagent_id", "subagent_type", "why",
                                                    "ppid", "agent_pid", "agent_start", "term", "keys"}));
  EXPECT_EQ(ev["v"], 1);
  EXPECT_GE(ev["t"].get<uint64_t>(), before);
  EXPECT_LE(ev["t"].get<uint64_t>(), after);
  EXPECT_EQ(ev["agent"], "claude");
  EXPECT_EQ(ev["event"], "PreToolUse");
  EXPECT_EQ(ev["session"], "s1");
  EXPECT_EQ(ev["log"], "/h/.claude/projects/p/s1.jsonl");
  EXPECT_EQ(ev["why"], "startup");
  EXPECT_EQ(ev["ppid"], static_cast<uint32_t>(::getpid()));
  // Started directly, not through a shell: the agent is the parent itself.
  EXPECT_EQ(ev["agent_pid"], static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(ev["agent_start"], *process_start_text(static_cast<uint32_t>(::getpid())));
  EXPECT_EQ(json::dump_compact(ev["term"]), R"({"program":"vimo","tmux_pane":"%3","iterm_session":"w0t0p0:AB"})");
  // `keys` lists each top-level input key once, sorted. The names inside tool_input are absent.
  EXPECT_EQ(json::dump_compact(ev["keys"]),
            R"(["agent_id","agent_type","cwd","hook_event_name","notification_type","session_id","source",)"
            R"("tool_input","tool_name","tool_use_id","transcript_path","turn_id"])");
  // The file is named by the UTC day of t, and the line is compact.
  std::string day = ms_to_date(ev["t"].get<uint64_t>());
  // The day file holds exactly this one line and its newline, so nothing else was written.
  EXPECT_EQ(test::read_file(h.data / "events" / (day + ".jsonl")), lines[0] + "\n");
  EXPECT_EQ(lines[0].find(' '), std::string::npos);
}

// The cases pin down the member rules. A later flag replaces an earlier one, and a trailing flag
// with no value clears it (the event falls back to "Unknown"). Input that is not an object, or is
// broken, or is not UTF-8, adds nothing beyond agent and event. Recognised keys must hold strings.
TEST(HookMode, MemberRulesTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string expect;  // the line without t and the processes, or "" for no line
  } cases[] = {
      {"codex, empty input", {"--agent", "codex", "--event", "PreToolUse"}, "",
       R"({"v":1,"agent":"codex","event":"PreToolUse"})"},
      {"hook_event_name wins", {"--agent", "claude", "--event", "Stop"}, R"({"hook_event_name":"UserPromptSubmit"})",
       R"({"v":1,"agent":"claude","event":"UserPromptSubmit","keys":["hook_event_name"]})"},
      {"no --event", {"--agent", "claude"}, R"({})", R"({"v":1,"agent":"claude","event":"Unknown"})"},
      {"empty --event kept as given", {"--agent", "claude", "--event", ""}, "null",
       R"({"v":1,"agent":"claude","event":""})"},
      {"later flag replaces", {"--agent", "x", "--agent", "codex", "--event", "A", "--event", "B"}, "",
       R"({"v":1,"agent":"codex","event":"B"})"},
      {"trailing flag drops the value", {"--agent", "claude", "--event", "A", "--event"}, "",
       R"({"v":1,"agent":"claude","event":"Unknown"})"},
      {"flag value taken as an argument", {"--x", "--agent", "claude"}, "",
       R"({"v":1,"agent":"claude","event":"Unknown"})"},
      {"array input", {"--agent", "claude", "--event", "E"}, R"([{"session_id":"s"}])",
       R"({"v":1,"agent":"claude","event":"E"})"},
      {"number input", {"--agent", "claude", "--event", "E"}, "42", R"({"v":1,"agent":"claude","event":"E"})"},
      {"broken input", {"--agent", "claude", "--event", "E"}, R"({"session_id":"s")",
       R"({"v":1,"agent":"claude","event":"E"})"},
      {"invalid utf-8 input", {"--agent", "claude", "--event", "E"}, "{\"session_id\":\"\xff\"}",
       R"({"v":1,"agent":"claude","event":"E"})"},
      {"empty first key falls back", {"--agent", "codex", "--event", "E"}, R"({"session_id":"","thread_id":"t1"})",
       R"({"v":1,"agent":"codex","event":"E","session":"t1","keys":["session_id","thread_id"]})"},
      {"non-string key is absent", {"--agent", "codex", "--event", "E"}, R"({"session_id":5})",
       R"({"v":1,"agent":"codex","event":"E","keys":["session_id"]})"},
      {"second keys", {"--agent", "codex", "--event", "E"},
       R"({"rollout_path":"/r","call_id":"c","reason":"exit"})",
       R"({"v":1,"agent":"codex","event":"E","log":"/r","tool_use":"c","why":"exit","keys":["call_id","reason","rollout_path"]})"},
      {"keys in byte order, once each", {"--agent", "claude", "--event", "E"}, R"({"b":1,"a":2,"C":3,"a":4})",
       R"({"v":1,"agent":"claude","event":"E","keys":["C","a","b"]})"},
      {"nested values never leak", {"--agent", "claude", "--event", "E"}, R"({"x":{"cwd":"/n"}})",
       R"({"v":1,"agent":"claude","event":"E","keys":["x"]})"},
      {"non-ASCII stays UTF-8", {"--agent", "claude", "--event", "E"}, R"({"cwd":"/w/한글"})",
       R"({"v":1,"agent":"claude","event":"E","cwd":"/w/한글","keys":["cwd"]})"},
      // A Stop counts the background work it leaves running: the elements of
      // its list, not what they hold.
      {"background tasks counted", {"--agent", "claude", "--event", "Stop"},
       R"({"background_tasks":[{"id":"a1","type":"agent","tools":["Read","Grep"]},[1,2,3],"shell"],"x":[9]})",
       R"({"v":1,"agent":"claude","event":"Stop","background":3,"keys":["background_tasks","x"]})"},
      {"no background tasks", {"--agent", "claude", "--event", "Stop"}, R"({"background_tasks":[ ]})",
       R"({"v":1,"agent":"claude","event":"Stop","background":0,"keys":["background_tasks"]})"},
      {"background tasks not a list", {"--agent", "claude", "--event", "Stop"}, R"({"background_tasks":{"a":[1]}})",
       R"({"v":1,"agent":"claude","event":"Stop","keys":["background_tasks"]})"},
      {"the last background tasks count", {"--agent", "claude", "--event", "Stop"},
       R"({"background_tasks":[1,2],"background_tasks":null})",
       R"({"v":1,"agent":"claude","event":"Stop","keys":["background_tasks"]})"},
      {"a nested list is not the top one", {"--agent", "claude", "--event", "Stop"},
       R"({"x":{"background_tasks":[1]}})", R"({"v":1,"agent":"claude","event":"Stop","keys":["x"]})"},
  };
  // Each case gets its own HookEnv, so one case's line cannot show up in the next case's log.
  for (const auto& c : cases) {
    HookEnv h;
    auto lines = h.run(c.args, c.input);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    auto ev = parse_line(lines[0]);
    // These members differ from run to run (clock, process ids, start time), so they are removed
    // before the compact text is compared.
    for (const char* k : {"t", "ppid", "agent_pid", "agent_start"}) ev.erase(k);
    EXPECT_EQ(json::dump_compact(ev), c.expect) << c.name;
  }
}

// 1024 bytes is the longest value kept; at 1025 bytes the member is dropped. A hook_event_name
// that is too long lets --event "E" stand. A TMUX_PANE that is too long and an empty TERM_PROGRAM
// are both left out.
TEST(HookMode, ValueLengthLimit) {
  HookEnv h;
  std::string ok(1024, 'a'), too_long(1025, 'b');
  auto lines = h.run({"--agent", "claude", "--event", "E"},
                     R"({"session_id":")" + ok + R"(","cwd":")" + too_long + R"(","hook_event_name":")" + too_long + R"("})",
                     {{"TMUX_PANE", std::string(1025, 'p')}, {"TERM_PROGRAM", ""}});
  ASSERT_EQ(lines.size(), 1u);
  auto ev = parse_line(lines[0]);
  EXPECT_EQ(ev["session"], ok);
  EXPECT_FALSE(ev.contains("cwd"));
  EXPECT_EQ(ev["event"], "E");
  EXPECT_FALSE(ev.contains("term"));  // no terminal value qualifies
}

TEST(HookMode, NothingWrittenWithoutAnAgent) {
  // In the second list the trailing --agent clears "claude", just as a trailing --event clears its
  // value in the table above. So none of the three runs has an agent.
  for (auto args : std::vector<std::vector<std::string>>{{"--event", "Stop"}, {"--agent", "claude", "--agent"}, {}}) {
    HookEnv h;
    EXPECT_TRUE(h.run(args, R"({"session_id":"s"})").empty());
    // With no agent the hook must not even create the events folder.
    EXPECT_FALSE(fs::exists(h.data / "events"));
  }
}

// The excluded file lists one folder per line, with surrounding spaces and CR trimmed and blank
// lines skipped. A cwd is dropped when it equals a listed folder or lies under it by whole path
// components, so /w/p covers /w/p/sub but not /w/pq.
TEST(HookMode, ExcludedFolders) {
  struct Case {
    std::string excluded;
    std::string cwd;
    bool dropped;
  } cases[] = {
      {"/w/p\n", "/w/p", true},
      {"/w/p\n", "/w/p/sub", true},
      {"/w/p\n", "/w/pq", false},
      {"/w/p/\n", "/w/p/sub", true},
      {"/w/p/\n", "/w/p", true},  // the folder as the user typed it, slash and all
      {"/w/p/\n", "/w/pq", false},
      {"/\n", "/anything", true},
      {"  /w/p  \r\n\n", "/w/p", true},
      {"/other\n/w/p", "/w/p/x", true},
      {"\xff/w/p\n", "/w/p", false},  // not UTF-8: nothing is excluded
  };
  for (const auto& c : cases) {
    HookEnv h;
    // Written before the run, into the data folder the hook reads.
    test::write_file(h.data / "excluded", c.excluded);
    auto lines = h.run({"--agent", "claude", "--event", "E"}, R"({"cwd":")" + c.cwd + R"("})");
    EXPECT_EQ(lines.empty(), c.dropped) << c.excluded << " / " << c.cwd;
  }
}

TEST(HookMode, OversizedInputIsCutAt8MiB) {
  HookEnv h;
  // 9 MiB of JSON: only 8 MiB are read, so it does not parse.
  std::string input = R"({"session_id":"s","pad":")" + std::string(9u << 20, 'x') + R"("})";
  auto lines = h.run({"--agent", "claude", "--event", "Stop"}, input);
  ASSERT_EQ(lines.size(), 1u);
  auto ev = parse_line(lines[0]);
  EXPECT_EQ(ev["event"], "Stop");
  EXPECT_FALSE(ev.contains("session"));
  EXPECT_FALSE(ev.contains("keys"));
}

TEST(HookMode, ExitsZeroWhenNothingCanBeWritten) {
  HookEnv h;
  // The data folder is a file: the events folder cannot be created.
  test::write_file(h.data, "not a folder");
  EXPECT_TRUE(h.run({"--agent", "claude", "--event", "Stop"}, "{}").empty());
  // Status-line mode is quiet too.
  auto out = test::run_hook({"statusline"}, "{}", h.env, h.unset);
  EXPECT_EQ(out.exit_code, 0);
}

TEST(HookMode, TornLastLineGetsItsOwnLine) {
  HookEnv h;
  h.run({"--agent", "claude", "--event", "A"}, "{}");
  auto files = h.all_lines();
  ASSERT_EQ(files.size(), 1u);
  fs::path day;
  // The log holds a single day file at this point, so the loop leaves `day` set to its path.
  for (const auto& e : fs::directory_iterator(h.data / "events")) day = e.path();
  // Adds a partial record with no newline, like a write cut off midway.
  test::write_file(day, test::read_file(day) + "{\"v\":1,\"t\":");
  auto lines = h.run({"--agent", "claude", "--event", "B"}, "{}");
  // The torn text stays as a line of its own, and the next event starts on a fresh line, whole and
  // parseable.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"v\":1,\"t\":");
  EXPECT_EQ(parse_line(lines[2])["event"], "B");
}

// Each of the 50 lines is over 21 KB. If two writes were interleaved, a line would fail to parse
// or the count would change, and the distinct sessions show that no line was lost or doubled.
TEST(HookMode, FiftyConcurrentHooksLeaveFiftyWholeLines) {
  HookEnv h;
  // A large input makes each line long enough that interleaving would show.
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    // The threads share `h` by reference and only read its env and unset lists, passing them
    // straight to run_hook.
    threads.emplace_back([&h, i] {
      std::string input = R"({"session_id":"s)" + std::to_string(i) + R"(","cwd":")" + std::string(1000, 'c') +
                          R"(","tool_input":{"x":")" + std::string(20000, 'y') + R"("}})";
      auto out = test::run_hook({"--agent", "claude", "--event", "PreToolUse"}, input, h.env, h.unset);
      EXPECT_EQ(out.exit_code, 0);
    });
  }
  for (auto& t : threads) t.join();
  auto lines = h.all_lines();
  ASSERT_EQ(lines.size(), 50u);
  std::set<std::string> sessions;
  for (const auto& l : lines) sessions.insert(parse_line(l)["session"].get<std::string>());
  EXPECT_EQ(sessions.size(), 50u);
}

// Calls the line builder directly with 86399999 ms, the last millisecond of the first UTC day, and
// 86400000 ms, the first of the second. `t` is written as given, and ms_to_date splits the two
// days at that point.
TEST(HookMode, UtcDayBoundary) {
  hook::HookArgs a;
  a.has_agent = true;
  a.agent = "claude";
  std::string none;
  auto late = hook::build_event_line(a, "{}", {86400000 - 1, 1}, &none);
  auto early = hook::build_event_line(a, "{}", {86400000, 1}, &none);
  EXPECT_EQ(ms_to_date(86400000 - 1), "1970-01-01");
  EXPECT_EQ(ms_to_date(86400000), "1970-01-02");
  EXPECT_NE(late.find("\"t\":86399999"), std::string::npos);
  EXPECT_NE(early.find("\"t\":86400000"), std::string::npos);
}

// The hook program finds the data folder by the app's rule: its event lands
// where the app reads, whatever the environment says.
TEST(HookMode, DataFolderRuleTable) {
  // For each case the test builds a new home and sets or clears KELTO_HOME and XDG_DATA_HOME as
  // the case says, with at_home placing the given paths under that home. The event must then turn
  // up in the folder the case expects.
  for (const auto& c : test::data_folder_cases()) {
    SCOPED_TRACE(c.what);
    fs::path home = test::scratch_dir();
    std::vector<std::pair<std::string, std::string>> env{{"HOME", home.string()}};
    std::vector<std::string> unset{"TERM_PROGRAM", "VIMO_PANE_KEY", "TMUX_PANE", "ITERM_SESSION_ID"};
    if (c.kelto_home) env.emplace_back("KELTO_HOME", test::at_home(*c.kelto_home, home));
    else unset.push_back("KELTO_HOME");
    if (c.xdg_data_home) env.emplace_back("XDG_DATA_HOME", test::at_home(*c.xdg_data_home, home));
    else unset.push_back("XDG_DATA_HOME");
    // Makes the former data folder exist, for the cases where its presence changes the answer.
    if (c.former_exists) fs::create_directories(home / "Library/Application Support/kelto");
    auto out = test::run_hook({"--agent", "claude", "--event", "Stop"}, R"({"session_id":"s1","cwd":"/w"})", env, unset);
    EXPECT_EQ(out.exit_code, 0);
    fs::path events = fs::path(test::at_home(c.expected, home)) / "events";
    std::error_code ec;
    // If the folder is missing, is_empty sets `ec`, so the check that follows fails and names the
    // folder.
    EXPECT_FALSE(fs::is_empty(events, ec)) << events;
    EXPECT_FALSE(ec) << events;
  }
}

// The agents run a hook command through a shell of their own that ends with
// the hook: the event names the agent behind that shell, with its start
// time, so the board can tell whether the agent still runs. A shell that runs
// some other command of the user's is itself the process that ran the hook.
TEST(HookMode, TheAgentBehindItsShell) {
  HookEnv h;
  // run_shell is given no environment here, so these are set in the test's own environment, for
  // the shell and the hook to inherit.
  test::set_env("HOME", h.home.string());
  test::set_env("KELTO_HOME", h.data.string());
  const std::string program = shell_quote(KELTO_HOOK_BIN);
  const uint32_t self = static_cast<uint32_t>(::getpid());
  struct Case {
    std::string command;
    // In the first two commands the hook is the shell's last command, so the shell's parent (this
    // test) is taken as the agent. In the third the shell goes on after the hook, so the shell is
    // the agent.
    bool behind_shell;  // the agent is this test, the shell's parent
  } cases[] = {
      {hook_command(Agent::codex, "PermissionRequest", KELTO_HOOK_BIN), true},
      {"[ -x " + program + " ] && " + program + " --agent codex --event Stop || true # wrenfold  ", true},
      {program + " --agent codex --event Stop; echo done >/dev/null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The log grows across the cases, so each case counts the lines that were there before it ran.
    size_t before = h.all_lines().size();
    auto r = test::run_shell(c.command, R"({"session_id":"s1","hook_event_name":"PermissionRequest"})");
    ASSERT_TRUE(r.success()) << r.err;
    auto lines = h.all_lines();
    ASSERT_EQ(lines.size(), before + 1);
    auto ev = parse_line(lines.back());
    const uint32_t shell = ev["ppid"].get<uint32_t>();
    // `ppid` is always the shell here, never the test.
    EXPECT_NE(shell, self);
    if (c.behind_shell) {
      EXPECT_EQ(ev["agent_pid"], self);
      EXPECT_EQ(ev["agent_start"], *process_start_text(self));
    } else {
      EXPECT_EQ(ev["agent_pid"], shell);
      // Only the type is checked: the shell's start time is not known to the test.
      EXPECT_TRUE(ev["agent_start"].is_string());
    }
  }
}

// Codex 0.177.3 runs every hook from its app-server daemon, which serves
// every screen of its CODEX_HOME and outlives them all: the event names no
// process rather than one that tells nothing of the session.
TEST(HookMode, CodexSharedDaemonIsNoSessionsProcess) {
  HookEnv h;
  test::set_env("HOME", h.home.string());
  test::set_env("KELTO_HOME", h.data.string());
  // A symlink to /bin/sh under the name "codex", so the process that runs the hook's shell carries
  // that name and the case's arguments.
  const fs::path codex = h.home / "bin/codex";
  fs::create_directories(codex.parent_path());
  fs::create_symlink("/bin/sh", codex);
  // The hook command is put in the environment and expanded by the inner shell, so it needs no
  // quoting inside the -c text.
  test::set_env("HOOK_COMMAND", hook_command(Agent::codex, "Stop", KELTO_HOOK_BIN));
  struct Case {
    std::string args;
    bool named;
  } cases[] = {
      {"app-server --listen unix:// --managed-daemon", false},
      {"app-server --listen unix://", true},  // a server of one client's own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    size_t before = h.all_lines().size();
    // The "codex" process runs the hook's shell, and goes on after it.
    auto r = test::run_shell(shell_quote(codex.string()) + " -c 'sh -c \"$HOOK_COMMAND\"; true' " + c.args,
                             R"({"session_id":"s1","hook_event_name":"Stop"})");
    ASSERT_TRUE(r.success()) << r.err;
    auto lines = h.all_lines();
    ASSERT_EQ(lines.size(), before + 1);
    auto ev = parse_line(lines.back());
    // With --managed-daemon the event carries no agent process at all. Without it, the "codex"
    // process is named along with its start time.
    EXPECT_EQ(ev.contains("agent_pid"), c.named);
    EXPECT_EQ(ev.contains("agent_start"), c.named);
  }
}
