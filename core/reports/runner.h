// The agent runner: the user's own coding agent (Claude Code or Codex) run
// once as a command-line program with fixed instructions and an input
// text, answering one JSON value or one Korean failure text.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"
#include "shared/agent.h"
#include "shared/json.h"
#include "shared/process.h"
#include "shared/result.h"

namespace kelto {

namespace fs = std::filesystem;

// How long one agent run may take before its whole process group is
// killed. Codex without network waits for it with no end.
inline constexpr std::chrono::milliseconds kAgentTimeLimit = std::chrono::minutes(20);

// `runner` in the data folder: the agents' working folder, private (0700)
// since the agents' answer files land there.
fs::path runner_dir();

// Runs the agent once; when the answer is not JSON, once more, answering
// that second result whatever it is.
Result<json::Json> ask_agent(const SummaryAgent& agent, std::string_view prompt, std::string_view input,
                             std::chrono::milliseconds time_limit = kAgentTimeLimit);

// One run of the agent: finds it, runs it in the runner folder with the
// prompt as its system prompt and `input` on stdin, and reads its answer.
Result<json::Json> run_agent(const SummaryAgent& agent, std::string_view prompt, std::string_view input,
                             std::chrono::milliseconds time_limit = kAgentTimeLimit);

// Where an agent's program is: the override variable's value when it names
// an executable file, then PATH, the extra candidates, the usual install
// folders under the home folder and /opt/homebrew/bin, /usr/local/bin, and
// last the user's login shell's `command -v`. Hits are absolute paths.
std::optional<fs::path> find_executable(std::string_view name, const char* override_var,
                                        const std::vector<fs::path>& extra);
std::optional<fs::path> find_claude();
std::optional<fs::path> find_codex();

// A regular file (links followed) with any execute bit set.
bool is_executable_file(const fs::path& path);

// The PATH an agent gets: its own folder, then the login shell's PATH,
// then ours, without empty entries or repeats.
std::string child_path_env(const fs::path& executable);

// Sets PATH in the environment of a command being prepared; the rest of
// the environment is inherited.
void set_path_env(process::Options& command, std::string value);

// Runs a prepared command with `input` on stdin while both outputs are
// drained. A program that cannot start gives "{name} 실행 실패: {error}", a
// failed write of the input the system's description, a run past the
// command's time limit "{name} 오류: " and the timeout text.
Result<process::Output> run_with_input(const std::vector<std::string>& argv, process::Options command,
                                       std::string_view name, std::string_view input);

// The user's message for a failure text of an agent: its usage limit, its
// login, or "{command} 오류: {text}".
std::string describe_agent_error(Agent agent, std::string_view text);

// What `claude --output-format json` wrote, read: its envelope (any JSON
// object, read leniently), an error it reports as the user's message (its
// text cut to 300 characters, as every failure text of a run), or its
// `result` text through parse_agent_answer. Output nested deeper than 64
// levels is refused as it is read. The exit status, when known, is named
// when claude printed nothing at all.
Result<json::Json> read_claude_output(std::string_view out, std::string_view err,
                                      std::optional<int> exit_code = std::nullopt);

// The answer text of an agent as JSON: trimmed, a Markdown code fence
// removed, parsed strictly (a key twice fails, and nesting deeper than 64
// levels).
Result<json::Json> parse_agent_answer(std::string_view answer);

// The start of the message of an answer that is not JSON, on which
// ask_agent tries once more.
inline constexpr std::string_view kUnreadableAnswer = "요약 JSON을 읽지 못했습니다";

// What the user can do about an answer that cannot be used: it is the
// agent's and the model's, so another run, or another of them, may do.
inline constexpr std::string_view kAnswerAdvice =
    "다시 만들어 보고, 되풀이되면 설정 > 설정 탭 > 요약에서 다른 모델이나 에이전트를 골라 주세요.";

// A failure as the user reads it: its fixed head, what failed, what they
// can do, and last the technical detail: "{head}: {what}. {advice}
// ({detail})". An empty `what` or `detail` is left out with its marks.
std::string failure_text(std::string_view head, std::string_view what, std::string_view advice,
                         std::string_view detail);

// An answer of the wrong shape, after `head`: what is wrong in words, the
// reader's message as detail.
std::string answer_shape_failure(std::string_view head, std::string_view reader_message);

}  // namespace kelto
