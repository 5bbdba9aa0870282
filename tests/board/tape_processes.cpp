#include "board/tape_processes.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "shared/agent_process.h"
extern char** environ;
// The stand-in program's path, from the generated unit of the build's paths
// (declared here alone: the other test units compile alike in every build).
extern const char* const kelto_test_tape_process_bin;

namespace kelto::test {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The command line of a process recorded without one, as the clients of the
// tapes ran (Codex's daemon as its README describes it).
std::vector<std::string> command_of(const std::string& role) {
  // An unknown role becomes the sole argument, used as is.
  if (role == "codex tui") return {"codex"};
  if (role == "codex exec") return {"codex", "exec"};
  if (role == "codex app-server daemon")
    return {"codex", "app-server", "--listen", "unix://", "--analytics-default-enabled", "--managed-daemon"};
  if (role == "shell") return {"python3", "-m", "http.server"};
  return {role};
}

// If pid_max cannot be read (0) or is implausibly large, 4194304 is used; `nowhere_` starts one
// above it, so no live pid can match.
uint32_t largest_pid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  uint64_t max = 0;
  in >> max;
  return max > 0 && max < UINT32_MAX / 2 ? static_cast<uint32_t>(max) : 4194304u;
}

// The first NUL-separated field of the command line, or empty when the process is gone or
// unreadable.
std::string first_argument(pid_t pid) {
  std::ifstream cmd(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::string first;
  std::getline(cmd, first, '\0');
  return first;
}

}  // namespace

TapeProcesses::TapeProcesses(const std::vector<Json>& processes, fs::path home, fs::path codex_home, fs::path cwd)
    : home_(std::move(home)), codex_home_(std::move(codex_home)), cwd_(std::move(cwd)), nowhere_(largest_pid() + 1) {
  for (const Json& p : processes) {
    // `emplace` keeps the first step for each (pid, start) pair and ignores later duplicates.
    seen_.emplace(Recorded{p.at("pid").get<uint32_t>(), p.at("start").get<std::string>()}, p);
  }
}

TapeProcesses::~TapeProcesses() {
  for (auto& [recorded, real] : real_)
    if (real.running) {
      ::kill(real.pid, SIGKILL);
      ::waitpid(real.pid, nullptr, 0);
    }
}

// The fake id is stored, so later lookups of the same unseen pair return the same pid, and each
// unseen pair gets its own.
const TapeProcesses::Real& TapeProcesses::real(const Recorded& r) {
  if (auto it = real_.find(r); it != real_.end()) return it->second;
  if (seen_.count(r)) return start(r);
  Real nowhere{static_cast<pid_t>(nowhere_++), r.second, false};
  return real_.emplace(r, nowhere).first->second;
}

// Returns any existing entry, including a killed one, so a process the tape saw end is never
// started again.
const TapeProcesses::Real& TapeProcesses::start(const Recorded& r) {
  if (auto it = real_.find(r); it != real_.end()) return it->second;
  const Json& p = seen_.at(r);
  std::vector<std::string> args = p.contains("argv") ? p["argv"].get<std::vector<std::string>>()
                                                     : command_of(p.value("role", std::string()));
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // When the step carries `env`, only the keys it holds are set, so a recorded environment without
  // HOME leaves HOME unset.
  env.erase("HOME");
  env.erase("CODEX_HOME");
  if (p.contains("env")) {
    for (const char* k : {"HOME", "CODEX_HOME"})
      if (p["env"].contains(k)) env[k] = p["env"][k].get<std::string>();
  } else {
    env["HOME"] = home_.string();
    env["CODEX_HOME"] = codex_home_.string();
  }
  const fs::path cwd = p.contains("cwd") ? fs::path(p["cwd"].get<std::string>()) : cwd_;
  fs::create_directories(cwd);

  std::vector<std::string> env_texts;
  for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
  // These pointers refer to `args` and `env_texts`, which stay alive in the child until `execve`.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  // Flushing before `fork` keeps buffered output from being written by both parent and child.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start a process of the tape");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test process died before `prctl` took effect, the child's parent has already changed,
    // so it exits instead of outliving the test.
    if (::getppid() != parent) ::_exit(0);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(kelto_test_tape_process_bin, argv.data(), envp.data());
    ::_exit(127);
  }
  // Until it runs as the client did, it is not that process.
  for (int i = 0; i < 5000 && first_argument(pid) != args[0]; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Polling stops after about 5000 tries of 1 ms; the command line matches only once `execve` has
  // replaced the forked copy.
  if (first_argument(pid) != args[0]) throw std::runtime_error("a process of the tape did not start: " + args[0]);
  auto started = process_start_text(static_cast<uint32_t>(pid));
  if (!started) throw std::runtime_error("a process of the tape has no start time");
  return real_.emplace(r, Real{pid, *started, true}).first->second;
}

void TapeProcesses::kill(const Recorded& r) {
  auto it = real_.find(r);
  if (it == real_.end() || !it->second.running) {
    // Ended before anything named it: it never runs here again.
    if (it == real_.end()) real_.emplace(r, Real{static_cast<pid_t>(nowhere_++), r.second, false});
    return;
  }
  ::kill(it->second.pid, SIGKILL);
  ::waitpid(it->second.pid, nullptr, 0);
  // The entry stays with `running` false, so `start` and the destructor leave it alone.
  it->second.running = false;
}

void TapeProcesses::process(const Json& body) {
  const Recorded r{body.at("pid").get<uint32_t>(), body.at("start").get<std::string>()};
  // A step without `alive` counts as alive, and it records the latest start for that pid for
  // registry files that lack `procStart`.
  if (body.value("alive", true)) {
    last_start_[r.first] = r.second;
    start(r);
  } else {
    kill(r);
  }
}

Json TapeProcesses::event_line(Json line) {
  // A line missing either field, or with either of the wrong type, passes through unchanged.
  if (!line.contains("agent_pid") || !line["agent_pid"].is_number_unsigned() || !line.contains("agent_start") ||
      !line["agent_start"].is_string())
    return line;
  const Real& p = real(Recorded{line["agent_pid"].get<uint32_t>(), line["agent_start"].get<std::string>()});
  line["agent_pid"] = static_cast<uint32_t>(p.pid);
  line["agent_start"] = p.start;
  return line;
}

std::pair<uint32_t, std::string> TapeProcesses::registry(uint32_t pid, const std::string& text) {
  auto entry = json::parse_ordered(text);
  std::string start;
  // The start comes from the file's `procStart`, otherwise from the latest alive step for that
  // pid, otherwise from the last seen pair with that pid in map order.
  if (entry && entry->is_object() && entry->contains("procStart") && (*entry)["procStart"].is_string())
    start = (*entry)["procStart"].get<std::string>();
  else if (auto it = last_start_.find(pid); it != last_start_.end())
    start = it->second;
  else
    for (const auto& [r, step] : seen_)
      if (r.first == pid) start = r.second;
  const Real& p = real(Recorded{pid, start});
  // Text that is not a JSON object is returned unchanged; only the id used for the file's name is
  // replaced.
  if (!entry || !entry->is_object()) return {static_cast<uint32_t>(p.pid), text};
  // Only fields already present are rewritten, so no field is added to the file.
  if (entry->contains("pid")) (*entry)["pid"] = static_cast<uint32_t>(p.pid);
  if (entry->contains("procStart")) (*entry)["procStart"] = p.start;
  return {static_cast<uint32_t>(p.pid), json::dump_compact(*entry)};
}

}  // namespace kelto::test
