#include "commands/quick_commands.h"

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "commands/app_config.h"
#include "commands/bodies.h"
#include "commands/shell_hooks.h"
#include "shared/time.h"

namespace kelto::commands {

namespace {

ShellHooks* g_hooks = nullptr;

}  // namespace

Result<ShellHooks*> need_shell() {
  if (!g_hooks) return err("앱 창이 없어 이 명령을 실행할 수 없습니다");
  return g_hooks;
}

void set_shell_hooks(ShellHooks* hooks) { g_hooks = hooks; }
ShellHooks* shell_hooks() { return g_hooks; }

namespace {

// A build without its own updater settings may be pointed at a test server
// through the environment; a build that names an endpoint never is, so
// nothing outside the build can redirect a release's updates or its key.
std::string update_setting(const char* built, const char* env_name) {
  if (*built) return built;
  const char* env = std::getenv(env_name);
  return env ? env : "";
}

}  // namespace

const std::vector<std::string>& update_endpoints() {
  static const std::vector<std::string> list = [] {
    std::string e = update_setting(KELTO_UPDATE_ENDPOINT, "KELTO_UPDATE_ENDPOINT");
    return e.empty() ? std::vector<std::string>{} : std::vector<std::string>{e};
  }();
  return list;
}

bool update_settings_built_in() { return *KELTO_UPDATE_ENDPOINT != '\0'; }

const std::string& update_public_key() {
  static const std::string key =
      *KELTO_UPDATE_ENDPOINT ? std::string(KELTO_UPDATE_PUBKEY) : update_setting("", "KELTO_UPDATE_PUBKEY");
  return key;
}

Result<std::string> download_address(const std::vector<std::string>& endpoints) {
  if (endpoints.empty()) return err("이 빌드에는 업데이트 주소가 없습니다");
  const std::string& first = endpoints.front();
  size_t slash = first.rfind('/');
  if (slash == std::string::npos) return err("bad update address");
  return first.substr(0, slash) + "/" + std::string(DOWNLOAD_FILE);
}

Json today_at(uint64_t now, int64_t offset_seconds) {
  std::string date = local_date(now, offset_seconds);
  std::string monday = week_start(date, offset_seconds).value_or(date);
  return Json{{"date", date}, {"week_start", monday}};
}

Result<Json> today(const Json&) { return today_at(now_ms(), local_zone()); }

Result<Json> open_main(const Json& args) {
  auto shell = need_shell();
  if (!shell) return Error{shell.error()};
  (*shell)->show_main(arg_opt_text(args, "screen"));
  return Json(nullptr);
}

// Only an absolute path reaches the file manager: a relative one would be
// read against our own working folder, and one starting with '-' could be
// taken for an option. One longer than the system takes names no file, and
// is refused before anything is done with it (or echoed back).
Result<Json> reveal(const Json& args) {
  std::string path = arg_text(args, "path");
  if (path.size() >= PATH_MAX)
    return err(fmt::format("경로가 너무 깁니다: {}바이트 (최대 {}바이트)", path.size(), PATH_MAX - 1));
  if (path.empty() || path.front() != '/') return err(fmt::format("절대 경로가 아닙니다: {}", path));
  if (path.find('\0') != std::string::npos) return err("경로에 NUL 문자가 있습니다");
  auto shell = need_shell();
  if (!shell) return Error{shell.error()};
  if (auto r = (*shell)->reveal(path); !r) return Error{r.error()};
  return Json(nullptr);
}

Result<Json> open_download(const Json&) {
  auto address = download_address(update_endpoints());
  if (!address) return Error{address.error()};
  auto shell = need_shell();
  if (!shell) return Error{shell.error()};
  if (auto r = (*shell)->open_external(*address); !r) return Error{r.error()};
  return Json(nullptr);
}

}  // namespace kelto::commands
