/*
 * Runs the agent runner end to end against fake claude and codex executables: shell scripts that
 * record their arguments, working folder, PATH and input beside themselves. The tests then check
 * what run_agent, ask_agent, run_suggestions and the lookup helpers return. Each test starts from
 * make_world, which points HOME, KELTO_HOME, SHELL and PATH at a fresh scratch folder. It then
 * calls fake_claude or fake_codex, which also set the override variable, and may overwrite that
 * script with a body of its own before running. Expected failures are built by small helpers that
 * assemble the user-facing Korean texts. Many tests also check that leftover processes end and
 * that the runner folder is left empty.
 */
#include "reports/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "reports/daily.h"
#include "shared/files.h"
#include "summary/suggestions.h"
#include "support.h"

using namespace kelto;

namespace {

// A fresh world for one test: data folder, home, a fake login shell that
// answers PATH with $FAKE_LOGIN_PATH and `command -v` with
// $FAKE_SHELL_ANSWER, and a plain PATH without any agent.
struct World {
  // Scratch root: the fakes write their records (args, cwd, path, input, runs) here, and helper
  // files such as claude-out and codex-answer live here too.
  fs::path dir;
  // Set as HOME, so the per-user install folders searched for agents start out empty.
  fs::path home;
  // Set as KELTO_HOME; the tests expect the runner to create its runner subfolder and use it as
  // the agent's working folder.
  fs::path data;
  // Holds the fake agent scripts; because the agents run from here, the tests expect this folder
  // first on the agent's PATH.
  fs::path bin;
};

// Each call makes a new scratch folder and resets the environment, so a test never sees the fakes,
// overrides or shell answers set by an earlier one.
World make_world() {
  World w;
  w.dir = test::scratch_dir();
  w.home = w.dir / "home";
  w.data = w.dir / "data";
  w.bin = w.dir / "bin";
  fs::create_directories(w.home);
  fs::create_directories(w.bin);
  // The fake login shell switches on its second argument. One starting with "command" gets
  // FAKE_SHELL_ANSWER, or nothing when that is unset. Anything else gets an empty line and then
  // KELTO_PATH=$FAKE_LOGIN_PATH, so the PATH line is not the first line printed.
  test::write_script(w.dir / "shell",
               "case \"$2\" in\n"
               "  command*) [ -n \"$FAKE_SHELL_ANSWER\" ] && printf '%s\\n' \"$FAKE_SHELL_ANSWER\" ;;\n"
               "  *) printf '\\nKELTO_PATH=%s\\n' \"$FAKE_LOGIN_PATH\" ;;\n"
               "esac\n");
  test::set_env("HOME", w.home.string());
  test::set_env("KELTO_HOME", w.data.string());
  test::set_env("SHELL", (w.dir / "shell").string());
  // With this login PATH and the plain PATH below, a fake in bin is expected to run with
  // bin:/login/bin:/usr/bin:/bin, with /usr/bin kept only once.
  test::set_env("FAKE_LOGIN_PATH", "/login/bin:/usr/bin");
  test::set_env("PATH", "/usr/bin:/bin");
  ::unsetenv("FAKE_SHELL_ANSWER");
  ::unsetenv("KELTO_CLAUDE_BIN");
  ::unsetenv("KELTO_CODEX_BIN");
  return w;
}

// What `printf '%s\0' "$@"` wrote, one argument a piece.
std::vector<std::string> nul_list(const std::string& s) { return test::split_at(s, '\0'); }

// A fake Claude Code that records its arguments, working folder, PATH and
// input beside itself and prints `stdout_text`.
fs::path fake_claude(const World& w, const std::string& stdout_text) {
  // The output sits in a file that the script cats, so any bytes, quotes or sizes pass without
  // shell quoting; tests that later rewrite the script still read this file.
  test::write_file(w.dir / "claude-out", stdout_text);
  fs::path script = w.bin / "claude";
  // Each run appends one line to runs, so its line count is the number of starts. Arguments are
  // written NUL-separated, so empty ones survive.
  test::write_script(script, "d=" + w.dir.string() +
                           "\n"
                           "printf '%s\\0' \"$@\" > \"$d/args\"\n"
                           "pwd > \"$d/cwd\"\n"
                           "printf '%s' \"$PATH\" > \"$d/path\"\n"
                           "cat > \"$d/input\"\n"
                           "echo run >> \"$d/runs\"\n"
                           "cat \"$d/claude-out\"\n");
  // The override variable makes the runner pick this script instead of searching for claude.
  test::set_env("KELTO_CLAUDE_BIN", script.string());
  return script;
}

// A fake Codex: records its arguments and input, writes `answer` to the
// file after -o (unless empty), prints `err_text` to stderr, exits `code`.
fs::path fake_codex(const World& w, const std::string& answer, const std::string& err_text, int code) {
  // An empty answer leaves the -o file unwritten, because the script copies codex-answer only when
  // it is non-empty ([ -s ]).
  test::write_file(w.dir / "codex-answer", answer);
  test::write_file(w.dir / "codex-err", err_text);
  fs::path script = w.bin / "codex";
  // The loop takes the argument that follows -o as the answer path and records it, with echo's
  // trailing newline.
  test::write_script(script, "d=" + w.dir.string() +
                           "\n"
                           "printf '%s\\0' \"$@\" > \"$d/args\"\n"
                           "pwd > \"$d/cwd\"\n"
                           "cat > \"$d/input\"\n"
                           "out=''; prev=''\n"
                           "for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                           "echo \"$out\" > \"$d/answer-path\"\n"
                           "[ -s \"$d/codex-answer\" ] && cat \"$d/codex-answer\" > \"$out\"\n"
                           "cat \"$d/codex-err\" >&2\n"
                           "exit " +
                           std::to_string(code) + "\n");
  test::set_env("KELTO_CODEX_BIN", script.string());
  return script;
}

// Without a model the runner chooses one; the first Claude test expects sonnet in that case.
SummaryAgent claude_agent(std::optional<std::string> model = std::nullopt) { return {Agent::claude, model}; }
SummaryAgent codex_agent(std::optional<std::string> model = std::nullopt) { return {Agent::codex, model}; }

// Folding both outcomes into one string lets a case table hold either the expected error or "(ok)
// " plus the compact answer in a single field.
std::string error_of(const Result<json::Json>& r) { return r.ok() ? "(ok) " + json::dump_compact(*r) : r.error(); }

// The failure texts as the user reads them: what failed, what to do, and
// the detail in parentheses.
const std::string kRetry = "다시 만들어 보고, 되풀이되면 설정 > 설정 탭 > 요약에서 다른 모델이나 에이전트를 골라 주세요.";
// Builds the shared advice to run the named command once in a terminal; the failure helpers below
// splice it in before the detail.
std::string check_install(const std::string& command) {
  return "터미널에서 " + command + "를 한 번 실행해 설치와 로그인을 확인한 뒤 다시 만들어 주세요.";
}
// Claude's standard output was not a readable JSON envelope; the parenthesised detail is what the
// runner is expected to quote from the output.
std::string claude_unreadable(const std::string& detail) {
  return "claude 응답을 읽지 못했습니다: claude의 출력이 읽을 수 있는 JSON이 아닙니다. " + check_install("claude") +
         " (" + detail + ")";
}
// Claude printed nothing on standard output; the detail is the tail of its standard error or,
// failing that, its exit code.
std::string claude_silent(const std::string& detail) {
  return "claude 응답을 읽지 못했습니다: claude가 아무것도 출력하지 않고 끝났습니다. " + check_install("claude") +
         " (" + detail + ")";
}
// The envelope was read but the answer inside it is not JSON; this ends with the retry advice
// rather than the install advice.
std::string answer_not_json(const std::string& detail) {
  return "요약 JSON을 읽지 못했습니다: 에이전트의 답이 읽을 수 있는 JSON이 아닙니다. " + kRetry + " (" + detail + ")";
}
// Codex left an empty or whitespace-only answer; the detail carries its exit code.
std::string codex_empty(int code) {
  return "codex 오류: 답이 비어 있습니다. " + check_install("codex") + " (종료 코드 " + std::to_string(code) + ")";
}
// Carries no detail; when the envelope has a subtype, the tests expect that subtype appended in
// parentheses.
const std::string kNoResult = "claude 응답에 result가 없습니다. " + check_install("claude");

}  // namespace

TEST(AgentRunner, ClaudeGetsItsExactArgumentsFolderPathAndInput) {
  World w = make_world();
  // The answer inside result is wrapped in a ```json fence; the expected value shows the fence
  // stripped and the inner JSON parsed.
  fs::path exe = fake_claude(w, R"({"type":"result","is_error":false,"result":"```json\n{\"a\":[1,\"한\"]}\n```"})");
  // Quotes, a newline, $HOME and backticks must reach the agent unchanged as one argument, which
  // shows no shell expansion happens between runner and agent.
  std::string prompt = "지시문 \"따옴표\"\n둘째 줄 $HOME `x`";
  auto r = run_agent(claude_agent(), prompt, "입력 텍스트");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::dump_compact(*r), R"({"a":[1,"한"]})");
  // nul_list keeps the two empty arguments after --tools and --setting-sources; with no model
  // given, --model is followed by sonnet.
  EXPECT_EQ(nul_list(test::read_file(w.dir / "args")),
            (std::vector<std::string>{"-p", "--no-session-persistence", "--tools", "", "--setting-sources", "",
                                      "--strict-mcp-config", "--output-format", "json", "--model", "sonnet",
                                      "--system-prompt", prompt}));
  // The run starts in the runner folder under the data folder, not in the test's own working
  // folder.
  EXPECT_EQ(test::read_file(w.dir / "cwd"), (w.data / "runner").string() + "\n");
  // The agent's own folder comes first, then the login shell's PATH, then the process PATH, with
  // the repeated /usr/bin dropped.
  EXPECT_EQ(test::read_file(w.dir / "path"), w.bin.string() + ":/login/bin:/usr/bin:/bin");
  EXPECT_EQ(test::read_file(w.dir / "input"), "입력 텍스트");
  struct stat st;
  ASSERT_EQ(::stat((w.data / "runner").c_str(), &st), 0);
  // Only the owner may read, write or enter the runner folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(run_agent(claude_agent("opus"), "p", "i").ok());
  // Index 10 is the value after --model (counting -p as 0), so asking for opus replaces the
  // default.
  EXPECT_EQ(nul_list(test::read_file(w.dir / "args"))[10], "opus");
}

TEST(AgentRunner, CodexGetsItsExactArgumentsAndItsAnswerFileIsRemoved) {
  World w = make_world();
  // The answer is fenced without a language tag and ends in a newline.
  fake_codex(w, "```\n{\"ok\":true}\n```\n", "", 0);
  std::string prompt = "지시 \"q\"\n\\ 끝";
  auto r = run_agent(codex_agent(), prompt, "입력");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::dump_compact(*r), R"({"ok":true})");
  std::string answer_path = test::read_file(w.dir / "answer-path");
  // Drops the newline that echo wrote after the path.
  answer_path.pop_back();
  fs::path runner = w.data / "runner";
  // The answer file is expected in the runner folder, named codex-, this process id and a dash,
  // then something that varies per run.
  std::string first_file = (runner / ("codex-" + std::to_string(::getpid()) + "-")).string();
  EXPECT_TRUE(answer_path.starts_with(first_file)) << answer_path;
  std::vector<std::string> args = nul_list(test::read_file(w.dir / "args"));
  EXPECT_EQ(args, (std::vector<std::string>{"exec",
                                            "--skip-git-repo-check",
                                            "--ephemeral",
                                            "--ignore-user-config",
                                            "--ignore-rules",
                                            "--disable",
                                            "hooks",
                                            "--disable",
                                            "plugins",
                                            "-s",
                                            "read-only",
                                            "-c",
                                            "web_search=\"disabled\"",
                                            "-c",
                                            "project_doc_max_bytes=0",
                                            "-c",
                                            "developer_instructions=\"지시 \\\"q\\\"\\n\\\\ 끝\"",
                                            "-C",
                                            runner.string(),
                                            "-o",
                                            answer_path,
                                            "-"}));
  EXPECT_EQ(test::read_file(w.dir / "input"), "입력");
  EXPECT_EQ(test::read_file(w.dir / "cwd"), runner.string() + "\n");
  // Nothing is left in the runner folder after the run, so the answer file was removed.
  EXPECT_TRUE(test::names_in(runner).empty());

  // With a model, "-m" and the model come just before "-"; each run has a
  // file name of its own.
  ASSERT_TRUE(run_agent(codex_agent("gpt-5"), "p", "i").ok());
  args = nul_list(test::read_file(w.dir / "args"));
  // Guards the slice below, which takes the last three arguments.
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(args.end() - 3, args.end())), (std::vector<std::string>{"-m", "gpt-5", "-"}));
  std::string second_path = test::read_file(w.dir / "answer-path");
  second_path.pop_back();
  // Two runs in one process must not share an answer file.
  EXPECT_NE(second_path, answer_path);
  EXPECT_TRUE(test::names_in(runner).empty());
}

TEST(AgentRunner, ClaudeOutputsAndTheirAnswers) {
  World w = make_world();
  test::set_env("TZ", "UTC-9");  // the reset moment below, on a clock 9 hours ahead of UTC
  // 400 characters; the expected detail keeps the first 300.
  std::string long_text(400, 'x');
  std::string long_korean;
  // Each 한 is three bytes in UTF-8, so 400 of them make 1,200 bytes. The expected text keeps 300
  // characters, which is 900 bytes, so clipping counts characters and not bytes.
  for (int i = 0; i < 400; ++i) long_korean += "한";
  std::string list = "[1";
  // "[1", then 500 times ",1", then "]" gives 1,003 characters; a non-string error value is dumped
  // as JSON and clipped to 300 like any other text.
  for (int i = 0; i < 500; ++i) list += ",1";
  list += "]";
  struct Case {
    std::string out;
    std::string want;  // the error, or "(ok) " and the answer
  };
  // The table also shows these rules. An error envelope without result reads null. A string "true"
  // is not an error, and a non-string result counts as missing. A subtype is added in parentheses.
  // Fences, surrounding spaces and blank lines around the envelope are accepted.
  const std::vector<Case> cases = {
      {"oops", claude_unreadable("oops")},
      {long_text, claude_unreadable(long_text.substr(0, 300))},
      {R"({"is_error":true,"result":"Claude AI usage limit reached|1700000000"})",
       "Claude Code 사용 한도에 걸렸습니다. 설정 > 설정 탭 > 요약에서 다른 에이전트로 바꾸면 바로 다시 만들 수 "
       "있습니다. (한도는 11월 15일 오전 7:13에 풀립니다)"},
      {R"({"is_error":true,"result":"Invalid API key · Please run /login"})",
       "Claude Code에 로그인되어 있지 않습니다. 터미널에서 claude를 한 번 실행해 로그인해 주세요. (Invalid API "
       "key · Please run /login)"},
      {R"({"is_error":true})", "claude 오류: null"},
      {R"({"is_error":true,"result":{"x":1}})", R"(claude 오류: {"x":1})"},
      // Clipped to 300 characters as every failure text of a run: it is
      // stored as a report's summary_error.
      {R"({"is_error":true,"result":")" + std::string(3 << 20, 'x') + "\"}", "claude 오류: " + std::string(300, 'x')},
      {R"({"is_error":true,"result":")" + long_korean + "\"}", "claude 오류: " + long_korean.substr(0, 300 * 3)},
      {R"({"is_error":true,"result":)" + list + "}", "claude 오류: " + list.substr(0, 300)},
      {R"({"is_error":false})", kNoResult},
      {R"({"is_error":"true","result":5})", kNoResult},
      {R"({"type":"result","subtype":"error_max_turns","is_error":false})", kNoResult + " (error_max_turns)"},
      {R"({"result":"```\n[1,2]\n```"})", "(ok) [1,2]"},
      {R"({"result":"  {\"a\":1}  "})", R"((ok) {"a":1})"},
      {"\n"
       R"({"result":"\"text\""})"
       "\n",
       R"((ok) "text")"},
  };
  // fake_claude only rewrites the output file and resets the override, so every case reuses the
  // same world.
  for (const Case& c : cases) {
    fake_claude(w, c.out);
    EXPECT_EQ(error_of(run_agent(claude_agent(), "p", "i")), c.want) << c.out;
  }
  // Plain text, a value followed by more text, a repeated key and an empty answer are all refused
  // as unreadable JSON.
  for (const char* bad : {R"({"result":"not json"})", R"({"result":"{\"a\":1} more"})",
                          R"({"result":"{\"a\":1,\"a\":2}"})", R"({"result":""})"}) {
    fake_claude(w, bad);
    std::string e = error_of(run_agent(claude_agent(), "p", "i"));
    EXPECT_TRUE(e.starts_with("요약 JSON을 읽지 못했습니다: ")) << bad << ": " << e;
  }
}

// Whatever takes an answer after it is read (the summary checks' copy,
// the dump of an error's value) walks it by recursion: 300,000 levels
// overflowed the stack and ended the app. Output nested deeper than a report
// needs is refused as it is read, with the message of any unreadable answer.
TEST(AgentRunner, OutputNestedTooDeepIsRefusedAsItIsRead) {
  World w = make_world();
  // n opening brackets followed by n closing ones nest exactly n levels.
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string deep = nested(300000);
  const std::string is_error = R"({"type":"result","is_error":true,"result":)";
  const std::string extra = R"({"type":"result","is_error":false,"result":"{}","extra":)";
  struct Case {
    const char* what;
    Agent agent;
    std::string printed;  // claude's output, or codex's answer file
    std::string want;
  };
  // In a bare answer the 65th bracket sits at column 65, which is the detail expected, and 64
  // levels still pass. In the envelope, the outer object is level 1 and the prefix ends at column
  // size, so level 65 falls at column size + 64. Envelope faults keep the English detail inside
  // claude_unreadable; answer faults get the Korean one.
  const std::vector<Case> cases = {
      {"claude answer", Agent::claude, R"({"result":")" + deep + "\"}",
       answer_not_json("1번째 줄 65번째 글자에서 64단계보다 깊게 겹쳐 있습니다")},
      {"claude answer at the bound", Agent::claude, R"({"result":")" + nested(64) + "\"}", "(ok) " + nested(64)},
      {"codex answer", Agent::codex, deep, answer_not_json("1번째 줄 65번째 글자에서 64단계보다 깊게 겹쳐 있습니다")},
      // The envelope is the first level.
      {"claude error value", Agent::claude, is_error + deep + "}",
       claude_unreadable("nesting deeper than 64 levels at line 1 column " + std::to_string(is_error.size() + 64))},
      {"claude envelope member", Agent::claude, extra + deep + "}",
       claude_unreadable("nesting deeper than 64 levels at line 1 column " + std::to_string(extra.size() + 64))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Claude receives the text as its standard output, Codex as its answer file.
    if (c.agent == Agent::claude)
      fake_claude(w, c.printed);
    else
      fake_codex(w, c.printed, "", 0);
    EXPECT_EQ(error_of(run_agent({c.agent, std::nullopt}, "p", "i")), c.want);
  }
}

TEST(AgentRunner, CodexFailuresComeFromItsErrorLines) {
  World w = make_world();
  // A lead line and then 350 e's, with no ERROR prefix; the expected detail is 300 e's, so the
  // last line is used and clipped.
  std::string long_err = "lead\n" + std::string(350, 'e') + "\n";
  struct Case {
    std::string answer;
    std::string err;
    int code;
    std::string want;
  };
  // Whitespace alone counts as no answer. "Reconnecting" lines are passed over even when indented
  // or ending in \r. A bare "ERROR:" counts as nothing said. An ERROR line outranks an answer that
  // was written.
  const std::vector<Case> cases = {
      {"", "", 0, codex_empty(0)},
      {" \n\t", "", 0, codex_empty(0)},
      {"", "warming up\nERROR: unexpected status 401 Unauthorized: missing bearer\nERROR: second\n", 1,
       "Codex에 로그인되어 있지 않습니다. 터미널에서 codex를 한 번 실행해 로그인해 주세요. (unexpected status 401 "
       "Unauthorized: missing bearer)"},
      {"", "ERROR: Reconnecting... 1/5\r\n  ERROR:  Reconnecting... 2/5\nERROR: stream disconnected\n", 1,
       "codex 오류: stream disconnected"},
      {"", "ERROR: You've hit your usage limit.\n", 1,
       "Codex 사용 한도에 걸렸습니다. 설정 > 설정 탭 > 요약에서 다른 에이전트로 바꾸면 바로 다시 만들 수 "
       "있습니다. (You've hit your usage limit.)"},
      {"", long_err, 2, "codex 오류: " + std::string(300, 'e')},
      {"", "ERROR:\n", 1, codex_empty(1)},
      {"{\"a\":1}", "ERROR: failed late\n", 3, "codex 오류: failed late"},
      {"{\"a\":1}", "", 0, R"((ok) {"a":1})"},
  };
  for (const Case& c : cases) {
    fake_codex(w, c.answer, c.err, c.code);
    EXPECT_EQ(error_of(run_agent(codex_agent(), "p", "i")), c.want) << c.err;
    // The answer file must be gone whether the run failed or succeeded.
    EXPECT_TRUE(test::names_in(w.data / "runner").empty());
  }
}

// Every way an answer can be unusable, as the user reads it: in Korean what
// failed and what to do, the technical detail last, never the JSON reader's
// raw exception, never an empty detail, and for a suggestions run no word
// of a summary.
TEST(AgentRunner, EveryUnusableAnswerSaysWhatFailedAndWhatToDo) {
  World w = make_world();
  // nothing stops at ask_agent, day_answer also reads the answer as a day summary, and suggestions
  // goes through run_suggestions instead.
  enum class Then { nothing, day_answer, suggestions };
  struct Case {
    const char* what;
    Agent agent;
    std::string printed;  // claude's standard output, or codex's answer file
    int code;             // the exit status
    Then then;
    std::string want;
  };
  // The non-UTF-8 answer {"a":"\xff"} is 9 bytes with \xff seventh, which is zero-based byte 6, as
  // the expected detail names. A fence with nothing inside yields the empty-answer message with no
  // parentheses.
  const std::vector<Case> cases = {
      {"claude printed nothing", Agent::claude, "", 3, Then::nothing, claude_silent("종료 코드 3")},
      {"claude printed no JSON", Agent::claude, "Welcome to Claude Code\n", 0, Then::nothing,
       claude_unreadable("Welcome to Claude Code")},
      {"claude's envelope without result", Agent::claude, R"({"type":"result","is_error":false})", 0, Then::nothing,
       kNoResult},
      {"an answer that is not JSON", Agent::claude, R"({"result":"Here is the summary"})", 0, Then::nothing,
       answer_not_json("1번째 줄 1번째 글자에서 JSON 문법이 틀렸습니다")},
      {"an empty answer", Agent::claude, R"({"result":" ``` ``` "})", 0, Then::nothing,
       "요약 JSON을 읽지 못했습니다: 에이전트의 답이 비어 있습니다. " + kRetry},
      {"codex answered no UTF-8", Agent::codex, "{\"a\":\"\xff\"}", 0, Then::nothing,
       "codex 오류: 답이 UTF-8 글이 아니어서 읽지 못했습니다. " + kRetry + " (invalid UTF-8 at byte 6 of 9)"},
      {"codex answered nothing", Agent::codex, "", 0, Then::nothing, codex_empty(0)},
      {"a summary of the wrong shape", Agent::claude, R"({"result":"{\"headline\":5}"})", 0, Then::day_answer,
       "요약 모양이 다릅니다: 에이전트의 답에 빠졌거나 모양이 틀린 값이 있습니다. " + kRetry +
           " (member `headline` must be a string)"},
      {"suggestions that are not JSON", Agent::claude, R"({"result":"Sure! Here are suggestions"})", 0,
       Then::suggestions,
       "제안 JSON을 읽지 못했습니다: 에이전트의 답이 읽을 수 있는 JSON이 아닙니다. " + kRetry +
           " (1번째 줄 1번째 글자에서 JSON 문법이 틀렸습니다)"},
      {"suggestions without their list", Agent::claude, R"({"result":"{\"items\":[]}"})", 0, Then::suggestions,
       "제안 모양이 다릅니다: suggestions 배열이 없습니다. " + kRetry + " (answer keys: items)"},
      {"suggestions as a list", Agent::claude, R"({"result":"[]"})", 0, Then::suggestions,
       "제안 모양이 다릅니다: suggestions 배열이 없습니다. " + kRetry + " (answer is array)"},
  };
  SuggestionInput input;
  ProjectInput project;
  project.scope = "/w/shop";
  project.name = "shop";
  input.projects.push_back(project);
  const fs::path suggestions = w.data / "suggestions.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.agent == Agent::claude) {
      fake_claude(w, c.printed);
      // Replaces the recording script so the case's exit code is returned, while still draining
      // the input and printing the output file that fake_claude wrote.
      test::write_script(w.bin / "claude",
                         "cat > /dev/null\ncat " + (w.dir / "claude-out").string() + "\nexit " +
                             std::to_string(c.code) + "\n");
    } else {
      fake_codex(w, c.printed, "", c.code);
    }
    std::string got;
    const SummaryAgent agent{c.agent, std::nullopt};
    if (c.then == Then::suggestions) {
      // The suggestions output path is passed in so the test can check that a failed run leaves it
      // absent.
      auto run = run_suggestions(input, agent, {}, "2026-01-05", 0, suggestions);
      got = run ? "(ok)" : run.error();
    } else {
      auto answer = ask_agent(agent, "p", "i");
      got = error_of(answer);
      // Only a readable answer goes on to the shape check; otherwise the agent's error stands as
      // the result.
      if (answer && c.then == Then::day_answer) {
        auto day = read_day_answer(*answer, DayDigest{});
        got = day ? "(ok)" : day.error();
      }
    }
    EXPECT_EQ(got, c.want);
    // The JSON reader's raw exception text must never reach the user.
    EXPECT_EQ(got.find("json.exception"), std::string::npos);
    EXPECT_FALSE(fs::exists(suggestions));  // a failed run writes nothing
  }
}

TEST(AgentRunner, AskAgentTriesOnceMoreOnlyWhenTheAnswerIsNotJson) {
  World w = make_world();
  // Called only to set the override; the script is replaced on the next line.
  fake_claude(w, "");
  // First run: not JSON; second: valid.
  test::write_script(w.bin / "claude",
               "d=" + w.dir.string() +
                   "\n"
                   "cat > /dev/null\n"
                   "echo run >> \"$d/runs\"\n"
                   "n=$(wc -l < \"$d/runs\")\n"
                   "if [ \"$n\" -ge \"${GOOD_FROM:-99}\" ]; then echo '{\"result\":\"[\\\"good\\\"]\"}';\n"
                   "else echo \"{\\\"result\\\":\\\"bad $n\\\"}\"; fi\n");
  // Counts agent starts from the lines the script appended to runs.
  auto runs = [&] { return test::lines_of(test::read_file(w.dir / "runs")).size(); };

  // The first run prints "bad 1" and the second prints the good answer, so ask_agent must have run
  // twice.
  test::set_env("GOOD_FROM", "2");
  EXPECT_EQ(error_of(ask_agent(claude_agent(), "p", "i")), R"((ok) ["good"])");
  EXPECT_EQ(runs(), 2u);

  fs::remove(w.dir / "runs");
  // Every run is bad, yet runs stays at 2, so ask_agent retries only once before giving the JSON
  // error.
  test::set_env("GOOD_FROM", "99");
  std::string e = error_of(ask_agent(claude_agent(), "p", "i"));
  EXPECT_TRUE(e.starts_with("요약 JSON을 읽지 못했습니다")) << e;
  EXPECT_EQ(runs(), 2u);

  // Any other failure is answered at once.
  fake_claude(w, R"({"is_error":true,"result":"boom"})");
  fs::remove(w.dir / "runs");
  // An error envelope is not a JSON problem, so no second run follows.
  EXPECT_EQ(error_of(ask_agent(claude_agent(), "p", "i")), "claude 오류: boom");
  EXPECT_EQ(runs(), 1u);
}

TEST(AgentRunner, MissingAndUnstartableAgents) {
  World w = make_world();
  // No override is set, and PATH, the fresh home and the fake login shell hold no agent, so both
  // agents are reported missing.
  EXPECT_EQ(error_of(run_agent(claude_agent(), "p", "i")),
            "Claude Code(claude)를 찾지 못했습니다. Claude Code를 설치하고 한 번 로그인해 주세요.");
  EXPECT_EQ(error_of(run_agent(codex_agent(), "p", "i")),
            "Codex(codex)를 찾지 못했습니다. Codex를 설치하고 한 번 로그인해 주세요.");

  fs::path broken = w.bin / "claude";
  // Executable, but its interpreter does not exist, so starting it fails with ENOENT, shown after
  // the start-failure text.
  test::write_file(broken, "#!/nonexistent/interpreter\n");
  fs::permissions(broken, fs::perms::owner_all);
  test::set_env("KELTO_CLAUDE_BIN", broken.string());
  EXPECT_EQ(error_of(run_agent(claude_agent(), "p", "i")), "claude 실행 실패: No such file or directory");

  // The runner folder cannot be made: a file stands in its place.
  fs::remove_all(w.data / "runner");
  // A plain file named runner blocks creating the folder; the expected error is the bare system
  // text with no agent prefix.
  test::write_file(w.data / "runner", "x");
  fake_claude(w, R"({"result":"1"})");
  EXPECT_EQ(error_of(run_agent(claude_agent(), "p", "i")), "File exists");
}

TEST(AgentRunner, LargeInputAgainstAnAgentThatWritesMuchBeforeReading) {
  World w = make_world();
  fake_claude(w, "");
  // The fake writes 1 MiB to standard error before reading any input, so the runner must read the
  // agent's output while it is still writing the input.
  test::write_script(w.bin / "claude", "d=" + w.dir.string() +
                                     "\n"
                                     "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                                     "cat > \"$d/input\"\n"
                                     "echo '{\"result\":\"1\"}'\n");
  // Over 1 MiB of input ending in a multibyte character, which must arrive whole.
  std::string input(1 << 20, 'i');
  input += "끝";
  auto r = run_agent(claude_agent(), "p", input, std::chrono::seconds(60));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_file(w.dir / "input"), input);
}

TEST(AgentRunner, AnAgentThatEndsWithoutReadingGivesTheWriteError) {
  World w = make_world();
  fake_claude(w, "");
  test::write_script(w.bin / "claude", "echo '{\"result\":\"1\"}'\nexit 0\n");
  // 4 MiB of input goes to an agent that never reads it; the expected result is the write error,
  // not the answer the agent printed.
  auto r = run_agent(claude_agent(), "p", std::string(4 << 20, 'i'), std::chrono::seconds(60));
  EXPECT_EQ(error_of(r), "Broken pipe");
}

TEST(AgentRunner, AnAgentThatNeverEndsIsKilledWithItsChildren) {
  World w = make_world();
  fake_claude(w, "");
  // The background sleep stays in the agent's process group. The ERROR line checks that a timeout
  // is reported as a timeout, not as that line.
  test::write_script(w.bin / "claude", "d=" + w.dir.string() +
                                     "\n"
                                     "sleep 300 &\n"
                                     "echo $! > \"$d/child\"\n"
                                     "echo 'ERROR: Reconnecting... 1/5' >&2\n"
                                     "wait\n");
  // 700 ms is far shorter than the sleep, so the time limit is what ends the run.
  auto r = run_agent(claude_agent(), "p", "i", std::chrono::milliseconds(700));
  EXPECT_EQ(error_of(r), "claude 오류: 제한 시간 안에 끝나지 않아 중단했습니다");
  // Killed with the group.
  EXPECT_TRUE(test::ends_soon(w.dir / "child"));

  // Codex the same, and its answer file is still removed.
  fake_codex(w, "", "", 0);
  // This script writes a partial answer and then replaces itself with a sleep, so the timeout must
  // still remove that file.
  test::write_script(w.bin / "codex",
               "prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && echo partial > \"$a\"; prev=\"$a\"; done\n"
               "echo 'ERROR: Reconnecting... 1/5' >&2\nexec sleep 300\n");
  r = run_agent(codex_agent(), "p", "i", std::chrono::milliseconds(700));
  EXPECT_EQ(error_of(r), "codex 오류: 제한 시간 안에 끝나지 않아 중단했습니다");
  EXPECT_TRUE(test::names_in(w.data / "runner").empty());
}

// A background process the agent left holding its output: the run ends
// when the agent exits, with what it printed as the answer (not a timeout
// once the leftover ends or the limit runs out), and the leftover is
// stopped with the agent's group.
TEST(AgentRunner, ABackgroundProcessHoldingTheOutputDoesNotHoldTheAnswer) {
  World w = make_world();
  fake_claude(w, "");
  // The subshell's background sleep inherits standard output, which keeps the pipe open after the
  // agent exits.
  test::write_script(w.bin / "claude", "d=" + w.dir.string() +
                                           "\n"
                                           "cat > /dev/null\n"
                                           "(sleep 30 & echo $! > \"$d/child\")\n"
                                           "echo '{\"type\":\"result\",\"is_error\":false,\"result\":\"{\\\"a\\\":1}\"}'\n");
  auto r = run_agent(claude_agent(), "p", "i", std::chrono::seconds(10));
  EXPECT_EQ(error_of(r), "(ok) {\"a\":1}");
  EXPECT_TRUE(test::ends_soon(w.dir / "child")) << "the background process outlived the run";
}

// Descendants that left the agent's process group (a double-forked child
// in a session of its own, another in a group of its own) end with the
// run, whether the agent exits or is cut off (here by its flood of output,
// which needs no clock).
TEST(AgentRunner, DescendantsThatLeftTheAgentsGroupEndWithTheRun) {
  World w = make_world();
  fake_claude(w, "");
  // Two sleepers that leave the agent's group, one in a new session and one in a new group; each
  // records its pid in a file for ends_soon.
  const std::string sleepers =
      test::escaped_sleeper("session", w.dir / "session") + test::escaped_sleeper("group", w.dir / "group");
  test::write_script(w.bin / "claude", "cat > /dev/null\n" + sleepers +
                                           "echo '{\"type\":\"result\",\"is_error\":false,\"result\":\"{\\\"a\\\":1}\"}'\n");
  auto r = run_agent(claude_agent(), "p", "i", std::chrono::seconds(60));
  EXPECT_EQ(error_of(r), "(ok) {\"a\":1}");
  EXPECT_TRUE(test::ends_soon(w.dir / "session")) << "the sleeper in its own session outlived the run";
  EXPECT_TRUE(test::ends_soon(w.dir / "group")) << "the sleeper in its own group outlived the run";

  fs::remove(w.dir / "session");
  fs::remove(w.dir / "group");
  // yes never ends, so only the 4 MiB output cap stops this run.
  test::write_script(w.bin / "claude", "cat > /dev/null\n" + sleepers + "yes\n");
  r = run_agent(claude_agent(), "p", "i", std::chrono::seconds(60));
  EXPECT_EQ(error_of(r), "claude 오류: 출력이 4 MiB를 넘어 중단했습니다");
  EXPECT_TRUE(test::ends_soon(w.dir / "session"));
  EXPECT_TRUE(test::ends_soon(w.dir / "group"));
}

// An answer given within the time limit is the run's answer however long
// the sweep after it takes. Here the sweep cannot end: one leftover is
// held by a tracer (a traced process's end reaches its parent only once
// the tracer has seen it), so the keeper waits for it for good, and the run
// does without the keeper a few seconds after the answer. Two hundred
// leftovers in sessions of their own end with the run too.
TEST(AgentRunner, AnAnswerGivenInTimeIsKeptWhateverTheSweepTakes) {
  World w = make_world();
  fake_claude(w, "");
  // Single quotes keep the scratch path one shell word in the script below.
  const std::string d = "'" + w.dir.string() + "'";
  // Perl forks 200 children that each call setsid and sleep, printing their pids. The held sleep's
  // pid is written under a temporary name and then moved, so the tracer never reads a partial
  // file. The answer waits for the go file, so tracing starts before it.
  test::write_script(w.bin / "claude",
                     "cat > /dev/null\n"
                     "perl -MPOSIX -e 'for (1..200) { my $p = fork; if (!$p) { POSIX::setsid(); sleep 300; exit } "
                     "print \"$p\\n\" }' > " +
                         d +
                         "/leftovers\n"
                         "sleep 300 & echo $! > " +
                         d + "/held.tmp\nmv " + d + "/held.tmp " + d +
                         "/held\n"
                         "while [ ! -e " +
                         d +
                         "/go ]; do sleep 0.01; done\n"
                         "echo '{\"type\":\"result\",\"is_error\":false,\"result\":\"{\\\"a\\\":1}\"}'\n");
  // The whole scenario must finish within 90 seconds, well under the 300-second sleeps, so the run
  // cannot be waiting on the held process.
  test::finishes_within(std::chrono::seconds(90), [&] {
    std::atomic<bool> run_over{false};
    bool traced = false;
    std::thread tracer([&] {
      while (!fs::exists(w.dir / "held")) {
        if (run_over) return;  // the agent never got that far
        ::usleep(5000);
      }
      pid_t held = std::stoi(test::read_file(w.dir / "held"));
      // Seizing can be refused where tracing is restricted; traced records whether it worked.
      traced = ::ptrace(PTRACE_SEIZE, held, nullptr, nullptr) == 0;
      // Written even when seizing failed, so the agent answers either way.
      test::write_file(w.dir / "go", "");
      if (!traced) return;
      while (!run_over) ::usleep(5000);
      // Lets its end go on to its parent.
      for (int st = 0; ::waitpid(held, &st, __WALL) == held && !WIFEXITED(st) && !WIFSIGNALED(st);)
        ::ptrace(PTRACE_CONT, held, nullptr, nullptr);
    });
    // run_over is set only after this returns, so until then the tracer keeps the held process
    // from being reaped.
    auto r = run_agent(claude_agent(), "p", "i", std::chrono::seconds(30));
    run_over = true;
    tracer.join();
    // Without tracing, the answer and the leftovers are still checked, but nothing holds the
    // sweep.
    if (!traced) std::printf("no tracing here: the sweep was not held\n");
    EXPECT_EQ(error_of(r), "(ok) {\"a\":1}");
    std::vector<std::string> leftovers = test::split_at(test::read_file(w.dir / "leftovers"), '\n');
    std::erase(leftovers, "");
    EXPECT_EQ(leftovers.size(), 200u);
    for (const std::string& pid : leftovers) {
      // ends_soon reads a pid from a file, so each leftover's pid is written to the same file in
      // turn.
      test::write_file(w.dir / "one", pid);
      EXPECT_TRUE(test::ends_soon(w.dir / "one")) << "leftover " << pid << " outlived the run";
    }
  });
}

TEST(AgentRunner, NoOpenFileOfOursReachesTheAgent) {
  World w = make_world();
  fake_claude(w, "");
  test::write_script(w.bin / "claude", "d=" + w.dir.string() +
                                     "\n"
                                     "cat > /dev/null\n"
                                     "ls -l /proc/$$/fd > \"$d/fds\"\n"
                                     "echo '{\"result\":\"1\"}'\n");
  // An exclusive lock and an open reader stay held through the run; neither may appear in the
  // agent's list of open descriptors.
  auto lock = files::lock_exclusive(w.dir / "held.lock");
  ASSERT_TRUE(lock.ok());
  auto reader = files::BlockReader::open(w.dir / "shell");
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(run_agent(claude_agent(), "p", "i").ok());
  std::string fds = test::read_file(w.dir / "fds");
  ASSERT_FALSE(fds.empty());
  EXPECT_EQ(fds.find("held.lock"), std::string::npos) << fds;
  // The reader has the fake shell script open, so that path must not appear either.
  EXPECT_EQ(fds.find(w.dir.string() + "/shell"), std::string::npos) << fds;
}

TEST(AgentRunner, ExecutableSearchOrder) {
  World w = make_world();
  auto make_exe = [&](const fs::path& p) {
    test::write_script(p, "exit 0\n");
    return p;
  };
  fs::path p1 = make_exe(w.dir / "p1" / "tool");
  fs::path p2 = make_exe(w.dir / "p2" / "tool");
  fs::path extra = make_exe(w.dir / "extra" / "tool");
  fs::path local = make_exe(w.home / ".local/bin" / "tool");
  fs::path npm = make_exe(w.home / ".npm-global/bin" / "tool");
  fs::path shell_hit = make_exe(w.dir / "shellbin" / "tool");
  fs::path override_exe = make_exe(w.dir / "override" / "tool");
  // Present but not executable: the searches pass it over and, as a login shell answer, it is
  // refused.
  test::write_file(w.dir / "p0" / "tool", "not executable");
  // A folder named tool must not count as an executable.
  fs::create_directories(w.dir / "folder" / "tool");
  fs::create_directories(w.dir / "cwd");
  fs::path relative = make_exe(w.dir / "cwd" / "tool");
  // The working folder now holds an executable tool, which an empty PATH entry is expected to
  // find.
  fs::current_path(w.dir / "cwd");

  struct Case {
    const char* what;
    std::string override_value;  // empty: unset
    std::string path;
    std::vector<fs::path> extra;
    std::string shell_answer;
    std::optional<fs::path> want;
  };
  const std::string p0 = (w.dir / "p0").string(), d1 = (w.dir / "p1").string(), d2 = (w.dir / "p2").string();
  // The cases bear out this order: the override when it names an executable file, then PATH
  // entries in order, then the extra folders, then the usual home folders, then the login shell's
  // answer. In the shell's answer the alias line before the path is ignored.
  const std::vector<Case> cases = {
      {"override first", override_exe.string(), d1, {}, "", override_exe},
      {"missing override ignored", (w.dir / "none").string(), d1, {}, "", p1},
      {"folder override ignored", (w.dir / "folder" / "tool").string(), d1, {}, "", p1},
      {"PATH in order", "", p0 + ":" + d2 + ":" + d1, {}, "", p2},
      {"empty PATH entry is the working folder", "", p0 + "::" + d1, {}, "", relative},
      {"extra before the usual folders", "", p0, {w.dir / "none", extra}, "", extra},
      {"usual folder", "", p0, {}, "", local},
      {"login shell: nothing anywhere", "", p0, {}, "", std::nullopt},
      {"login shell answer used", "", p0, {}, "alias tool='x'\n" + shell_hit.string(), shell_hit},
      {"login shell answer not executable", "", p0, {}, (w.dir / "p0" / "tool").string(), std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.override_value.empty())
      ::unsetenv("KELTO_TEST_BIN");
    else
      test::set_env("KELTO_TEST_BIN", c.override_value);
    test::set_env("PATH", c.path);
    if (c.shell_answer.empty())
      ::unsetenv("FAKE_SHELL_ANSWER");
    else
      test::set_env("FAKE_SHELL_ANSWER", c.shell_answer);
    bool usual = std::string(c.what) == "usual folder";
    // ~/.local/bin/tool would be found before the login shell, so it is moved away for every case
    // except the usual-folder one, and put back for that one.
    if (!usual && fs::exists(local)) fs::rename(local, w.dir / "local-away");
    if (usual && !fs::exists(local)) fs::rename(w.dir / "local-away", local);
    bool shell_case = std::string(c.what).starts_with("login shell");
    // The npm folder's tool would also be found before the shell, so it is removed for the shell
    // cases; it is still present in the usual-folder case, where ~/.local/bin wins.
    if (shell_case && fs::exists(npm)) fs::remove(npm);
    // KELTO_TEST_BIN names the override variable, which each case either sets or clears above.
    auto got = find_executable("tool", "KELTO_TEST_BIN", c.extra);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(AgentRunner, ClaudeIsLookedForInItsOwnFolderFirst) {
  World w = make_world();
  fs::path own = w.home / ".claude/local/claude";
  test::write_script(own, "exit 0\n");
  test::write_script(w.home / ".local/bin/claude", "exit 0\n");
  // ~/.claude/local/claude is preferred over ~/.local/bin/claude while both exist.
  EXPECT_EQ(find_claude(), own);
  fs::remove(own);
  EXPECT_EQ(find_claude(), w.home / ".local/bin/claude");
  // No codex exists yet in PATH or in the usual folders.
  EXPECT_FALSE(find_codex());
  test::write_script(w.bin / "codex", "exit 0\n");
  test::set_env("PATH", w.bin.string());
  EXPECT_EQ(find_codex(), w.bin / "codex");
}

TEST(AgentRunner, ChildPathPutsTheAgentFolderFirstWithoutRepeats) {
  make_world();
  // The login PATH has an empty entry and a repeated /usr/bin, and PATH ends in an empty entry.
  // The expected result drops empties and repeats, and lists /opt/homebrew/bin, the agent's own
  // folder, only once.
  test::set_env("FAKE_LOGIN_PATH", "/opt/homebrew/bin:/usr/bin::/usr/bin");
  test::set_env("PATH", "/usr/bin:/bin:");
  EXPECT_EQ(child_path_env("/opt/homebrew/bin/claude"), "/opt/homebrew/bin:/usr/bin:/bin");
  // The login shell ran once: a later change is not seen.
  test::set_env("FAKE_LOGIN_PATH", "/elsewhere");
  // /x is put first; the login entries that follow are the cached ones.
  EXPECT_EQ(child_path_env("/x/claude"), "/x:/opt/homebrew/bin:/usr/bin:/bin");
  test::set_env("PATH", "/usr/bin:\xff");
  // The entry with an invalid UTF-8 byte is dropped, leaving /usr/bin once.
  EXPECT_EQ(child_path_env("/x/claude"), "/x:/opt/homebrew/bin:/usr/bin");

  process::Options o;
  o.env = {{"PATH", "old"}, {"OTHER", "1"}};
  // The old PATH pair is removed and the new one appended at the end; other entries keep their
  // order.
  set_path_env(o, "new");
  EXPECT_EQ(o.env, (std::vector<std::pair<std::string, std::string>>{{"OTHER", "1"}, {"PATH", "new"}}));
}

TEST(AgentRunner, WithoutShellTheUsersOwnLoginShellAnswers) {
  make_world();
  ::unsetenv("SHELL");
  // The password database names the shell (bash or sh on Debian).
  ::unsetenv("PATH");
  // nullptr means no override variable is consulted; an unknown name is not found.
  EXPECT_FALSE(find_executable("kelto-no-such-tool", nullptr, {}));
  // With both SHELL and PATH unset, the login shell named by the password database is expected to
  // still find sh.
  EXPECT_EQ(find_executable("sh", nullptr, {}).value_or("").filename(), "sh");
}

// Claude Code that cannot reach its service prints nothing on standard
// output and says why on standard error only.
TEST(AgentRunner, AClaudeFailingOnStandardErrorSaysWhy) {
  World w = make_world();
  fake_claude(w, "");
  struct Case {
    std::string script;
    std::string want;
  };
  // The expected details show several rules. The last three non-empty lines of standard error are
  // kept, with colour codes removed, joined with " / ". Standard output and standard error text
  // are joined with " · ". A long reason is cut from the front to an ellipsis plus 299 characters.
  // Only the exit code is given when nothing was written.
  const std::vector<Case> cases = {
      {"echo 'Error: connect ECONNREFUSED 127.0.0.1:443' >&2\nexit 1\n",
       claude_silent("Error: connect ECONNREFUSED 127.0.0.1:443")},
      // The last non-empty lines, without colour codes, joined on one line.
      {"printf 'node:internal/x\\n  at a\\n\\n  at b\\n\\033[31mError: boom\\033[0m\\n\\n' >&2\nexit 1\n",
       claude_silent("at a / at b / Error: boom")},
      // Some output that is no JSON, and the reason after it.
      {"echo 'Segmentation fault'\necho 'core dumped' >&2\n", claude_unreadable("Segmentation fault · core dumped")},
      // A long reason is cut at its front, at a character.
      {"printf '가%.0s' $(seq 400) >&2\n", claude_silent("…" + [] {
         std::string s;
         for (int i = 0; i < 299; ++i) s += "가";
         return s;
       }())},
      // Nothing at all: its exit status is all there is to tell.
      {"exit 1\n", claude_silent("종료 코드 1")},
  };
  for (const Case& c : cases) {
    // Each case drains standard input first, so writing the input succeeds.
    test::write_script(w.bin / "claude", "cat > /dev/null\n" + c.script);
    EXPECT_EQ(error_of(run_agent(claude_agent(), "p", "i")), c.want) << c.script;
  }
}

// A broken agent that floods its output is stopped, and says so; the app
// keeps no more of it than an answer could need.
TEST(AgentRunner, AFloodingAgentIsStopped) {
  World w = make_world();
  fake_claude(w, "");
  // 600,000,000 bytes is far past the 4 MiB cap; the finished file is written only if the agent
  // runs to its end.
  test::write_script(w.bin / "claude", "d=" + w.dir.string() +
                                         "\n"
                                         "head -c 600000000 /dev/zero | tr '\\0' x\n"
                                         "echo finished > \"$d/finished\"\n");
  EXPECT_EQ(error_of(run_agent(claude_agent(), "p", "i")), "claude 오류: 출력이 4 MiB를 넘어 중단했습니다");
  // No finished file means the agent was stopped before reaching the end.
  EXPECT_FALSE(fs::exists(w.dir / "finished"));

  // Standard error may be long; its end, where the reason is, is kept.
  test::write_script(w.bin / "claude",
                     "head -c 20000000 /dev/zero | tr '\\0' '\\n' >&2\necho 'Error: the real reason' >&2\nexit 1\n");
  // 20,000,000 newlines precede the reason on standard error, yet the expected detail holds only
  // the reason, so the end of the stream is what is kept.
  EXPECT_EQ(error_of(run_agent(claude_agent(), "p", "i")), claude_silent("Error: the real reason"));

  // Codex writes its answer to a file: a flood there is refused the same
  // way, and the file is still removed.
  fake_codex(w, "", "", 0);
  // The fake writes 50,000,000 bytes to its answer file, over the 4 MiB cap.
  test::write_script(w.bin / "codex",
                     "prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                     "head -c 50000000 /dev/zero | tr '\\0' x > \"$out\"\n");
  EXPECT_EQ(error_of(run_agent(codex_agent(), "p", "i")), "codex 오류: 출력이 4 MiB를 넘어 중단했습니다");
  EXPECT_TRUE(test::names_in(w.data / "runner").empty());
}

TEST(AgentRunner, AgentErrorMessages) {
  // The expected local reset times assume a clock 9 hours ahead of UTC.
  test::set_env("TZ", "UTC-9");
  struct Case {
    Agent agent;
    const char* text;
    const char* want;
  };
  // The cases show several rules. Matching ignores case. "limit" alone is not a usage limit. A
  // text naming both login and rate limit is reported as a limit. A reset moment in seconds or in
  // milliseconds reads the same. A value after the bar that gives no reset time leaves the text as
  // it is. Empty text leaves an empty detail.
  for (const Case& c : std::vector<Case>{
           {Agent::claude, "RATE LIMIT exceeded",
            "Claude Code 사용 한도에 걸렸습니다. 설정 > 설정 탭 > 요약에서 다른 에이전트로 바꾸면 바로 다시 만들 수 "
            "있습니다. (RATE LIMIT exceeded)"},
           {Agent::codex, "Not Logged In",
            "Codex에 로그인되어 있지 않습니다. 터미널에서 codex를 한 번 실행해 로그인해 주세요. (Not Logged In)"},
           {Agent::codex, "run codex login; rate limit",
            "Codex 사용 한도에 걸렸습니다. 설정 > 설정 탭 > 요약에서 다른 에이전트로 바꾸면 바로 다시 만들 수 "
            "있습니다. (run codex login; rate limit)"},
           {Agent::claude, "limit", "claude 오류: limit"},
           // The reset moment Claude Code gives after a bar, on the user's clock.
           {Agent::claude, "Claude AI usage limit reached|1765800000",
            "Claude Code 사용 한도에 걸렸습니다. 설정 > 설정 탭 > 요약에서 다른 에이전트로 바꾸면 바로 다시 만들 수 "
            "있습니다. (한도는 12월 15일 오후 9:00에 풀립니다)"},
           {Agent::claude, "Claude AI usage limit reached|1765800000000",
            "Claude Code 사용 한도에 걸렸습니다. 설정 > 설정 탭 > 요약에서 다른 에이전트로 바꾸면 바로 다시 만들 수 "
            "있습니다. (한도는 12월 15일 오후 9:00에 풀립니다)"},
           {Agent::claude, "usage limit reached|soon",
            "Claude Code 사용 한도에 걸렸습니다. 설정 > 설정 탭 > 요약에서 다른 에이전트로 바꾸면 바로 다시 만들 수 "
            "있습니다. (usage limit reached|soon)"},
           {Agent::claude, "usage limit reached|12",
            "Claude Code 사용 한도에 걸렸습니다. 설정 > 설정 탭 > 요약에서 다른 에이전트로 바꾸면 바로 다시 만들 수 "
            "있습니다. (usage limit reached|12)"},
           {Agent::codex, "", "codex 오류: "},
       }) {
    EXPECT_EQ(describe_agent_error(c.agent, c.text), c.want) << c.text;
  }
}
