// build_board end to end: event logs, the registry with real processes,
// acknowledgements, the live file and transcripts, and the JSON the web UI
// reads.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "agents/install.h"
#include "board/board.h"
#include "board/board_cache.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/time.h"
#include "support.h"

extern char** environ;

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr uint64_t kHour = 3600000;
// 2026-01-05T12:00:00Z
constexpr uint64_t kNow = 1767614400000;

struct Fixture {
  fs::path dir, data, claude;
  Fixture() {
    dir = test::scratch_dir();
    data = dir / "data";
    claude = dir / "home/.claude";
    fs::create_directories(data);
    fs::create_directories(claude);
    test::set_env("HOME", (dir / "home").string());
    test::set_env("KELTO_HOME", data.string());
  }
  BoardSources sources(bool live = true) const { return BoardSources{{claude}, false, live}; }

  void event(uint64_t t, const std::string& agent, const std::string& name, const std::string& session,
             const Json& extra = Json::object()) const {
    Json j = {{"v", 1}, {"t", t}, {"agent", agent}, {"event", name}};
    if (!session.empty()) j["session"] = session;
    for (auto& [k, v] : extra.items()) j[k] = v;
    append(data / "events" / (ms_to_date(t) + ".jsonl"), json::dump_compact(j) + "\n");
  }
  void append(const fs::path& p, const std::string& bytes) const {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::app);
    f << bytes;
  }
  void ack(const std::string& agent, const std::string& session, uint64_t t) const {
    append(data / "acks.jsonl", json::dump_compact(Json{{"agent", agent}, {"session", session}, {"t", t}}) + "\n");
  }
  // A registry entry for a process that runs: this test's own.
  void registry(const std::string& session, const Json& extra = Json::object(), uint32_t pid = ::getpid()) const {
    Json j = {{"pid", pid}, {"sessionId", session}, {"procStart", *process_start_text(pid)}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    test::write_file(claude / "sessions" / (session + ".json"), json::dump_compact(j));
  }
};

const BoardEntry* find_entry(const Board& b, const std::string& session) {
  for (const auto& g : b.worktrees)
    for (const auto& e : g.entries)
      if (e.rec.session == session) return &e;
  return nullptr;
}

std::string transcript_line(const Json& j) { return json::dump_compact(j) + "\n"; }

}  // namespace

TEST(BoardBuild, NothingAtAll) {
  Fixture f;
  Board b = build_board(kNow, f.sources());
  EXPECT_EQ(json::dump_compact(board_json(b)),
            R"({"now":1767614400000,"worktrees":[],"counters":{"bad_lines":0,"orphan_events":0,)"
            R"("unknown_events":{},"from_registry_only":0}})");
  EXPECT_EQ(count_attention(kNow, {f.claude}), 0u);
}

TEST(BoardBuild, VisibilityLivenessAndAcknowledgement) {
  Fixture f;
  // Codex, quiet for 13 hours: shown only while its turn waits to be seen.
  f.event(kNow - 13 * kHour, "codex", "Stop", "cx-quiet");
  f.event(kNow - 13 * kHour, "codex", "UserPromptSubmit", "cx-quiet-seen");
  f.event(kNow - 13 * kHour + 1, "codex", "Stop", "cx-quiet-seen");
  f.ack("codex", "cx-quiet-seen", kNow - 13 * kHour + 1);
  f.event(kNow - 13 * kHour, "codex", "UserPromptSubmit", "cx-quiet-plain");
  // Claude whose registry process is gone: ended, still waiting to be seen.
  f.event(kNow - 2 * kHour, "claude", "UserPromptSubmit", "cl-gone");
  f.event(kNow - kHour, "claude", "Stop", "cl-gone");
  // The same, acknowledged at exactly its end: not shown.
  f.event(kNow - kHour, "claude", "Stop", "cl-gone-acked");
  f.ack("claude", "cl-gone-acked", kNow - kHour);
  f.ack("claude", "cl-gone-acked", kNow - 2 * kHour);  // an older one does not undo it
  // Acknowledged before its end: still waiting.
  f.event(kNow - kHour, "claude", "Stop", "cl-acked-early");
  f.ack("claude", "cl-acked-early", kNow - kHour - 1);
  // Claude quiet for 20 hours whose process runs.
  f.event(kNow - 20 * kHour, "claude", "UserPromptSubmit", "cl-alive");
  f.registry("cl-alive", {{"name", "긴 작업"}});
  // Running for exactly 10 minutes, and a millisecond longer.
  f.event(kNow - 600000, "codex", "UserPromptSubmit", "cx-run-10m");
  f.event(kNow - 600001, "codex", "UserPromptSubmit", "cx-run-10m1");
  f.event(kNow + 5000, "codex", "UserPromptSubmit", "cx-future");

  Board b = build_board(kNow, f.sources());
  EXPECT_EQ(find_entry(b, "cx-quiet")->rec.needs_ack, true);
  EXPECT_EQ(find_entry(b, "cx-quiet")->alive, std::nullopt);
  EXPECT_EQ(find_entry(b, "cx-quiet-seen"), nullptr);
  EXPECT_EQ(find_entry(b, "cx-quiet-plain"), nullptr);

  const BoardEntry* gone = find_entry(b, "cl-gone");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->rec.state, SessionState::ended);
  EXPECT_TRUE(gone->rec.needs_ack);
  EXPECT_EQ(gone->alive, false);
  EXPECT_EQ(gone->rec.state_since, kNow - kHour);
  EXPECT_EQ(find_entry(b, "cl-gone-acked"), nullptr);
  EXPECT_TRUE(find_entry(b, "cl-acked-early")->rec.needs_ack);

  const BoardEntry* alive = find_entry(b, "cl-alive");
  ASSERT_NE(alive, nullptr);
  EXPECT_EQ(alive->alive, true);
  EXPECT_EQ(alive->rec.state, SessionState::running);
  EXPECT_EQ(alive->title, "긴 작업");
  EXPECT_TRUE(alive->stale);

  EXPECT_FALSE(find_entry(b, "cx-run-10m")->stale);
  EXPECT_TRUE(find_entry(b, "cx-run-10m1")->stale);
  EXPECT_FALSE(find_entry(b, "cx-future")->stale);

  // The menu-bar count: the two ended turns and the codex turn waiting to be
  // seen; running rows never count.
  EXPECT_EQ(count_attention(b), 3u);
  EXPECT_EQ(count_attention(kNow, {f.claude}), 3u);
  EXPECT_EQ(b.counters.from_registry_only, 0u);
}

// A folder the user excludes keeps its sessions off the board and out of the
// menu-bar count, also those that started before it was excluded, and "/w/p/"
// means the folder /w/p itself.
TEST(BoardBuild, ExcludedFoldersLeaveTheBoard) {
  Fixture f;
  // Now, as the menu-bar count reads the clock itself.
  const uint64_t now = now_ms();
  f.event(now - 1000, "codex", "PermissionRequest", "in-folder", {{"cwd", "/w/p"}});
  f.event(now - 1000, "codex", "Stop", "below", {{"cwd", "/w/p/sub"}});
  f.event(now - 1000, "codex", "PermissionRequest", "neighbour", {{"cwd", "/w/pq"}});
  f.event(now - 1000, "codex", "Stop", "elsewhere", {{"cwd", "/other"}});
  f.event(now - 1000, "codex", "PermissionRequest", "no-folder");
  // Known only to the registry, its folder read from there.
  f.registry("registry-only", {{"cwd", "/w/p/deep/er"}});

  auto shown = [](const Board& b) {
    std::vector<std::string> out;
    for (const auto& g : b.worktrees)
      for (const auto& e : g.entries) out.push_back(e.rec.session);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> everyone = {"below", "elsewhere", "in-folder", "neighbour", "no-folder",
                                             "registry-only"};
  EXPECT_EQ(shown(build_board(now, f.sources())), everyone) << "no excluded file";
  EXPECT_EQ(count_attention(now, {f.claude}), 5u);

  struct Case {
    std::string file;
    std::vector<std::string> left;
  } cases[] = {
      {"/w/p/\n", {"elsewhere", "neighbour", "no-folder"}},
      {"  /w/p  \r\n\n", {"elsewhere", "neighbour", "no-folder"}},
      {"/w/p//\n/other\n", {"neighbour", "no-folder"}},
      {"/w/p/sub\n", {"elsewhere", "in-folder", "neighbour", "no-folder", "registry-only"}},
      {"/\n", {"no-folder"}},
      {"\n", everyone},
  };
  for (const auto& c : cases) {
    test::write_file(f.data / "excluded", c.file);
    BoardSources sources = f.sources();
    sources.excluded_dirs = read_excluded_list();
    EXPECT_EQ(board_sources().excluded_dirs, sources.excluded_dirs) << c.file;
    Board b = build_board(now, sources);
    EXPECT_EQ(shown(b), c.left) << c.file;
    // The menu bar counts what the board shows: here every session but the
    // registry's running one waits for the user.
    uint64_t waiting = c.left.size() - std::count(c.left.begin(), c.left.end(), "registry-only");
    EXPECT_EQ(count_attention(b), waiting) << c.file;
    EXPECT_EQ(count_attention(), waiting) << c.file;
  }
}

TEST(BoardBuild, TitlesCountersAndLiveFigures) {
  Fixture f;
  const std::string id = "0123456789abcdef";
  f.event(kNow - 1000, "codex", "Stop", "a" + id, {{"cwd", "/w/app"}});
  f.event(kNow - 1000, "codex", "Stop", "b" + id);
  f.event(kNow - 1000, "codex", "Stop", "c" + id, {{"cwd", "/w/app/"}});
  f.event(kNow - 1000, "codex", "Stop", "short", {{"cwd", "plain"}});
  f.event(kNow - 1000, "codex", "Stop", "aé한글b", {{"cwd", "/x"}});  // 8 bytes end inside 글
  f.event(kNow - 900, "claude", "Stop", "");
  f.event(kNow - 900, "codex", "UserPromptSubmit", "");
  f.event(kNow - 900, "codex", "Frobnicate", "d" + id);
  f.event(kNow - 800, "codex", "Frobnicate", "d" + id);
  f.event(kNow - 800, "claude", "Mystery", "e" + id);
  f.append(f.data / "events" / (ms_to_date(kNow) + ".jsonl"), "{}\nnot json\n   \n");

  // Transcripts and the live file.
  auto transcript = [&](const std::string& name, const std::vector<Json>& lines) {
    std::string t;
    for (const auto& l : lines) t += transcript_line(l);
    test::write_file(f.dir / "t" / name, t);
    return (f.dir / "t" / name).string();
  };
  const Json usage50k = {{"type", "assistant"},
                         {"message", {{"model", "claude-from-transcript"}, {"usage", {{"input_tokens", 50000}}}}}};
  const Json codex_tokens = {
      {"type", "event_msg"},
      {"payload",
       {{"type", "token_count"},
        {"info", {{"last_token_usage", {{"input_tokens", 50000}}}, {"model_context_window", 200000}}}}}};
  f.event(kNow - 500, "codex", "Stop", "live-old", {{"log", transcript("old.jsonl", {usage50k})}});
  f.event(kNow - 500, "codex", "Stop", "live-pct", {{"log", transcript("pct.jsonl", {usage50k})}});
  f.event(kNow - 500, "codex", "Stop", "window", {{"log", transcript("win.jsonl", {codex_tokens})}});
  f.event(kNow - 500, "codex", "Stop", "tokens", {{"log", transcript("tok.jsonl", {usage50k})}});
  f.event(kNow - 500, "codex", "Stop", "future-live", {{"log", transcript("fut.jsonl", {usage50k})}});
  test::write_file(f.data / "claude-live.json",
                   json::dump_compact(Json{
                       {"sessions",
                        {{"live-old", {{"at", kNow - 7 * kHour}, {"model", "stale-model"}, {"context_percent", 99}}},
                         {"live-pct", {{"at", kNow - 5 * kHour}, {"model", "live-model"}, {"context_percent", 42.5}}},
                         {"future-live", {{"at", kNow + kHour}, {"model", nullptr}, {"context_percent", 1}}}}}}));

  Board b = build_board(kNow, f.sources());
  EXPECT_EQ(find_entry(b, "a" + id)->title, "app a0123456");
  EXPECT_EQ(find_entry(b, "b" + id)->title, "? b0123456");
  EXPECT_EQ(find_entry(b, "c" + id)->title, " c0123456");
  EXPECT_EQ(find_entry(b, "short")->title, "plain short");
  EXPECT_EQ(find_entry(b, "aé한글b")->title, "x aé한");

  EXPECT_EQ(b.counters.orphan_events, 2u);
  EXPECT_EQ(b.counters.bad_lines, 2u);
  EXPECT_EQ(b.counters.unknown_events,
            (std::map<std::string, uint64_t>{{"claude:Mystery", 1}, {"codex:Frobnicate", 2}}));

  const BoardEntry* old = find_entry(b, "live-old");
  EXPECT_EQ(old->model, "claude-from-transcript");
  EXPECT_EQ(old->context_tokens, 50000u);
  EXPECT_EQ(old->context_percent, std::nullopt);
  const BoardEntry* pct = find_entry(b, "live-pct");
  EXPECT_EQ(pct->model, "live-model");
  EXPECT_EQ(pct->context_percent, 42.5);
  EXPECT_EQ(pct->context_tokens, std::nullopt);
  const BoardEntry* win = find_entry(b, "window");
  EXPECT_EQ(win->context_percent, 25.0);
  EXPECT_EQ(win->context_tokens, std::nullopt);
  const BoardEntry* fut = find_entry(b, "future-live");
  EXPECT_EQ(fut->model, "claude-from-transcript");  // the live entry counts but names no model
  EXPECT_EQ(fut->context_percent, 1.0);

  // A Claude session without the status line's share still reads as a share
  // of its window, as its neighbours do: 200K, or 1M once past 200K.
  const Json usage300k = {{"type", "assistant"},
                          {"message", {{"model", "claude-from-transcript"}, {"usage", {{"input_tokens", 300000}}}}}};
  f.event(kNow - 400, "claude", "Stop", "claude-200k", {{"log", transcript("c200.jsonl", {usage50k})}});
  f.event(kNow - 400, "claude", "Stop", "claude-1m", {{"log", transcript("c1m.jsonl", {usage300k})}});
  f.registry("claude-200k");
  f.registry("claude-1m");
  Board claude_rows = build_board(kNow, f.sources());
  for (const auto& [session, share] : {std::pair<std::string, double>{"claude-200k", 25.0}, {"claude-1m", 30.0}}) {
    const BoardEntry* e = find_entry(claude_rows, session);
    ASSERT_NE(e, nullptr) << session;
    EXPECT_EQ(e->context_percent, share) << session;
    EXPECT_EQ(e->context_tokens, std::nullopt) << session;
  }

  // Without the live source: no transcript or live-file figures at all.
  Board quiet = build_board(kNow, f.sources(false));
  const BoardEntry* q = find_entry(quiet, "live-pct");
  EXPECT_EQ(q->model, std::nullopt);
  EXPECT_EQ(q->context_percent, std::nullopt);
  EXPECT_EQ(q->last_prompt, std::nullopt);
}

TEST(BoardBuild, RealHookEventsRegistryAndJson) {
  Fixture f;
  // A stand-in for the Claude Code process: a child that sleeps.
  pid_t child = -1;
  char sleep_arg[] = "30";
  char prog[] = "/bin/sleep";
  char* argv[] = {prog, sleep_arg, nullptr};
  ASSERT_EQ(posix_spawn(&child, prog, nullptr, nullptr, argv, environ), 0);

  fs::path work = f.dir / "work/app";
  fs::create_directories(work);
  fs::path transcript = f.claude / "projects/-work-app/aaaa1111-2222-3333-4444-555566667777.jsonl";
  const std::string sid = "aaaa1111-2222-3333-4444-555566667777";
  std::string t;
  t += transcript_line({{"type", "user"}, {"message", {{"role", "user"}, {"content", "테스트를 고쳐 줘"}}}});
  t += transcript_line(
      {{"type", "assistant"},
       {"message",
        {{"model", "claude-opus-4-8"},
         {"usage", {{"input_tokens", 10}, {"cache_read_input_tokens", 1000}}},
         {"content", {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", {{"command", "make test"}}}}}}}}});
  test::write_file(transcript, t);

  const std::vector<std::pair<std::string, std::string>> env{
      {"HOME", (f.dir / "home").string()}, {"KELTO_HOME", f.data.string()}, {"TMUX_PANE", "%7"}};
  auto hook = [&](const std::string& agent, const Json& input) {
    auto out = test::run_hook({"--agent", agent}, json::dump_compact(input), env,
                              {"TERM_PROGRAM", "VIMO_PANE_KEY", "ITERM_SESSION_ID"});
    ASSERT_EQ(out.exit_code, 0);
  };
  hook("claude", {{"hook_event_name", "SessionStart"}, {"session_id", sid}, {"cwd", work.string()}, {"source", "startup"}});
  hook("claude", {{"hook_event_name", "UserPromptSubmit"}, {"session_id", sid}, {"cwd", work.string()}, {"prompt", "x"}});
  hook("claude", {{"hook_event_name", "PermissionRequest"},
                  {"session_id", sid},
                  {"cwd", work.string()},
                  {"tool_name", "Bash"},
                  {"tool_use_id", "toolu_1"},
                  {"tool_input", {{"command", "make test"}}}});
  hook("claude", {{"hook_event_name", "SubagentStart"}, {"session_id", sid}, {"agent_id", "sub-1"}});
  hook("codex", {{"hook_event_name", "UserPromptSubmit"}, {"session_id", "cx-1"}, {"cwd", work.string()}});
  hook("claude", {{"hook_event_name", "Notification"}});  // no session
  hook("claude", {{"hook_event_name", "Stop"}, {"session_id", "ended-one"}, {"cwd", "/gone"}});

  const uint32_t pid = static_cast<uint32_t>(child);
  test::write_file(f.claude / "sessions" / (std::to_string(pid) + ".json"),
                   json::dump_compact(Json{{"pid", pid},
                                           {"sessionId", sid},
                                           {"cwd", work.string()},
                                           {"procStart", *process_start_text(pid)},
                                           {"status", "waiting"},
                                           {"updatedAt", 1},
                                           {"name", "테스트 수정"}}));
  test::write_file(f.data / "claude-live.json",
                   json::dump_compact(Json{{"sessions",
                                            {{sid, {{"at", now_ms()}, {"model", "claude-opus-4-8[1m]"},
                                                    {"context_percent", 12.5}}}}}}));

  const uint64_t now = now_ms();
  Board b = build_board(now, f.sources());
  const BoardEntry* e = find_entry(b, sid);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->rec.state, SessionState::permission);
  EXPECT_EQ(e->alive, true);
  EXPECT_EQ(e->title, "테스트 수정");
  EXPECT_EQ(e->last_prompt, "테스트를 고쳐 줘");
  EXPECT_EQ(e->ask, "Bash · make test");
  EXPECT_EQ(e->rec.log, transcript.string());  // found by its id
  EXPECT_EQ(e->rec.term_pane, "%7");
  EXPECT_EQ(count_attention(b), 2u);  // the permission and the ended turn
  EXPECT_EQ(count_attention(), 2u);   // the menu bar's: now, the home folder's registry

  // The JSON as the web UI reads it: every member, in order.
  Json j = board_json(b);
  std::vector<std::string> top;
  for (auto& [k, v] : j.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"now", "worktrees", "counters"}));
  EXPECT_EQ(json::dump_compact(j["counters"]),
            R"({"bad_lines":0,"orphan_events":1,"unknown_events":{},"from_registry_only":0})");
  Json group;
  for (const auto& g : j["worktrees"])
    if (g["root"] == work.string()) group = g;
  ASSERT_FALSE(group.is_null());
  EXPECT_EQ(json::dump_compact(group).substr(0, 100).find(R"({"root":")"), 0u);
  EXPECT_TRUE(group["branch"].is_null());
  EXPECT_TRUE(group["dirty"].is_null());
  const Json& row = group["entries"][0];
  std::vector<std::string> keys;
  for (auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "session", "state", "needs_ack", "turn_done_at", "pending",
                                            "subagents", "first_event_at", "last_event_at", "cwd", "log",
                                            "term_program", "term_pane", "state_since", "turn_started_at",
                                            "turn_errors", "title", "alive", "stale", "last_prompt", "model",
                                            "context_percent", "context_tokens", "ask"}));
  EXPECT_EQ(row["state"], "permission");
  EXPECT_EQ(json::dump_compact(row["pending"]), R"({"tool_use":"toolu_1","tool":"Bash"})");
  EXPECT_EQ(json::dump_compact(row["subagents"]), R"(["sub-1"])");
  EXPECT_EQ(row["model"], "claude-opus-4-8[1m]");
  EXPECT_EQ(row["context_percent"], 12.5);
  EXPECT_TRUE(row["context_tokens"].is_null());
  EXPECT_TRUE(row["turn_done_at"].is_null());
  EXPECT_TRUE(row["term_program"].is_null());
  EXPECT_EQ(row["alive"], true);
  const Json& codex = group["entries"][1];
  EXPECT_EQ(codex["agent"], "codex");
  EXPECT_EQ(codex["state"], "running");
  EXPECT_EQ(codex["alive"], true);  // its hook ran under this test's process
  EXPECT_TRUE(codex["pending"].is_null());

  // The process ends: the session is ended at once, its state clock kept.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  Board after = build_board(now, f.sources());
  EXPECT_EQ(find_entry(after, sid), nullptr);  // ended, and nothing waits to be seen
}

// Claude Code in its default mode asks for approval without a
// PermissionRequest: its registry says the session waits, and some seconds
// later a Notification comes. The installed hook commands record the events
// as the client fires them; the wait stays on the board and in the count
// until the tool's result comes, whatever came in between.
TEST(BoardBuild, DefaultModeWaitsHoldUntilTheToolResult) {
  Fixture f;
  ASSERT_TRUE(refresh_hook_program(KELTO_HOOK_BIN).ok());
  const fs::path settings = f.claude / "settings.json";
  test::write_file(settings, "{}\n");
  auto installed = apply_hook_config(settings, HookEdit{false, Agent::claude, hook_program_path()}, false);
  ASSERT_TRUE(installed.ok()) << installed.error();
  const Json hooks = (*json::parse_ordered(test::read_file(settings)))["hooks"];
  // The client runs every command of the event's groups with its input.
  auto fire = [&](const std::string& event, const Json& input) {
    ASSERT_TRUE(hooks.contains(event)) << event;
    for (const Json& group : hooks[event])
      for (const Json& h : group["hooks"]) {
        auto r = test::run_shell(h["command"].get<std::string>(), json::dump_compact(input));
        ASSERT_TRUE(r.success()) << r.err;
      }
  };
  auto after = [](uint64_t t) {
    while (now_ms() <= t) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };

  const fs::path work = f.dir / "work/app";
  fs::create_directories(work);
  struct Case {
    const char* session;
    bool registry_waits;       // the registry says so before the notification
    const char* notification;  // its notification_type
    SessionState while_waiting;
  };
  const Case cases[] = {
      {"wait-prompt", true, "permission_prompt", SessionState::permission},
      {"wait-input", true, "agent_needs_input", SessionState::permission},
      {"notice-only", false, "permission_prompt", SessionState::permission},
      {"other-notice", true, "idle_prompt", SessionState::permission},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    const std::string sid = c.session;
    const fs::path log = f.claude / "projects/-work-app" / (sid + ".jsonl");
    auto input = [&](const std::string& event) {
      return Json{{"session_id", sid}, {"transcript_path", log.string()}, {"cwd", work.string()},
                  {"hook_event_name", event}};
    };
    auto state = [&](Board b) {
      const BoardEntry* e = find_entry(b, sid);
      return e ? std::optional<SessionState>(e->rec.state) : std::nullopt;
    };
    auto counted = [&] { return count_attention(now_ms(), {f.claude}); };

    Json prompt = input("UserPromptSubmit");
    prompt["prompt"] = "빌드를 돌려 줘";
    prompt["permission_mode"] = "default";
    fire("UserPromptSubmit", prompt);
    Json pre = input("PreToolUse");
    pre["tool_name"] = "Bash";
    pre["tool_input"] = {{"command", "make build"}};
    pre["tool_use_id"] = "toolu_" + sid;
    pre["permission_mode"] = "default";
    fire("PreToolUse", pre);

    const uint64_t asked = now_ms();
    Json reg = {{"cwd", work.string()}, {"logPath", log.string()}, {"status", "busy"}, {"statusUpdatedAt", asked}};
    if (c.registry_waits) {
      reg["status"] = "waiting";
      reg["waitingFor"] = "permission prompt";
    }
    f.registry(sid, reg);
    if (c.registry_waits) {
      EXPECT_EQ(state(build_board(now_ms(), f.sources())), SessionState::permission);
      EXPECT_EQ(counted(), 1u);
    }

    after(asked);
    Json notice = input("Notification");
    notice["message"] = "Claude needs your permission to use Bash";
    notice["notification_type"] = c.notification;
    fire("Notification", notice);
    Board waiting = build_board(now_ms(), f.sources());
    EXPECT_EQ(state(waiting), c.while_waiting);
    EXPECT_EQ(count_attention(waiting), 1u);
    EXPECT_EQ(counted(), 1u);  // the menu bar's count
    Json rows = board_json(waiting)["worktrees"];
    ASSERT_EQ(rows.size(), 1u);
    for (const Json& row : rows[0]["entries"]) {
      if (row["session"] == sid) {
        EXPECT_EQ(row["state"], std::string(state_name(c.while_waiting)));
      }
    }

    // The user answers: the tool's result ends the wait, though the registry
    // has not caught up yet.
    Json post = pre;
    post["hook_event_name"] = "PostToolUse";
    post["tool_response"] = {{"stdout", "ok"}, {"stderr", ""}, {"interrupted", false}};
    fire("PostToolUse", post);
    Board answered = build_board(now_ms(), f.sources());
    EXPECT_EQ(state(answered), SessionState::running);
    EXPECT_EQ(count_attention(answered), 0u);
    EXPECT_EQ(counted(), 0u);
  }
}

TEST(BoardBuild, PendingWithoutIdOrName) {
  Fixture f;
  f.event(kNow - 10, "codex", "PermissionRequest", "s");
  Json row = board_json(build_board(kNow, f.sources()))["worktrees"][0]["entries"][0];
  EXPECT_EQ(json::dump_compact(row["pending"]), R"({"tool_use":null,"tool":null})");
  EXPECT_EQ(row["alive"], nullptr);

  // A context share that is not a finite number is written as null.
  Board b;
  BoardEntry e;
  e.context_percent = std::numeric_limits<double>::infinity();
  b.worktrees.push_back(WorktreeGroup{"", std::nullopt, std::nullopt, {e}});
  EXPECT_TRUE(board_json(b)["worktrees"][0]["entries"][0]["context_percent"].is_null());
}

TEST(BoardBuild, AppendedLinesAreReadOnce) {
  Fixture f;
  const fs::path day = f.data / "events" / (ms_to_date(kNow) + ".jsonl");
  f.event(kNow - 100, "codex", "UserPromptSubmit", "s1");
  EXPECT_EQ(build_board(kNow, f.sources()).worktrees.size(), 1u);

  // A line still being written counts as bad until its end arrives.
  std::string line = json::dump_compact(Json{{"v", 1}, {"t", kNow - 50}, {"agent", "codex"}, {"event", "Stop"},
                                             {"session", "s1"}});
  f.append(day, line.substr(0, 20));
  Board mid = build_board(kNow, f.sources());
  EXPECT_EQ(mid.counters.bad_lines, 1u);
  EXPECT_EQ(find_entry(mid, "s1")->rec.state, SessionState::running);
  f.append(day, line.substr(20) + "\n");
  Board done = build_board(kNow, f.sources());
  EXPECT_EQ(done.counters.bad_lines, 0u);
  EXPECT_EQ(find_entry(done, "s1")->rec.state, SessionState::turn_done);

  // Appends in later builds, each with its own answer.
  for (int i = 0; i < 5; ++i) f.event(kNow - 40 + i, "codex", "Stop", "n" + std::to_string(i));
  f.append(day, "garbage\n");
  Board more = build_board(kNow, f.sources());
  EXPECT_EQ(more.counters.bad_lines, 1u);
  size_t rows = 0;
  for (const auto& g : more.worktrees) rows += g.entries.size();
  EXPECT_EQ(rows, 6u);
  // Nothing new: the same board.
  EXPECT_EQ(board_json(build_board(kNow, f.sources())), board_json(more));

  // A file rewritten in place, replaced, or cut shorter is read again whole.
  std::string other = json::dump_compact(Json{{"v", 1}, {"t", kNow - 30}, {"agent", "codex"}, {"event", "Stop"},
                                              {"session", "other"}}) + "\n";
  std::string same_size = test::read_file(day);
  std::string rewritten = other + std::string(same_size.size() + 100 - other.size(), '\n');
  test::write_file(day, rewritten);  // same file, larger, other bytes
  Board re = build_board(kNow, f.sources());
  EXPECT_EQ(re.worktrees.size(), 1u);
  EXPECT_NE(find_entry(re, "other"), nullptr);
  EXPECT_EQ(re.counters.bad_lines, 0u);
  fs::remove(day);
  f.event(kNow - 20, "codex", "Stop", "fresh");
  Board fresh = build_board(kNow, f.sources());
  EXPECT_EQ(fresh.worktrees.size(), 1u);
  EXPECT_NE(find_entry(fresh, "fresh"), nullptr);

  // The same holds for acknowledgements.
  f.ack("codex", "fresh", kNow);
  EXPECT_EQ(find_entry(build_board(kNow, f.sources()), "fresh")->rec.needs_ack, false);
  test::write_file(f.data / "acks.jsonl", "");
  EXPECT_EQ(find_entry(build_board(kNow, f.sources()), "fresh")->rec.needs_ack, true);
  f.append(f.data / "acks.jsonl", R"({"agent":"codex","session":"fresh","t":)");
  EXPECT_EQ(find_entry(build_board(kNow, f.sources()), "fresh")->rec.needs_ack, true);
  f.append(f.data / "acks.jsonl", std::to_string(kNow) + "}");
  EXPECT_EQ(find_entry(build_board(kNow, f.sources()), "fresh")->rec.needs_ack, false);
}

TEST(BoardBuild, LargeDayFilesAreReadInPieces) {
  Fixture f;
  // Over a megabyte of lines, so that lines straddle the pieces a file is
  // read in; a few carry multi-byte text.
  std::string text;
  int n = 0;
  const std::string pad(200, 'p');
  while (text.size() < (2u << 20) + 12345) {
    Json j = {{"v", 1}, {"t", kNow - 100000 + n}, {"agent", "codex"}, {"event", "Tick"}, {"session", "big"},
              {"cwd", "/w/" + pad + (n % 7 == 0 ? "작업" : "")}};
    text += json::dump_compact(j) + "\n";
    ++n;
  }
  f.append(f.data / "events" / (ms_to_date(kNow) + ".jsonl"), text);
  Board b = build_board(kNow, f.sources());
  EXPECT_EQ(b.counters.bad_lines, 0u);
  EXPECT_EQ(b.counters.unknown_events.at("codex:Tick"), static_cast<uint64_t>(n));
  EXPECT_EQ(find_entry(b, "big")->rec.last_event_at, kNow - 100000 + n - 1);

  // Appending after a large read goes on from its end.
  f.event(kNow - 10, "codex", "Tick", "big");
  EXPECT_EQ(build_board(kNow, f.sources()).counters.unknown_events.at("codex:Tick"), static_cast<uint64_t>(n + 1));
}

TEST(BoardBuild, EventsOfThreeDays) {
  Fixture f;
  constexpr uint64_t kDay = 86400000;
  f.event(kNow - 3 * kDay, "codex", "PermissionRequest", "too-old");
  f.event(kNow - 2 * kDay, "codex", "PermissionRequest", "old", {{"tool_use", "a"}});
  f.event(kNow - kDay, "codex", "PostToolUse", "old", {{"tool_use", "a"}});
  // Replayed in time order whatever the file order.
  f.event(kNow - 10, "codex", "Stop", "order");
  f.event(kNow - 20, "codex", "UserPromptSubmit", "order");
  Board b = build_board(kNow, f.sources());
  EXPECT_EQ(find_entry(b, "too-old"), nullptr);
  EXPECT_EQ(find_entry(b, "old"), nullptr);  // running, but quiet for a day
  const BoardEntry* o = find_entry(b, "order");
  EXPECT_EQ(o->rec.state, SessionState::turn_done);
  EXPECT_EQ(o->rec.turn_started_at, kNow - 20);
}

// What the board read of transcripts and rollouts is kept only for the files
// of sessions still on its days: a week of sessions later, nothing of the
// first is held, the files of sessions since gone included.
TEST(BoardBuild, WhatWasReadOfAFileGoesWithItsSession) {
  Fixture f;
  const std::vector<std::string> ids = {"s-claude-1", "s-claude-2"};
  for (const auto& id : ids) {
    const fs::path log = f.claude / "projects/-w-api" / (id + ".jsonl");
    f.append(log, transcript_line(Json{{"type", "user"}, {"entrypoint", "cli"}, {"timestamp", "2026-01-05T10:00:00Z"},
                                       {"message", {{"role", "user"}, {"content", "테스트를 고쳐 줘"}}}}));
    f.event(kNow - kHour, "claude", "UserPromptSubmit", id, Json{{"cwd", "/w/api"}, {"log", log.string()}});
    f.event(kNow - kHour + 1000, "claude", "Stop", id, Json{{"cwd", "/w/api"}, {"log", log.string()}});
  }
  const std::string rollout = (f.dir / "home/.codex/sessions/2026/01/05/rollout-2026-01-05T10-00-00-cx-1.jsonl").string();
  f.append(rollout, "{\"timestamp\":\"2026-01-05T10:00:00.000Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"cx-1\"}}\n");
  f.event(kNow - kHour, "codex", "UserPromptSubmit", "cx-1", Json{{"cwd", "/w/api"}, {"log", rollout}});
  f.event(kNow - kHour + 1000, "codex", "Stop", "cx-1", Json{{"cwd", "/w/api"}, {"log", rollout}});

  Board b = build_board(kNow, f.sources());
  ASSERT_EQ(count_attention(b), 3u);
  const size_t held = board_cache_entries();
  EXPECT_GT(held, 0u);
  // Again: the same files, read once.
  build_board(kNow, f.sources());
  EXPECT_EQ(board_cache_entries(), held);

  // The first session's file gone: it is still on the board's days, and what
  // was read of it stays until it leaves them.
  fs::remove(f.claude / "projects/-w-api" / (ids[0] + ".jsonl"));
  build_board(kNow + 1000, f.sources());
  EXPECT_GT(board_cache_entries(), 0u);

  // A week later the board's days hold none of them.
  Board later = build_board(kNow + 7 * 24 * kHour, f.sources());
  EXPECT_EQ(count_attention(later), 0u);
  EXPECT_EQ(board_cache_entries(), 0u);
}
