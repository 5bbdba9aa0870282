#include <gtest/gtest.h>

#include <tuple>

#include <fmt/format.h>

#include "board/board.h"
#include "shared/text.h"
#include "shared/time.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

std::string line(const Json& j) { return json::dump_compact(j) + "\n"; }

std::string user_text(const std::string& text, const Json& extra = Json::object()) {
  Json j = {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return line(j);
}

std::string assistant(const std::string& model, const Json& usage = nullptr, const Json& content = Json::array(),
                      const Json& extra = Json::object()) {
  Json msg = {{"model", model}, {"content", content}};
  if (!usage.is_null()) msg["usage"] = usage;
  Json j = {{"type", "assistant"}, {"message", msg}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return line(j);
}

Json tool_use(const std::string& id, const std::string& name, const Json& input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}

std::string tool_results(const std::vector<std::string>& ids) {
  Json content = Json::array();
  for (const auto& id : ids) content.push_back({{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}});
  return line({{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}});
}

TailSummary tail_of(const fs::path& p, SessionState state = SessionState::running,
                    std::optional<Pending> pending = std::nullopt) {
  return read_transcript_tail(p, fs::file_size(p), state, pending);
}

simdjson::dom::element parse(simdjson::dom::parser& parser, const std::string& text) {
  return parser.parse(text).value();
}

}  // namespace

TEST(BoardTail, ToolCallDetails) {
  simdjson::dom::parser parser;
  const std::string long_cmd(130, 'x');
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"Bash", R"({"command":"ls   -la\n /w"})", "Bash · ls -la /w"},
      {"Bash", "{\"command\":\"" + long_cmd + "\"}", "Bash · " + std::string(120, 'x') + "…"},
      {"Bash", R"({"command":"   "})", "Bash"},
      {"Bash", R"({"command":5})", "Bash"},
      {"Read", R"({"file_path":"/w/src/main.cpp"})", "Read · main.cpp"},
      {"Read", R"({"file_path":"/w/src/"})", "Read"},
      {"Edit", R"({"file_path":"plain.txt"})", "Edit · plain.txt"},
      {"NotebookEdit", R"({"file_path":7,"notebook_path":"/n/a.ipynb"})", "NotebookEdit · a.ipynb"},
      {"WebFetch", R"({"url":"https://example.com/x"})", "WebFetch · https://example.com/x"},
      {"WebSearch", R"({"query":"kelto"})", "WebSearch · kelto"},
      {"Grep", R"({"n":1,"pattern":"TODO","path":"/w"})", "Grep · TODO"},
      {"Grep", R"({"n":1})", "Grep"},
      {"Task", R"("not an object")", "Task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(tool_call_detail(c.name, parse(parser, c.input)), c.want);
  }
}

TEST(BoardTail, ClaudeLines) {
  fs::path p = test::scratch_dir() / "s.jsonl";
  std::string t;
  t += "not json\n\n";
  t += user_text("first   request\n please");
  t += assistant("claude-opus-4-8", {{"input_tokens", 10}, {"output_tokens", 500}, {"cache_read_input_tokens", 1000},
                                     {"cache_creation_input_tokens", 200}});
  t += assistant("<synthetic>");
  t += user_text("[Request interrupted by user]");
  t += user_text("meta prompt", {{"isMeta", true}});
  t += user_text("side prompt", {{"isSidechain", true}});
  t += assistant("side-model", {{"input_tokens", 1}}, Json::array(), {{"isSidechain", true}});
  t += user_text("<command-name>/clear</command-name>");
  test::write_file(p, t);
  TailSummary s = tail_of(p);
  EXPECT_EQ(s.last_prompt, "first request please");
  EXPECT_EQ(s.model, "claude-opus-4-8");
  EXPECT_EQ(s.context_tokens, 1210u);
  EXPECT_EQ(s.context_window, std::nullopt);
  EXPECT_EQ(s.ask, std::nullopt);

  // A usage object without counts reads as 0; a long prompt is clipped.
  test::write_file(p, t + assistant("m2", Json::object()) + user_text(std::string(200, 'p')));
  s = tail_of(p);
  EXPECT_EQ(s.context_tokens, 0u);
  EXPECT_EQ(s.model, "m2");
  EXPECT_EQ(s.last_prompt, std::string(160, 'p') + "…");
}

TEST(BoardTail, AskOfAPermission) {
  fs::path p = test::scratch_dir() / "s.jsonl";
  const std::string cmd = "echo " + std::string(130, 'y');
  std::string t = user_text("go");
  t += assistant("m", nullptr, Json::array({tool_use("c1", "Bash", {{"command", "make test"}})}));
  t += assistant("m", nullptr,
                 Json::array({{{"type", "text"}, {"text", "x"}}, tool_use("c2", "Bash", {{"command", cmd}}),
                              {{"type", "tool_use"}, {"id", "c3"}}}));
  test::write_file(p, t);

  TailSummary s = tail_of(p, SessionState::permission, Pending{"c2", "Bash"});
  EXPECT_EQ(s.ask, "Bash · " + text::clip_text(cmd, 120));
  EXPECT_EQ(s.ask->substr(s.ask->size() - 3), "…");
  EXPECT_EQ(s.last_prompt, "go");

  // Without an id: the last call nobody answered.
  test::write_file(p, t + tool_results({"c2"}));
  EXPECT_EQ(tail_of(p, SessionState::permission, Pending{std::nullopt, "Bash"}).ask, "Bash · make test");
  EXPECT_EQ(tail_of(p, SessionState::permission).ask, "Bash · make test");
  // A pending id that no recorded call has: no ask.
  EXPECT_EQ(tail_of(p, SessionState::permission, Pending{"zz", "Bash"}).ask, std::nullopt);
  // All answered.
  test::write_file(p, t + tool_results({"c1", "c2"}));
  EXPECT_EQ(tail_of(p, SessionState::permission).ask, std::nullopt);
  // Only sessions waiting on the user ask.
  EXPECT_EQ(tail_of(p, SessionState::running, Pending{"c2", "Bash"}).ask, std::nullopt);
  EXPECT_EQ(tail_of(p, SessionState::turn_done).ask, std::nullopt);

  // A question asks its first question, without the tool's name; one with
  // nothing to ask names the tool.
  const Json questions = {{"questions", Json::array({{{"question", "  "}},
                                                     {{"question", "어느 브랜치에 올릴까요?"},
                                                      {"header", "브랜치"},
                                                      {"options", Json::array({{{"label", "main"}}})}}})}};
  test::write_file(p, t + assistant("m", nullptr, Json::array({tool_use("q1", "AskUserQuestion", questions),
                                                               tool_use("q2", "AskUserQuestion", Json::object())})));
  EXPECT_EQ(tail_of(p, SessionState::question, Pending{"q1", "AskUserQuestion"}).ask, "어느 브랜치에 올릴까요?");
  EXPECT_EQ(tail_of(p, SessionState::question, Pending{"q2", "AskUserQuestion"}).ask, "AskUserQuestion");
}

TEST(BoardTail, CodexLines) {
  fs::path p = test::scratch_dir() / "rollout.jsonl";
  std::string t;
  t += line({{"type", "turn_context"}, {"payload", {{"model", "gpt-5.5"}}}});
  t += line({{"type", "response_item"},
             {"payload",
              {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "fix it"}}}}}}});
  t += line({{"type", "response_item"},
             {"payload", {{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "no"}}}}}}});
  t += line({{"type", "event_msg"},
             {"payload",
              {{"type", "token_count"},
               {"info", {{"last_token_usage", {{"input_tokens", 50000}}}, {"model_context_window", 200000}}}}}});
  t += line({{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", nullptr}}}});
  t += line({{"type", "event_msg"},
             {"payload", {{"type", "token_count"}, {"info", {{"last_token_usage", {{"input_tokens", -5}}}}}}}});
  test::write_file(p, t);
  TailSummary s = tail_of(p, SessionState::permission, Pending{"call_1", "shell"});
  EXPECT_EQ(s.model, "gpt-5.5");
  EXPECT_EQ(s.last_prompt, "fix it");
  EXPECT_EQ(s.context_tokens, 50000u);
  EXPECT_EQ(s.context_window, 200000u);
  EXPECT_EQ(s.ask, std::nullopt);
}

TEST(BoardTail, GrowingWindowsFindAnOldPrompt) {
  fs::path p = test::scratch_dir() / "big.jsonl";
  // Filler that holds no prompt: assistant lines of about 1 KiB.
  const std::string filler = assistant("claude-sonnet-4-6", {{"input_tokens", 7}}, {{{"type", "text"}, {"text", std::string(1000, 'f')}}});
  auto fill = [&](size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += filler;
    return s;
  };
  std::string t = fill(1u << 20) + user_text("the only prompt") + fill(2u << 20);
  test::write_file(p, t);
  ASSERT_GT(t.size(), 3u << 20);
  TailSummary s = tail_of(p);
  EXPECT_EQ(s.last_prompt, "the only prompt");
  EXPECT_EQ(s.model, "claude-sonnet-4-6");
  EXPECT_EQ(s.context_tokens, 7u);

  // Beyond the largest window: no prompt, the rest still read.
  test::write_file(p, user_text("too far back") + fill(4u << 20) + "\n");
  s = tail_of(p);
  EXPECT_EQ(s.last_prompt, std::nullopt);
  EXPECT_EQ(s.model, "claude-sonnet-4-6");

  // The first line of a window that starts inside the file is never used,
  // even when the cut leaves something that parses.
  std::string cut = user_text("cut prompt");
  std::string small = std::string("9\n") + cut;
  test::write_file(p, small);
  EXPECT_EQ(read_transcript_tail(p, small.size(), SessionState::running, std::nullopt).last_prompt, "cut prompt");
  std::string tail_only = fill((128u << 10) - cut.size()) ;
  test::write_file(p, cut + tail_only);
  EXPECT_EQ(tail_of(p).last_prompt, "cut prompt");  // whole file in the 1 MiB try

  // Invalid UTF-8 is replaced, not fatal.
  std::string bad = "{\"type\":\"user\",\"message\":{\"content\":\"caf\xE9 ok\"}}\n";
  test::write_file(p, bad);
  EXPECT_EQ(tail_of(p).last_prompt, "caf\xEF\xBF\xBD ok");
}

TEST(BoardTail, FindsAndCachesTranscripts) {
  fs::path dir = test::scratch_dir();
  fs::path claude = dir / "claude";
  const std::string id = "5f2c9a7e-find-and-cache";
  test::write_file(claude / "projects/-w-first/other.jsonl", user_text("x"));
  test::write_file(claude / "projects/-w-second" / (id + ".jsonl"), user_text("found me"));
  fs::create_directories(claude / "projects/-w-third" / (id + ".jsonl"));  // a folder, not a file

  auto found = find_claude_transcript({dir / "nowhere", claude}, id);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, claude / "projects/-w-second" / (id + ".jsonl"));
  // Ids that are not plain names never become file names.
  test::write_file(claude / "x.jsonl", user_text("outside"));
  EXPECT_EQ(find_claude_transcript({claude}, "../../x"), std::nullopt);
  EXPECT_EQ(find_claude_transcript({claude}, ".."), std::nullopt);
  EXPECT_EQ(find_claude_transcript({claude}, "a/b"), std::nullopt);

  SessionRecord r;
  r.agent = "claude";
  r.session = id;
  r.state = SessionState::turn_done;
  TailSummary s = board_row_tail(r, {claude});
  EXPECT_EQ(r.log, found->string());
  EXPECT_EQ(s.last_prompt, "found me");

  // The next build reuses the found path without listing the folders.
  fs::rename(claude / "projects", claude / "moved");
  SessionRecord again = r;
  again.log.reset();
  board_row_tail(again, {claude});
  EXPECT_EQ(again.log, found->string());

  // Codex rows are never searched for.
  SessionRecord codex = r;
  codex.agent = "codex";
  codex.log.reset();
  EXPECT_EQ(board_row_tail(codex, {claude}), TailSummary{});
  EXPECT_EQ(codex.log, std::nullopt);
}

TEST(BoardTail, RowConditionsAndTheTailCache) {
  fs::path dir = test::scratch_dir();
  SessionRecord r;
  r.agent = "codex";
  r.session = "cache-1";
  r.state = SessionState::running;

  r.log = (dir / "t.json").string();
  test::write_file(*r.log, user_text("json"));
  EXPECT_EQ(board_row_tail(r, {}), TailSummary{});

  r.log = (dir / "t.jsonl").string();
  test::write_file(*r.log, user_text("aaaa"));
  EXPECT_EQ(board_row_tail(r, {}).last_prompt, "aaaa");
  r.state = SessionState::ended;
  EXPECT_EQ(board_row_tail(r, {}), TailSummary{});
  r.state = SessionState::running;

  // Same size, same waiting situation: the file is not read again.
  test::write_file(*r.log, user_text("bbbb"));
  EXPECT_EQ(board_row_tail(r, {}).last_prompt, "aaaa");
  // Entering permission, or another pending call, reads it again.
  r.state = SessionState::permission;
  EXPECT_EQ(board_row_tail(r, {}).last_prompt, "bbbb");
  test::write_file(*r.log, user_text("cccc"));
  r.pending = Pending{"id-2", std::nullopt};
  EXPECT_EQ(board_row_tail(r, {}).last_prompt, "cccc");
  // A new size reads it again.
  r.state = SessionState::running;
  r.pending.reset();
  test::write_file(*r.log, user_text("ddddd"));
  EXPECT_EQ(board_row_tail(r, {}).last_prompt, "ddddd");
  // A missing file: nothing.
  fs::remove(*r.log);
  EXPECT_EQ(board_row_tail(r, {}), TailSummary{});
}

// An event whose transcript is a named pipe (or a device) gives an empty
// tail at once; opening it for reading would wait for a writer for good.
TEST(BoardTail, ATranscriptThatIsNotARegularFileIsSkipped) {
  fs::path dir = test::scratch_dir();
  fs::path pipe = test::make_fifo(dir / "pipe.jsonl");
  fs::create_symlink("/dev/zero", dir / "zero.jsonl");
  test::finishes_within(std::chrono::seconds(10), [&] {
    for (const fs::path& p : {pipe, dir / "zero.jsonl"}) {
      SessionRecord r;
      r.agent = "codex";
      r.session = "pipe-" + p.filename().string();
      r.state = SessionState::running;
      r.log = p.string();
      EXPECT_EQ(board_row_tail(r, {}), TailSummary{}) << p;
    }
  });
}

// Claude Code resumes sessions into one file: the latest lines say which
// run writes it now, and an interruption shows only there.
TEST(BoardTail, ClaudeRunFollowsTheLatestLines) {
  const fs::path dir = test::scratch_dir();
  const fs::path p = dir / "s.jsonl";
  auto said = [](const std::string& entry, const std::string& stamp, const std::string& text, bool side = false) {
    return user_text(text, {{"entrypoint", entry}, {"timestamp", stamp}, {"isSidechain", side}});
  };
  auto append = [&](const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::app);
    f << bytes;
  };
  test::write_file(p, said("sdk-cli", "2026-06-16T10:00:00.000Z", "요약해 줘"));
  EXPECT_EQ(claude_run(p), (ClaudeRun{true, std::nullopt}));

  // `claude --resume` in the terminal, then Escape during its turn.
  append(said("cli", "2026-06-16T10:01:00.000Z", "자세히"));
  EXPECT_EQ(claude_run(p), (ClaudeRun{false, std::nullopt}));
  append(said("cli", "2026-06-16T10:01:05.250Z", "[Request interrupted by user]"));
  const uint64_t escaped = *parse_rfc3339_ms("2026-06-16T10:01:05.250Z");
  EXPECT_EQ(claude_run(p), (ClaudeRun{false, escaped}));
  // A subagent's interruption, and one quoted in an assistant's text, are not the user's.
  append(said("cli", "2026-06-16T10:02:00.000Z", "[Request interrupted by user]", true));
  append(assistant("m", nullptr, Json::array({{{"type", "text"}, {"text", "[Request interrupted by user]"}}}),
                   {{"entrypoint", "cli"}, {"timestamp", "2026-06-16T10:02:01.000Z"}}));
  EXPECT_EQ(claude_run(p), (ClaudeRun{false, escaped}));

  // A line still being written counts once it is whole.
  const std::string next = said("sdk-cli", "2026-06-16T10:03:00.000Z", "커밋 메시지");
  append(next.substr(0, 40));
  EXPECT_EQ(claude_run(p).one_shot, false);
  append(next.substr(40));
  EXPECT_EQ(claude_run(p).one_shot, true);

  // A file seen for the first time is read from its end, further back while
  // no line names its run.
  const fs::path big = dir / "big.jsonl";
  std::string bytes = said("sdk-cli", "2026-06-16T09:00:00.000Z", "처음");
  const std::string snapshot = line({{"type", "file-history-snapshot"}, {"snapshot", {{"pad", std::string(900, 'x')}}}});
  while (bytes.size() < (300u << 10)) bytes += snapshot;
  test::write_file(big, bytes);
  EXPECT_EQ(claude_run(big).one_shot, true);
  // Another file in its place is read anew.
  test::write_file(dir / "other.jsonl", said("cli", "2026-06-16T09:00:00.000Z", "다른 파일"));
  fs::rename(dir / "other.jsonl", big);
  EXPECT_EQ(claude_run(big).one_shot, false);
  EXPECT_EQ(claude_run(dir / "missing.jsonl"), ClaudeRun{});
}

TEST(BoardTail, AnInterruptionEndsTheWaitOrTurnItFollows) {
  auto record = [](SessionState s, uint64_t since, std::optional<uint64_t> turn_started = std::nullopt) {
    SessionRecord r;
    r.state = s;
    r.state_since = since;
    r.turn_started_at = turn_started;
    if (s == SessionState::permission) r.pending = Pending{std::string("toolu_1"), std::string("Bash")};
    return r;
  };
  struct Case {
    const char* what;
    SessionRecord rec;
    std::optional<uint64_t> interrupted;
    SessionState want;
    uint64_t since;
  };
  const Case cases[] = {
      {"declined approval", record(SessionState::permission, 100, 50), 150, SessionState::turn_done, 150},
      {"declined question", record(SessionState::question, 100, 50), 100, SessionState::turn_done, 100},
      {"Escape in a turn", record(SessionState::running, 50, 50), 70, SessionState::turn_done, 70},
      {"an earlier turn's", record(SessionState::permission, 100, 50), 90, SessionState::permission, 100},
      {"a prompt typed since", record(SessionState::running, 50, 200), 150, SessionState::running, 50},
      {"failed stays failed", record(SessionState::failed, 50, 20), 150, SessionState::failed, 50},
      {"none", record(SessionState::permission, 100, 50), std::nullopt, SessionState::permission, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionRecord r = c.rec;
    settle_claude_interrupt(r, ClaudeRun{false, c.interrupted});
    EXPECT_EQ(r.state, c.want);
    EXPECT_EQ(r.state_since, c.since);
    EXPECT_EQ(r.pending.has_value(), c.want == SessionState::permission);
    if (c.want == SessionState::turn_done) {
      EXPECT_EQ(r.state_event_at(0), *c.interrupted);
    }
  }
}

// The board names a session by its first request and shows its latest, by
// the reports' rule of what the user typed: run over every kind of user
// line the clients write (the digest's catalogue, recorded from the real
// clients, with its own truth), never the client's own lines (a
// compaction summary, the AGENTS.md instructions, environment context, a
// built-in command) and a custom command as typed. Each fixture is read
// whole and as it stood just before each of its requests was made, when
// the client's own lines written before it are the latest.
TEST(BoardTail, PromptAndTitleAreWhatTheUserTyped) {
  const fs::path dir = fs::path(KELTO_TEST_DATA) / "digest" / "fixtures" / "lines";
  auto truth = json::parse_ordered(test::read_file(dir / "truth.json"));
  ASSERT_TRUE(truth) << truth.error();
  ASSERT_FALSE(truth->empty());
  const fs::path cut = test::scratch_dir() / "cut.jsonl";
  for (const Json& c : *truth) {
    const std::string name = c.at("fixture").get<std::string>();
    const std::string whole = test::read_file(dir / (name + ".jsonl"));
    std::vector<size_t> line_starts = {0};
    for (size_t at = whole.find('\n'); at != std::string::npos; at = whole.find('\n', at + 1))
      line_starts.push_back(at + 1);
    // (lines read, first request, latest request)
    std::vector<std::tuple<size_t, std::optional<std::string>, std::optional<std::string>>> looks;
    std::optional<std::string> first, last;
    for (const Json& r : c.at("requests")) {
      looks.emplace_back(r.at("line").get<size_t>(), first, last);
      // The reports keep a longer clip of the text than a board row shows.
      const std::string shown = text::clip_text(r.at("text").get<std::string>(), 160);
      if (!first) first = shown;
      last = shown;
    }
    looks.emplace_back(line_starts.size(), first, last);
    for (const auto& [lines, want_first, want_last] : looks) {
      SCOPED_TRACE(fmt::format("{}, its first {} lines", name, lines));
      test::write_file(cut, whole.substr(0, lines < line_starts.size() ? line_starts[lines] : whole.size()));
      EXPECT_EQ(read_transcript_head(cut).first_prompt, want_first);
      EXPECT_EQ(tail_of(cut, SessionState::turn_done).last_prompt, want_last);
    }
  }
}
