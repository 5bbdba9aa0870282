// Codex sessions on the board, as Codex runs its hooks: the installed
// commands run through a shell of the Codex process with the client's
// payloads, and the rollout holds what no hook tells (a declined approval,
// an interrupted turn). Payloads and rollout lines follow what Codex 0.177.3
// was seen to write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "agents/install.h"
#include "board/board.h"
#include "shared/json.h"
#include "shared/time.h"
#include "support.h"
#include "transcripts.h"

extern char** environ;

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

struct Fixture {
  fs::path dir, data, claude, codex_home, work;
  Json hooks;  // the hooks of Codex's hooks.json after kelto's install

  Fixture() {
    dir = test::scratch_dir();
    data = dir / "data";
    claude = dir / "home/.claude";
    codex_home = dir / "home/.codex";
    work = dir / "work/api";
    fs::create_directories(data);
    fs::create_directories(claude);
    fs::create_directories(work);
    test::set_env("HOME", (dir / "home").string());
    test::set_env("KELTO_HOME", data.string());
    test::set_env("CODEX_HOME", codex_home.string());
    EXPECT_TRUE(refresh_hook_program(KELTO_HOOK_BIN).ok());
    const fs::path file = codex_home / "hooks.json";
    auto r = apply_hook_config(file, HookEdit{false, Agent::codex, hook_program_path()}, false);
    EXPECT_TRUE(r.ok()) << r.error();
    hooks = (*json::parse_ordered(test::read_file(file)))["hooks"];
  }

  BoardSources sources() const { return BoardSources{{claude}, false, true}; }

  fs::path rollout(const std::string& sid) const {
    return codex_home / "sessions/2026/12/16" / ("rollout-2026-12-16T10-00-00-" + sid + ".jsonl");
  }
  // What Codex hands a hook: the session, its rollout, the folder, the event.
  Json input(const std::string& sid, const std::string& event) const {
    return Json{{"session_id", sid}, {"transcript_path", rollout(sid).string()}, {"cwd", work.string()},
                {"hook_event_name", event}, {"model", "gpt-5.3-codex"}};
  }
  void ack(const std::string& sid, uint64_t t) const {
    std::ofstream f(data / "acks.jsonl", std::ios::binary | std::ios::app);
    f << json::dump_compact(Json{{"agent", "codex"}, {"session", sid}, {"t", t}}) << "\n";
  }
};

// A stand-in for a Codex process: it runs the installed commands of each
// event the way Codex does (a shell of its own, the payload on standard
// input), then stays until it is killed, as a session stays until the user
// quits its screen.
class FakeCodex {
 public:
  FakeCodex(const Fixture& f, const std::string& name, const std::vector<std::pair<std::string, Json>>& events) {
    const fs::path spool = f.dir / "spool" / name;
    fs::create_directories(spool);
    std::vector<std::string> args{"/bin/sh", "-c",
                                  "ready=$1; shift; for e in \"$@\"; do /bin/sh -c \"$(cat \"$e.cmd\")\" <\"$e.json\"; "
                                  "done; : >\"$ready\"; exec sleep 600",
                                  "codex", (spool / "ready").string()};
    int n = 0;
    for (const auto& [event, input] : events) {
      EXPECT_TRUE(f.hooks.contains(event)) << event << " is not installed";
      if (!f.hooks.contains(event)) continue;
      for (const Json& group : f.hooks[event])
        for (const Json& h : group["hooks"]) {
          const fs::path e = spool / std::to_string(n++);
          test::write_file(fs::path(e.string() + ".cmd"), h["command"].get<std::string>());
          test::write_file(fs::path(e.string() + ".json"), json::dump_compact(input));
          args.push_back(e.string());
        }
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
    // Every hook has run once the stand-in says so.
    for (int i = 0; i < 20000 && !fs::exists(spool / "ready"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(fs::exists(spool / "ready"));
  }
  ~FakeCodex() { quit(); }
  FakeCodex(const FakeCodex&) = delete;
  FakeCodex& operator=(const FakeCodex&) = delete;

  void quit() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

void append_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f << bytes;
}

std::string rfc3339(uint64_t ms) {
  time_t s = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string line(uint64_t t, const std::string& type, const Json& payload) {
  return json::dump_compact(Json{{"timestamp", rfc3339(t)}, {"type", type}, {"payload", payload}}) + "\n";
}

// The rollout of a turn up to the command Codex wants to run.
std::string turn_start(const Fixture& f, const std::string& sid, uint64_t t, const std::string& prompt) {
  std::string r;
  r += line(t, "session_meta",
            {{"id", sid}, {"timestamp", rfc3339(t)}, {"cwd", f.work.string()}, {"originator", "codex_cli_rs"},
             {"cli_version", "0.177.3"}});
  r += line(t, "turn_context", {{"cwd", f.work.string()}, {"approval_policy", "on-request"}, {"model", "gpt-5.3-codex"}});
  r += line(t, "response_item",
            {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", prompt}}}}});
  r += line(t, "event_msg", {{"type", "user_message"}, {"message", prompt}, {"images", Json::array()}});
  r += line(t, "response_item",
            {{"type", "function_call"}, {"name", "shell"},
             {"arguments", R"({"command":["bash","-lc","rm -rf build && make"],"workdir":"."})"},
             {"call_id", "call_" + sid}});
  return r;
}

std::string aborted(uint64_t t, const std::string& reason) {
  return line(t, "event_msg", {{"type", "turn_aborted"}, {"turn_id", "turn-1"}, {"reason", reason}});
}

const BoardEntry* find_entry(const Board& b, const std::string& session) {
  for (const auto& g : b.worktrees)
    for (const auto& e : g.entries)
      if (e.rec.agent == "codex" && e.rec.session == session) return &e;
  return nullptr;
}

}  // namespace

// Declining Codex's approval (Esc, or Ctrl-C) runs no hook: the rollout's
// `turn_aborted` is all that tells the wait is over. Quitting Codex while it
// waits ends the wait with the session.
TEST(CodexBoard, ADeclinedOrInterruptedTurnEndsItsWait) {
  Fixture f;
  enum class Then { declined, earlier_abort, replaced, abort_far_back, interrupted_working, quit, completed };
  struct Case {
    const char* sid;
    bool asks;  // Codex asks for approval
    Then then;
    std::optional<SessionState> after;  // none: not on the board
    uint64_t counted;
  } cases[] = {
      {"cx-esc", true, Then::declined, SessionState::turn_done, 0},
      {"cx-old-abort", true, Then::earlier_abort, SessionState::permission, 1},
      {"cx-replaced", true, Then::replaced, SessionState::permission, 1},
      {"cx-far-back", true, Then::abort_far_back, SessionState::turn_done, 0},
      {"cx-working", false, Then::interrupted_working, SessionState::turn_done, 0},
      {"cx-quit", true, Then::quit, std::nullopt, 0},
      // Its Stop hook switched off in /hooks: the rollout's `task_complete`
      // is all that tells the turn is done, and the answer waits unread.
      {"cx-done-stop-off", false, Then::completed, SessionState::turn_done, 1},
      {"cx-approved-done-stop-off", true, Then::completed, SessionState::turn_done, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid);
    const std::string sid = c.sid;
    const uint64_t begun = now_ms();
    std::string rollout = turn_start(f, sid, begun, "빌드 폴더를 지우고 다시 빌드해 줘");
    if (c.then == Then::earlier_abort) rollout = aborted(begun - 60000, "interrupted") + rollout;
    test::write_file(f.rollout(sid), rollout);

    Json prompt = f.input(sid, "UserPromptSubmit");
    prompt["prompt"] = "빌드 폴더를 지우고 다시 빌드해 줘";
    prompt["turn_id"] = "turn-1";
    Json pre = f.input(sid, "PreToolUse");
    pre["tool_name"] = "Bash";
    pre["tool_input"] = {{"command", "rm -rf build && make"}};
    pre["tool_use_id"] = "call_" + sid;
    pre["turn_id"] = "turn-1";
    Json ask = f.input(sid, "PermissionRequest");
    ask["tool_name"] = "Bash";
    ask["tool_input"] = {{"command", "rm -rf build && make"}};
    ask["permission_mode"] = "default";
    ask["turn_id"] = "turn-1";
    std::vector<std::pair<std::string, Json>> events{{"SessionStart", f.input(sid, "SessionStart")},
                                                     {"UserPromptSubmit", prompt},
                                                     {"PreToolUse", pre}};
    if (c.asks) events.push_back({"PermissionRequest", ask});
    FakeCodex codex(f, sid, events);

    Board waiting = build_board(now_ms(), f.sources());
    const BoardEntry* e = find_entry(waiting, sid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rec.state, c.asks ? SessionState::permission : SessionState::running);
    EXPECT_EQ(e->alive, true);
    if (c.asks) {
      ASSERT_TRUE(e->rec.pending);
      EXPECT_EQ(e->rec.pending->tool, "Bash");
      // What it asks to run, as a Claude row tells it.
      EXPECT_EQ(e->ask, "Bash · rm -rf build && make");
    }
    EXPECT_EQ(count_attention(waiting), c.asks ? 1u : 0u);

    const uint64_t answered = now_ms();
    switch (c.then) {
      case Then::declined:
      case Then::interrupted_working:
        append_file(f.rollout(sid), aborted(answered, "interrupted"));
        break;
      case Then::earlier_abort: break;
      case Then::replaced: append_file(f.rollout(sid), aborted(answered, "replaced")); break;
      case Then::abort_far_back: {
        std::string more = aborted(answered, "interrupted");
        // Codex goes on writing after the turn ended (token counts, the
        // next turn's context): 200 KiB of it lie after the abort.
        while (more.size() < (200u << 10))
          more += line(answered, "event_msg",
                       {{"type", "token_count"}, {"info", {{"last_token_usage", {{"input_tokens", 12000}}}}}});
        append_file(f.rollout(sid), more);
        break;
      }
      case Then::quit: codex.quit(); break;
      case Then::completed:
        append_file(f.rollout(sid), line(answered, "event_msg",
                                         {{"type", "task_complete"}, {"turn_id", "turn-1"},
                                          {"last_agent_message", "다시 빌드했습니다."}}));
        break;
    }

    Board b = build_board(now_ms(), f.sources());
    e = find_entry(b, sid);
    if (c.after) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->rec.state, *c.after);
      if (c.after == SessionState::turn_done) {
        EXPECT_EQ(e->rec.pending, std::nullopt);
        EXPECT_EQ(e->rec.state_since, answered);
        // The user stopped it themselves; a turn done waits to be read.
        EXPECT_EQ(e->rec.needs_ack, c.then == Then::completed);
      }
    } else {
      EXPECT_EQ(e, nullptr);
    }
    EXPECT_EQ(count_attention(b), c.counted);
    // The menu bar's count, built without the live sources, agrees.
    EXPECT_EQ(count_attention(now_ms(), {f.claude}), c.counted);
    // Acknowledging changes nothing about it, but reads a turn done.
    f.ack(sid, now_ms());
    EXPECT_EQ(count_attention(now_ms(), {f.claude}), c.then == Then::completed ? 0u : c.counted);
  }
}

// Codex runs its SessionEnd hook when `codex exec` ends; its interactive
// screen runs none on /quit or Ctrl-C twice. A session ends on the board
// with its SessionEnd, or when the Codex process its hooks ran under is
// gone; a process id that now names another program does not keep it.
TEST(CodexBoard, ASessionEndsWithItsEndHookOrItsProcess) {
  Fixture f;
  auto turn = [&](const std::string& sid) {
    Json prompt = f.input(sid, "UserPromptSubmit");
    prompt["prompt"] = "테스트를 고쳐 줘";
    Json stop = f.input(sid, "Stop");
    stop["last_assistant_message"] = "테스트 3개를 고쳤습니다.";
    stop["stop_hook_active"] = false;
    return std::vector<std::pair<std::string, Json>>{{"SessionStart", f.input(sid, "SessionStart")},
                                                     {"UserPromptSubmit", prompt},
                                                     {"Stop", stop}};
  };
  for (const char* sid : {"cx-exec", "cx-quit-read", "cx-quit-unread"}) test::write_file(f.rollout(sid), "");

  // `codex exec`: its SessionEnd ends it, while its process still winds down.
  auto exec_events = turn("cx-exec");
  Json end = f.input("cx-exec", "SessionEnd");
  end["reason"] = "other";
  exec_events.push_back({"SessionEnd", end});
  FakeCodex exec(f, "cx-exec", exec_events);
  // Interactive sessions, the user quits both; one turn was read before.
  FakeCodex read(f, "cx-quit-read", turn("cx-quit-read"));
  FakeCodex unread(f, "cx-quit-unread", turn("cx-quit-unread"));
  f.ack("cx-quit-read", now_ms());

  Board open = build_board(now_ms(), f.sources());
  const BoardEntry* e = find_entry(open, "cx-exec");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->rec.state, SessionState::ended);
  ASSERT_NE(find_entry(open, "cx-quit-read"), nullptr);
  EXPECT_EQ(find_entry(open, "cx-quit-read")->rec.state, SessionState::turn_done);
  EXPECT_EQ(find_entry(open, "cx-quit-read")->alive, true);
  EXPECT_EQ(find_entry(open, "cx-quit-unread")->rec.state, SessionState::turn_done);
  EXPECT_EQ(find_entry(open, "cx-quit-unread")->alive, true);

  read.quit();
  unread.quit();
  Board quit = build_board(now_ms(), f.sources());
  EXPECT_EQ(find_entry(quit, "cx-quit-read"), nullptr);  // ended, nothing left to read
  e = find_entry(quit, "cx-quit-unread");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->rec.state, SessionState::ended);
  EXPECT_EQ(e->alive, false);
  EXPECT_TRUE(e->rec.needs_ack);
  const Json quit_json = board_json(quit);
  for (const Json& row : quit_json["worktrees"][0]["entries"]) {
    if (row["session"] == "cx-quit-unread") {
      EXPECT_EQ(row["alive"], false);
    }
  }

  // Lines written by hand: a process id that runs, but started at another
  // time (the id was reused), and a line of a hook that named no process.
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const uint64_t t = now_ms();
  std::ofstream log(f.data / "events" / (ms_to_date(t) + ".jsonl"), std::ios::binary | std::ios::app);
  log << json::dump_compact(Json{{"v", 1}, {"t", t}, {"agent", "codex"}, {"event", "UserPromptSubmit"},
                                 {"session", "cx-reused"}, {"ppid", self}, {"agent_pid", self}, {"agent_start", "1"}})
      << "\n"
      << json::dump_compact(
             Json{{"v", 1}, {"t", t}, {"agent", "codex"}, {"event", "UserPromptSubmit"}, {"session", "cx-unnamed"}})
      << "\n";
  log.close();
  Board later = build_board(now_ms(), f.sources());
  EXPECT_EQ(find_entry(later, "cx-reused"), nullptr);  // ended: not its process
  ASSERT_NE(find_entry(later, "cx-unnamed"), nullptr);
  EXPECT_EQ(find_entry(later, "cx-unnamed")->rec.state, SessionState::running);
  EXPECT_EQ(find_entry(later, "cx-unnamed")->alive, std::nullopt);
}

// A Codex row waiting on an approval tells the command asked for, as a
// Claude row does: Codex 0.177.3 writes the call as `exec_command` with the
// command in `cmd`; earlier Codex as `shell` with a list ("bash", "-lc",
// the script). A call whose output is written was answered.
TEST(CodexBoard, AnApprovalRowTellsTheCommandCodexAsksToRun) {
  Fixture f;
  const uint64_t t = now_ms() - 10000;
  auto call = [&](const std::string& name, const Json& args, const std::string& id) {
    return line(t, "response_item",
                {{"type", "function_call"}, {"name", name}, {"arguments", json::dump_compact(args)}, {"call_id", id}});
  };
  auto output = [&](const std::string& id) {
    return line(t, "response_item", {{"type", "function_call_output"}, {"call_id", id}, {"output", "done"}});
  };
  struct Case {
    const char* name;
    std::string lines;
    std::optional<std::string> ask;
  } cases[] = {
      {"exec_command",
       call("exec_command", {{"cmd", "touch approved.txt"}, {"sandbox_permissions", "require_escalated"}}, "c1"),
       "Bash · touch approved.txt"},
      {"shell", call("shell", {{"command", {"bash", "-lc", "rm -rf build && make"}}}, "c1"), "Bash · rm -rf build && make"},
      {"shell words", call("shell", {{"command", {"ls", "-la"}}}, "c1"), "Bash · ls -la"},
      {"answered, then another",
       call("exec_command", {{"cmd", "make"}}, "c1") + output("c1") + call("exec_command", {{"cmd", "make install"}}, "c2"),
       "Bash · make install"},
      {"no command", call("apply_patch", Json::object(), "c1"), "apply_patch"},
      {"every call answered", call("exec_command", {{"cmd", "make"}}, "c1") + output("c1"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = f.dir / "tails" / (std::string(c.name) + ".jsonl");
    test::write_file(p, c.lines);
    const TailSummary tail = read_transcript_tail(p, fs::file_size(p), SessionState::permission, Pending{std::nullopt, "Bash"});
    EXPECT_EQ(tail.ask, c.ask);
    // Only a row that waits on an approval names it.
    EXPECT_EQ(read_transcript_tail(p, fs::file_size(p), SessionState::running, std::nullopt).ask, std::nullopt);
  }
}

// A rollout grows all turn long; what the board read of it is kept and only
// the lines appended since are read. Those must tell what a fresh read of the
// whole file tells: an interruption far behind the first look's window, a
// line still half written at one look and whole at the next, a new prompt,
// and a file put in the rollout's place.
TEST(CodexBoard, AGrowingRolloutIsReadWhereItGrew) {
  Fixture f;
  const std::string sid = "cx-growing";
  const fs::path p = f.rollout(sid);
  const uint64_t since = now_ms() - 60000;
  std::string text = turn_start(f, sid, since, "파서를 정리해 줘");
  test::write_file(p, text);
  SessionRecord rec;
  rec.agent = "codex";
  rec.session = sid;
  rec.state = SessionState::running;
  rec.state_since = since;
  rec.log = p.string();
  auto output = [&](uint64_t t, size_t bytes) {
    std::string more;
    while (more.size() < bytes)
      more += line(t, "response_item", {{"type", "function_call_output"}, {"output", std::string(4000, 'o')}});
    return more;
  };
  auto fresh = [&]() {
    return read_transcript_tail(p, fs::file_size(p), SessionState::running, std::nullopt);
  };

  EXPECT_EQ(codex_turn_since(p, since).end, std::nullopt);
  EXPECT_EQ(board_row_tail(rec, {}).last_prompt, "파서를 정리해 줘");

  // The turn writes 2 MiB, then half of an interruption's line.
  append_file(p, output(since + 1000, 2u << 20));
  const std::string abort_line = aborted(since + 5000, "interrupted");
  append_file(p, abort_line.substr(0, 40));
  EXPECT_EQ(codex_turn_since(p, since).end, std::nullopt);
  EXPECT_EQ(board_row_tail(rec, {}), fresh());
  append_file(p, abort_line.substr(40));
  EXPECT_EQ(codex_turn_since(p, since).end, (CodexTurnEnd{since + 5000, true}));

  // A new prompt, and the model named by the new turn's context.
  append_file(p, line(since + 6000, "turn_context", {{"model", "gpt-5.5"}}) +
                     line(since + 6000, "response_item",
                          {{"type", "message"},
                           {"role", "user"},
                           {"content", {{{"type", "input_text"}, {"text", "이번엔 테스트도"}}}}}));
  TailSummary grown = board_row_tail(rec, {});
  EXPECT_EQ(grown.last_prompt, "이번엔 테스트도");
  EXPECT_EQ(grown.model, "gpt-5.5");
  EXPECT_EQ(grown, fresh());

  // Another file in its place, longer and without any interruption.
  const fs::path other = p.string() + ".new";
  test::write_file(other, turn_start(f, sid, since, "처음부터 다시") + output(since + 1000, 3u << 20));
  fs::rename(other, p);
  EXPECT_EQ(codex_turn_since(p, since).end, std::nullopt);
  EXPECT_EQ(board_row_tail(rec, {}).last_prompt, "처음부터 다시");
}

namespace {

// Writes event lines as kelto-hook writes them for Codex 0.177.3, all from
// one process: the shared daemon (this test stands in for it, as it
// outlives every session).
void codex_events(const Fixture& f, const std::string& sid, uint64_t t, const std::vector<std::string>& names) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  fs::create_directories(f.data / "events");
  std::ofstream log(f.data / "events" / (ms_to_date(t) + ".jsonl"), std::ios::binary | std::ios::app);
  for (const auto& name : names)
    log << json::dump_compact(Json{{"v", 1}, {"t", t++}, {"agent", "codex"}, {"event", name}, {"session", sid},
                                   {"cwd", f.work.string()}, {"log", f.rollout(sid).string()}, {"ppid", self},
                                   {"agent_pid", self}, {"agent_start", *process_start_text(self)}})
        << "\n";
}

std::string task_started(uint64_t t, const std::string& trigger) {
  return line(t, "event_msg",
              {{"type", "task_started"},
               {"turn_attribution", {{"turn_id", "turn-" + std::to_string(t)}, {"turn_trigger", trigger}}}});
}

std::string user_item(uint64_t t, const std::string& prompt) {
  return line(t, "event_msg",
              {{"type", "item_completed"},
               {"item", {{"type", "UserMessage"}, {"content", {{{"type", "text"}, {"text", prompt}}}}}}});
}

std::string meta(const Fixture& f, const std::string& sid, uint64_t t, const std::string& originator,
                 const std::string& source) {
  return line(t, "session_meta",
              {{"id", sid}, {"cwd", f.work.string()}, {"originator", originator}, {"source", source},
               {"cli_version", "0.177.3"}});
}

// A Codex screen of the fixture's CODEX_HOME: a process started as `codex`
// with the test's environment, in `cwd` when given, until it is quit. With
// `bind` (a folder, its mount point) it runs in a mount namespace of its
// own where the folder is mounted there too.
class FakeScreen {
 public:
  explicit FakeScreen(const Fixture& f, const std::optional<fs::path>& cwd = std::nullopt,
                      const std::optional<std::pair<fs::path, fs::path>>& bind = std::nullopt) {
    const fs::path codex = f.dir / "bin/codex";
    fs::create_directories(codex.parent_path());
    if (!fs::exists(codex)) fs::create_symlink("/bin/sleep", codex);
    std::vector<std::string> args{codex.string(), "600"};
    if (bind)
      args = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
              "mount --bind \"$1\" \"$2\" && exec \"$3\" 600", "sh", bind->first.string(), bind->second.string(),
              codex.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Until it runs as `codex`, it is no screen.
    for (int i = 0; i < 5000; ++i) {
      std::ifstream cmd(fmt::format("/proc/{}/cmdline", pid_));
      std::string first;
      std::getline(cmd, first, '\0');
      if (first == codex.string()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FakeScreen() { quit(); }
  FakeScreen(const FakeScreen&) = delete;
  FakeScreen& operator=(const FakeScreen&) = delete;
  void quit() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The writer lock Codex holds on a thread while it is open in a screen.
class ThreadLock {
 public:
  ThreadLock(const Fixture& f, const std::string& sid)
      : path_(f.codex_home / "thread-writer-locks" / (sid + ".lock")) {
    fs::create_directories(path_.parent_path());
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~ThreadLock() { release(); }
  ThreadLock(const ThreadLock&) = delete;
  ThreadLock& operator=(const ThreadLock&) = delete;
  // The screen is quit: the lock goes at once, the file when Codex unloads
  // the thread.
  void release(bool remove_file = false) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (remove_file) fs::remove(path_);
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

// Every hook of Codex 0.177.3 runs under its shared daemon, so the process
// the events name outlives each session; a session quit in its screen, with
// no SessionEnd (hooks of an earlier kelto, or the entry not yet trusted),
// must still end: at once when no screen of its CODEX_HOME runs any more,
// else when Codex lets go of its thread's writer lock.
TEST(CodexBoard, ASessionIsOpenWhileAScreenHoldsItsThread) {
  Fixture f;
  FakeScreen screen(f);
  const uint64_t t = now_ms() - 120000;
  struct Row {
    const char* sid;
    bool read;
    enum { open, let_go, unloaded } then;
    std::optional<SessionState> after;  // none: not on the board
    bool needs_ack;
  } rows[] = {
      {"cx-open", false, Row::open, SessionState::turn_done, true},
      {"cx-open-read", true, Row::open, SessionState::turn_done, false},
      {"cx-quit-read", true, Row::let_go, std::nullopt, false},
      {"cx-quit-unread", false, Row::let_go, SessionState::ended, true},
      {"cx-unloaded-unread", false, Row::unloaded, SessionState::ended, true},
  };
  std::vector<std::unique_ptr<ThreadLock>> locks;
  for (const Row& r : rows) {
    test::write_file(f.rollout(r.sid), meta(f, r.sid, t, "codex-tui", "vscode") + task_started(t, "user") +
                                           user_item(t, "테스트를 고쳐 줘"));
    codex_events(f, r.sid, t, {"SessionStart", "UserPromptSubmit", "Stop"});
    if (r.read) f.ack(r.sid, t + 10);
    locks.push_back(std::make_unique<ThreadLock>(f, r.sid));
  }
  Board open = build_board(now_ms(), f.sources());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sid);
    const BoardEntry* e = find_entry(open, r.sid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rec.state, SessionState::turn_done);
    EXPECT_EQ(e->alive, true);
  }
  for (size_t i = 0; i < std::size(rows); ++i)
    if (rows[i].then != Row::open) locks[i]->release(rows[i].then == Row::unloaded);

  // A lock table that other processes keep changing reads as neither held
  // nor free, and the board keeps what it showed until a later look finds
  // the table still (as the menu bar's next look would): tests beside this
  // one lock and unlock files all along.
  Board quit = build_board(now_ms(), f.sources());
  for (int look = 0; look < 100 && find_entry(quit, "cx-quit-read"); ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    quit = build_board(now_ms(), f.sources());
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sid);
    const BoardEntry* e = find_entry(quit, r.sid);
    if (!r.after) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rec.state, *r.after);
    EXPECT_EQ(e->rec.needs_ack, r.needs_ack);
    EXPECT_EQ(e->alive, r.then == Row::open);
  }
  // The menu bar's count agrees: the open unread one and two ended unread.
  EXPECT_EQ(count_attention(now_ms(), {f.claude}), 3u);

  // The last screen is quit: the daemon still holds the threads.
  screen.quit();
  Board gone = build_board(now_ms(), f.sources());
  EXPECT_EQ(find_entry(gone, "cx-open-read"), nullptr);
  const BoardEntry* e = find_entry(gone, "cx-open");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->rec.state, SessionState::ended);
  EXPECT_TRUE(e->rec.needs_ack);
  EXPECT_EQ(count_attention(now_ms(), {f.claude}), 3u);
}

// `codex resume` of an exec rollout, and `codex exec resume` of a screen's,
// write their turns into the same file under its one `session_meta`: the run
// that started the latest turn tells whether the user watched it end.
TEST(CodexBoard, AResumedRunIsToldByTheRunThatWroteItsTurn) {
  Fixture f;
  FakeScreen screen(f);
  const uint64_t t = now_ms() - 60000;
  struct Case {
    const char* sid;
    std::string rollout;
    std::optional<SessionState> after;  // none: not on the board
    uint64_t counted;
  } cases[] = {
      {"cx-exec-then-screen",
       meta(f, "cx-exec-then-screen", t, "codex_exec", "exec") + task_started(t, "exec") + user_item(t, "빌드해 줘") +
           task_started(t + 20000, "user") + user_item(t + 20000, "테스트도 돌려 줘"),
       SessionState::turn_done, 1},
      {"cx-screen-then-exec",
       meta(f, "cx-screen-then-exec", t, "codex-tui", "vscode") + task_started(t, "user") + user_item(t, "빌드해 줘") +
           task_started(t + 20000, "exec") + user_item(t + 20000, "테스트도 돌려 줘"),
       std::nullopt, 0},
      {"cx-exec", meta(f, "cx-exec", t, "codex_exec", "exec") + task_started(t, "exec") + user_item(t, "빌드해 줘"),
       std::nullopt, 0},
      // An earlier Codex names no run per turn: the start of the file tells.
      {"cx-exec-older", meta(f, "cx-exec-older", t, "codex_exec", "exec"), std::nullopt, 0},
      {"cx-screen-older", meta(f, "cx-screen-older", t, "codex_cli_rs", "cli"), SessionState::turn_done, 1},
  };
  for (const Case& c : cases) {
    test::write_file(f.rollout(c.sid), c.rollout);
    codex_events(f, c.sid, t + 20000, {"SessionStart", "UserPromptSubmit", "Stop"});
  }
  Board b = build_board(now_ms(), f.sources());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid);
    const BoardEntry* e = find_entry(b, c.sid);
    if (!c.after) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rec.state, *c.after);
    EXPECT_TRUE(e->rec.needs_ack);
  }
  EXPECT_EQ(count_attention(b), 2u);
  EXPECT_EQ(count_attention(now_ms(), {f.claude}), 2u);
}

// Codex 0.177.3 writes the prompt as a `response_item` whose metadata names
// the user as its source (its own context messages are items too) and an
// `item_completed` UserMessage; its ids begin with the time, so sessions
// started within a minute share their first bytes.
TEST(CodexBoard, RowsAreTitledByTheirFirstPromptOrTheirOwnId) {
  Fixture f;
  FakeScreen screen(f);
  const uint64_t t = now_ms() - 60000;
  const std::string context =
      line(t, "response_item",
           {{"type", "message"},
            {"role", "user"},
            {"content", {{{"type", "input_text"}, {"text", "<environment_context>\n  <cwd>/w</cwd>\n</environment_context>"}}}}});
  const std::string ids[] = {"01a28111-5069-7143-b7dd-ab023372273d", "01a28111-8a3b-76c1-b5fd-7d00fb82d0bc",
                             "01a28111-9c00-7aa0-8e11-0c1f2a3b4c5d"};
  const std::string typed = "  로그인 버튼이\n안 눌려요  ";
  const std::string prompt =
      line(t, "response_item",
           {{"type", "message"},
            {"role", "user"},
            {"content", {{{"type", "input_text"}, {"text", typed}}}},
            {"internal_chat_message_metadata_passthrough",
             {{"content_item_metadata", {{{"provenance", {{"type", "user"}}}}}}}}});
  test::write_file(f.rollout(ids[0]), meta(f, ids[0], t, "codex-tui", "vscode") + task_started(t, "user") + context +
                                          prompt + user_item(t, typed));
  test::write_file(f.rollout(ids[1]), meta(f, ids[1], t, "codex-tui", "vscode"));
  test::write_file(f.rollout(ids[2]), meta(f, ids[2], t, "codex-tui", "vscode"));
  for (const auto& id : ids) codex_events(f, id, t, {"SessionStart"});
  Board b = build_board(now_ms(), f.sources());
  std::set<std::string> titles;
  for (const auto& id : ids) {
    const BoardEntry* e = find_entry(b, id);
    ASSERT_NE(e, nullptr);
    titles.insert(e->title);
  }
  EXPECT_EQ(find_entry(b, ids[0])->title, "로그인 버튼이 안 눌려요");
  EXPECT_EQ(titles.size(), 3u);
  EXPECT_EQ(find_entry(b, ids[1])->title, "api fb82d0bc");
}

namespace {

// A Codex session whose screen asks for approval, its thread held open.
void asking_session(const Fixture& f, const std::string& sid, uint64_t t) {
  test::write_file(f.rollout(sid), meta(f, sid, t, "codex-tui", "vscode") + task_started(t, "user") +
                                       user_item(t, "빌드 폴더를 지워 줘"));
  codex_events(f, sid, t, {"SessionStart", "UserPromptSubmit", "PermissionRequest"});
}

}  // namespace

// Codex writes nothing to its rollout while an approval waits: the call
// that asks to run outside the sandbox, and no output. With kelto's
// PermissionRequest switched off in /hooks (config.toml beside hooks.json,
// as Codex 0.177.3 writes it), that is the wait; with the hook on, its
// event tells, and a command let run for the session (no question asked)
// is no wait. The call's output, or the turn's end, answers it.
TEST(CodexBoard, AWaitingApprovalIsReadFromTheRolloutWhenItsHookIsSwitchedOff) {
  Fixture f;
  const std::string real_hooks = fs::canonical(f.codex_home / "hooks.json").string();
  auto write_config = [&](bool permission_off) {
    std::string toml = "model = \"gpt-5.1-codex\"\n\n[hooks.state]\n\n";
    for (const auto& [event, groups] : f.hooks.items()) {
      std::string key;
      for (char c : event) {
        if (c >= 'A' && c <= 'Z') {
          if (!key.empty()) key += '_';
          key += static_cast<char>(c - 'A' + 'a');
        } else {
          key += c;
        }
      }
      toml += fmt::format("[hooks.state.\"{}:{}:0:0\"]\ntrusted_hash = \"sha256:00\"\n{}\n", real_hooks, key,
                          permission_off && event == "PermissionRequest" ? "enabled = false\n" : "");
    }
    test::write_file(f.codex_home / "config.toml", toml);
  };
  const std::string escalated =
      R"({"cmd":"touch approved.txt","sandbox_permissions":"require_escalated","justification":"Create a marker?"})";
  struct Case {
    const char* sid;
    bool switched_off;
    std::string args;     // of the call the turn makes
    bool output;          // the call ran
    SessionState after;
    const char* ask;
  } cases[] = {
      {"cx-asks-hook-off", true, escalated, false, SessionState::permission, "Bash · touch approved.txt"},
      {"cx-asks-hook-on", false, escalated, false, SessionState::running, nullptr},
      {"cx-ran-hook-off", true, escalated, true, SessionState::running, nullptr},
      {"cx-sandboxed-hook-off", true, R"({"cmd":"ls"})", false, SessionState::running, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid);
    write_config(c.switched_off);
    const uint64_t t = now_ms() - 5000;
    std::string rollout = meta(f, c.sid, t, "codex-tui", "vscode") + user_item(t, "마커를 만들어 줘") +
                          line(t + 200, "response_item",
                               {{"type", "function_call"}, {"name", "exec_command"}, {"arguments", c.args},
                                {"call_id", std::string("call_") + c.sid}});
    if (c.output)
      rollout += line(t + 900, "response_item",
                      {{"type", "function_call_output"}, {"call_id", std::string("call_") + c.sid}, {"output", ""}});
    test::write_file(f.rollout(c.sid), rollout);
    codex_events(f, c.sid, t + 100, {"SessionStart", "UserPromptSubmit", "PreToolUse"});

    const Board b = build_board(now_ms(), f.sources());
    const BoardEntry* e = find_entry(b, c.sid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rec.state, c.after);
    EXPECT_EQ(e->ask, c.ask ? std::optional<std::string>(c.ask) : std::nullopt);
    EXPECT_EQ(count_attention(now_ms(), {f.claude}), c.after == SessionState::permission ? 1u : 0u);
    // The turn ends: nothing waits any more.
    append_file(f.rollout(c.sid), line(t + 1500, "event_msg", {{"type", "task_complete"}, {"turn_id", "turn-1"}}));
    EXPECT_EQ(count_attention(now_ms(), {f.claude}), 1u);  // done, unread
    f.ack(c.sid, now_ms());
    EXPECT_EQ(count_attention(now_ms(), {f.claude}), 0u);
  }
}

// Codex reports its home as the real folder (links resolved, no trailing
// slash), while a screen's environment keeps the user's spelling: whichever
// spelling the screen was started with, its open session stays open and its
// approval is counted; a screen of another home leaves it closed. The home
// is the folder the kernel finds for that screen: a link is followed before
// the `..` after it, a relative path starts at the screen's own folder, a
// bind mount of the screen's own is its own.
TEST(CodexBoard, AScreenOfTheHomeKeepsItsSessionHoweverTheHomeIsSpelled) {
  Fixture f;
  const fs::path real = f.codex_home;
  fs::create_directories(real);
  fs::create_symlink(real, f.dir / "dotfiles-codex");
  fs::create_directories(f.dir / "home-b");
  fs::create_symlink(real, f.dir / "home-b/.codex");
  fs::create_directories(f.dir / "other-codex");
  // A second home beside a link into the first: `lnk/..` is the first home's
  // parent to the kernel, the second home's parent to the words.
  const fs::path alt = f.dir / "내 설정 folder";
  fs::create_directories(alt / ".codex");
  fs::create_directories(f.dir / "home/inner");
  fs::create_symlink(f.dir / "home/inner", alt / "lnk");
  fs::create_symlink("../home/inner", alt / "rlnk");
  fs::create_symlink(alt / "lnk", f.dir / "lnk-of-lnk");
  fs::create_directories(alt / "x");
  fs::create_symlink(alt / "x", f.dir / "home/to-alt");
  fs::create_symlink(f.dir / "home", f.dir / "home-link");
  fs::create_directories(f.dir / "bound");
  const std::string home = (f.dir / "home").string();
  struct Case {
    const char* sid;
    std::optional<std::string> codex_home;  // none: HOME/.codex
    std::string user_home;
    bool open;
    std::optional<fs::path> cwd = std::nullopt;
    bool bind = false;  // the home mounted on `bound` in the screen's own namespace
  } cases[] = {
      {"cx-trailing-slash", real.string() + "/", home, true},
      {"cx-two-slashes", real.string() + "//", home, true},
      {"cx-dot", real.string() + "/.", home, true},
      {"cx-home-link", (f.dir / "dotfiles-codex").string(), home, true},
      {"cx-home-link-slash", (f.dir / "dotfiles-codex/").string(), home, true},
      {"cx-dot-codex-link", std::nullopt, (f.dir / "home-b").string(), true},
      {"cx-home-through-link", std::nullopt, (f.dir / "home-link").string(), true},
      {"cx-other-home", (f.dir / "other-codex").string(), home, false},
      {"cx-link-dotdot", (alt / "lnk/../.codex").string(), home, true},
      {"cx-relative-link-dotdot", (alt / "rlnk/../.codex").string(), home, true},
      {"cx-two-links-dotdot-slashes", (f.dir / "lnk-of-lnk//..//.codex/").string(), home, true},
      {"cx-relative-home", "rlnk/../.codex", home, true, alt},
      {"cx-relative-home-dot", "./../home/.codex", home, true, f.dir / "work"},
      // The words name the first home, the kernel the second.
      {"cx-link-dotdot-elsewhere", (f.dir / "home/to-alt/../.codex").string(), home, false},
      {"cx-relative-elsewhere", ".codex", home, false, alt},
      {"cx-bind-mount", (f.dir / "bound").string(), home, true, std::nullopt, true},
  };
  const uint64_t t = now_ms() - 30000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid);
    if (c.bind && ::geteuid() != 0) continue;  // a mount namespace of one's own needs root
    asking_session(f, c.sid, t);
    ThreadLock lock(f, c.sid);
    if (c.codex_home)
      test::set_env("CODEX_HOME", *c.codex_home);
    else
      ::unsetenv("CODEX_HOME");
    test::set_env("HOME", c.user_home);
    FakeScreen screen(f, c.cwd, c.bind ? std::optional(std::pair(real, f.dir / "bound")) : std::nullopt);
    test::set_env("CODEX_HOME", real.string());
    test::set_env("HOME", home);

    const Board b = build_board(now_ms(), f.sources());
    const BoardEntry* e = find_entry(b, c.sid);
    if (c.open) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->rec.state, SessionState::permission);
      EXPECT_EQ(e->alive, true);
    } else {
      // Ended before any turn was done: nothing to read, and nothing asks.
      if (e) {
        EXPECT_EQ(e->rec.state, SessionState::ended);
      }
    }
    EXPECT_EQ(count_attention(now_ms(), {f.claude}), c.open ? 1u : 0u);
    // The next case starts from a closed session.
    codex_events(f, c.sid, t + 100, {"SessionEnd"});
  }
}

// Linux hands /proc/locks out a page per read, each page made afresh: with
// other programs taking and releasing locks between two pages, an entry at
// a page's edge is skipped now and then. Locks Codex holds throughout (a
// hundred threads, so that some sit at a page's edge) are never read as
// free, and one let go is seen free.
TEST(CodexBoard, AHeldThreadLockIsNeverReadAsFreeWhileOthersLock) {
  Fixture f;
  constexpr int kThreads = 100;
  auto sid = [](int i) { return fmt::format("cx-held-{}", i); };
  for (int i = 0; i < kThreads; ++i) test::write_file(f.rollout(sid(i)), meta(f, sid(i), now_ms(), "codex-tui", "vscode"));

  // Another program with a table's worth of locks, letting go of some and
  // taking them again all the while (started first: it must not inherit
  // Codex's locks).
  const fs::path others = f.dir / "others";
  fs::create_directories(others);
  std::fflush(nullptr);
  const pid_t churn = ::fork();
  if (churn == 0) {
    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) {
      const int fd = ::open((others / std::to_string(i)).c_str(), O_RDWR | O_CREAT, 0644);
      if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) fds.push_back(fd);
    }
    // About two thousand changes a second (a lock let go and taken again each
    // millisecond), more than a busy desktop makes.
    for (size_t i = 0;; ++i) {
      const int fd = fds[i % fds.size()];
      ::flock(fd, LOCK_UN);
      ::flock(fd, LOCK_EX);
      ::usleep(1000);
    }
  }
  ASSERT_GT(churn, 0);
  std::vector<std::unique_ptr<ThreadLock>> held;
  for (int i = 0; i < kThreads; ++i) held.push_back(std::make_unique<ThreadLock>(f, sid(i)));
  // Until the table holds the other program's locks.
  for (int i = 0; i < 2000; ++i) {
    if (test::read_file("/proc/locks").size() > 16000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int free_reads = 0, unknown = 0;
  for (int round = 0; round < 100; ++round)
    for (int i = 0; i < kThreads; ++i) {
      const auto open = codex_thread_open(f.rollout(sid(i)), sid(i));
      if (!open) ++unknown;
      else if (!*open) ++free_reads;
    }
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(free_reads, 0) << "of 10000 looks at locks held throughout";

  // Let go, once the table holds still: free.
  held[0]->release();
  ::kill(churn, SIGKILL);
  ::waitpid(churn, nullptr, 0);
  EXPECT_EQ(codex_thread_open(f.rollout(sid(0)), sid(0)), false);
}

// `/review` runs a thread of its own: Codex writes its rollout beside the
// session's (its `session_meta` names the session as its parent) and runs
// the prompt hook in it. It is the session's work, not a session the user
// opened: the session keeps one row, named by its first prompt, its latest
// request the review; the review's thread makes none. Recorded rollouts.
TEST(CodexBoard, AReviewsThreadIsItsSessionsRow) {
  Fixture f;
  const fs::path recorded = fs::path(KELTO_TEST_DATA) / "digest" / "fixtures" / "lines" / "codex-terminal";
  const std::string session = "01a28365-a989-74f3-82d3-ffbabd994c82", review = "01a28367-5383-7563-9697-64a61e473cc4";
  for (const auto& [sid, file] : {std::pair{session, "rollout-2026-12-17T09-46-47-" + session + ".jsonl"},
                                  std::pair{review, "rollout-2026-12-17T09-48-36-" + review + ".jsonl"}})
    test::write_file(f.rollout(sid), test::fill_placeholders(test::read_file(recorded / file), f.work.string()));
  const uint64_t t = now_ms() - 120000;
  codex_events(f, session, t, {"SessionStart", "UserPromptSubmit", "Stop"});
  codex_events(f, review, t + 10, {"UserPromptSubmit", "Stop"});
  FakeScreen screen(f);
  ThreadLock open(f, session);

  Board b = build_board(now_ms(), f.sources());
  EXPECT_EQ(find_entry(b, review), nullptr);
  const BoardEntry* e = find_entry(b, session);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->title, "PLAIN first typed prompt");
  EXPECT_EQ(e->last_prompt, "/review");
  EXPECT_EQ(count_attention(now_ms(), {f.claude}), 1u);
}
