/*
 * Tests the board's session-registry layer against real files and real processes.
 * read_session_registry parses the per-process JSON files under each root's sessions directory.
 * process_start_text and list_process_starts read /proc to tell which registry pids still run as
 * the same process. apply_registry then merges the live entries into a SessionMap that apply_event
 * built earlier, and returns a RegistryView of live sessions, titles and registry-only rows. Table
 * cases check how a status, its timestamp, a pending call and an interrupt settled by
 * settle_claude_interrupt combine into a record's state, state_since, pending call and needs_ack.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "board/board.h"
#include "shared/text.h"
#include "support.h"

// posix_spawn takes the environment explicitly, so children get the test's own environment through
// this declaration.
extern char** environ;

using namespace kelto;
namespace fs = std::filesystem;

namespace {

// A child that sleeps until killed.
class Child {
 public:
  // The single argument "30" keeps a sleep-like program alive for thirty seconds, which is longer
  // than any test here needs. A failed spawn is reported as a test failure, not an exception, so
  // the object still exists and is destroyed normally.
  explicit Child(const std::string& program = "/bin/sleep") {
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  }
  // Kills and then reaps, so no child and no zombie outlives the test, even when an ASSERT returns
  // from the test body early.
  ~Child() {
    stop();
    reap();
  }
  pid_t pid() const { return pid_; }
  // Kept apart from reap so a test can observe the killed-but-unreaped zombie in between. The pid_
  // > 0 guard matters because kill with 0 or -1 addresses a process group or every permitted
  // process, not one child.
  void stop() {
    if (pid_ > 0 && !killed_) ::kill(pid_, SIGKILL);
    killed_ = true;
  }
  // waitpid blocks until the child is gone and frees its process-table slot; the flag makes a
  // second call, such as the one in the destructor, a no-op.
  void reap() {
    if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  // Stays -1 unless posix_spawn stores a pid, and the guards in stop and reap test for that.
  pid_t pid_ = -1;
  bool killed_ = false;
  bool reaped_ = false;
};

// The start text as the 22nd field of /proc/<pid>/stat, read by awk: an
// independent reading of what Claude Code writes as `procStart` here.
std::string awk_start(pid_t pid) {
  // awk splits on whitespace, so $22 is the start field only when the process name holds no space.
  // For that reason it is used only on children running /bin/sleep.
  auto out = process::run({"awk", "{print $22}", "/proc/" + std::to_string(pid) + "/stat"});
  // Trimming drops the newline that awk prints after the field.
  return std::string(text::trim(out.out));
}

// `more` is spliced in just before the closing brace, so it must begin with a comma; for example
// registry_json(5, "s-five") gives {"pid":5,"sessionId":"s-five"}. The session text is not
// escaped.
std::string registry_json(uint32_t pid, const std::string& session, const std::string& more = "") {
  return "{\"pid\":" + std::to_string(pid) + ",\"sessionId\":\"" + session + "\"" + more + "}";
}

}  // namespace

// Of the ten paths only 1.json and 5.json yield entries. Skipped are: text that is not JSON, a
// missing pid, a missing sessionId, a top-level array, a pid of 4294967296 (one past the uint32
// range), a directory named like a file, and the names ending .json.bak and .JSON.
TEST(BoardRegistry, ParsesEntriesAndSkipsBadFiles) {
  fs::path dir = test::scratch_dir();
  fs::path sessions = dir / "sessions";
  test::write_file(sessions / "1.json",
                   registry_json(1, "s-one",
                                 ",\"cwd\":\"/w/a\",\"procStart\":\"115558\",\"status\":\"busy\",\"updatedAt\":5,"
                                 "\"statusUpdatedAt\":7,\"name\":\"fix the bug\",\"logPath\":\"/t/x.jsonl\","
                                 "\"waitingFor\":null,\"extra\":[1,2]"));
  test::write_file(sessions / "2.json", "not json");
  test::write_file(sessions / "3.json", "{\"sessionId\":\"no-pid\"}");
  test::write_file(sessions / "4.json", "{\"pid\":4}");
  test::write_file(sessions / "5.json", registry_json(5, "s-five", ",\"cwd\":7,\"updatedAt\":-3,\"name\":null"));
  test::write_file(sessions / "6.json.bak", registry_json(6, "s-six"));
  test::write_file(sessions / "7.JSON", registry_json(7, "s-seven"));
  test::write_file(sessions / "8.json", "{\"pid\":4294967296,\"sessionId\":\"big\"}");
  test::write_file(sessions / "9.json", "[1]");
  fs::create_directories(sessions / "10.json");

  // Each root is searched under its sessions subdirectory, and a root that does not exist
  // contributes nothing instead of failing the read.
  auto entries = read_session_registry({dir, dir / "missing"});
  ASSERT_EQ(entries.size(), 2u);
  // Directory order is unspecified, so the entries are sorted by pid before being checked by
  // position.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  const RegistryEntry& a = entries[0];
  EXPECT_EQ(a.pid, 1u);
  EXPECT_EQ(a.session_id, "s-one");
  EXPECT_EQ(a.cwd, "/w/a");
  EXPECT_EQ(a.proc_start, "115558");
  EXPECT_EQ(a.status, "busy");
  EXPECT_EQ(a.name, "fix the bug");
  EXPECT_EQ(a.log_path, "/t/x.jsonl");
  EXPECT_EQ(a.waiting_for, std::nullopt);
  // statusUpdatedAt (7) wins over updatedAt (5); when only updated_at is set, as with c below,
  // time() falls back to it (9).
  EXPECT_EQ(a.time(), 7u);
  // Members of the wrong type count as absent.
  const RegistryEntry& b = entries[1];
  EXPECT_EQ(b.session_id, "s-five");
  EXPECT_EQ(b.cwd, std::nullopt);
  EXPECT_EQ(b.name, std::nullopt);
  // updatedAt of -3 does not fit an unsigned time, so it is treated as absent and time() reports
  // 0.
  EXPECT_EQ(b.time(), 0u);

  RegistryEntry c;
  c.updated_at = 9;
  EXPECT_EQ(c.time(), 9u);
}

// Compares process_start_text with the awk reading for a plain child, then with a hand-split /proc
// stat line for a child whose name holds spaces and parentheses. A zombie, a reaped pid and pid 0
// must all give no start.
TEST(BoardRegistry, ProcessStartOfARealChild) {
  Child child;
  auto start = process_start_text(static_cast<uint32_t>(child.pid()));
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(*start, awk_start(child.pid()));
  // The start text must also parse as an unsigned decimal number, as /proc reports it.
  EXPECT_TRUE(text::parse_u64(*start).has_value());

  // The process name may hold spaces and parentheses: fields count from the
  // last ")".
  fs::path odd = test::scratch_dir() / "x) y (z";
  // The kernel shows the executable's name in parentheses in the stat line, truncated to 15 bytes.
  // "x) y (z" is 7 bytes, so it appears whole.
  fs::copy_file("/bin/sleep", odd);
  Child named(odd.string());
  auto odd_start = process_start_text(static_cast<uint32_t>(named.pid()));
  ASSERT_TRUE(odd_start.has_value());
  std::string stat = test::read_file("/proc/" + std::to_string(named.pid()) + "/stat");
  // The match includes the space after the closing parenthesis, so after + 10 (the length of "(x)
  // y (z) ") lands exactly on the state field.
  size_t after = stat.find("(x) y (z) ");
  ASSERT_NE(after, std::string::npos);
  std::istringstream fields(stat.substr(after + 10));
  std::string field;
  // Twenty reads cover fields 3 to 22, and the last value left in `field` is field 22.
  for (int i = 3; i <= 22; ++i) fields >> field;  // state is the 3rd field
  EXPECT_EQ(*odd_start, field);

  // Only SIGKILL is sent here; the child stays unreaped until reap below.
  child.stop();
  // Killed but not yet reaped: a zombie runs no more.
  for (int i = 0; i < 200 && process_start_text(static_cast<uint32_t>(child.pid())); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(process_start_text(static_cast<uint32_t>(child.pid())), std::nullopt);
  child.reap();
  // Once reaped, the pid has no /proc entry at all, which must also read as no start.
  EXPECT_EQ(process_start_text(static_cast<uint32_t>(child.pid())), std::nullopt);
  EXPECT_EQ(process_start_text(0), std::nullopt);
}

// Three entries share one live pid: one with the matching start, one with a stale start, and one
// with no start. The test checks which of them count before and after the child dies.
TEST(BoardRegistry, AliveTestAgainstARealChild) {
  Child child;
  const uint32_t pid = static_cast<uint32_t>(child.pid());
  const std::string start = awk_start(child.pid());
  fs::path dir = test::scratch_dir();
  test::write_file(dir / "sessions" / (std::to_string(pid) + ".json"),
                   registry_json(pid, "live-one", ",\"procStart\":\"" + start + "\",\"name\":\"작업\""));
  // Same pid, another start: a reused process id.
  test::write_file(dir / "sessions/reused.json", registry_json(pid, "old-one", ",\"procStart\":\"1\",\"name\":\"old\""));
  // No start text: the pid alone decides.
  test::write_file(dir / "sessions/bare.json", registry_json(pid, "bare-one"));

  auto entries = read_session_registry({dir});
  ProcessStarts starts = list_process_starts(entries);
  // Starts are keyed by pid, so three entries with one pid give a single entry.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts.at(pid), start);

  SessionMap m;
  RegistryView v = apply_registry(entries, starts, m);
  // "old-one" is dropped because its start "1" differs from the live one, and "bare-one" is kept
  // on the pid alone.
  EXPECT_EQ(v.alive_sessions, (std::set<std::string, std::less<>>{"bare-one", "live-one"}));
  // Only live entries that carry a name give a title: "old" belongs to a dead entry and "bare-one"
  // has no name.
  EXPECT_EQ(v.registry_titles.size(), 1u);
  EXPECT_EQ(v.registry_titles.at("live-one"), "작업");
  // The map was empty, so both live sessions are rows created by the registry alone.
  EXPECT_EQ(v.from_registry_only, 2u);
  EXPECT_EQ(m.size(), 2u);

  child.stop();
  child.reap();
  // After the reap the pid has no start, so even the entry without a start text counts as dead and
  // adds no row.
  starts = list_process_starts(entries);
  EXPECT_TRUE(starts.empty());
  SessionMap after;
  v = apply_registry(entries, starts, after);
  EXPECT_TRUE(v.alive_sessions.empty());
  EXPECT_TRUE(after.empty());
}

// A doubled inner space and a trailing space still match the live start, while a one-second
// difference in the same text does not.
TEST(BoardRegistry, StartTextsCompareUpToWhitespace) {
  RegistryEntry e;
  e.pid = 10;
  e.session_id = "s";
  e.proc_start = "Mon  Jan 5 10:00:00 2026 ";
  ProcessStarts starts{{10, "Mon Jan 5 10:00:00 2026"}};
  SessionMap m;
  EXPECT_EQ(apply_registry({e}, starts, m).alive_sessions.size(), 1u);
  e.proc_start = "Mon Jan 5 10:00:01 2026";
  SessionMap m2;
  EXPECT_TRUE(apply_registry({e}, starts, m2).alive_sessions.empty());
}

// Each case applies one registry entry to a map that is either empty or built from events, and
// states the expected state, state_since and whether a pending call survives.
TEST(BoardRegistry, ApplyMovesStates) {
  // The entry has pid 10 and no proc_start, so against starts {10: "1"} it counts as alive on its
  // pid alone.
  auto entry = [](std::string session, const char* status, uint64_t t, const char* waiting = nullptr) {
    RegistryEntry e;
    e.pid = 10;
    e.session_id = std::move(session);
    if (status) e.status = status;
    e.status_updated_at = t;
    if (waiting) e.waiting_for = waiting;
    return e;
  };
  // Passing tool_use gives the event a tool call, which a PermissionRequest leaves pending on the
  // record.
  auto with_event = [](const char* name, uint64_t t, const char* tool_use = nullptr) {
    SessionMap m;
    Event ev;
    ev.t = t;
    ev.agent = "claude";
    ev.event = name;
    ev.session = "s";
    if (tool_use) {
      ev.tool_use = tool_use;
      ev.tool = "Bash";
    }
    apply_event(m, ev);
    return m;
  };
  // A later event of the session that leaves its state alone.
  auto then = [](SessionMap m, const char* name, uint64_t t, const char* note = nullptr) {
    Event ev;
    ev.t = t;
    ev.agent = "claude";
    ev.event = name;
    ev.session = "s";
    ev.subagent_id = "sub";
    if (note) ev.note = note;
    apply_event(m, ev);
    return m;
  };
  // Rules traced below: a registry status applies only when its time is not older than the
  // session's last state-changing event. Stop at 150 beats busy at 100, while Stop at 100 ties
  // with busy at 100 and busy wins. An unknown status leaves the event state and its time (50)
  // alone. idle and shell end a running turn and drop a permission, but leave failed as it is.
  const ProcessStarts starts{{10, "1"}};
  struct Case {
    const char* what;
    SessionMap map;
    RegistryEntry e;
    SessionState state;
    uint64_t since;
    bool pending;
  };
  std::vector<Case> cases;
  cases.push_back({"registry only, busy", {}, entry("s", "busy", 100), SessionState::running, 100, false});
  cases.push_back({"registry only, no status", {}, entry("s", nullptr, 100), SessionState::turn_done, 100, false});
  cases.push_back({"waiting without what", {}, entry("s", "waiting", 100), SessionState::permission, 100, false});
  cases.push_back(
      {"waiting for input", {}, entry("s", "waiting", 100, "input needed"), SessionState::question, 100, false});
  cases.push_back({"waiting for other", {}, entry("s", "waiting", 100, "permission"), SessionState::permission, 100,
                   false});
  cases.push_back({"unknown status", with_event("UserPromptSubmit", 50), entry("s", "sleeping", 100),
                   SessionState::running, 50, false});
  cases.push_back({"idle ends a running turn", with_event("UserPromptSubmit", 50), entry("s", "idle", 100),
                   SessionState::turn_done, 100, false});
  cases.push_back({"shell: at the prompt, a background shell runs on", with_event("UserPromptSubmit", 50),
                   entry("s", "shell", 100), SessionState::turn_done, 100, false});
  cases.push_back({"shell drops a permission", with_event("PermissionRequest", 50, "a"), entry("s", "shell", 100),
                   SessionState::turn_done, 100, false});
  cases.push_back({"idle drops a permission", with_event("PermissionRequest", 50, "a"), entry("s", "idle", 100),
                   SessionState::turn_done, 100, false});
  cases.push_back({"idle leaves failed", with_event("StopFailure", 50), entry("s", "idle", 100), SessionState::failed,
                   50, false});
  cases.push_back({"busy drops a pending call", with_event("PermissionRequest", 50, "a"), entry("s", "busy", 100),
                   SessionState::running, 100, false});
  cases.push_back({"waiting keeps the pending call", with_event("PermissionRequest", 50, "a"),
                   entry("s", "waiting", 100), SessionState::permission, 50, true});
  cases.push_back({"older than the last event", with_event("Stop", 150), entry("s", "busy", 100),
                   SessionState::turn_done, 150, false});
  cases.push_back({"equal to the last event", with_event("Stop", 100), entry("s", "busy", 100), SessionState::running,
                   100, false});
  // Only events that speak to the state outdate a status.
  const SessionMap asked = with_event("PreToolUse", 50);
  cases.push_back({"waiting, then another notification", then(asked, "Notification", 150, "idle_prompt"),
                   entry("s", "waiting", 100, "permission prompt"), SessionState::permission, 100, false});
  cases.push_back({"waiting, then a subagent ends", then(asked, "SubagentStop", 150),
                   entry("s", "waiting", 100, "permission prompt"), SessionState::permission, 100, false});
  cases.push_back({"waiting, then an unknown event", then(asked, "Elicitation", 150),
                   entry("s", "waiting", 100, "permission prompt"), SessionState::permission, 100, false});
  cases.push_back({"waiting, then the tool's result", then(asked, "PostToolUse", 150),
                   entry("s", "waiting", 100, "permission prompt"), SessionState::running, 50, false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Records whether events already made the record; only otherwise does the registry count the
    // row as its own.
    bool had = !c.map.empty();
    RegistryView v = apply_registry({c.e}, starts, c.map);
    EXPECT_EQ(v.from_registry_only, had ? 0u : 1u);
    const SessionRecord& r = c.map.at({"claude", "s"});
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.state_since, c.since);
    EXPECT_EQ(r.pending.has_value(), c.pending);
    // A row made by the registry alone must never ask to be acknowledged.
    EXPECT_FALSE(r.needs_ack && !had);
  }
}

// A registry status older than the last event does not change the state, but the entry still fills
// in a cwd the events lacked and gives the title. The log taken from the event is kept.
TEST(BoardRegistry, FillsPlaceAndTitleEvenWhenOlder) {
  SessionMap m;
  Event ev;
  ev.t = 500;
  ev.agent = "claude";
  ev.event = "Stop";
  ev.session = "s";
  ev.log = "/from/event.jsonl";
  apply_event(m, ev);
  // A codex session of the same id is not the registry's.
  ev.agent = "codex";
  // The same session id under agent "codex" is a separate key, and the check at the end shows the
  // registry leaves it untouched.
  apply_event(m, ev);

  RegistryEntry e;
  e.pid = 10;
  e.session_id = "s";
  e.cwd = "/w/reg";
  e.log_path = "/from/registry.jsonl";
  e.name = "title";
  e.status = "busy";
  e.updated_at = 100;
  // The entry has no proc_start, so any start text for pid 10 makes it alive.
  RegistryView v = apply_registry({e}, {{10, "x"}}, m);
  const SessionRecord& r = m.at({"claude", "s"});
  EXPECT_EQ(r.cwd, "/w/reg");
  EXPECT_EQ(r.log, "/from/event.jsonl");
  // busy at 100 is older than Stop at 500, so the Stop's turn_done stays, along with the needs_ack
  // it set.
  EXPECT_EQ(r.state, SessionState::turn_done);
  EXPECT_TRUE(r.needs_ack);
  EXPECT_EQ(v.registry_titles.at("s"), "title");
  EXPECT_EQ(v.from_registry_only, 0u);
  EXPECT_EQ(m.at({"codex", "s"}).cwd, std::nullopt);

  // A registry-only session takes its place from the entry.
  SessionMap fresh;
  apply_registry({e}, {{10, "x"}}, fresh);
  const SessionRecord& f = fresh.at({"claude", "s"});
  EXPECT_EQ(f.cwd, "/w/reg");
  EXPECT_EQ(f.log, "/from/registry.jsonl");
  // With no events, the entry's updated_at (100) serves as both the first and the last event time.
  EXPECT_EQ(f.first_event_at, 100u);
  EXPECT_EQ(f.last_event_at, 100u);
}

namespace {

// An event of session "s" sent by the Claude process `pid`.
Event process_event(const char* name, uint64_t t, uint32_t pid) {
  // agent_start is the pid's decimal text, which is the same text the tests below store in
  // ProcessStarts for that pid. This ties each event to the registry file of the process that sent
  // it.
  Event ev;
  ev.t = t;
  ev.agent = "claude";
  ev.event = name;
  ev.session = "s";
  ev.agent_pid = pid;
  ev.agent_start = std::to_string(pid);
  return ev;
}

// The registry file of the process `pid`, for session "s".
RegistryEntry process_status(uint32_t pid, const char* status, uint64_t t, const char* waiting = nullptr) {
  RegistryEntry e;
  e.pid = pid;
  e.session_id = "s";
  e.status = status;
  e.status_updated_at = t;
  if (waiting) e.waiting_for = waiting;
  return e;
}

}  // namespace

// One Claude session in two processes (`claude -c`, `claude --resume <id>` or
// `claude -c -p` in a second terminal): the registry holds a file per
// process, one session id, each its own status, and each process sends its
// own events. A wait in either holds until that process answers it; the
// session ends with its last process.
TEST(BoardRegistry, ASessionIsItsLiveProcesses) {
  constexpr uint32_t A = 10, B = 20;
  struct Ev {
    const char* name;
    uint64_t t;
    uint32_t pid;
    uint64_t background = 0;
    const char* call = nullptr;  // tool_use id
    const char* tool = nullptr;
  };
  struct Reg {
    uint32_t pid;
    const char* status;
    uint64_t t;
    const char* waiting = nullptr;
  };
  // The transcript's latest "[Request interrupted by user…]" line, and the
  // call it stopped (none: Escape while the model wrote).
  struct Interrupted {
    uint64_t t = 0;
    const char* call = nullptr;
  };
  // A asks leave for its call "a"; B, opened on the same session, for "b".
  const std::vector<Ev> both_ask = {{"UserPromptSubmit", 40, A},   {"PreToolUse", 45, A, 0, "a"},
                                    {"PermissionRequest", 50, A},  {"SessionStart", 100, B},
                                    {"UserPromptSubmit", 120, B},  {"PreToolUse", 125, B, 0, "b"},
                                    {"PermissionRequest", 130, B}};
  struct Case {
    const char* what;
    std::vector<Ev> events;
    std::vector<Reg> registry;  // the files of the processes that run
    SessionState state;
    bool needs_ack;
    std::optional<Interrupted> interrupted = std::nullopt;
  } cases[] = {
      {"A waits, B opened on the same session and idle",
       {{"UserPromptSubmit", 40, A}, {"PermissionRequest", 50, A}, {"SessionStart", 100, B}},
       {{A, "waiting", 60, "permission prompt"}, {B, "idle", 110}},
       SessionState::permission, false},
      {"the same, B listed first",
       {{"UserPromptSubmit", 40, A}, {"PermissionRequest", 50, A}, {"SessionStart", 100, B}},
       {{B, "idle", 110}, {A, "waiting", 60, "permission prompt"}},
       SessionState::permission, false},
      {"A waits, B's one-shot turn ran and ended",
       {{"UserPromptSubmit", 40, A},
        {"PermissionRequest", 50, A},
        {"SessionStart", 100, B},
        {"UserPromptSubmit", 110, B},
        {"Stop", 150, B},
        {"SessionEnd", 160, B}},
       {{A, "waiting", 60, "permission prompt"}},
       SessionState::permission, true},
      {"A waits, B exited",
       {{"UserPromptSubmit", 40, A}, {"PermissionRequest", 50, A}, {"SessionStart", 100, B}, {"SessionEnd", 200, B}},
       {{A, "waiting", 60, "permission prompt"}},
       SessionState::permission, false},
      {"A's turn unread, B resumed and exited",
       {{"UserPromptSubmit", 40, A}, {"Stop", 50, A}, {"SessionStart", 100, B}, {"SessionEnd", 200, B}},
       {{A, "idle", 60}},
       SessionState::turn_done, true},
      {"A answered its wait: its own event outdates its status",
       {{"UserPromptSubmit", 40, A}, {"PermissionRequest", 50, A}, {"SessionStart", 100, B}, {"PostToolUse", 300, A}},
       {{A, "waiting", 60, "permission prompt"}, {B, "idle", 110}},
       SessionState::running, false},
      {"A works on after B's prompt came back",
       {{"SessionStart", 30, B}, {"UserPromptSubmit", 40, A}},
       {{A, "busy", 45}, {B, "idle", 110}},
       SessionState::running, false},
      {"B opens /model while A's turn is in flight",
       {{"SessionStart", 30, B}, {"UserPromptSubmit", 40, A}},
       {{A, "busy", 45}, {B, "waiting", 110, "dialog open"}},
       SessionState::running, false},
      {"B works while A idles",
       {{"UserPromptSubmit", 40, A}, {"Stop", 50, A}, {"SessionStart", 100, B}, {"UserPromptSubmit", 120, B}},
       {{A, "idle", 60}, {B, "busy", 125}},
       SessionState::running, false},
      {"A's own end, its file not yet gone",
       {{"UserPromptSubmit", 40, A}, {"Stop", 50, A}, {"SessionEnd", 200, A}},
       {{A, "idle", 60}},
       SessionState::ended, true},
      {"B started with -c while A's turn runs, and idles",
       {{"UserPromptSubmit", 40, A}, {"PreToolUse", 50, A, 0, "a"}, {"SessionStart", 100, B}},
       {{A, "busy", 45}, {B, "idle", 110}},
       SessionState::running, false},
      {"B declines its own approval while A waits",
       both_ask,
       {{A, "waiting", 48, "permission prompt"}, {B, "idle", 195}},
       SessionState::permission, false, Interrupted{200, "b"}},
      {"B declines its own approval while A waits on a question",
       {{"UserPromptSubmit", 40, A},
        {"PreToolUse", 45, A, 0, "a", "AskUserQuestion"},
        {"SessionStart", 100, B},
        {"UserPromptSubmit", 120, B},
        {"PreToolUse", 125, B, 0, "b"},
        {"PermissionRequest", 130, B}},
       {{A, "waiting", 48, "input needed"}, {B, "idle", 195}},
       SessionState::question, false, Interrupted{200, "b"}},
      {"B stops what its model writes while A waits",
       {{"UserPromptSubmit", 40, A},
        {"PreToolUse", 45, A, 0, "a"},
        {"PermissionRequest", 50, A},
        {"SessionStart", 100, B},
        {"UserPromptSubmit", 120, B}},
       {{A, "waiting", 48, "permission prompt"}, {B, "idle", 195}},
       SessionState::permission, false, Interrupted{200}},
      {"A declines while B waits",
       both_ask,
       {{A, "idle", 195}, {B, "waiting", 128, "permission prompt"}},
       SessionState::permission, false, Interrupted{200, "a"}},
      {"B declines its own approval while A's command runs",
       both_ask,
       {{A, "busy", 60}, {B, "idle", 195}},
       SessionState::running, false, Interrupted{200, "b"}},
      {"A declines its own approval, B idle",
       {{"SessionStart", 30, B}, {"UserPromptSubmit", 40, A}, {"PreToolUse", 45, A, 0, "a"}, {"PermissionRequest", 50, A}},
       {{A, "idle", 195}, {B, "idle", 35}},
       SessionState::turn_done, false, Interrupted{200, "a"}},
  };
  // The order is fixed: events build the record, the interrupt is settled on that record, and only
  // then is the registry applied to it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionMap m;
    for (const Ev& e : c.events) {
      Event ev = process_event(e.name, e.t, e.pid);
      if (e.background) ev.background = e.background;
      if (e.call) ev.tool_use = e.call;
      // Events without a named tool are given "Bash"; AskUserQuestion is named explicitly where a
      // question, not a permission, is expected.
      ev.tool = e.tool ? e.tool : "Bash";
      apply_event(m, ev);
    }
    if (c.interrupted) {
      ClaudeRun run;
      run.interrupted_at = c.interrupted->t;
      if (c.interrupted->call) run.interrupted_call = c.interrupted->call;
      settle_claude_interrupt(m.at({"claude", "s"}), run);
    }
    std::vector<RegistryEntry> entries;
    ProcessStarts starts;
    for (const Reg& r : c.registry) {
      entries.push_back(process_status(r.pid, r.status, r.t, r.waiting));
      // Every listed process gets its pid text as its start, matching the agent_start of its
      // events, so every file here counts as live.
      starts[r.pid] = std::to_string(r.pid);
    }
    RegistryView v = apply_registry(entries, starts, m);
    // The session stays alive in every case, because at least one of its processes still has a
    // file.
    EXPECT_EQ(v.alive_sessions.count("s"), 1u);
    const SessionRecord& r = m.at({"claude", "s"});
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.needs_ack, c.needs_ack);
  }
}

// `claude -c` writes its registry file first with a fresh session id and no
// status, and within 40 ms with the session it continues: a look in between
// finds a session no hook and no status ever spoke of. It is no row while
// the file is newborn; a new session is one as soon as its SessionStart or
// its first status comes (about 25 ms and 140 ms after the file), and a file
// that never says a status (an older Claude Code) once it is older.
TEST(BoardRegistry, ANewbornFileThatSaidNothingIsNoSessionYet) {
  // fresh has a start time but no status and no events; at age 30 ms it makes no row and is not
  // alive, while A's entry for "s" goes on as before.
  constexpr uint32_t A = 10, B = 20;
  const uint64_t born = 1000000;
  RegistryEntry fresh;
  fresh.pid = B;
  fresh.session_id = "fresh";
  fresh.started_at = born;
  const ProcessStarts starts{{A, "10"}, {B, "20"}};
  SessionMap m;
  apply_event(m, process_event("UserPromptSubmit", 40, A));
  // The last argument is the time of the look, on the same millisecond clock as started_at, so
  // born + 30 means the file is 30 ms old.
  RegistryView v = apply_registry({process_status(A, "busy", 45), fresh}, starts, m, nullptr, born + 30);
  EXPECT_EQ(m.count({"claude", "fresh"}), 0u);
  EXPECT_EQ(v.alive_sessions, (std::set<std::string, std::less<>>{"s"}));
  EXPECT_EQ(v.from_registry_only, 0u);

  struct Case {
    const char* what;
    bool started;     // its SessionStart came
    bool status;      // it said idle
    uint64_t at;      // the look, since the file's start
  } cases[] = {
      {"its SessionStart came", true, false, 30},
      {"it said a status", false, true, 30},
      {"older than a newborn", false, false, kRegistryNewbornMs},
  };
  // The file becomes a session in three ways: its SessionStart arrives (sent at age 20), it
  // reports a status, or it reaches exactly kRegistryNewbornMs of age with neither.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionMap later;
    if (c.started) {
      Event start = process_event("SessionStart", born + 20, B);
      // process_event always names session "s", so the SessionStart is pointed at the new file's
      // session instead.
      start.session = "fresh";
      apply_event(later, start);
    }
    RegistryEntry e = fresh;
    if (c.status) e.status = "idle";
    v = apply_registry({e}, starts, later, nullptr, born + c.at);
    EXPECT_EQ(v.alive_sessions.count("fresh"), 1u);
    EXPECT_EQ(later.count({"claude", "fresh"}), 1u);
  }
}

// The user's own dialog in an idle session (/quit asking what to do with a
// running shell, /model): the registry says `waiting` / "dialog open", and
// the row keeps what it was, unread turn and all, shell or no shell. A turn
// still in flight is another matter: the same words may be its own dialog.
TEST(BoardRegistry, TheUsersOwnDialogKeepsAnIdleSessionAsItWas) {
  struct Case {
    const char* what;
    uint64_t background;   // tasks the turn's Stop left running
    bool subagent;         // one of them a subagent still at work
    bool stopped;          // the turn ended
    SessionState state;
    bool needs_ack;
  } cases[] = {
      {"turn ended, a shell runs on", 1, false, true, SessionState::turn_done, true},
      {"turn ended, nothing runs on", 0, false, true, SessionState::turn_done, true},
      {"turn ended, a subagent works on", 1, true, true, SessionState::running, false},
      {"a turn in flight", 0, false, false, SessionState::permission, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionMap m;
    auto event = [&](const char* name, uint64_t t) {
      Event ev = process_event(name, t, 10);
      // Only the Stop carries the background count, and only SubagentStart the subagent id, the id
      // the subagent case needs in order to stay running.
      if (std::string_view(name) == "Stop") ev.background = c.background;
      if (std::string_view(name) == "SubagentStart") ev.subagent_id = "agent-1";
      apply_event(m, ev);
    };
    event("UserPromptSubmit", 40);
    if (c.subagent) event("SubagentStart", 45);
    if (c.stopped) event("Stop", 50);
    apply_registry({process_status(10, "waiting", 16 * 60000, kMenuOpen.data())}, {{10, "10"}}, m);
    const SessionRecord& r = m.at({"claude", "s"});
    EXPECT_EQ(r.state, c.state);
    // needs_ack is checked only for rows that are not running, so the subagent case expects false
    // whatever flag the record holds.
    EXPECT_EQ(r.needs_ack && r.state != SessionState::running, c.needs_ack);
  }
}
