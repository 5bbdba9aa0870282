#include "shared/agent_process.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "shared/agent.h"
#include "shared/files.h"
#include "shared/text.h"

namespace kelto {

namespace {

namespace fs = std::filesystem;

struct ProcStat {
  uint32_t ppid = 0;
  std::string start;
};

// The parent and the start time of a process that runs; nothing for one
// that does not exist or has exited (a zombie its parent has not reaped).
std::optional<ProcStat> read_proc_stat(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto stat = files::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so the
  // fields are counted from the last ")".
  std::string_view s = *stat;
  size_t close = s.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  s.remove_prefix(close + 1);
  ProcStat out;
  int field = 2;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) {
      ++field;
      std::string_view value = text::trim(s.substr(i, j - i));
      if (field == 3 && (value == "Z" || value == "X")) return std::nullopt;
      if (field == 4) {
        auto p = text::parse_u64(value);
        if (!p || *p > UINT32_MAX) return std::nullopt;
        out.ppid = static_cast<uint32_t>(*p);
      }
      if (field == 22) {
        if (!text::parse_u64(value)) return std::nullopt;
        out.start = std::string(value);
        return out;
      }
    }
    i = j;
  }
  return std::nullopt;
}

// The last argument a process was started with: the command text of a
// shell started as `sh -c <command>`.
std::optional<std::string> last_argument(uint32_t pid) {
  auto cmdline = files::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!cmdline) return std::nullopt;
  std::string_view s = *cmdline;
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  size_t nul = s.rfind('\0');
  return std::string(nul == std::string_view::npos ? s : s.substr(nul + 1));
}

std::vector<std::string_view> arguments(std::string_view cmdline) {
  std::vector<std::string_view> out;
  while (!cmdline.empty()) {
    const size_t nul = cmdline.find('\0');
    out.push_back(cmdline.substr(0, nul));
    cmdline.remove_prefix(nul == std::string_view::npos ? cmdline.size() : nul + 1);
  }
  return out;
}

bool is_codex_program(std::string_view argv0) { return argv0 == "codex" || text::ends_with(argv0, "/codex"); }

// The value of one variable in a process's environment.
std::optional<std::string> environment_value(uint32_t pid, std::string_view name) {
  auto env = files::read_file(fs::path("/proc") / std::to_string(pid) / "environ");
  if (!env) return std::nullopt;
  for (std::string_view entry : arguments(*env))
    if (entry.size() > name.size() && text::starts_with(entry, name) && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
  return std::nullopt;
}

// Codex's app-server daemon (`codex app-server --listen unix://
// --managed-daemon`) runs the hooks of every screen of its CODEX_HOME and
// outlives them all: it is no one session's process.
bool is_shared_codex_daemon(uint32_t pid) {
  auto cmdline = files::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!cmdline) return false;
  const auto args = arguments(*cmdline);
  auto has = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  return !args.empty() && is_codex_program(args[0]) && has("app-server") && has("--managed-daemon");
}

bool runs_kelto_hook_command(uint32_t pid) {
  auto command = last_argument(pid);
  if (!command) return false;
  std::string_view t = text::trim_end(*command);
  return text::ends_with(t, kHookMarker) || text::ends_with(t, kFormerHookMarker);
}

// The folder `spelled` names for process `pid`, as the kernel resolves it
// there: an absolute path from the process's root, a relative one from its
// working folder. The kernel walks the whole spelling through the
// process's own root and working folder, each link followed before the
// `..` after it, mount points and all.
std::optional<files::FileIdentity> folder_of_process(uint32_t pid, const std::string& spelled) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const std::string path = (proc / (spelled.front() == '/' ? "root" : "cwd")).string() + "/" + spelled;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return files::FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<std::vector<files::FileIdentity>> codex_screen_homes() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  std::vector<files::FileIdentity> homes;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto pid = text::parse_u64(it->path().filename().native());
    if (!pid || *pid > UINT32_MAX) continue;
    auto cmdline = files::read_file(it->path() / "cmdline");
    if (!cmdline) continue;
    const auto args = arguments(*cmdline);
    if (args.empty() || !is_codex_program(args[0])) continue;
    // The screen is `codex` with options, a prompt, `resume` or `fork`; the
    // other commands are no screen of the user's.
    std::string_view command;
    for (size_t i = 1; i < args.size() && command.empty(); ++i)
      if (!text::starts_with(args[i], "-")) command = args[i];
    if (command == "exec" || command == "e" || command == "app-server" || command == "mcp-server" ||
        command == "mcp" || command == "login" || command == "logout" || command == "completion" ||
        command == "sandbox" || command == "debug" || command == "apply" || command == "a" || command == "cloud")
      continue;
    const uint32_t p = static_cast<uint32_t>(*pid);
    std::optional<std::string> home = environment_value(p, "CODEX_HOME");
    if (!home || home->empty()) {
      auto user_home = environment_value(p, "HOME");
      if (!user_home) continue;
      home = user_home->empty() ? ".codex" : *user_home + "/.codex";
    }
    if (auto folder = folder_of_process(p, *home)) homes.push_back(*folder);
  }
  return homes;
}

std::optional<std::string> process_start_text(uint32_t pid) {
  auto st = read_proc_stat(pid);
  if (!st) return std::nullopt;
  return std::move(st->start);
}

bool still_runs(const AgentProcess& p) {
  auto start = process_start_text(p.pid);
  return start && *start == p.start;
}

std::optional<AgentProcess> hook_agent_process(uint32_t parent) {
  auto st = read_proc_stat(parent);
  if (!st) return std::nullopt;
  uint32_t pid = parent;
  if (runs_kelto_hook_command(parent)) {
    pid = st->ppid;
    st = read_proc_stat(pid);
    if (!st) return std::nullopt;
  }
  if (is_shared_codex_daemon(pid)) return std::nullopt;
  return AgentProcess{pid, std::move(st->start)};
}

}  // namespace kelto
