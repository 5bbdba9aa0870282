// The board and session commands through the command interface: the board
// from real kelto-hook event lines, the waiting count, acknowledgements, a
// session's last replies (confined to the agents' transcript folders) and
// the agents' last events.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "commands/board_commands.h"
#include "commands/dispatch.h"
#include "shared/files.h"
#include "shared/json.h"
#include "shared/time.h"
#include "support.h"

using namespace kelto;
using namespace kelto::commands;
namespace fs = std::filesystem;

namespace {

struct Home {
  fs::path dir, home, data, claude, codex;
  Home() {
    dir = test::scratch_dir();
    home = dir / "home";
    data = dir / "data";
    claude = home / ".claude";
    codex = home / ".codex";
    fs::create_directories(claude / "projects");
    fs::create_directories(codex / "sessions");
    test::set_env("HOME", home.string());
    test::set_env("KELTO_HOME", data.string());
    ::unsetenv("CODEX_HOME");
    // The scratch folder lies inside this project's own repository: git
    // must not find it from the sessions' working folders.
    test::set_env("GIT_CEILING_DIRECTORIES", dir.string());
  }
  void hook(const std::string& agent, const std::string& event, const Json& input) const {
    auto out = test::run_hook({"--agent", agent, "--event", event}, json::dump_compact(input),
                              {{"HOME", home.string()}, {"KELTO_HOME", data.string()}},
                              {"TERM_PROGRAM", "VIMO_PANE_KEY", "TMUX_PANE", "ITERM_SESSION_ID"});
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
  // The times of the logged events, in log order.
  std::vector<uint64_t> event_times() const {
    std::vector<uint64_t> ts;
    for (const auto& e : fs::directory_iterator(data / "events"))
      for (const auto& l : test::lines_of(test::read_file(e.path())))
        if (!l.empty()) ts.push_back(json::parse_ordered(l)->at("t").get<uint64_t>());
    std::sort(ts.begin(), ts.end());
    return ts;
  }
};

Answer call(const char* name, const Json& args = Json::object()) { return dispatch(name, args); }

std::string line(const Json& j) { return json::dump_compact(j) + "\n"; }

std::string claude_reply(const std::string& text, const char* stop = "end_turn") {
  return line({{"type", "assistant"},
               {"message", {{"role", "assistant"}, {"stop_reason", stop}, {"content", {{{"type", "text"}, {"text", text}}}}}}});
}

std::string codex_reply(const std::string& text) {
  return line({{"timestamp", "2026-01-05T12:00:00.000Z"},
               {"type", "event_msg"},
               {"payload", {{"type", "task_complete"}, {"last_agent_message", text}}}});
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// The three hook runs write three event lines: Claude gets a prompt and then a Stop, so its turn
// ends and waits for an acknowledgement, while Codex only gets a prompt and stays running.
TEST(BoardCommands, BoardWaitingAndAcksFromHookEvents) {
  Home h;
  // Because the folder is no git work tree, the expected board has branch and dirty as null for
  // the one worktree that groups both sessions.
  const fs::path work = h.dir / "work";  // exists, but is no git work tree
  fs::create_directories(work);
  // An empty transcript is enough for its path to appear as the Claude entry's log; the Codex hook
  // input gives no transcript_path, so that entry's log is null.
  const fs::path transcript = h.claude / "projects/p/s-claude.jsonl";
  test::write_file(transcript, "");
  h.hook("claude", "UserPromptSubmit",
         {{"session_id", "s-claude"}, {"cwd", work.string()}, {"transcript_path", transcript.string()}});
  h.hook("claude", "Stop", {{"session_id", "s-claude"}, {"cwd", work.string()}});
  h.hook("codex", "UserPromptSubmit", {{"session_id", "s-codex"}, {"cwd", work.string()}});
  // After sorting, t[0], t[1] and t[2] are the Claude prompt, the Claude Stop and the Codex
  // prompt, provided the clock does not step back between the runs.
  auto t = h.event_times();
  ASSERT_EQ(t.size(), 3u);

  // Taking the clock before and after the call bounds the board's own now, which is then put into
  // the expected text.
  uint64_t before = now_ms();
  Answer a = call("board_now");
  ASSERT_TRUE(a.ok) << a.payload;
  Json board = *json::parse_ordered(a.payload);
  EXPECT_GE(board["now"].get<uint64_t>(), before);
  EXPECT_LE(board["now"].get<uint64_t>(), now_ms());
  // The doubled braces are fmt escapes for literal braces; the result is compared byte for byte,
  // so key order matters too. For example, the Claude entry has turn_started_at t0 and both
  // turn_done_at and state_since t1, taken from the Stop.
  std::string expected = fmt::format(
      R"({{"now":{now},"worktrees":[{{"root":"{w}","branch":null,"dirty":null,"entries":[)"
      R"({{"agent":"claude","session":"s-claude","state":"ended","needs_ack":true,"turn_done_at":{t1},)"
      R"("pending":null,"subagents":[],"first_event_at":{t0},"last_event_at":{t1},"cwd":"{w}","log":"{log}",)"
      R"("term_program":null,"term_pane":null,"state_since":{t1},"turn_started_at":{t0},"turn_errors":0,)"
      R"("title":"work s-claude","alive":false,"stale":false,"last_prompt":null,"model":null,"context_percent":null,)"
      R"("context_tokens":null,"ask":null}},)"
      R"({{"agent":"codex","session":"s-codex","state":"running","needs_ack":false,"turn_done_at":null,)"
      R"("pending":null,"subagents":[],"first_event_at":{t2},"last_event_at":{t2},"cwd":"{w}","log":null,)"
      R"("term_program":null,"term_pane":null,"state_since":{t2},"turn_started_at":{t2},"turn_errors":0,)"
      R"("title":"work s-codex","alive":true,"stale":false,"last_prompt":null,"model":null,"context_percent":null,)"
      R"("context_tokens":null,"ask":null}}]}}],)"
      R"("counters":{{"bad_lines":0,"orphan_events":0,"unknown_events":{{}},"from_registry_only":0}}}})",
      fmt::arg("now", board["now"].get<uint64_t>()), fmt::arg("w", work.string()), fmt::arg("log", transcript.string()),
      fmt::arg("t0", t[0]), fmt::arg("t1", t[1]), fmt::arg("t2", t[2]));
  EXPECT_EQ(a.payload, expected);

  // The finished Claude turn waits to be seen; the running Codex turn does not count.
  EXPECT_EQ(call("waiting").payload, "1");
  // A successful ack answers with the JSON text null.
  Answer ack = call("ack_session", {{"agent", "claude"}, {"session", "s-claude"}});
  ASSERT_TRUE(ack.ok) << ack.payload;
  EXPECT_EQ(ack.payload, "null");
  EXPECT_EQ(call("waiting").payload, "0");
  // A repeated ack still succeeds and appends a second line, so acks.jsonl ends up holding two
  // identical records apart from t.
  ASSERT_TRUE(call("ack_session", {{"agent", "claude"}, {"session", "s-claude"}}).ok);

  auto lines = test::lines_of(test::read_file(h.data / "acks.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  // Each ack line holds exactly agent, session and a whole-number t, in that order.
  std::regex form(R"(\{"agent":"claude","session":"s-claude","t":[0-9]+\})");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
  Json board2 = *json::parse_ordered(call("board_now").payload);
  // The appended ack clears needs_ack on the board as well as in the waiting count.
  EXPECT_EQ(board2["worktrees"][0]["entries"][0]["needs_ack"], false);
}

// With no event files, the board lists no worktrees and every counter is zero, and the
// missing-argument answers name both the command and the absent argument.
TEST(BoardCommands, EmptyBoardAndMissingArguments) {
  Home h;
  Answer a = call("board_now");
  ASSERT_TRUE(a.ok);
  Json b = *json::parse_ordered(a.payload);
  EXPECT_EQ(a.payload, fmt::format(R"({{"now":{},"worktrees":[],"counters":{{"bad_lines":0,"orphan_events":0,)"
                                   R"("unknown_events":{{}},"from_registry_only":0}}}})",
                                   b["now"].get<uint64_t>()));
  EXPECT_EQ(call("waiting").payload, "0");
  EXPECT_EQ(call("last_events").payload, "[]");
  EXPECT_EQ(call("ack_session", {{"agent", "claude"}}).payload, "명령 ack_session: 인자 session 없음");
  EXPECT_EQ(call("session_tail").payload, "명령 session_tail: 인자 log 없음");
}

TEST(BoardCommands, AckCreatesTheFolderEscapesAndReportsErrors) {
  Home h;
  fs::path deep = h.dir / "not/yet/there";
  // append_ack creates the missing parent folders. The quote and line feed in the session name
  // come out JSON-escaped, and 7 and 8 are written as t.
  ASSERT_TRUE(append_ack(deep / "acks.jsonl", "codex", "a\"b\n", 7).ok());
  ASSERT_TRUE(append_ack(deep / "acks.jsonl", "codex", "a\"b\n", 8).ok());
  EXPECT_EQ(test::read_file(deep / "acks.jsonl"),
            "{\"agent\":\"codex\",\"session\":\"a\\\"b\\n\",\"t\":7}\n"
            "{\"agent\":\"codex\",\"session\":\"a\\\"b\\n\",\"t\":8}\n");

  // A folder where the file belongs: the system's error text, nothing written.
  fs::create_directories(h.data / "acks.jsonl");
  // A folder at the file's path makes the ack fail, and its answer is exactly the system's text
  // for EISDIR.
  Answer a = call("ack_session", {{"agent", "claude"}, {"session", "s"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, files::describe_errno(EISDIR));
  // A file where the data folder belongs.
  test::write_file(h.dir / "plain", "x");
  // Once KELTO_HOME lies beneath a regular file, the data folder cannot be created; the ack fails
  // with some text and leaves that file unchanged.
  test::set_env("KELTO_HOME", (h.dir / "plain/data").string());
  a = call("ack_session", {{"agent", "claude"}, {"session", "s"}});
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.payload.empty());
  EXPECT_EQ(test::read_file(h.dir / "plain"), "x");
}

// Of the replies, the tool_use stop, the line that is not JSON and the whitespace-only reply are
// all skipped, so first drops out as the third from last. Surrounding white space is trimmed, and
// the text blocks of one message are joined by a line feed while its tool_use block is left out.
TEST(SessionTail, ClaudeRepliesLastTwoClippedAndJoined) {
  Home h;
  // 가 is three bytes in UTF-8, so this string is 1,200 characters but 3,600 bytes: clipping counts
  // characters.
  const std::string k1200 = repeat("가", 1200);
  std::string body = claude_reply("first") + claude_reply("tool call", "tool_use") + claude_reply("  second \n") +
                     "not json\n" +
                     line({{"type", "assistant"},
                           {"message",
                            {{"stop_reason", "end_turn"},
                             {"content",
                              {{{"type", "text"}, {"text", "하나"}},
                               {{"type", "tool_use"}, {"name", "Bash"}},
                               {{"type", "text"}, {"text", "둘"}}}}}}}) +
                     claude_reply(" \u3000\n\t ");  // only white space: no reply
  fs::path log = h.claude / "projects/p/s.jsonl";
  test::write_file(log, body);
  EXPECT_EQ(call("session_tail", {{"log", log.string()}}).payload, R"(["second","하나\n둘"])");

  // 1,200 characters stay whole; 1,201 keep 1,200 and an ellipsis.
  test::write_file(log, claude_reply(k1200) + claude_reply(k1200 + "나"));
  Json got = *json::parse_ordered(call("session_tail", {{"log", log.string()}}).payload);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], k1200);
  EXPECT_EQ(got[1], k1200 + "…");

  // Invalid UTF-8 inside a reply becomes U+FFFD; content that is no array yields nothing.
  test::write_file(log, claude_reply("a\xff" "b") +
                            line({{"type", "assistant"}, {"message", {{"stop_reason", "end_turn"}, {"content", "x"}}}}));
  // The stray 0xFF byte becomes EF BF BD, the UTF-8 form of U+FFFD. The second line's content is a
  // string and adds nothing.
  EXPECT_EQ(call("session_tail", {{"log", log.string()}}).payload, "[\"a\xef\xbf\xbd" "b\"]");
}

// Only task_complete payloads with a string last_agent_message count; the agent_message and the
// null message are skipped, which leaves two and 셋 as the last two.
TEST(SessionTail, CodexRepliesAndArchivedSessions) {
  Home h;
  fs::path log = h.codex / "sessions/2026/01/05/rollout-1.jsonl";
  test::write_file(log, codex_reply("one") +
                            line({{"type", "event_msg"}, {"payload", {{"type", "agent_message"}, {"message", "x"}}}}) +
                            codex_reply("two") + line({{"type", "event_msg"},
                                                       {"payload", {{"type", "task_complete"}, {"last_agent_message", nullptr}}}}) +
                            codex_reply("셋"));
  EXPECT_EQ(call("session_tail", {{"log", log.string()}}).payload, R"(["two","셋"])");
  fs::path archived = h.codex / "archived_sessions/rollout-2.jsonl";
  test::write_file(archived, codex_reply("kept"));
  EXPECT_EQ(call("session_tail", {{"log", archived.string()}}).payload, R"(["kept"])");
  // A second Codex home named by CODEX_HOME is allowed as well.
  fs::path other = h.dir / "codex2/sessions/x.jsonl";
  test::write_file(other, codex_reply("elsewhere"));
  // Until CODEX_HOME names codex2, a transcript there lies outside every accepted folder and the
  // answer is empty.
  EXPECT_EQ(call("session_tail", {{"log", other.string()}}).payload, "[]");
  test::set_env("CODEX_HOME", (h.dir / "codex2").string());
  EXPECT_EQ(call("session_tail", {{"log", other.string()}}).payload, R"(["elsewhere"])");
}

// The window is 256 KiB, or 262,144 bytes, counted back from the end. The 300 KiB reply starts
// before it, so its cut tail is dropped and early lies wholly outside.
TEST(SessionTail, ReadsOnlyTheLast256KiB) {
  Home h;
  fs::path log = h.claude / "projects/p/big.jsonl";
  // One huge reply line that straddles the window's start, then a short one.
  std::string huge = claude_reply(repeat("x", 300 * 1024));
  std::string last = claude_reply("끝");
  test::write_file(log, claude_reply("early") + huge + last);
  EXPECT_EQ(call("session_tail", {{"log", log.string()}}).payload, R"(["끝"])");
  // A window that starts exactly at a line's beginning keeps that line.
  std::string a = claude_reply("a"), b = claude_reply("b");
  // The pad makes a, pad and b come to exactly 262,144 bytes, so the window starts at a's first
  // byte and lost lies just before it; the blank pad lines add nothing.
  std::string pad(262144 - a.size() - b.size(), '\n');
  test::write_file(log, claude_reply("lost") + a + pad + b);
  EXPECT_EQ(call("session_tail", {{"log", log.string()}}).payload, R"(["a","b"])");
}

// The log path comes from hook input that any local process can write: only
// transcripts inside the agents' own folders are read.
TEST(SessionTail, PathsOutsideTheTranscriptFoldersAnswerEmpty) {
  Home h;
  const std::string reply = claude_reply("secret");
  fs::path outside = h.dir / "outside/s.jsonl";
  test::write_file(outside, reply);
  fs::path inside = h.claude / "projects/p/s.jsonl";
  test::write_file(inside, reply);
  test::write_file(h.claude / "projects/p/upper.JSONL", reply);
  test::write_file(h.claude / "projects/p/plain.json", reply);
  test::write_file(h.claude / "projects/p/note.txt", reply);
  test::write_file(h.claude / "other.jsonl", reply);  // in .claude, not in projects
  fs::create_symlink(outside, h.claude / "projects/p/link-out.jsonl");
  fs::create_symlink(h.claude / "projects/p/note.txt", h.claude / "projects/p/link-txt.jsonl");
  fs::create_symlink(inside, h.dir / "outside/link-in.jsonl");
  fs::create_directories(h.claude / "projects/p/folder.jsonl");
  test::make_fifo(h.claude / "projects/p/pipe.jsonl");

  // Rejected here: wrong or uppercase extensions, a file in .claude but outside projects, paths
  // whose .. parts lead out, links to outside or to a non-jsonl file, a folder, a FIFO, a missing
  // file, relative and empty paths, and a system file.
  const std::string cases[] = {
      outside.string(),
      (h.claude / "projects/p/upper.JSONL").string(),
      (h.claude / "projects/p/plain.json").string(),
      (h.claude / "other.jsonl").string(),
      (h.claude / "projects/../other.jsonl").string(),
      (h.claude / "projects/p/../../../../outside/s.jsonl").string(),
      (h.claude / "projects/p/link-out.jsonl").string(),
      (h.claude / "projects/p/link-txt.jsonl").string(),
      (h.claude / "projects/p/folder.jsonl").string(),
      (h.claude / "projects/p/pipe.jsonl").string(),
      (h.claude / "projects/p/missing.jsonl").string(),
      "p/s.jsonl",
      "",
      ".jsonl",
      "/etc/passwd",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    // Opening a FIFO with no writer can block, so the time limit turns a hang into a test failure.
    test::finishes_within(std::chrono::seconds(5),
                          [&] { EXPECT_EQ(call("session_tail", {{"log", c}}).payload, "[]"); });
  }
  // A link from elsewhere into the folder reads the real transcript.
  EXPECT_EQ(call("session_tail", {{"log", (h.dir / "outside/link-in.jsonl").string()}}).payload, R"(["secret"])");
  // Only the link's target decides: a link placed outside that points into projects is read.
  EXPECT_EQ(call("session_tail", {{"log", inside.string()}}).payload, R"(["secret"])");
}

namespace {

// 2026-01-05T12:00:00Z
constexpr uint64_t kNow = 1767614400000;

// stamp builds one event line with the given agent and t; the event is always Stop.
std::string stamp(const char* agent, uint64_t t) { return line({{"v", 1}, {"t", t}, {"agent", agent}, {"event", "Stop"}}); }

}  // namespace

// last_events_at gives each agent's newest t, sorted by agent name. The second day file skips
// blank lines, a differently cased agent, an unknown agent, a negative t, a fractional t, a
// missing t and text that is not JSON.
TEST(LastEvents, NewestStampPerAgentOverSevenDays) {
  Home h;
  fs::path ev = h.data / "events";
  // Only Codex today.
  test::write_file(ev / "2026-01-05.jsonl", stamp("codex", 10) + stamp("codex", 11));
  EXPECT_EQ(json::dump_compact(last_events_at(kNow, ev)), R"([{"agent":"codex","t":11}])");

  // Claude only yesterday: its last line there; skipped lines of every kind.
  test::write_file(ev / "2026-01-04.jsonl",
                   stamp("claude", 5) + stamp("claude", 6) + "  \t\r\n" + stamp("Claude", 99) + stamp("other", 98) +
                       R"({"t":-1,"agent":"claude"})" "\n" R"({"t":9.5,"agent":"claude"})" "\n" R"({"agent":"claude"})"
                       "\nnot json\n");
  EXPECT_EQ(json::dump_compact(last_events_at(kNow, ev)), R"([{"agent":"claude","t":6},{"agent":"codex","t":11}])");

  // A last line without a line feed still counts; an older Claude day is not read.
  test::write_file(ev / "2026-01-05.jsonl", stamp("codex", 10) + R"({"t":12,"agent":"claude","x":[1]})");
  // A last line without a line feed counts, and the extra key x is ignored. Today's file now
  // supplies Claude's t 12, and Codex drops from 11 to 10 because its newer line is gone.
  EXPECT_EQ(json::dump_compact(last_events_at(kNow, ev)), R"([{"agent":"claude","t":12},{"agent":"codex","t":10}])");

  // Eight days back is out of reach; seven is the last day read.
  fs::remove_all(ev);
  // Counting today, the files read run from 2026-01-05 back to 2025-12-30, seven in all; the
  // 2025-12-29 file would be the eighth.
  test::write_file(ev / "2025-12-29.jsonl", stamp("claude", 1));
  test::write_file(ev / "2025-12-30.jsonl", stamp("codex", 2));
  EXPECT_EQ(json::dump_compact(last_events_at(kNow, ev)), R"([{"agent":"codex","t":2}])");
}

// The day-file window is 64 KiB, or 65,536 bytes. The roughly 70,000-byte Claude line begins
// before it, so only its cut tail falls inside and it is dropped, while the Codex line that
// follows lies wholly inside.
TEST(LastEvents, LongDayFileDropsItsCutFirstLine) {
  Home h;
  fs::path ev = h.data / "events";
  // The only Claude line is cut by the 64 KiB window: it must not count.
  std::string pad = R"({"agent":"claude","t":1,"pad":")" + std::string(70000, 'x') + "\"}\n";
  test::write_file(ev / "2026-01-05.jsonl", pad + stamp("codex", 3));
  EXPECT_EQ(json::dump_compact(last_events_at(kNow, ev)), R"([{"agent":"codex","t":3}])");
  // One line longer than the window: nothing.
  test::write_file(ev / "2026-01-05.jsonl", R"({"agent":"codex","t":1,"pad":")" + std::string(70000, 'x') + "\"}");
  EXPECT_EQ(json::dump_compact(last_events_at(kNow, ev)), "[]");
  // A folder in place of a day file is skipped.
  fs::remove_all(ev);
  // A folder with a day file's name is skipped and the previous day's file still answers.
  fs::create_directories(ev / "2026-01-05.jsonl");
  test::write_file(ev / "2026-01-04.jsonl", stamp("claude", 4));
  EXPECT_EQ(json::dump_compact(last_events_at(kNow, ev)), R"([{"agent":"claude","t":4}])");
}
