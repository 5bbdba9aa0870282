/*
 * Tests the Claude Code transcript reader and the line reader beneath it. Transcript builds event
 * lines in Claude Code's JSON shape and writes them to a scratch file, and read() passes that file
 * to read_claude_session with the fixed day window kDay. The MessageIdSet passed in is either
 * fresh for each call or shared between calls, which is how tests check that one message is
 * counted by only one session. Each reader test compares the SessionDigest fields it cares about:
 * turns, prompts, replies, usage and tool errors. The last two tests drive JsonlReader directly,
 * with lines around and far past one mebibyte and with numbers no 64-bit integer holds.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "digest.h"
#include "shared/text.h"
#include "support.h"
#include "usage.h"

using namespace kelto;

namespace {

namespace fs = std::filesystem;
using json::Json;

// 2025-03-10 at UTC.
const DayWindow kDay{1741564800000, 1741564800000 + 86400000};

// Builds a UTC RFC 3339 time with zero milliseconds, e.g. at("09:00:05") gives
// "2025-03-10T09:00:05.000Z". The default date lies inside kDay, so passing another date is how
// tests put lines before or after the window.
std::string at(const char* hhmmss, const char* date = "2025-03-10") {
  return std::string(date) + "T" + hhmmss + ".000Z";
}

// The same moment as epoch milliseconds. The optional from parse_rfc3339_ms is dereferenced
// without a check, so callers pass only times it can parse.
uint64_t ms(const char* hhmmss, const char* date = "2025-03-10") { return *parse_rfc3339_ms(at(hhmmss, date)); }

// Writes Claude Code transcripts line by line, in the shape Claude Code
// writes them (members the reader does not use included).
class Transcript {
 public:
  // cwd and branch are copied into each line when event() builds it, so changing them between
  // calls changes only the lines built afterwards.
  std::string cwd = "/w/proj";
  std::string branch = "main";

  // A line with the members every Claude Code event line carries.
  Json event(const char* type, const std::string& ts) {
    Json j = Json::object();
    j["parentUuid"] = nullptr;
    j["isSidechain"] = false;
    j["userType"] = "external";
    j["cwd"] = cwd;
    j["sessionId"] = "5e55-1d";
    j["version"] = "2.1.3";
    j["gitBranch"] = branch;
    j["type"] = type;
    // The uuid is "u" plus the number of lines already stored, so two events built before either
    // is added get the same uuid.
    j["uuid"] = "u" + std::to_string(lines_.size());
    j["timestamp"] = ts;
    return j;
  }

  // meta adds isMeta, which the reader must not take as a typed request. content may be a string
  // or an array of content blocks.
  Transcript& prompt(const std::string& ts, Json content, bool meta = false) {
    Json j = event("user", ts);
    if (meta) j["isMeta"] = true;
    j["message"] = {{"role", "user"}, {"content", std::move(content)}};
    return add(std::move(j));
  }

  // An empty id leaves message.id out, so the reader has nothing to merge that line by. A null
  // usage becomes 3 input and 1 output tokens, which later tests add into their expected totals.
  Transcript& assistant(const std::string& ts, Json blocks, const std::string& id = "",
                        const std::string& model = "claude-sonnet-4-5-20250929", Json usage = nullptr,
                        const char* stop = nullptr, bool sidechain = false) {
    Json j = event("assistant", ts);
    j["isSidechain"] = sidechain;
    Json m = Json::object();
    m["model"] = model;
    if (!id.empty()) m["id"] = id;
    m["type"] = "message";
    m["role"] = "assistant";
    m["content"] = std::move(blocks);
    // Without a stop reason, the member is still written, as JSON null.
    m["stop_reason"] = stop ? Json(stop) : Json(nullptr);
    m["stop_sequence"] = nullptr;
    m["usage"] = usage.is_null() ? Json{{"input_tokens", 3}, {"output_tokens", 1}} : std::move(usage);
    j["message"] = std::move(m);
    j["requestId"] = "req_1";
    return add(std::move(j));
  }

  // A single text block with stop_reason "end_turn", always under the same dated Sonnet model.
  Transcript& reply(const std::string& ts, const std::string& text, const std::string& id = "") {
    return assistant(ts, Json::array({{{"type", "text"}, {"text", text}}}), id, "claude-sonnet-4-5-20250929",
                     nullptr, "end_turn");
  }

  // Writes no message id and the default usage, so each tool() line counts as its own message of 3
  // input and 1 output tokens.
  Transcript& tool(const std::string& ts, const std::string& id, const std::string& name, Json input) {
    return assistant(ts, Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}));
  }

  // is_error is written only for failures. toolUseResult carries the same text whatever the
  // content is, so the expected error labels can only come from the content.
  Transcript& result(const std::string& ts, const std::string& tool_use_id, Json content, bool error) {
    Json j = event("user", ts);
    Json block = {{"tool_use_id", tool_use_id}, {"type", "tool_result"}, {"content", std::move(content)}};
    if (error) block["is_error"] = true;
    j["message"] = {{"role", "user"}, {"content", Json::array({block})}};
    j["toolUseResult"] = "Error: failed";
    return add(std::move(j));
  }

  // Stores the compact dump and returns *this, so calls chain.
  Transcript& add(Json j) {
    lines_.push_back(json::dump_compact(j));
    return *this;
  }
  // Stores the line verbatim, which is how the tests write broken or hand-made lines.
  Transcript& raw(std::string line) {
    lines_.push_back(std::move(line));
    return *this;
  }

  // Every stored line gets a trailing line feed, so a test that wants a last line without one
  // appends it to text() itself.
  std::string text() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

  fs::path write(const fs::path& p) const {
    test::write_file(p, text());
    return p;
  }

 private:
  std::vector<std::string> lines_;
};

// With no seen set given, a local one is used, so every message id is new to that call. offset is
// the UTC offset in seconds, and excluded holds directory prefixes to leave out.
std::optional<SessionDigest> read(const fs::path& p, MessageIdSet* seen = nullptr,
                                  const std::vector<std::string>& excluded = {}, int64_t offset = 0) {
  MessageIdSet local;
  return read_claude_session(p, kDay, offset, seen ? *seen : local, excluded);
}

// Usage with only input and output counts. Cache fields stay absent and read as 0.
Json usage_of(uint64_t input, uint64_t output) { return {{"input_tokens", input}, {"output_tokens", output}}; }

}  // namespace

TEST(ClaudeReader, TurnsPromptsRepliesToolsAndFiles) {
  fs::path dir = test::scratch_dir();
  Transcript t;
  // The ai-title line has no timestamp. Its title is expected with runs of spaces collapsed and
  // the ends trimmed.
  t.add({{"type", "ai-title"}, {"aiTitle", "  Fix   the   login bug  "}, {"sessionId", "5e55-1d"}});
  t.prompt(at("09:00:00"), "  fix the\n login bug  ");
  t.tool(at("09:00:05"), "toolu_1", "Edit", {{"file_path", "/w/proj/src/login.cc"}, {"old_string", "a"}});
  t.tool(at("09:00:06"), "toolu_2", "Write", {{"file_path", "/w/proj/src/login.h"}});
  t.tool(at("09:00:07"), "toolu_3", "Edit", {{"file_path", "/w/proj/src/login.cc"}});
  t.tool(at("09:00:08"), "toolu_4", "NotebookEdit", {{"notebook_path", "/w/proj/nb.ipynb"}});
  t.tool(at("09:00:09"), "toolu_5", "Bash", {{"command", "make   test"}});
  t.tool(at("09:00:10"), "toolu_6", "Read", {{"file_path", "/w/proj/README"}});
  t.reply(at("09:01:00"), "Fixed.\nThe check was inverted.");
  // The reply after this one is a different text, so only a repeat that directly follows is
  // dropped. The later identical reply at 09:12 is kept.
  t.reply(at("09:01:01"), "Fixed.\nThe check was inverted.");  // the same reply twice in a row
  // Not requests typed by the user.
  t.prompt(at("09:02:00"), "<command-name>/clear</command-name>");
  t.prompt(at("09:02:01"), "Caveat: The messages below were generated by the user while running local commands.");
  t.prompt(at("09:02:02"), "a meta prompt", true);
  // The digest keeps the last cwd and branch seen, so both lines of the second turn report
  // "/w/proj/sub" and "feature".
  t.cwd = "/w/proj/sub";
  t.branch = "feature";
  t.prompt(at("09:10:00"), Json::array({{{"type", "text"}, {"text", "now"}},
                                        {{"type", "image"}, {"source", "..."}},
                                        {{"type", "text"}, {"text", "the tests"}}}));
  t.reply(at("09:11:00"), "Done.");
  t.branch = "";  // an empty branch does not replace the last one
  t.reply(at("09:12:00"), "Fixed.\nThe check was inverted.");

  // The file name doubles as the session id the reader reports.
  auto s = read(t.write(dir / "5e55-1d.jsonl"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->agent, "claude");
  EXPECT_EQ(s->session, "5e55-1d");
  EXPECT_EQ(s->title, "Fix the login bug");
  EXPECT_EQ(s->cwd, "/w/proj/sub");
  EXPECT_EQ(s->branch, "feature");
  EXPECT_EQ(s->prompts, (std::vector<std::string>{"fix the login bug", "now the tests"}));
  // Three replies out of four written: the duplicate at 09:01:01 is gone, and newlines within a
  // reply become single spaces.
  EXPECT_EQ(s->replies,
            (std::vector<std::string>{"Fixed. The check was inverted.", "Done.", "Fixed. The check was inverted."}));
  // Only Bash calls give commands, and their inner spaces collapse, so "make   test" becomes "make
  // test".
  EXPECT_EQ(s->commands, std::vector<std::string>{"make test"});
  // Edit, Write and NotebookEdit paths are kept, while the Read path is not. The set holds each
  // path once even though login.cc was edited twice.
  EXPECT_EQ(s->files, (std::set<std::string>{"/w/proj/nb.ipynb", "/w/proj/src/login.cc", "/w/proj/src/login.h"}));
  // All six tool calls count, including Read and Bash, which add no file.
  EXPECT_EQ(s->tool_calls, 6u);
  ASSERT_EQ(s->turns.size(), 2u);
  const Turn& first = s->turns[0];
  EXPECT_EQ(first.prompt, "fix the login bug");
  EXPECT_EQ(first.start, ms("09:00:00"));
  // The turn ends at its last reply. The three non-request prompts at 09:02 do not extend it.
  EXPECT_EQ(first.end, ms("09:01:01"));
  EXPECT_EQ(first.tool_calls, 6u);
  // Per turn, files keep the order of first touch, with login.cc listed once.
  EXPECT_EQ(first.files, (std::vector<std::string>{"/w/proj/src/login.cc", "/w/proj/src/login.h", "/w/proj/nb.ipynb"}));
  EXPECT_EQ(first.reply, "Fixed. The check was inverted.");
  EXPECT_EQ(s->turns[1].prompt, "now the tests");
  EXPECT_EQ(s->turns[1].reply, "Fixed. The check was inverted.");
  EXPECT_EQ(s->turns[1].end, ms("09:12:00"));
  // Every assistant line and every request is a moment of activity.
  EXPECT_EQ(s->activity.size(), 12u);
}

// Each text has its own limit. Session prompts and turn prompts keep 300 characters, a turn reply
// 600 and a session reply 400, each followed by "…". Commands are clipped to 100 characters, and
// the command quoted in an error to 80.
TEST(ClaudeReader, LongTextsAreClipped) {
  fs::path dir = test::scratch_dir();
  std::string long_prompt(500, 'p');
  std::string long_command = "echo " + std::string(200, 'c');
  Transcript t;
  t.prompt(at("09:00:00"), long_prompt);
  t.tool(at("09:00:01"), "toolu_1", "Bash", {{"command", long_command}});
  t.result(at("09:00:02"), "toolu_1", "boom", true);
  t.reply(at("09:00:03"), std::string(700, 'r'));
  auto s = read(t.write(dir / "s.jsonl"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->prompts[0], std::string(300, 'p') + "…");
  EXPECT_EQ(s->turns[0].prompt, std::string(300, 'p') + "…");
  EXPECT_EQ(s->commands[0], text::clip_text(long_command, 100));
  EXPECT_EQ(s->turns[0].errors[0], "Bash `" + text::clip_text(long_command, 80) + "`: boom");
  EXPECT_EQ(s->turns[0].reply, std::string(600, 'r') + "…");
  EXPECT_EQ(s->replies[0], std::string(400, 'r') + "…");
}

// The prompt and the tool call dated 2025-03-09 fall before kDay and are ignored. The 00:05 Bash
// call is the first work in the window, so it opens a turn under kContinuedPrompt starting at
// 00:05.
TEST(ClaudeReader, WorkBeforeTheFirstRequestLandsInAContinuedTurn) {
  fs::path dir = test::scratch_dir();
  Transcript t;
  t.prompt(at("23:50:00", "2025-03-09"), "yesterday's request");
  t.tool(at("23:59:00", "2025-03-09"), "toolu_1", "Bash", {{"command", "ls"}});
  t.tool(at("00:05:00"), "toolu_2", "Bash", {{"command", "make"}});
  t.prompt(at("00:10:00"), "next");
  t.reply(at("00:11:00"), "ok");
  auto s = read(t.write(dir / "s.jsonl"));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->turns.size(), 2u);
  EXPECT_EQ(s->turns[0].prompt, kContinuedPrompt);
  EXPECT_EQ(s->turns[0].start, ms("00:05:00"));
  EXPECT_EQ(s->turns[0].tool_calls, 1u);
  EXPECT_EQ(s->prompts, std::vector<std::string>{"next"});
  EXPECT_EQ(s->commands, std::vector<std::string>{"make"});

  // When the first line in the window is a request, no continued turn is made and turn 0 is that
  // request.
  Transcript fresh;
  fresh.prompt(at("00:10:00"), "first");
  fresh.reply(at("00:11:00"), "ok");
  auto f = read(fresh.write(dir / "f.jsonl"));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->turns.size(), 1u);
  EXPECT_EQ(f->turns[0].prompt, "first");
}

TEST(ClaudeReader, ToolErrorsAndTheirLimits) {
  fs::path dir = test::scratch_dir();
  // 201 characters once white space is collapsed.
  std::string spaced = std::string(100, 'x') + " \n\t " + std::string(100, 'y') + "  \n";
  Transcript t;
  t.prompt(at("09:00:00"), "run it");
  t.tool(at("09:00:01"), "toolu_1", "Bash", {{"command", "make test"}});
  t.tool(at("09:00:01"), "toolu_2", "Edit", {{"file_path", "/w/proj/a/b.cc"}});
  t.result(at("09:00:02"), "toolu_1", "exit 2", true);
  // The texts of both blocks are joined with a space, the image block's included, giving "String
  // not found". An Edit failure is labelled with the file's base name.
  t.result(at("09:00:03"), "toolu_2",
           Json::array({{{"type", "text"}, {"text", "String"}}, {{"type", "image"}, {"text", "not found"}}}), true);
  // The id matches no tool call, so this error gets the fallback label. Collapsed, its text is 201
  // characters, so the expected text keeps the first 50 and the last 150 around " … ".
  t.result(at("09:00:04"), "toolu_unknown", spaced, true);
  // From here on, tool_errors keeps counting, but errors stays at three texts. The non-error
  // "fine" result counts in neither, and the empty-object failure adds only to the count: 5
  // failures in all.
  t.result(at("09:00:05"), "toolu_1", "fourth", true);
  t.result(at("09:00:06"), "toolu_1", "fine", false);
  t.result(at("09:00:07"), "toolu_1", Json::object(), true);
  auto s = read(t.write(dir / "s.jsonl"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tool_errors, 5u);
  ASSERT_EQ(s->turns.size(), 1u);
  EXPECT_EQ(s->turns[0].tool_errors, 5u);
  EXPECT_EQ(s->turns[0].errors,
            (std::vector<std::string>{"Bash `make test`: exit 2", "Edit b.cc: String not found",
                                      "도구: " + std::string(50, 'x') + " … " + std::string(49, 'x') + " " +
                                          std::string(100, 'y')}));
  // Failed results only record no moment: a session made only of them gives
  // nothing.
  Transcript only_errors;
  // A failed result alone records no moment of activity, so a file of nothing else yields no
  // digest.
  only_errors.result(at("09:00:02"), "toolu_1", "exit 2", true);
  EXPECT_FALSE(read(only_errors.write(dir / "e.jsonl")));
}

TEST(ClaudeReader, ErrorTextOfExactly200CharactersIsKeptWhole) {
  fs::path dir = test::scratch_dir();
  Transcript t;
  t.prompt(at("09:00:00"), "go");
  // The id "x" matches no call, so this is the fallback label again. At exactly 200 characters the
  // text is not cut, while the 201-character case above was.
  t.result(at("09:00:01"), "x", std::string(200, 'e'), true);
  auto s = read(t.write(dir / "s.jsonl"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->turns[0].errors, std::vector<std::string>{"도구: " + std::string(200, 'e')});
}

TEST(ClaudeReader, DenialsAndInterruptions) {
  fs::path dir = test::scratch_dir();
  Transcript t;
  t.prompt(at("09:00:00"), "deploy");
  t.tool(at("09:00:01"), "toolu_1", "Bash", {{"command", "rm -rf build"}});
  Json denial = t.event("user", at("09:00:02"));
  // A string toolDenialKind counts one denial. The same line's is_error result also counts as one
  // tool error, as the expectations show.
  denial["toolDenialKind"] = "user_rejected";
  denial["message"] = {{"role", "user"},
                       {"content", Json::array({{{"type", "tool_result"},
                                                 {"tool_use_id", "toolu_1"},
                                                 {"content", "The user doesn't want to proceed"},
                                                 {"is_error", true}}})}};
  t.add(denial);
  Json not_text = t.event("user", at("09:00:02"));
  not_text["toolDenialKind"] = 1;  // not a string: no denial
  t.add(not_text);
  // The interruption marker is not a prompt. It flags the turn as interrupted and sets its end to
  // 09:00:03.
  t.prompt(at("09:00:03"), Json::array({{{"type", "text"}, {"text", "[Request interrupted by user]"}}}));
  t.prompt(at("09:05:00"), "try again");
  auto s = read(t.write(dir / "s.jsonl"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->denials, 1u);
  EXPECT_EQ(s->prompts, (std::vector<std::string>{"deploy", "try again"}));
  ASSERT_EQ(s->turns.size(), 2u);
  EXPECT_EQ(s->turns[0].denials, 1u);
  EXPECT_EQ(s->turns[0].tool_errors, 1u);
  EXPECT_TRUE(s->turns[0].interrupted);
  EXPECT_EQ(s->turns[0].end, ms("09:00:03"));
  EXPECT_FALSE(s->turns[1].interrupted);
}

TEST(ClaudeReader, UsageIsCountedOncePerMessage) {
  fs::path dir = test::scratch_dir();
  Transcript t;
  t.prompt(at("08:59:00"), "go");
  // One message over two lines: the last usage, the first model and time.
  t.assistant(at("09:00:00"), Json::array({{{"type", "thinking"}, {"thinking", "..."}}}), "msg_1",
              "claude-sonnet-4-5-20250929", usage_of(0, 10));
  // Same id as the line above: the message takes this line's usage, 25 output tokens and not 10,
  // but keeps the first line's model and time.
  t.assistant(at("09:01:00"), Json::array({{{"type", "text"}, {"text", "hi"}}}), "msg_1", "claude-opus-4-1",
              usage_of(0, 25));
  // Placeholder models add nothing; messages without an id are never merged.
  t.assistant(at("09:02:00"), Json::array(), "msg_2", "<synthetic>", usage_of(100, 100));
  // These two id-less lines are separate messages and add 1 input token each, giving the total of
  // 2.
  t.assistant(at("09:03:00"), Json::array(), "", "claude-sonnet-4-5", usage_of(1, 0));
  t.assistant(at("09:04:00"), Json::array(), "", "claude-sonnet-4-5", usage_of(1, 0));
  // All-zero usage adds no entry; a usage that is not an object neither.
  t.assistant(at("09:05:00"), Json::array(), "msg_3", "claude-sonnet-4-5", usage_of(0, 0));
  // Neither msg_3 nor msg_4 creates a by_model entry, so by_model has exactly two: the dated model
  // from msg_1 and the undated one from the id-less lines.
  t.assistant(at("09:06:00"), Json::array(), "msg_4", "claude-sonnet-4-5", Json::array({1}));
  auto s = read(t.write(dir / "s.jsonl"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->usage.tokens, (Tokens{2, 25, 0, 0, 0}));
  ASSERT_EQ(s->usage.by_model.size(), 2u);
  EXPECT_EQ(s->usage.by_model["claude-sonnet-4-5-20250929"].tokens, (Tokens{0, 25, 0, 0, 0}));
  EXPECT_EQ(s->usage.by_model["claude-sonnet-4-5"].tokens, (Tokens{2, 0, 0, 0, 0}));
}

TEST(ClaudeReader, MergedMessageKeepsItsFirstModelAndTime) {
  fs::path dir = test::scratch_dir();
  Transcript t;
  t.prompt(at("09:00:00"), "go");
  t.assistant(at("09:00:00"), Json::array(), "msg_1", "claude-sonnet-4-5-20250929", usage_of(0, 10));
  // Booked at 09:00 under Sonnet even though this line is at 10:01 under Opus. by_hour[9] is
  // therefore 25 output tokens times Sonnet's 15 per million.
  t.assistant(at("10:01:00"), Json::array(), "msg_1", "claude-opus-4-1", usage_of(0, 25));
  auto s = read(t.write(dir / "s.jsonl"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->usage.tokens.output, 25u);
  ASSERT_EQ(s->usage.by_model.count("claude-sonnet-4-5-20250929"), 1u);
  EXPECT_EQ(s->usage.by_model.count("claude-opus-4-1"), 0u);
  EXPECT_DOUBLE_EQ(s->usage.by_hour[9], 25 * 15.0 / 1e6);
  EXPECT_EQ(s->turns[0].tokens.output, 25u);
}

TEST(ClaudeReader, MessageBookedBeforeTheWindowOrByAnotherSessionIsNotCounted) {
  fs::path dir = test::scratch_dir();
  Transcript a;
  // msg_early is first seen before kDay, so its later line inside the window at 09:00:01 adds
  // nothing either.
  a.assistant(at("23:59:59", "2025-03-09"), Json::array(), "msg_early", "claude-sonnet-4-5", usage_of(7, 0));
  a.prompt(at("09:00:00"), "go");
  a.assistant(at("09:00:01"), Json::array(), "msg_early", "claude-sonnet-4-5", usage_of(9, 0));
  a.assistant(at("09:00:02"), Json::array(), "msg_shared", "claude-sonnet-4-5", usage_of(0, 5));
  // Lines after the window count neither.
  a.assistant(at("00:00:00", "2025-03-11"), Json::array(), "msg_late", "claude-sonnet-4-5", usage_of(0, 5));
  Transcript b;
  b.prompt(at("10:00:00"), "resumed");
  // a has already put msg_shared into the shared set, so b counts only msg_own's 3 output tokens.
  b.assistant(at("10:00:00"), Json::array(), "msg_shared", "claude-sonnet-4-5", usage_of(0, 5));
  b.assistant(at("10:00:01"), Json::array(), "msg_own", "claude-sonnet-4-5", usage_of(0, 3));

  MessageIdSet seen;
  auto sa = read(a.write(dir / "a.jsonl"), &seen);
  auto sb = read(b.write(dir / "b.jsonl"), &seen);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->usage.tokens, (Tokens{0, 5, 0, 0, 0}));
  EXPECT_EQ(sb->usage.tokens, (Tokens{0, 3, 0, 0, 0}));
  // Ids from outside the window, msg_early and msg_late, never enter the set. Only the two counted
  // ids are there.
  EXPECT_EQ(seen, (MessageIdSet{"msg_shared", "msg_own"}));
}

// A sidechain line's tool call, text and user prompt are all ignored, and so is its cwd. Only its
// 1000 input tokens are counted, and the sole activity is the main prompt.
TEST(ClaudeReader, SidechainLinesAddUsageOnly) {
  fs::path dir = test::scratch_dir();
  Transcript t;
  t.prompt(at("09:00:00"), "go");
  t.assistant(at("09:00:01"),
              Json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}},
                           {{"type", "text"}, {"text", "side"}}}),
              "msg_side", "claude-haiku-4-5", usage_of(1000, 0), "end_turn", true);
  Json side_user = t.event("user", at("09:00:02"));
  side_user["isSidechain"] = true;
  side_user["cwd"] = "/elsewhere";
  side_user["message"] = {{"role", "user"}, {"content", "a subagent's prompt"}};
  t.add(side_user);
  auto s = read(t.write(dir / "s.jsonl"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->usage.tokens.input, 1000u);
  EXPECT_EQ(s->tool_calls, 0u);
  EXPECT_TRUE(s->replies.empty());
  EXPECT_TRUE(s->commands.empty());
  EXPECT_EQ(s->prompts, std::vector<std::string>{"go"});
  EXPECT_EQ(s->cwd, "/w/proj");
  EXPECT_EQ(s->activity, std::vector<uint64_t>{ms("09:00:00")});
}

TEST(ClaudeReader, SubagentTranscriptsAddUsageOnly) {
  fs::path dir = test::scratch_dir();
  Transcript main;
  main.prompt(at("09:00:00"), "go");
  main.assistant(at("09:00:01"), Json::array(), "msg_main", "claude-sonnet-4-5", usage_of(1, 0));
  fs::path p = main.write(dir / "proj" / "s1.jsonl");

  Transcript sub;
  sub.prompt(at("09:00:02"), "subagent task");
  sub.tool(at("09:00:03"), "toolu_9", "Bash", {{"command", "grep -r x"}});
  sub.assistant(at("09:00:04"), Json::array(), "msg_sub", "claude-haiku-4-5", usage_of(0, 40));
  sub.assistant(at("09:00:05"), Json::array(), "msg_main", "claude-haiku-4-5", usage_of(5, 0));  // already listed
  sub.raw("{\"type\":\"assistant\",\"broken");
  // The subagent file sits at <session name>/subagents/ next to s1.jsonl. Its broken last line is
  // skipped, and so is the directory named not-a-file.
  sub.write(dir / "proj" / "s1" / "subagents" / "agent-a1.jsonl");
  fs::create_directories(dir / "proj" / "s1" / "subagents" / "not-a-file");

  auto s = read(p);
  ASSERT_TRUE(s);
  // The sum is 5 input from the later msg_main line plus 3 from sub.tool's default usage, and 40
  // output from msg_sub plus 1 from that default. The main line's own 1 input token is replaced.
  EXPECT_EQ(s->usage.tokens, (Tokens{5 + 3, 40 + 1, 0, 0, 0}));  // "msg_main" takes the later line's usage
  EXPECT_EQ(s->tool_calls, 0u);
  EXPECT_EQ(s->prompts, std::vector<std::string>{"go"});
  // Subagent lines add no activity. The two moments are the main prompt and the main assistant
  // line.
  EXPECT_EQ(s->activity.size(), 2u);

  // Usage found only in subagent files does not make a session.
  Transcript quiet;
  // s2's only line is dated 2025-03-08, outside kDay, so the in-window usage of its subagent file
  // gives no digest.
  quiet.prompt(at("09:00:00", "2025-03-08"), "old");
  fs::path q = quiet.write(dir / "proj" / "s2.jsonl");
  sub.write(dir / "proj" / "s2" / "subagents" / "agent-a2.jsonl");
  EXPECT_FALSE(read(q));
}

TEST(ClaudeReader, AwaySummariesBecomeRecaps) {
  fs::path dir = test::scratch_dir();
  Transcript t;
  t.prompt(at("09:00:00"), "go");
  for (const char* c : {"Worked on   the login", "Worked on   the login", "Then the tests"}) {
    // The second summary repeats the first directly, so recaps keep it once, with inner spaces
    // collapsed. Subtypes other than away_summary give no recap.
    Json j = t.event("system", at("09:30:00"));
    j["subtype"] = "away_summary";
    j["content"] = c;
    j["level"] = "info";
    t.add(j);
  }
  Json other = t.event("system", at("09:31:00"));
  other["subtype"] = "local_command";
  other["content"] = "<command-name>/cost</command-name>";
  t.add(other);
  auto s = read(t.write(dir / "s.jsonl"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->recaps, (std::vector<std::string>{"Worked on the login", "Then the tests"}));
  // System lines are no activity.
  EXPECT_EQ(s->activity.size(), 1u);
}

TEST(ClaudeReader, BrokenLinesCostOnlyThemselves) {
  fs::path dir = test::scratch_dir();
  Transcript t;
  t.prompt(at("09:00:00"), "first");
  // The invalid UTF-8 byte loses this whole line, so its prompt "bad byte" is not in the prompts.
  t.raw("{\"type\":\"user\",\"timestamp\":\"" + at("09:00:01") +
        "\",\"message\":{\"role\":\"user\",\"content\":\"bad \xff byte\"}}");
  t.raw("not json at all");
  t.raw("{\"type\":\"user\",\"timestamp\":\"" + at("09:00:02") + "\"");
  t.raw("");
  t.raw("[1,2,3]");
  // An unparsable timestamp keeps this line's 5 input tokens out of usage.
  t.raw("{\"type\":\"assistant\",\"timestamp\":\"yesterday\",\"message\":{\"model\":\"m\",\"usage\":{\"input_tokens\":5}}}");
  // A number no 64-bit integer holds, as JavaScript writes it: the line still
  // counts, and such a count reads as 0.
  t.raw("{\"type\":\"assistant\",\"timestamp\":\"" + at("09:00:03") +
        "\",\"message\":{\"id\":\"m1\",\"model\":\"claude-sonnet-4-5\",\"content\":[{\"type\":\"tool_use\","
        "\"name\":\"X\",\"input\":{\"n\":123456789012345680000,\"s\":\"99999999999999999999999\"}}],"
        "\"usage\":{\"input_tokens\":7,\"output_tokens\":-99999999999999999999}}}");
  // The trailing carriage return is stripped before parsing, so this line still gives a prompt.
  t.raw("{\"type\":\"user\",\"timestamp\":\"" + at("09:00:04") +
        "\",\"message\":{\"role\":\"user\",\"content\":\"crlf line\"}}\r");
  std::string text = t.text() + "{\"type\":\"user\",\"timestamp\":\"" + at("09:00:05") +
                     "\",\"message\":{\"role\":\"user\",\"content\":\"no final line feed\"}}";
  test::write_file(dir / "s.jsonl", text);
  auto s = read(dir / "s.jsonl");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->prompts, (std::vector<std::string>{"first", "crlf line", "no final line feed"}));
  EXPECT_EQ(s->tool_calls, 1u);
  // Only the id m1 line counts: 7 input tokens, with its oversized negative output read as 0. Its
  // tool_use block counts one call even without a tool id.
  EXPECT_EQ(s->usage.tokens, (Tokens{7, 0, 0, 0, 0}));
}

TEST(ClaudeReader, NothingForUnreadableExcludedOrQuietFiles) {
  fs::path dir = test::scratch_dir();
  Transcript t;
  t.prompt(at("09:00:00"), "go");
  t.assistant(at("09:00:01"), Json::array(), "msg_1", "claude-sonnet-4-5", usage_of(1, 0));
  fs::path p = t.write(dir / "s.jsonl");

  MessageIdSet seen;
  // The prefix "/w/" covers the cwd "/w/proj", so no digest results and no message id is recorded
  // in seen.
  EXPECT_FALSE(read(p, &seen, {"/w/"}));
  EXPECT_TRUE(seen.empty()) << "an excluded session counts nothing";
  // "/w/proj/" still excludes the cwd "/w/proj", but "/w/pro" in the next call stops inside a name
  // and excludes nothing.
  EXPECT_FALSE(read(p, &seen, {"/w/other", "/w/proj/"}));
  EXPECT_TRUE(read(p, &seen, {"/w/pro"}));

  // A missing file, a directory and an empty file name each give no digest.
  EXPECT_FALSE(read(dir / "missing.jsonl"));
  fs::create_directories(dir / "folder.jsonl");
  EXPECT_FALSE(read(dir / "folder.jsonl"));
  EXPECT_FALSE(read(dir / ""));

  Transcript other_day;
  other_day.prompt(at("09:00:00", "2025-03-11"), "tomorrow");
  // A session whose only line is on the day after kDay gives no digest.
  EXPECT_FALSE(read(other_day.write(dir / "later.jsonl")));
}

// A transcript in the shape a Claude Code 2.1 session writes: summaries and
// file snapshots without times, attachments, queue operations, system lines,
// thinking blocks, a message spread over several lines, tool results with
// their toolUseResult, and an ai-title.
TEST(ClaudeReader, RealSessionShape) {
  fs::path dir = test::scratch_dir();
  const char* lines[] = {
      R"({"type":"summary","summary":"Login fix","leafUuid":"a1"})",
      R"({"type":"file-history-snapshot","messageId":"b1","snapshot":{"messageId":"b1","trackedFileBackups":{},"timestamp":"2025-03-10T09:00:00.000Z"},"isSnapshotUpdate":false})",
      R"({"type":"queue-operation","operation":"enqueue","timestamp":"2025-03-10T09:00:00.100Z","sessionId":"abc","content":"fix the login"})",
      R"({"type":"queue-operation","operation":"dequeue","timestamp":"2025-03-10T09:00:00.200Z","sessionId":"abc"})",
      R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"abc","version":"2.1.3","gitBranch":"main","type":"user","message":{"role":"user","content":"fix the login"},"uuid":"u1","timestamp":"2025-03-10T09:00:00.300Z","thinkingMetadata":{"maxThinkingTokens":0},"todos":[]})",
      R"({"parentUuid":"u1","isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"abc","version":"2.1.3","gitBranch":"main","type":"attachment","attachment":{"type":"todo_reminder","content":[]},"uuid":"u2","timestamp":"2025-03-10T09:00:00.400Z"})",
      R"({"parentUuid":"u2","isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"abc","version":"2.1.3","gitBranch":"main","message":{"model":"claude-opus-4-5-20251101","id":"msg_01","type":"message","role":"assistant","content":[{"type":"thinking","thinking":"Look at login.ts","signature":"x"}],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":10,"cache_creation_input_tokens":2000,"cache_read_input_tokens":15000,"cache_creation":{"ephemeral_5m_input_tokens":2000,"ephemeral_1h_input_tokens":0},"output_tokens":8,"service_tier":"standard"}},"requestId":"req_01","type":"assistant","uuid":"u3","timestamp":"2025-03-10T09:00:03.000Z"})",
      R"({"parentUuid":"u3","isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"abc","version":"2.1.3","gitBranch":"main","message":{"model":"claude-opus-4-5-20251101","id":"msg_01","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_01","name":"Edit","input":{"file_path":"/home/dev/app/src/login.ts","old_string":"==","new_string":"!=="}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":10,"cache_creation_input_tokens":2000,"cache_read_input_tokens":15000,"cache_creation":{"ephemeral_5m_input_tokens":2000,"ephemeral_1h_input_tokens":0},"output_tokens":120,"service_tier":"standard"}},"requestId":"req_01","type":"assistant","uuid":"u4","timestamp":"2025-03-10T09:00:05.000Z"})",
      R"({"parentUuid":"u4","isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"abc","version":"2.1.3","gitBranch":"main","type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01","type":"tool_result","content":"The file /home/dev/app/src/login.ts has been updated."}]},"uuid":"u5","timestamp":"2025-03-10T09:00:06.000Z","toolUseResult":{"filePath":"/home/dev/app/src/login.ts","oldString":"==","newString":"!==","structuredPatch":[]}})",
      R"({"parentUuid":"u5","isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"abc","version":"2.1.3","gitBranch":"main","message":{"model":"claude-opus-4-5-20251101","id":"msg_02","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_02","name":"Bash","input":{"command":"npm test","description":"Run tests"}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":4,"cache_creation_input_tokens":300,"cache_read_input_tokens":17000,"output_tokens":60}},"requestId":"req_02","type":"assistant","uuid":"u6","timestamp":"2025-03-10T09:00:09.000Z"})",
      R"({"parentUuid":"u6","isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"abc","version":"2.1.3","gitBranch":"main","type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"FAIL src/login.test.ts\n  ✕ rejects a wrong password","is_error":true,"tool_use_id":"toolu_02"}]},"uuid":"u7","timestamp":"2025-03-10T09:00:20.000Z","toolUseResult":"Error: FAIL src/login.test.ts"})",
      R"({"parentUuid":"u7","isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"abc","version":"2.1.3","gitBranch":"main","type":"system","subtype":"local_command","content":"<local-command-stdout></local-command-stdout>","level":"info","timestamp":"2025-03-10T09:00:21.000Z","uuid":"u8","isMeta":false})",
      R"({"parentUuid":"u8","isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"abc","version":"2.1.3","gitBranch":"main","type":"user","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]},"uuid":"u9","timestamp":"2025-03-10T09:00:22.000Z"})",
      R"({"parentUuid":"u9","isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"abc","version":"2.1.3","gitBranch":"main","type":"user","message":{"role":"user","content":"<command-name>/model</command-name>\n<command-message>model</command-message>"},"uuid":"u10","timestamp":"2025-03-10T09:01:00.000Z"})",
      R"({"parentUuid":"u10","isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"abc","version":"2.1.3","gitBranch":"main","type":"user","message":{"role":"user","content":"the test expects a 401, check again"},"uuid":"u11","timestamp":"2025-03-10T09:02:00.000Z"})",
      R"({"parentUuid":"u11","isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"abc","version":"2.1.3","gitBranch":"main","message":{"model":"claude-opus-4-5-20251101","id":"msg_03","type":"message","role":"assistant","content":[{"type":"text","text":"The handler now answers 401 for a wrong password."}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":2,"cache_read_input_tokens":18000,"output_tokens":30}},"requestId":"req_03","type":"assistant","uuid":"u12","timestamp":"2025-03-10T09:03:00.000Z"})",
      R"({"type":"ai-title","aiTitle":"Fix login status code","sessionId":"abc"})",
      R"({"parentUuid":"u12","isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"abc","version":"2.1.3","gitBranch":"main","type":"system","subtype":"away_summary","content":"Fixed the login status code; tests pass.","timestamp":"2025-03-10T09:30:00.000Z","uuid":"u13"})",
  };
  std::string text;
  for (const char* l : lines) text += std::string(l) + "\n";
  test::write_file(dir / "abc.jsonl", text);
  auto s = read(dir / "abc.jsonl");
  ASSERT_TRUE(s);

  SessionDigest want;
  want.agent = "claude";
  want.session = "abc";
  want.title = "Fix login status code";
  want.cwd = "/home/dev/app";
  want.branch = "main";
  want.prompts = {"fix the login", "the test expects a 401, check again"};
  want.replies = {"The handler now answers 401 for a wrong password."};
  want.recaps = {"Fixed the login status code; tests pass."};
  want.commands = {"npm test"};
  want.files = {"/home/dev/app/src/login.ts"};
  want.tool_calls = 2;
  want.tool_errors = 1;
  Turn t1;
  // The turn starts at the first user line, 300 ms past 09:00. The queue-operation lines before it
  // do not start it.
  t1.start = ms("09:00:00") + 300;
  t1.end = ms("09:00:22");
  t1.prompt = "fix the login";
  t1.tool_calls = 2;
  t1.tool_errors = 1;
  t1.interrupted = true;
  t1.errors = {"Bash `npm test`: FAIL src/login.test.ts ✕ rejects a wrong password"};
  t1.files = {"/home/dev/app/src/login.ts"};
  // msg_01 spans two lines, and only the second line's usage is used: 120 output and not 8. Its
  // 2000 cache-creation tokens are all five-minute ones, so they go in the fourth field with 0 in
  // the fifth.
  t1.tokens = {10 + 4, 120 + 60, 15000 + 17000, 2000 + 300, 0};
  // Priced under the undated name, which matches the dated model through its prefix row and so
  // gives the same price.
  t1.cost = *model_cost("claude-opus-4-5", {10, 120, 15000, 2000, 0}) + *model_cost("claude-opus-4-5", {4, 60, 17000, 300, 0});
  t1.model = "claude-opus-4-5-20251101";
  // Both lines of msg_01 are moments, 09:00:03 and 09:00:05, and so is the interruption at
  // 09:00:22. The tool results at 09:00:06 and 09:00:20 are not.
  t1.activity = {t1.start, ms("09:00:03"), ms("09:00:05"), ms("09:00:09"), ms("09:00:22")};
  Turn t2;
  t2.start = ms("09:02:00");
  t2.end = ms("09:03:00");
  t2.prompt = "the test expects a 401, check again";
  t2.reply = "The handler now answers 401 for a wrong password.";
  t2.tokens = {2, 30, 18000, 0, 0};
  t2.cost = *model_cost("claude-opus-4-5", t2.tokens);
  t2.model = "claude-opus-4-5-20251101";
  t2.activity = {t2.start, ms("09:03:00")};
  want.turns = {t1, t2};
  // Each message is booked through add_message_usage into a scratch digest, and the results are
  // summed with add_usage. The expected totals, costs and hour buckets thus follow the same rules
  // the reader applies.
  for (auto [t, k] : {std::pair{ms("09:00:03"), Tokens{10, 120, 15000, 2000, 0}},
                      std::pair{ms("09:00:09"), Tokens{4, 60, 17000, 300, 0}},
                      std::pair{ms("09:03:00"), Tokens{2, 30, 18000, 0, 0}}}) {
    SessionDigest scratch;
    add_message_usage(scratch, t, "claude-opus-4-5-20251101", k, 0);
    add_usage(want.usage, scratch.usage);
  }
  want.activity = {t1.start, ms("09:00:03"), ms("09:00:05"), ms("09:00:09"), ms("09:00:22"), t2.start, ms("09:03:00")};

  // Comparing the written JSON first gives a readable difference when this fails. The struct
  // equality that follows checks the digest itself.
  EXPECT_EQ(json::dump_pretty(write_session_digest(*s)), json::dump_pretty(write_session_digest(want)));
  EXPECT_EQ(*s, want);
}

TEST(JsonlReader, LinesOfAnyLengthAcrossReads) {
  fs::path dir = test::scratch_dir();
  // Lines around and far beyond the read size, one without a final line feed.
  std::vector<std::string> want;
  // Lengths just below, at and above 1 << 20 bytes, plus one three times that size, with empty and
  // short lines on either side.
  for (size_t n : std::vector<size_t>{0, 1, 100, (1u << 20) - 3, 1u << 20, (1u << 20) + 7, 3u << 20, 5, 0, 12}) {
    want.push_back("{\"s\":\"" + std::string(n, 'x') + "\"}");
  }
  std::string text;
  for (const auto& l : want) text += l + "\n";
  // The final line has no line feed and must still be returned as a line.
  text += "{\"last\":1}";
  want.push_back("{\"last\":1}");
  test::write_file(dir / "f.jsonl", text);

  JsonlReader r;
  ASSERT_TRUE(r.open(dir / "f.jsonl").ok());
  std::vector<std::string> got;
  size_t parsed = 0;
  while (auto line = r.next_line()) {
    got.emplace_back(*line);
    simdjson::dom::object obj;
    // get() returns an error code, false on success, so parsed counts the lines that parsed as
    // objects.
    if (!r.parse(*line).get(obj)) ++parsed;
  }
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(got, want);
  EXPECT_EQ(parsed, want.size());

  JsonlReader empty;
  test::write_file(dir / "empty.jsonl", "");
  ASSERT_TRUE(empty.open(dir / "empty.jsonl").ok());
  // An empty file opens and yields no line, and that end is not a failure.
  EXPECT_FALSE(empty.next_line());
  EXPECT_FALSE(empty.failed());

  JsonlReader folder;
  // Opening a directory does not fail everywhere. Where it opens, the first read must end the
  // lines and set failed().
  if (folder.open(dir).ok()) {
    EXPECT_FALSE(folder.next_line());
    EXPECT_TRUE(folder.failed());
  }
  EXPECT_FALSE(JsonlReader().open(dir / "missing").ok());
}

TEST(JsonlReader, NumbersBeyondSixtyFourBitsDoNotLoseTheLine) {
  fs::path dir = test::scratch_dir();
  // 2^64 and -2^63-1 do not fit either integer type and are expected to come back as doubles. The
  // same digits inside the string must stay untouched, and UINT64_MAX and INT64_MIN stay integers.
  test::write_file(dir / "f.jsonl",
                   "{\"a\":18446744073709551616,\"b\":\"18446744073709551616 \\\"9\\\" 1e999\",\"c\":[-9223372036854775809,"
                   "18446744073709551615,-9223372036854775808,1.5e300],\"d\":7}\n"
                   "{\"a\":1e999}\n");
  JsonlReader r;
  ASSERT_TRUE(r.open(dir / "f.jsonl").ok());
  auto line = r.next_line();
  ASSERT_TRUE(line);
  simdjson::dom::element e;
  ASSERT_FALSE(r.parse(*line).get(e));
  EXPECT_EQ(e["a"].type().value(), simdjson::dom::element_type::DOUBLE);
  EXPECT_EQ(std::string_view(e["b"].get_string().value()), "18446744073709551616 \"9\" 1e999");
  EXPECT_EQ(e["c"].at(0).type().value(), simdjson::dom::element_type::DOUBLE);
  EXPECT_EQ(e["c"].at(1).get_uint64().value(), UINT64_MAX);
  EXPECT_EQ(e["c"].at(2).get_int64().value(), INT64_MIN);
  EXPECT_EQ(e["d"].get_int64().value(), 7);
  // What no rewrite can save stays a broken line.
  line = r.next_line();
  ASSERT_TRUE(line);
  // 1e999 is too large even for a double, so this line stays a parse error.
  EXPECT_TRUE(r.parse(*line).error());
}
