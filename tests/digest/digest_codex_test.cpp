#include <gtest/gtest.h>

#include <functional>

#include "digest/digest.h"
#include "support.h"
#include "transcripts.h"
#include "digest/usage.h"

using namespace kelto;

namespace {

namespace fs = std::filesystem;
using json::Json;
using test::at;
using test::counts;
using test::kDay;
using test::ms;
using Session = test::CodexSession;

std::optional<SessionDigest> read(const Session& s, int64_t offset = 0) {
  return read_codex_session(s.write(test::scratch_dir()), kDay, offset);
}

}  // namespace

TEST(CodexReader, TurnsPromptsRepliesAndTools) {
  Session s;
  s.meta(at("08:59:00"), "/w/old", "old")
      .meta(at("09:00:00"), "/w/proj", "feature/x", "0199-bb")
      .context(at("09:00:00"), "gpt-5")
      // Codex's own context message is not a request.
      .user(at("09:00:00"), Json::array({{{"type", "input_text"}, {"text", "<environment_context>cwd</environment_context>"}}}))
      .prompt(at("09:00:01"), "  fix\n the   build ")
      .call(at("09:00:05"))
      .call(at("09:00:07"), "custom_tool_call")
      .raw("{broken json")
      .raw("{\"timestamp\":\"" + at("09:00:08") + "\",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":\"\xff\"}}")
      .done(at("09:00:09"), "Built.")
      .prompt(at("09:05:00"), "now the tests")
      .call(at("09:05:02"))
      .aborted(at("09:06:00"))
      .call(at("10:00:00", "2025-03-11"));  // after the window
  auto d = read(s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->agent, "codex");
  EXPECT_EQ(d->session, "0199-bb");
  EXPECT_EQ(d->cwd, "/w/proj");
  EXPECT_EQ(d->branch, "feature/x");
  EXPECT_EQ(d->title, "fix the build");  // its first request names it
  EXPECT_EQ(d->prompts, (std::vector<std::string>{"fix the build", "now the tests"}));
  EXPECT_EQ(d->replies, (std::vector<std::string>{"Built."}));
  EXPECT_EQ(d->tool_calls, 3u);
  ASSERT_EQ(d->turns.size(), 2u);
  const Turn& t1 = d->turns[0];
  EXPECT_EQ(t1.prompt, "fix the build");
  EXPECT_EQ(t1.start, ms("09:00:01"));
  EXPECT_EQ(t1.end, ms("09:00:09"));
  EXPECT_EQ(t1.reply, "Built.");
  EXPECT_EQ(t1.tool_calls, 2u);
  EXPECT_FALSE(t1.interrupted);
  const Turn& t2 = d->turns[1];
  EXPECT_EQ(t2.tool_calls, 1u);
  EXPECT_TRUE(t2.interrupted);
  EXPECT_EQ(t2.end, ms("09:06:00"));
  EXPECT_EQ(d->activity, (std::vector<uint64_t>{ms("09:00:01"), ms("09:00:05"), ms("09:00:07"), ms("09:00:09"),
                                                ms("09:05:00"), ms("09:05:02"), ms("09:06:00")}));
}

TEST(CodexReader, SessionMetaRules) {
  // A session that never names its folder gives nothing, whatever it did.
  EXPECT_FALSE(read(Session().meta(at("09:00:00"), "").prompt(at("09:00:01"), "hi")));
  EXPECT_FALSE(read(Session().prompt(at("09:00:01"), "hi")));
  // Nothing inside the window.
  EXPECT_FALSE(read(Session().meta(at("09:00:00"), "/w").prompt(at("23:00:00", "2025-03-09"), "hi")));
  // A file that cannot be read.
  fs::path dir = test::scratch_dir();
  fs::create_directories(dir / "folder.jsonl");
  EXPECT_FALSE(read_codex_session(dir / "folder.jsonl", kDay, 0));
  EXPECT_FALSE(read_codex_session(dir / "missing.jsonl", kDay, 0));

  // A later meta line without git information drops the branch; an empty
  // branch text is kept as it is.
  auto d = read(Session().meta(at("09:00:00"), "/w", "main").meta(at("09:00:00"), "/w", nullptr).prompt(at("09:00:01"), "x"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->branch, std::nullopt);
  d = read(Session().meta(at("09:00:00"), "/w", "").prompt(at("09:00:01"), "x"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->branch, "");
  // The meta line counts whatever its time or timestamp.
  d = read(Session().raw(R"({"type":"session_meta","payload":{"id":7,"cwd":"/w/late"}})").prompt(at("09:00:01"), "x"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->cwd, "/w/late");
  EXPECT_EQ(d->session, "");
}

TEST(CodexReader, TokenCountsBookTheIncrease) {
  struct Case {
    const char* what;
    std::function<void(Session&)> lines;
    std::vector<uint64_t> booked_input;  // per turn, in order
    uint64_t total_input;
  };
  const Case cases[] = {
      {"running totals book their increase",
       [](Session& s) {
         s.tokens(at("09:00:02"), counts(1000, 0, 0)).tokens(at("09:00:03"), counts(1500, 0, 0));
       },
       {1500}, 1500},
      {"a first record books its last use when that is smaller",
       [](Session& s) { s.tokens(at("09:00:02"), counts(50000, 0, 0), counts(1200, 0, 0)); }, {1200}, 1200},
      {"a total that went down books its own last use",
       [](Session& s) {
         s.tokens(at("09:00:02"), counts(5000, 0, 0), counts(5000, 0, 0))
             .tokens(at("09:00:03"), counts(300, 0, 0), counts(300, 0, 0));
       },
       {5300}, 5300},
      {"a record before the window sets the base",
       [](Session& s) {
         s.tokens(at("23:59:59", "2025-03-09"), counts(4000, 0, 0)).tokens(at("09:00:02"), counts(4500, 0, 0));
       },
       {500}, 500},
      {"records after the window add nothing",
       [](Session& s) { s.tokens(at("00:00:00", "2025-03-11"), counts(4000, 0, 0)); }, {0}, 0},
      {"a record without totals is no token record",
       [](Session& s) {
         s.add(at("09:00:02"), "event_msg", {{"type", "token_count"}, {"info", nullptr}})
             .add(at("09:00:02"), "event_msg", {{"type", "token_count"}, {"info", {{"total_token_usage", 5}}}});
       },
       {0}, 0},
      {"use logged just before the request's own line goes to the open turn",
       [](Session& s) {
         s.tokens(at("09:00:00"), counts(100, 0, 0)).tokens(at("09:00:02"), counts(300, 0, 0));
       },
       {300}, 300},
  };
  for (const auto& c : cases) {
    Session s;
    s.meta(at("08:00:00"), "/w").prompt(at("09:00:01"), "go");
    c.lines(s);
    auto d = read(s);
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(d->usage.tokens.input, c.total_input) << c.what;
    std::vector<uint64_t> per_turn;
    for (const Turn& t : d->turns) per_turn.push_back(t.tokens.input);
    EXPECT_EQ(per_turn, c.booked_input) << c.what;
  }
}

TEST(CodexReader, TokensAreBookedUnderTheTurnContextModel) {
  Session s;
  s.meta(at("08:00:00"), "/w")
      .prompt(at("09:00:01"), "go")
      .tokens(at("09:00:02"), counts(1000, 250, 10))
      .context(at("09:30:00"), "gpt-5")
      .tokens(at("09:30:02"), counts(1000 + 1000000, 250, 10));
  auto d = read(s, 9 * 3600);
  ASSERT_TRUE(d);
  const Usage& u = d->usage;
  // Cached input is taken out of the input count.
  EXPECT_EQ(u.tokens.input, 750u + 1000000);
  EXPECT_EQ(u.tokens.cache_read, 250u);
  EXPECT_EQ(u.tokens.output, 10u);
  // Until a turn context names a model, use goes to Codex's default, which
  // has no price.
  ASSERT_EQ(u.by_model.count("codex"), 1u);
  EXPECT_EQ(u.by_model.at("codex").tokens.total(), 1010u);
  EXPECT_EQ(u.by_model.at("codex").cost, std::nullopt);
  EXPECT_EQ(u.unpriced, 1010u);
  ASSERT_EQ(u.by_model.count("gpt-5"), 1u);
  EXPECT_DOUBLE_EQ(u.cost, 1.25);
  ASSERT_EQ(u.by_hour.size(), 24u);
  EXPECT_DOUBLE_EQ(u.by_hour[18], 1.25);  // 09:30 UTC at +9 hours
  EXPECT_EQ(d->turns[0].model, "gpt-5");
}

TEST(CodexReader, FailedCommands) {
  struct Case {
    const char* what;
    Json command;
    Json exit_code;
    Json stderr_text;
    Json output;
    std::optional<std::string> error;  // none: not a failure
  };
  const Case cases[] = {
      {"success", "cargo build", 0, "", "ok", std::nullopt},
      {"a search without matches", "  grep foo bar.txt", 1, "", "", std::nullopt},
      {"rg without matches", "rg foo", 1, " ", "\n", std::nullopt},
      {"a search that printed an error", "  grep foo bar.txt", 1, "grep: bar.txt: No such file", "",
       "명령 `grep foo bar.txt` 종료 코드 1: grep: bar.txt: No such file"},
      {"rg failing", "rg foo", 2, "", "regex parse error", "명령 `rg foo` 종료 코드 2: regex parse error"},
      {"grep without a space is no search", "grepx", 1, "", "", "명령 `grepx` 종료 코드 1: "},
      {"an argument list is labelled by its last entry", Json::array({"bash", "-lc", "make  test"}), 2, "",
       "FAILED 3", "명령 `make test` 종료 코드 2: FAILED 3"},
      {"a last entry that is no text", Json::array({"bash", 5}), 2, "", "x", "명령 `` 종료 코드 2: x"},
      {"stderr of white space falls back to the output", "make", 2, "  \n", "boom", "명령 `make` 종료 코드 2: boom"},
      {"a negative code", "kill", -9, "", "", "명령 `kill` 종료 코드 -9: "},
      {"a fraction is no code", "make", 2.5, "", "x", std::nullopt},
      {"a code beyond 64 signed bits is no code", "make", Json(uint64_t{9223372036854775808u}), "", "x", std::nullopt},
      {"a missing code is no code", "make", nullptr, "", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    Session s;
    s.meta(at("08:00:00"), "/w").prompt(at("09:00:01"), "go").command(at("09:00:02"), c.command, c.exit_code,
                                                                      c.stderr_text, c.output);
    auto d = read(s);
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(d->tool_errors, c.error ? 1u : 0u) << c.what;
    std::vector<std::string> want;
    if (c.error) want.push_back(*c.error);
    EXPECT_EQ(d->turns[0].errors, want) << c.what;
    // A failure records no moment of its own.
    EXPECT_EQ(d->turns[0].end, ms("09:00:01")) << c.what;
  }
}

TEST(CodexReader, FailureBeforeAnyRequestAndEmptyReplies) {
  // The failure counts for the session, but its synthetic turn had no
  // activity and goes.
  auto d = read(Session()
                    .meta(at("08:00:00"), "/w")
                    .command(at("09:00:00"), "make", 2, "", "boom")
                    .prompt(at("09:00:01"), "go")
                    .done(at("09:00:05"), ""));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tool_errors, 1u);
  ASSERT_EQ(d->turns.size(), 1u);
  EXPECT_EQ(d->turns[0].prompt, "go");
  EXPECT_EQ(d->turns[0].tool_errors, 0u);
  EXPECT_EQ(d->turns[0].reply, "");
  EXPECT_TRUE(d->replies.empty());

  // Activity after the failure keeps the synthetic turn with its error.
  d = read(Session().meta(at("08:00:00"), "/w").command(at("09:00:00"), "make", 2, "", "boom").call(at("09:00:03")));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->turns.size(), 1u);
  EXPECT_EQ(d->turns[0].prompt, kContinuedPrompt);
  EXPECT_EQ(d->turns[0].errors, (std::vector<std::string>{"명령 `make` 종료 코드 2: boom"}));
  EXPECT_EQ(d->turns[0].start, ms("09:00:00"));
}

// A Codex session is named by the thread name the user gave it, else by the
// first request the user typed (Codex sends its own context and
// instructions as user messages too; only its request events are the
// user's words).
TEST(CodexReader, SessionsAreNamedByTheirThreadNameOrFirstRequest) {
  auto renamed = [](Json name) {
    return Json{{"type", "thread_name_updated"}, {"thread_id", "0199-aa"}, {"thread_name", std::move(name)}};
  };
  auto base = [] {
    Session s;
    s.meta(at("08:00:00"), "/w/proj")
        .context(at("08:00:00"), "gpt-5")
        .user(at("08:00:00"), Json::array({{{"type", "input_text"}, {"text", "# AGENTS.md instructions for /w/proj"}}}));
    return s;
  };
  struct Case {
    const char* name;
    Session session;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {"its first request, typed the day before",
       base().prompt(at("23:00:00", "2025-03-09"), "port the  parser").prompt(at("09:00:00"), "go on"),
       "port the parser"},
      {"the thread name",
       base().prompt(at("09:00:00"), "port the parser").add(at("09:05:00"), "event_msg", renamed("parser port")),
       "parser port"},
      {"the latest thread name",
       base()
           .add(at("07:00:00"), "event_msg", renamed("first name"))
           .prompt(at("09:00:00"), "port the parser")
           .add(at("09:05:00"), "event_msg", renamed("second name")),
       "second name"},
      {"a thread name taken away",
       base()
           .add(at("07:00:00"), "event_msg", renamed("first name"))
           .prompt(at("09:00:00"), "port the parser")
           .add(at("09:05:00"), "event_msg", renamed(nullptr)),
       "port the parser"},
      {"a file without request events: its first request item",
       Session()
           .meta(at("08:00:00"), "/w/proj")
           .user(at("08:00:00"), Json::array({{{"type", "input_text"}, {"text", "<environment_context>x</environment_context>"}}}))
           .user(at("09:00:00"), Json::array({{{"type", "input_text"}, {"text", "port the parser"}}})),
       "port the parser"},
  };
  for (const Case& c : cases) {
    auto d = read(c.session);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->title, c.title) << c.name;
  }
}

// A turn that ran on past midnight and ended without a word (no
// `task_complete`, no call) still spent the next day's tokens: the session
// counts on that day with its use alone, as a Claude Code session does.
TEST(CodexReader, ASessionThatOnlySpentTokensInTheWindowCountsThem) {
  Session s;
  s.meta(at("23:30:00", "2025-03-09"), "/w/proj")
      .context(at("23:30:00", "2025-03-09"), "gpt-5")
      .prompt(at("23:30:00", "2025-03-09"), "run the long migration")
      .tokens(at("23:50:00", "2025-03-09"), counts(1000, 0, 10))
      .tokens(at("00:20:00"), counts(61000, 0, 2010));
  auto d = read(s);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->activity.empty());
  EXPECT_TRUE(d->turns.empty());
  EXPECT_EQ(d->usage.tokens, (Tokens{60000, 2000, 0, 0, 0}));
  EXPECT_EQ(d->title, "run the long migration");
  // Without use in the window it still gives nothing.
  Session quiet;
  quiet.meta(at("23:30:00", "2025-03-09"), "/w/proj").tokens(at("23:50:00", "2025-03-09"), counts(1000, 0, 10));
  EXPECT_FALSE(read(quiet));
}

// Escape mid-turn as Codex 0.177.3 wrote it (recorded against a stand-in
// API): its `<turn_aborted>` note as a user message, then `turn_aborted`
// with reason "interrupted". That version writes no `user_message` events:
// the requests are its user message items (and `item_completed` events of
// UserMessage items, which must not count twice).
TEST(CodexReader, RecordedEscapeMarksTheStoppedRequest) {
  const DayWindow day = *parse_local_day("2026-12-16", 0);
  const fs::path path = test::tape_transcript("codex-escape-new-prompt", "/w/proj",
                                                  test::scratch_dir() / "rollout.jsonl");
  auto d = read_codex_session(path, day, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "SLOW write a long answer");
  EXPECT_EQ(d->prompts, (std::vector<std::string>{"SLOW write a long answer", "PLAIN a new prompt"}));
  ASSERT_EQ(d->turns.size(), 2u);
  EXPECT_TRUE(d->turns[0].interrupted);
  EXPECT_EQ(d->turns[0].reply, std::nullopt);
  EXPECT_FALSE(d->turns[1].interrupted);
  EXPECT_EQ(d->turns[1].reply, "Hello from the stand-in.");
}
