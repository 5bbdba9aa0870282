// The board through the clients' own sequences: the hook commands as
// installed into Claude Code's settings, run with the payloads Claude Code
// 2.1.348 sends; its registry files as it rewrites them; transcripts and
// Codex 0.177.3 rollouts as they begin. Each case checks what the user is
// shown: the row's state and title, and the waiting count of the page and
// the menu bar.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "agents/install.h"
#include "board/board.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/time.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

struct Client {
  fs::path dir, data, claude, work;
  Json hooks;

  Client() {
    dir = test::scratch_dir();
    data = dir / "data";
    claude = dir / "home/.claude";
    work = dir / "work/app";
    fs::create_directories(data);
    fs::create_directories(work);
    test::set_env("HOME", (dir / "home").string());
    test::set_env("KELTO_HOME", data.string());
    EXPECT_TRUE(refresh_hook_program(KELTO_HOOK_BIN).ok());
    const fs::path settings = claude / "settings.json";
    test::write_file(settings, "{}\n");
    auto installed = apply_hook_config(settings, HookEdit{false, Agent::claude, hook_program_path()}, false);
    EXPECT_TRUE(installed.ok()) << installed.error();
    hooks = (*json::parse_ordered(test::read_file(settings)))["hooks"];
  }

  fs::path transcript(const std::string& sid) const { return claude / "projects/-work-app" / (sid + ".jsonl"); }

  // Claude Code runs every command of the event's groups with the payload.
  void fire(const std::string& sid, const std::string& event, Json extra = Json::object()) const {
    Json input = {{"session_id", sid},
                  {"transcript_path", transcript(sid).string()},
                  {"cwd", work.string()},
                  {"permission_mode", "default"},
                  {"hook_event_name", event}};
    for (auto& [k, v] : extra.items()) input[k] = v;
    ASSERT_TRUE(hooks.contains(event)) << event;
    for (const Json& group : hooks[event])
      for (const Json& h : group["hooks"]) {
        auto r = test::run_shell(h["command"].get<std::string>(), json::dump_compact(input));
        ASSERT_TRUE(r.success()) << r.err;
      }
  }

  // A line of the event log as kelto-hook writes it for Codex.
  void codex_event(const std::string& sid, const std::string& event, const fs::path& rollout) const {
    Json j = {{"v", 1}, {"t", now_ms()}, {"agent", "codex"}, {"event", event}, {"session", sid},
              {"cwd", work.string()}, {"log", rollout.string()}, {"ppid", 1}};
    std::ofstream f(data / "events" / (ms_to_date(now_ms()) + ".jsonl"), std::ios::binary | std::ios::app);
    f << json::dump_compact(j) << "\n";
  }

  // The registry file of a live process (this test's own), rewritten whole.
  void registry(const std::string& sid, const Json& extra) const {
    Json j = {{"pid", ::getpid()},
              {"sessionId", sid},
              {"cwd", work.string()},
              {"procStart", *process_start_text(::getpid())},
              {"logPath", transcript(sid).string()}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    test::write_file(claude / "sessions" / (std::to_string(::getpid()) + ".json"), json::dump_compact(j));
  }
  void registry_gone() const { fs::remove(claude / "sessions" / (std::to_string(::getpid()) + ".json")); }

  // Claude Code's transcript lines name how the session was started.
  void claude_lines(const std::string& sid, const std::string& entrypoint, const std::string& prompt) const {
    Json snapshot = {{"type", "file-history-snapshot"}, {"messageId", "m0"}, {"snapshot", Json::object()}};
    Json user = {{"parentUuid", nullptr}, {"isSidechain", false}, {"userType", "external"},
                 {"cwd", work.string()}, {"sessionId", sid}, {"version", "2.1.348"},
                 {"gitBranch", "main"}, {"entrypoint", entrypoint}, {"type", "user"},
                 {"message", {{"role", "user"}, {"content", prompt}}}, {"uuid", "u1"},
                 {"timestamp", "2026-12-16T09:00:00.000Z"}};
    Json reply = user;
    reply["type"] = "assistant";
    reply["message"] = {{"role", "assistant"}, {"model", "claude-opus-4-8"},
                        {"content", Json::array({{{"type", "text"}, {"text", "했습니다."}}})},
                        {"usage", {{"input_tokens", 4}, {"cache_read_input_tokens", 13000},
                                   {"cache_creation_input_tokens", 1000}, {"output_tokens", 80}}}};
    test::write_file(transcript(sid), json::dump_compact(snapshot) + "\n" + json::dump_compact(user) + "\n" +
                                          json::dump_compact(reply) + "\n");
  }

  // What Claude Code writes when the user declines a call: no hook, only an
  // error result for the call and the interruption.
  void declined(const std::string& sid, const std::string& tool_use, uint64_t at) const {
    const uint64_t secs = at / 1000;
    const std::string stamp = fmt::format("{}T{:02}:{:02}:{:02}.{:03}Z", ms_to_date(at), secs / 3600 % 24,
                                          secs / 60 % 60, secs % 60, at % 1000);
    Json result = {{"type", "user"}, {"isSidechain", false}, {"entrypoint", "cli"}, {"timestamp", stamp},
                   {"message", {{"role", "user"}, {"content", Json::array({{{"type", "tool_result"},
                                                                             {"tool_use_id", tool_use},
                                                                             {"is_error", true},
                                                                             {"content", "The user doesn't want to proceed with this tool use."}}})}}}};
    Json interrupted = result;
    interrupted["message"]["content"] =
        Json::array({{{"type", "text"}, {"text", "[Request interrupted by user for tool use]"}}});
    std::ofstream f(transcript(sid), std::ios::binary | std::ios::app);
    f << json::dump_compact(result) << "\n" << json::dump_compact(interrupted) << "\n";
  }

  Board board() const { return build_board(now_ms(), BoardSources{{claude}, false, true}); }
  uint64_t menu_bar() const { return count_attention(now_ms(), {claude}); }
};

const BoardEntry* find_entry(const Board& b, const std::string& session) {
  for (const auto& g : b.worktrees)
    for (const auto& e : g.entries)
      if (e.rec.session == session) return &e;
  return nullptr;
}

// Registry times are the client's clock: later than every event so far.
uint64_t later() {
  const uint64_t t = now_ms();
  while (now_ms() <= t) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return now_ms();
}

}  // namespace

TEST(BoardClients, OneShotRunsEndWithoutCallingTheUser) {
  Client c;
  // `claude -p`: no registry entry; its lines say "sdk-cli".
  const std::string print = "print-run";
  c.fire(print, "SessionStart", {{"source", "startup"}, {"model", "claude-opus-4-8"}});
  c.fire(print, "UserPromptSubmit", {{"prompt", "변경 사항을 요약해 줘"}});
  c.claude_lines(print, "sdk-cli", "변경 사항을 요약해 줘");
  {
    const Board b = c.board();
    const BoardEntry* e = find_entry(b, print);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rec.state, SessionState::running);
    EXPECT_EQ(e->title, "변경 사항을 요약해 줘");
  }
  c.fire(print, "Stop", {{"stop_hook_active", false}, {"background_tasks", Json::array()}});
  c.fire(print, "SessionEnd", {{"reason", "other"}});
  EXPECT_EQ(find_entry(c.board(), print), nullptr);
  EXPECT_EQ(c.menu_bar(), 0u);

  // A one-shot run that stops without its SessionEnd is over all the same.
  const std::string cut = "print-cut";
  c.fire(cut, "UserPromptSubmit", {{"prompt", "테스트만"}});
  c.claude_lines(cut, "sdk-cli", "테스트만");
  c.fire(cut, "Stop", {{"stop_hook_active", false}});
  EXPECT_EQ(find_entry(c.board(), cut), nullptr);
  EXPECT_EQ(c.menu_bar(), 0u);

  // One that waits on the user's leave has no registry entry either: the
  // menu bar counts it as the page shows it.
  const std::string asks = "print-asks";
  c.fire(asks, "UserPromptSubmit", {{"prompt", "목록만"}});
  c.claude_lines(asks, "sdk-cli", "목록만");
  c.fire(asks, "PermissionRequest", {{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}});
  {
    const Board b = c.board();
    const BoardEntry* e = find_entry(b, asks);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rec.state, SessionState::permission);
    EXPECT_EQ(count_attention(b), 1u);
  }
  EXPECT_EQ(c.menu_bar(), 1u);
  c.fire(asks, "Stop", {{"stop_hook_active", false}});
  EXPECT_EQ(find_entry(c.board(), asks), nullptr);
  EXPECT_EQ(c.menu_bar(), 0u);

  // `codex exec`, whose rollout opens with session_meta: counted as working
  // while it runs, never as waiting.
  const fs::path rollout = c.dir / "home/.codex/sessions/2026/12/16/rollout-exec.jsonl";
  Json meta = {{"timestamp", "2026-12-16T09:00:00.000Z"},
               {"type", "session_meta"},
               {"payload",
                {{"id", "0199-exec"}, {"cwd", c.work.string()}, {"originator", "codex_exec"},
                 {"cli_version", "0.177.3"}, {"source", "exec"}}}};
  Json typed = {{"timestamp", "2026-12-16T09:00:01.000Z"},
                {"type", "event_msg"},
                {"payload", {{"type", "user_message"}, {"message", "린트 오류를 고쳐"}}}};
  test::write_file(rollout, json::dump_compact(meta) + "\n" + json::dump_compact(typed) + "\n");
  c.codex_event("0199-exec", "SessionStart", rollout);
  c.codex_event("0199-exec", "UserPromptSubmit", rollout);
  {
    const Board b = c.board();
    const BoardEntry* e = find_entry(b, "0199-exec");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rec.state, SessionState::running);
    EXPECT_EQ(e->title, "린트 오류를 고쳐");
  }
  c.codex_event("0199-exec", "Stop", rollout);
  EXPECT_EQ(find_entry(c.board(), "0199-exec"), nullptr);
  EXPECT_EQ(c.menu_bar(), 0u);

  // The interactive screens still call for a look at a finished turn, also
  // once the process has gone, under the name the registry gave.
  const std::string screen = "screen-run";
  c.fire(screen, "SessionStart", {{"source", "startup"}});
  c.fire(screen, "UserPromptSubmit", {{"prompt", "로그인 버그를 찾아 줘"}});
  c.claude_lines(screen, "cli", "로그인 버그를 찾아 줘");
  c.fire(screen, "Stop", {{"stop_hook_active", false}, {"background_tasks", Json::array()}});
  c.registry(screen, {{"status", "idle"}, {"statusUpdatedAt", later()}, {"name", "로그인 버그"}});
  {
    const Board b = c.board();
    const BoardEntry* e = find_entry(b, screen);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rec.state, SessionState::turn_done);
    EXPECT_TRUE(e->rec.needs_ack);
    EXPECT_EQ(e->title, "로그인 버그");
    EXPECT_EQ(count_attention(b), 1u);
  }
  EXPECT_EQ(c.menu_bar(), 1u);
  c.registry_gone();
  {
    const Board b = c.board();
    const BoardEntry* e = find_entry(b, screen);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rec.state, SessionState::ended);
    EXPECT_EQ(e->title, "로그인 버그");
    EXPECT_EQ(count_attention(b), 1u);
  }
  EXPECT_EQ(c.menu_bar(), 1u);

  // An interactive Codex screen likewise.
  const fs::path chat = c.dir / "home/.codex/sessions/2026/12/16/rollout-cli.jsonl";
  meta["payload"]["id"] = "0199-cli";
  meta["payload"]["originator"] = "codex_cli_rs";
  meta["payload"]["source"] = "cli";
  test::write_file(chat, json::dump_compact(meta) + "\n" + json::dump_compact(typed) + "\n");
  c.codex_event("0199-cli", "UserPromptSubmit", chat);
  c.codex_event("0199-cli", "Stop", chat);
  const BoardEntry* e = nullptr;
  const Board b = c.board();
  e = find_entry(b, "0199-cli");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->rec.needs_ack);
  EXPECT_EQ(count_attention(b), 2u);
  EXPECT_EQ(c.menu_bar(), 2u);
}

// Claude Code's Agent tool runs its subagent in the background: the turn's
// Stop names it in `background_tasks` while the registry stays busy, and the
// subagent's tool events follow.
TEST(BoardClients, BackgroundWorkKeepsTheSessionWorking) {
  Client c;
  const std::string sid = "with-agent";
  c.claude_lines(sid, "cli", "테스트를 나눠서 돌려 줘");
  c.fire(sid, "UserPromptSubmit", {{"prompt", "테스트를 나눠서 돌려 줘"}});
  c.registry(sid, {{"status", "busy"}, {"statusUpdatedAt", later()}});
  c.fire(sid, "PreToolUse", {{"tool_name", "Agent"}, {"tool_use_id", "toolu_a"},
                             {"tool_input", {{"description", "run tests"}, {"run_in_background", true}}}});
  c.fire(sid, "SubagentStart", {{"agent_id", "agent-1"}, {"agent_type", "general-purpose"}});
  c.fire(sid, "PostToolUse", {{"tool_name", "Agent"}, {"tool_use_id", "toolu_a"}});
  c.fire(sid, "Stop", {{"stop_hook_active", false},
                       {"background_tasks", Json::array({{{"id", "agent-1"}, {"type", "agent"},
                                                          {"description", "run tests"}, {"status", "running"}}})}});
  auto check = [&](SessionState want, uint64_t waiting) {
    const Board b = c.board();
    const BoardEntry* e = find_entry(b, sid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rec.state, want);
    EXPECT_EQ(count_attention(b), waiting);
    EXPECT_EQ(c.menu_bar(), waiting);
  };
  {
    SCOPED_TRACE("after the turn's Stop, the registry still busy from before it");
    check(SessionState::running, 0);
  }
  c.fire(sid, "PreToolUse", {{"tool_name", "Bash"}, {"tool_use_id", "toolu_b"}, {"agent_id", "agent-1"}});
  c.fire(sid, "PostToolUse", {{"tool_name", "Bash"}, {"tool_use_id", "toolu_b"}, {"agent_id", "agent-1"}});
  {
    SCOPED_TRACE("the subagent's tools");
    check(SessionState::running, 0);
  }
  // The user opens /model meanwhile: their own menu, not a wait.
  c.registry(sid, {{"status", "waiting"}, {"waitingFor", "dialog open"}, {"statusUpdatedAt", later()}});
  {
    SCOPED_TRACE("a menu over background work");
    check(SessionState::running, 0);
  }
  c.fire(sid, "SubagentStop", {{"agent_id", "agent-1"}});
  c.registry(sid, {{"status", "idle"}, {"statusUpdatedAt", later()}});
  {
    SCOPED_TRACE("the background work done: the finished turn is there to read");
    check(SessionState::turn_done, 1);
  }

  // A Stop that leaves nothing running finishes the turn at once.
  const std::string plain = "no-agent";
  c.claude_lines(plain, "cli", "빌드");
  c.fire(plain, "UserPromptSubmit", {{"prompt", "빌드"}});
  c.fire(plain, "Stop", {{"stop_hook_active", false}, {"background_tasks", Json::array()}});
  c.registry(plain, {{"status", "busy"}, {"statusUpdatedAt", now_ms() - 1000}});
  const Board b = c.board();
  ASSERT_NE(find_entry(b, plain), nullptr);
  EXPECT_EQ(find_entry(b, plain)->rec.state, SessionState::turn_done);
}

// Waits in Claude Code's default mode beside the user's own menus and its
// questions.
TEST(BoardClients, MenusAreNotWaitsAndQuestionsAreQuestions) {
  Client c;
  const std::string sid = "menus";
  auto row = [&](const Board& b) {
    const BoardEntry* e = find_entry(b, sid);
    EXPECT_NE(e, nullptr);
    return e ? *e : BoardEntry{};
  };
  c.claude_lines(sid, "cli", "배포 전에 확인해 줘");
  c.fire(sid, "SessionStart", {{"source", "startup"}});
  c.registry(sid, {{"status", "idle"}, {"statusUpdatedAt", later()}});

  // An idle session: /model, /config, /status, /resume, /permissions.
  c.registry(sid, {{"status", "waiting"}, {"waitingFor", "dialog open"}, {"statusUpdatedAt", later()}});
  EXPECT_EQ(row(c.board()).rec.state, SessionState::turn_done);
  EXPECT_EQ(c.menu_bar(), 0u);

  // AskUserQuestion: its PreToolUse, the registry's "input needed", then a
  // PermissionRequest for the same tool ~80 ms later.
  c.fire(sid, "UserPromptSubmit", {{"prompt", "배포 전에 확인해 줘"}});
  c.registry(sid, {{"status", "busy"}, {"statusUpdatedAt", later()}});
  const Json questions = {{"questions", Json::array({{{"question", "어느 환경에 배포할까요?"},
                                                       {"header", "환경"},
                                                       {"multiSelect", false},
                                                       {"options", Json::array({{{"label", "staging"}},
                                                                                {{"label", "prod"}}})}}})}};
  Json ask = {{"type", "assistant"}, {"isSidechain", false}, {"entrypoint", "cli"},
              {"message", {{"role", "assistant"}, {"model", "claude-opus-4-8"},
                           {"content", Json::array({{{"type", "tool_use"}, {"id", "toolu_q"},
                                                     {"name", "AskUserQuestion"}, {"input", questions}}})}}}};
  {
    std::ofstream f(c.transcript(sid), std::ios::binary | std::ios::app);
    f << json::dump_compact(ask) << "\n";
  }
  c.fire(sid, "PreToolUse", {{"tool_name", "AskUserQuestion"}, {"tool_use_id", "toolu_q"}, {"tool_input", questions}});
  c.registry(sid, {{"status", "waiting"}, {"waitingFor", "input needed"}, {"statusUpdatedAt", later()}});
  later();
  c.fire(sid, "PermissionRequest", {{"tool_name", "AskUserQuestion"}, {"tool_input", questions}});
  {
    const BoardEntry e = row(c.board());
    EXPECT_EQ(e.rec.state, SessionState::question);
    EXPECT_EQ(e.ask, "어느 환경에 배포할까요?");
    EXPECT_EQ(c.menu_bar(), 1u);
    const Json j = board_json(c.board())["worktrees"][0]["entries"][0];
    EXPECT_EQ(j["state"], "question");
    EXPECT_EQ(j["ask"], "어느 환경에 배포할까요?");
  }

  // Escape: no hook; the transcript's trace of the declined call and the
  // registry's idle, seen by one look; minutes later the user opens
  // /permissions.
  c.declined(sid, "toolu_q", later());
  c.registry(sid, {{"status", "idle"}, {"statusUpdatedAt", later()}});
  EXPECT_EQ(c.menu_bar(), 0u);
  c.registry(sid, {{"status", "waiting"}, {"waitingFor", "dialog open"}, {"statusUpdatedAt", later()}});
  {
    const BoardEntry e = row(c.board());
    EXPECT_EQ(e.rec.state, SessionState::turn_done);
    EXPECT_EQ(e.rec.pending, std::nullopt);
    EXPECT_EQ(c.menu_bar(), 0u);
  }

  // A dialog within a turn in flight still waits on the user.
  c.fire(sid, "UserPromptSubmit", {{"prompt", "/tmp 밖의 파일을 지워 줘"}});
  c.fire(sid, "PreToolUse", {{"tool_name", "Bash"}, {"tool_use_id", "toolu_rm"},
                             {"tool_input", {{"command", "rm -rf ../old"}}}});
  c.registry(sid, {{"status", "waiting"}, {"waitingFor", "dialog open"}, {"statusUpdatedAt", later()}});
  EXPECT_EQ(row(c.board()).rec.state, SessionState::permission);
  EXPECT_EQ(c.menu_bar(), 1u);
}
