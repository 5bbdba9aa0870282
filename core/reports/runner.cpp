#include "reports/runner.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <unordered_set>

#include "safe_write.h"
#include "shared/files.h"
#include "shared/json_depth.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

namespace {

// Names Codex's answer files; separate from write_atomic's counter.
std::atomic<uint64_t> g_answer_counter{0};

// A login shell's start-up files belong to the user: one that never ends
// must not hold up a report.
constexpr std::chrono::milliseconds kShellLookupLimit{15000};

constexpr std::string_view kTimeoutText = "제한 시간 안에 끝나지 않아 중단했습니다";

// No answer comes near this: a summary is some ten kilobytes. An agent
// that prints more is broken, and holding more would cost the app memory.
constexpr size_t kAnswerLimit = size_t{4} << 20;
constexpr std::string_view kFloodText = "출력이 4 MiB를 넘어 중단했습니다";
// Of standard error only the end tells why a run failed.
constexpr size_t kErrorTail = size_t{64} << 10;

// How deep an agent's output may nest: a report answer needs four levels,
// claude's envelope a few more. Deeper output is refused as it is read,
// before anything copies or writes it (a copy of 300,000 levels overflowed
// the stack).
constexpr size_t kAnswerDepth = 64;

// How much of standard error a failure message quotes.
constexpr size_t kErrorLines = 3;
constexpr size_t kErrorChars = 300;

struct AgentNames {
  std::string_view command;
  std::string_view display;
};

AgentNames names_of(Agent a) {
  if (a == Agent::claude) return {"claude", "Claude Code"};
  return {"codex", "Codex"};
}

// What the user can do when the agent's program itself misbehaves.
std::string run_advice(std::string_view command) {
  return fmt::format("터미널에서 {}를 한 번 실행해 설치와 로그인을 확인한 뒤 다시 만들어 주세요.", command);
}

// Where a text stops being UTF-8: the offset of its first bad byte.
size_t first_bad_byte(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (text::decode_at(s, i, &len) == 0xFFFD && len == 1) return i;
    i += len;
  }
  return s.size();
}

// Splits at ':' keeping empty entries.
std::vector<std::string_view> split_path_list(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(':', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// The hit as an absolute path: the agent runs with the runner folder as its
// working folder, where a relative name would mean another file.
fs::path absolute_hit(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

// The first line of the login shell's `command -v` that begins with '/'.
std::optional<fs::path> ask_login_shell(std::string_view name) {
  process::Options o;
  o.new_session = true;  // no terminal: an interactive shell must not wait on one
  o.timeout = kShellLookupLimit;
  auto r = process::run({default_login_shell(), "-lic", fmt::format("command -v {}", name)}, o);
  if (!r.started) return std::nullopt;
  std::string out = text::lossy_utf8(r.out);
  text::LineCursor lines(out);
  while (auto line = lines.next()) {
    std::string_view l = text::trim(*line);
    if (l.empty() || l.front() != '/') continue;
    fs::path p{std::string(l)};
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string stderr_failure(std::string_view err) {
  std::string text = text::lossy_utf8(err);
  text::LineCursor lines(text);
  while (auto line = lines.next()) {
    std::string_view l = text::trim(*line);
    if (!text::starts_with(l, "ERROR:")) continue;
    std::string_view rest = text::trim(l.substr(6));
    // Codex without network prints "ERROR: Reconnecting... n/5" while it
    // waits: progress, not the failure.
    if (text::starts_with(rest, "Reconnecting")) continue;
    return std::string(rest);
  }
  return std::string(text::last_chars(text::trim(text), 300));
}

// The last non-empty lines of standard error, as one line: what a program
// that fails says last is why. Terminal colour codes and other control
// characters are left out; at most kErrorChars characters, cut at the front.
std::string stderr_tail(std::string_view err) {
  std::string text = text::lossy_utf8(err);
  std::vector<std::string> lines;
  text::LineCursor cursor(text);
  while (auto line = cursor.next()) {
    std::string clean;
    for (size_t i = 0; i < line->size(); ++i) {
      unsigned char c = static_cast<unsigned char>((*line)[i]);
      if (c == 0x1b && i + 1 < line->size() && (*line)[i + 1] == '[') {
        // CSI: parameters, then one final byte in @..~
        i += 2;
        while (i < line->size() && !((*line)[i] >= '@' && (*line)[i] <= '~')) ++i;
        continue;
      }
      if (c < 0x20 || c == 0x7f) {
        if (c == '\t') clean += ' ';
        continue;
      }
      clean += static_cast<char>(c);
    }
    std::string_view t = text::trim(clean);
    if (t.empty()) continue;
    lines.emplace_back(t);
    if (lines.size() > kErrorLines) lines.erase(lines.begin());
  }
  std::string joined;
  for (const std::string& l : lines) {
    if (!joined.empty()) joined += " / ";
    joined += l;
  }
  if (text::char_count(joined) <= kErrorChars) return joined;
  return "…" + std::string(text::last_chars(joined, kErrorChars - 1));
}

Result<json::Json> run_claude(const fs::path& exe, const SummaryAgent& agent, std::string_view prompt,
                              std::string_view input, process::Options command) {
  std::vector<std::string> argv = {exe.string(),
                                   "-p",
                                   "--no-session-persistence",
                                   "--tools",
                                   "",
                                   "--setting-sources",
                                   "",
                                   "--strict-mcp-config",
                                   "--output-format",
                                   "json",
                                   "--model",
                                   agent.model.value_or("sonnet"),
                                   "--system-prompt",
                                   std::string(prompt)};
  auto run = run_with_input(argv, std::move(command), "claude", input);
  if (!run) return Error{run.error()};
  return read_claude_output(run->out, run->err, run->exit_code);
}

}  // namespace

Result<json::Json> read_claude_output(std::string_view out_text, std::string_view err_text,
                                      std::optional<int> exit_code) {
  auto value = json::parse_ordered(out_text, kAnswerDepth);
  if (!value) {
    constexpr std::string_view kHead = "claude 응답을 읽지 못했습니다";
    // A claude that cannot start its work (no network, a broken install)
    // says why on standard error only.
    std::string why = stderr_tail(err_text);
    if (text::trim(out_text).empty()) {
      if (why.empty() && exit_code) why = fmt::format("종료 코드 {}", *exit_code);
      return err(failure_text(kHead, "claude가 아무것도 출력하지 않고 끝났습니다", run_advice("claude"), why));
    }
    // Only the head is quoted: a copy of all of a long output for it would
    // cost as much again. Output refused for its depth is all brackets
    // there; the reader's message says what is wrong with it.
    std::string out = json::is_too_deep(value.error()) ? value.error()
                                                       : text::lossy_utf8(out_text.substr(0, 4 * kErrorChars));
    std::string detail(text::trim(text::first_chars(out, kErrorChars)));
    if (!why.empty()) detail += " · " + why;
    return err(failure_text(kHead, "claude의 출력이 읽을 수 있는 JSON이 아닙니다", run_advice("claude"), detail));
  }
  const json::Json* result = json::member(*value, "result");
  const json::Json* is_error = json::member(*value, "is_error");
  if (is_error && is_error->is_boolean() && is_error->get<bool>()) {
    // Clipped as every other failure text of a run: it is stored as the
    // report's summary_error and shown whole.
    std::string dumped;
    std::string_view raw;
    if (result && result->is_string()) {
      raw = result->get_ref<const std::string&>();
    } else {
      dumped = json::dump_compact(result ? *result : json::Json(nullptr));
      raw = dumped;
    }
    return err(describe_agent_error(Agent::claude, text::first_chars(raw, kErrorChars)));
  }
  if (!result || !result->is_string()) {
    // claude ends a run it gave up on with its reason as `subtype`.
    const json::Json* subtype = json::member(*value, "subtype");
    const std::string* reason = subtype ? json::as_string(*subtype) : nullptr;
    return err(failure_text("claude 응답에 result가 없습니다", "", run_advice("claude"),
                            reason ? text::first_chars(*reason, kErrorChars) : std::string_view()));
  }
  return parse_agent_answer(result->get<std::string>());
}

namespace {

Result<json::Json> run_codex(const fs::path& exe, const SummaryAgent& agent, std::string_view prompt,
                             std::string_view input, process::Options command, const fs::path& dir) {
  uint64_t n = g_answer_counter.fetch_add(1);
  fs::path answer_file = dir / fmt::format("codex-{}-{}.txt", static_cast<long>(::getpid()), n);
  std::vector<std::string> argv = {exe.string(),
                                   "exec",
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
                                   "developer_instructions=" + json::dump_compact(json::Json(std::string(prompt))),
                                   "-C",
                                   dir.string(),
                                   "-o",
                                   answer_file.string()};
  if (agent.model) {
    argv.push_back("-m");
    argv.push_back(*agent.model);
  }
  argv.push_back("-");
  auto run = run_with_input(argv, std::move(command), "codex", input);

  std::optional<std::string> answer;
  bool answer_too_long = false;
  std::optional<std::string> not_utf8;  // the answer was there, but no text
  if (auto text = files::read_range(answer_file, 0, kAnswerLimit + 1); text) {
    answer_too_long = text->size() > kAnswerLimit;
    if (!answer_too_long && text::is_valid_utf8(*text))
      answer = std::move(*text);
    else if (!answer_too_long)
      not_utf8 = fmt::format("invalid UTF-8 at byte {} of {}", first_bad_byte(*text), text->size());
  }
  std::error_code ec;
  fs::remove(answer_file, ec);

  if (!run) return Error{run.error()};
  if (answer_too_long) return err(fmt::format("codex 오류: {}", kFloodText));
  if (run->exit_code == 0 && answer && !text::trim(*answer).empty()) return parse_agent_answer(*answer);
  if (run->exit_code == 0 && not_utf8)
    return err(failure_text("codex 오류", "답이 UTF-8 글이 아니어서 읽지 못했습니다", kAnswerAdvice, *not_utf8));
  std::string failure = stderr_failure(run->err);
  if (failure.empty())
    return err(failure_text("codex 오류", "답이 비어 있습니다", run_advice("codex"),
                            fmt::format("종료 코드 {}", run->exit_code)));
  return err(describe_agent_error(Agent::codex, failure));
}

// "Claude AI usage limit reached|1765800000": the number is when the limit
// resets, in seconds since the epoch. The user is told that moment on their
// own clock; any other text is shown as it came.
std::string limit_detail(std::string_view text, int64_t offset_seconds) {
  size_t bar = text.rfind('|');
  if (bar == std::string_view::npos) return std::string(text);
  auto number = text::parse_u64(text::trim(text.substr(bar + 1)));
  if (!number) return std::string(text);
  uint64_t seconds = *number >= 100000000000ull ? *number / 1000 : *number;  // a value in ms
  // Between 2001 and 2286: anything else is no moment of a reset.
  if (seconds < 1000000000ull || seconds >= 10000000000ull) return std::string(text);
  int64_t local = static_cast<int64_t>(seconds) + offset_at(seconds * 1000, offset_seconds);
  int64_t year;
  uint32_t month, day;
  civil_from_days(local / 86400, &year, &month, &day);
  int64_t in_day = local % 86400;
  int64_t hour = in_day / 3600, minute = in_day % 3600 / 60;
  std::string_view half = hour < 12 ? "오전" : "오후";
  int64_t h12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("한도는 {}월 {}일 {} {}:{:02}에 풀립니다", month, day, half, h12, minute);
}

}  // namespace

fs::path runner_dir() { return data_dir() / "runner"; }

bool is_executable_file(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<fs::path> find_executable(std::string_view name, const char* override_var,
                                        const std::vector<fs::path>& extra) {
  std::string value;
  if (override_var && env_get(override_var, &value) && !value.empty() && is_executable_file(value))
    return absolute_hit(value);
  if (env_get("PATH", &value)) {
    std::string path_text = text::lossy_utf8(value);
    for (std::string_view entry : split_path_list(path_text)) {
      fs::path cand = entry.empty() ? fs::path(std::string(name)) : fs::path(std::string(entry)) / std::string(name);
      if (is_executable_file(cand)) return absolute_hit(cand);
    }
  }
  for (const auto& cand : extra)
    if (is_executable_file(cand)) return absolute_hit(cand);
  fs::path home = home_dir();
  std::vector<fs::path> usual;
  if (!home.empty()) usual.push_back(home / ".local/bin");
  usual.push_back("/opt/homebrew/bin");
  usual.push_back("/usr/local/bin");
  if (!home.empty()) {
    usual.push_back(home / ".npm-global/bin");
    usual.push_back(home / ".bun/bin");
  }
  for (const auto& dir : usual) {
    fs::path cand = dir / std::string(name);
    if (is_executable_file(cand)) return cand;
  }
  return ask_login_shell(name);
}

std::optional<fs::path> find_claude() {
  std::vector<fs::path> extra;
  fs::path home = home_dir();
  if (!home.empty()) extra.push_back(home / ".claude/local/claude");
  return find_executable("claude", "KELTO_CLAUDE_BIN", extra);
}

std::optional<fs::path> find_codex() { return find_executable("codex", "KELTO_CODEX_BIN", {}); }

std::string child_path_env(const fs::path& executable) {
  std::string own;
  if (!env_get("PATH", &own) || !text::is_valid_utf8(own)) own.clear();
  std::string folder = text::lossy_utf8(executable.parent_path().string());
  std::string shell = login_shell_path();

  std::vector<std::string_view> entries;
  entries.push_back(folder);
  for (auto e : split_path_list(shell)) entries.push_back(e);
  for (auto e : split_path_list(own)) entries.push_back(e);

  std::unordered_set<std::string_view> seen;
  std::string out;
  for (std::string_view e : entries) {
    if (e.empty() || !seen.insert(e).second) continue;
    if (!out.empty()) out += ':';
    out += e;
  }
  return out;
}

void set_path_env(process::Options& command, std::string value) {
  std::erase_if(command.env, [](const auto& kv) { return kv.first == "PATH"; });
  command.env.emplace_back("PATH", std::move(value));
}

Result<process::Output> run_with_input(const std::vector<std::string>& argv, process::Options command,
                                       std::string_view name, std::string_view input) {
  // An agent that ends before reading all its input must give the write's
  // error, never end this process with SIGPIPE.
  process::ignore_sigpipe();
  command.stdin_data = std::string(input);
  process::Output r = process::run(argv, command);
  if (!r.started) return err(fmt::format("{} 실행 실패: {}", name, r.start_error));
  if (r.timed_out) return err(fmt::format("{} 오류: {}", name, kTimeoutText));
  if (r.over_output) return err(fmt::format("{} 오류: {}", name, kFloodText));
  if (!r.input_error.empty()) return err(r.input_error);
  return r;
}

std::string describe_agent_error(Agent agent, std::string_view text) {
  AgentNames n = names_of(agent);
  std::string lower = text::to_lower(text);
  auto has_any = [&](std::initializer_list<std::string_view> parts) {
    for (auto p : parts)
      if (lower.find(p) != std::string::npos) return true;
    return false;
  };
  if (has_any({"usage limit", "hit your limit", "limit reached", "rate limit"}))
    return fmt::format(
        "{} 사용 한도에 걸렸습니다. 설정 > 설정 탭 > 요약에서 다른 에이전트로 바꾸면 바로 다시 만들 수 있습니다. ({})",
        n.display, limit_detail(text, local_zone()));
  if (has_any({"not logged in", "/login", "codex login", "unauthorized"}))
    return fmt::format("{}에 로그인되어 있지 않습니다. 터미널에서 {}를 한 번 실행해 로그인해 주세요. ({})", n.display,
                       n.command, text);
  return fmt::format("{} 오류: {}", n.command, text);
}

namespace {

// Where the JSON reader stopped in an agent's answer, said in Korean: the
// reader's own English message means nothing to the user who reads the
// report. Empty when the message names no place.
std::string answer_stop_place(std::string_view reader_message) {
  static constexpr std::string_view kAt = " at line ", kColumn = " column ";
  const size_t at = reader_message.rfind(kAt);
  if (at == std::string_view::npos) return {};
  std::string_view place = reader_message.substr(at + kAt.size());
  const size_t column = place.find(kColumn);
  if (column == std::string_view::npos) return {};
  auto line_no = text::parse_u64(place.substr(0, column));
  auto column_no = text::parse_u64(place.substr(column + kColumn.size()));
  if (!line_no || !column_no) return {};
  static constexpr std::string_view kDeeper = "nesting deeper than ";
  if (const size_t deep = reader_message.find(kDeeper); deep != std::string_view::npos) {
    std::string_view levels = reader_message.substr(deep + kDeeper.size());
    if (auto n = text::parse_u64(levels.substr(0, levels.find(' '))))
      return fmt::format("{}번째 줄 {}번째 글자에서 {}단계보다 깊게 겹쳐 있습니다", *line_no, *column_no, *n);
  }
  return fmt::format("{}번째 줄 {}번째 글자에서 JSON 문법이 틀렸습니다", *line_no, *column_no);
}

}  // namespace

Result<json::Json> parse_agent_answer(std::string_view answer) {
  std::string_view t = text::trim(answer);
  if (text::starts_with(t, "```json"))
    t.remove_prefix(7);
  else if (text::starts_with(t, "```"))
    t.remove_prefix(3);
  if (text::ends_with(t, "```")) t.remove_suffix(3);
  t = text::trim(t);
  if (t.empty()) return err(failure_text(kUnreadableAnswer, "에이전트의 답이 비어 있습니다", kAnswerAdvice, ""));
  auto v = json::parse_strict(t, kAnswerDepth);
  if (!v)
    return err(failure_text(kUnreadableAnswer, "에이전트의 답이 읽을 수 있는 JSON이 아닙니다", kAnswerAdvice,
                            answer_stop_place(json::plain_parse_error(v.error()))));
  return v;
}

std::string failure_text(std::string_view head, std::string_view what, std::string_view advice,
                         std::string_view detail) {
  std::string out(head);
  if (!what.empty()) {
    out += ": ";
    out += what;
  }
  out += ". ";
  out += advice;
  if (!detail.empty()) out += fmt::format(" ({})", detail);
  return out;
}

std::string answer_shape_failure(std::string_view head, std::string_view reader_message) {
  return failure_text(head, "에이전트의 답에 빠졌거나 모양이 틀린 값이 있습니다", kAnswerAdvice, reader_message);
}

Result<json::Json> run_agent(const SummaryAgent& agent, std::string_view prompt, std::string_view input,
                             std::chrono::milliseconds time_limit) {
  fs::path dir = runner_dir();
  // Private: the agents' answers pass through this folder.
  auto made = files::create_dirs(dir, 0700);
  if (!made) return Error{made.error()};
  std::optional<fs::path> exe = agent.agent == Agent::claude ? find_claude() : find_codex();
  if (!exe) {
    if (agent.agent == Agent::claude)
      return err("Claude Code(claude)를 찾지 못했습니다. Claude Code를 설치하고 한 번 로그인해 주세요.");
    return err("Codex(codex)를 찾지 못했습니다. Codex를 설치하고 한 번 로그인해 주세요.");
  }
  process::Options command;
  set_path_env(command, child_path_env(*exe));
  command.cwd = dir;
  command.timeout = time_limit;
  command.max_output = kAnswerLimit;
  command.stop_over_output = true;
  command.err_tail = kErrorTail;
  // The run ends when the agent exits: what it printed by then is its
  // answer, and a background process it left holding the output neither
  // keeps the report waiting nor outlives it, even one that left the
  // agent's process group or session.
  command.stop_at_exit = true;
  command.sweep_descendants = true;
  if (agent.agent == Agent::claude) return run_claude(*exe, agent, prompt, input, std::move(command));
  return run_codex(*exe, agent, prompt, input, std::move(command), dir);
}

Result<json::Json> ask_agent(const SummaryAgent& agent, std::string_view prompt, std::string_view input,
                             std::chrono::milliseconds time_limit) {
  auto first = run_agent(agent, prompt, input, time_limit);
  if (first.ok() || !text::starts_with(first.error(), kUnreadableAnswer)) return first;
  return run_agent(agent, prompt, input, time_limit);
}

}  // namespace kelto
