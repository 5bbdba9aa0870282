#include "shared/agent_process.h"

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

// Codex's app-server daemon (`codex app-server --listen unix://
// --managed-daemon`) runs the hooks of every screen of its CODEX_HOME and
// outlives them all: it is no one session's process.
bool is_shared_codex_daemon(uint32_t pid) {
  auto cmdline = files::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!cmdline) return false;
  std::string_view rest = *cmdline;
  bool first = true, codex = false, app_server = false, managed = false;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    const std::string_view arg = rest.substr(0, nul);
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    if (first) codex = arg == "codex" || text::ends_with(arg, "/codex");
    app_server |= arg == "app-server";
    managed |= arg == "--managed-daemon";
    first = false;
  }
  return codex && app_server && managed;
}

bool runs_kelto_hook_command(uint32_t pid) {
  auto command = last_argument(pid);
  if (!command) return false;
  std::string_view t = text::trim_end(*command);
  return text::ends_with(t, kHookMarker) || text::ends_with(t, kFormerHookMarker);
}

ProcessTable& stand_in() {
  static ProcessTable table;
  return table;
}

}  // namespace

void stand_in_process_table(ProcessTable table) { stand_in() = std::move(table); }

std::optional<std::string> process_start_text(uint32_t pid) {
  if (const ProcessTable& table = stand_in()) return table(pid);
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
