#include "safe_write.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include "shared/files.h"
#include "shared/paths.h"
#include "shared/process.h"
#include "shared/side_names.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

namespace {

std::atomic<uint64_t> g_temp_counter{0};

// A login shell's start-up files belong to the user; one that never ends
// must not hang the first agent run for ever.
constexpr std::chrono::milliseconds kLoginShellTimeout{15000};

}  // namespace

fs::path atomic_temp_path(const fs::path& path, uint64_t n) {
  return path.parent_path() / files::side_name(path.filename().native(), files::Side::json_temp,
                                               {.pid = ::getpid(), .n = n});
}

Status write_atomic(const fs::path& path, std::string_view bytes, std::optional<files::FileStamp>* written) {
  fs::path dir = files::follow_links(path).parent_path();
  if (!dir.empty()) {
    auto s = files::create_dirs(dir);
    if (!s) return s;
  }
  uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  return files::replace_file(
      path, bytes, 0666, [n](const fs::path& target) { return atomic_temp_path(target, n); }, written);
}

fs::path bad_copy_path(const fs::path& path, uint64_t ms) {
  for (;; ++ms) {
    const fs::path p = path.parent_path() / files::side_name(path.filename().native(), files::Side::bad, {.ms = ms});
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) return p;
  }
}

Result<fs::path> keep_aside(const fs::path& path) {
  fs::path aside = bad_copy_path(path, now_ms());
  if (::rename(path.c_str(), aside.c_str()) != 0) return Error{files::describe_errno(errno)};
  return aside;
}

std::string parse_login_shell_output(std::string_view out) {
  static constexpr std::string_view kMarker = "KELTO_PATH=";
  std::string decoded = text::lossy_utf8(out);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::starts_with(line, kMarker)) return std::string(line.substr(kMarker.size()));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::string();
}

std::string default_login_shell() {
  std::string shell;
  if (env_get("SHELL", &shell) && text::is_valid_utf8(shell)) return shell;
  // Without SHELL (a session started by the system) the password database
  // names the user's shell; /bin/zsh, the usual answer elsewhere, is often
  // not installed here.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell &&
      found->pw_shell[0] != '\0' && text::is_valid_utf8(found->pw_shell))
    return found->pw_shell;
  return "/bin/sh";
}

std::string query_login_shell_path(const std::string& shell, std::chrono::milliseconds timeout) {
  process::Options o;
  // No terminal and no input: an interactive shell must not wait on the
  // user or take over a terminal's foreground.
  o.new_session = true;
  o.timeout = timeout;
  // A start-up file may leave a background job (an agent, a daemon) that
  // holds the shell's output open: the PATH line is printed before the
  // shell exits, and its exit is the end of what it has to say.
  o.stop_at_exit = true;
  auto r = process::run({shell, "-lic", "printf '\\nKELTO_PATH=%s\\n' \"$PATH\""}, o);
  if (!r.started || r.timed_out) return std::string();
  return parse_login_shell_output(r.out);
}

std::string login_shell_path_at(std::chrono::steady_clock::time_point now) {
  // A PATH once read is kept for the process; a failed read (no shell, no
  // marker, out of time) is not, or the agents would stay out of reach
  // until a restart. Callers meanwhile wait for the one read under way,
  // and after a failure get nothing at once until the retry time is up, so
  // a broken shell costs at most one wait per retry time.
  static std::mutex m;
  static std::string value;
  static std::optional<std::chrono::steady_clock::time_point> failed_at;
  std::lock_guard lock(m);
  if (!value.empty()) return value;
  if (failed_at && now - *failed_at < kLoginShellRetry) return std::string();
  std::string read = query_login_shell_path(default_login_shell(), kLoginShellTimeout);
  if (read.empty())
    failed_at = now;
  else
    value = std::move(read);
  return value;
}

std::string login_shell_path() { return login_shell_path_at(std::chrono::steady_clock::now()); }

}  // namespace kelto
