#include "platform/autostart.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "shared/files.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace kelto::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* NO_HOME = "홈 폴더를 알 수 없어 로그인 항목을 바꿀 수 없습니다";

}  // namespace

// Always in double quotes, with the characters that stay special inside them
// escaped; then the string value's own escape of the backslash, and "%"
// doubled so that no field code is read into it.
std::string quote_exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else value += c;
  }
  return value;
}

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<fs::path> autostart_file() {
  std::string xdg;
  if (env_get("XDG_CONFIG_HOME", &xdg) && !xdg.empty() && xdg.front() == '/')
    return fs::path(xdg) / "autostart" / "kelto.desktop";
  fs::path home = home_dir();
  if (home.empty()) return std::nullopt;
  return home / ".config" / "autostart" / "kelto.desktop";
}

Result<std::string> autostart_entry(std::string_view program) {
  if (program.empty() || program.front() != '/' || program.find_first_of(std::string_view("\n\r\0", 3)) != program.npos ||
      !text::is_valid_utf8(program))
    return err(fmt::format("로그인 항목에 쓸 수 없는 프로그램 경로입니다: {}", text::lossy_utf8(program)));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Kelto\n"
      "Comment=AI 코딩 에이전트 세션과 작업 요약\n"
      "Icon=kelto\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      quote_exec_argument(program));
}

bool entry_starts_at_login(std::string_view text) {
  bool in_entry = false, seen_entry = false;
  text::LineCursor lines(text);
  while (auto raw = lines.next()) {
    std::string_view line = trim_ascii(*raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      seen_entry = seen_entry || in_entry;
      continue;
    }
    if (!in_entry) continue;
    size_t eq = line.find('=');
    if (eq == line.npos) continue;
    std::string_view key = trim_ascii(line.substr(0, eq)), value = trim_ascii(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return seen_entry;
}

Result<bool> autostart_is_enabled_at(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return false;
  auto text = files::read_file(file);
  if (!text) return Error{text.error()};
  return entry_starts_at_login(*text);
}

Status autostart_enable_at(const fs::path& file, std::string_view program) {
  auto entry = autostart_entry(program);
  if (!entry) return Error{entry.error()};
  if (auto s = files::create_dirs(file.parent_path()); !s) return s;
  return files::replace_file(file, *entry, 0644);
}

Status autostart_disable_at(const fs::path& file) {
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  if (!fs::exists(st)) return {};
  // Only a file is ours to remove; a folder by that name is left alone.
  if (fs::is_directory(st)) return err(fmt::format("로그인 항목이 파일이 아닙니다: {}", text::lossy_utf8(file.native())));
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return err(files::describe_errno(errno));
  return {};
}

namespace {

Result<fs::path> running_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return err("실행 중인 프로그램의 경로를 알 수 없습니다");
  return exe;
}

}  // namespace

Result<bool> autostart_is_enabled() {
  auto file = autostart_file();
  if (!file) return err(NO_HOME);
  return autostart_is_enabled_at(*file);
}

Status autostart_enable() {
  auto file = autostart_file();
  if (!file) return err(NO_HOME);
  auto program = running_program();
  if (!program) return Error{program.error()};
  return autostart_enable_at(*file, program->native());
}

Status autostart_disable() {
  auto file = autostart_file();
  if (!file) return err(NO_HOME);
  return autostart_disable_at(*file);
}

}  // namespace kelto::platform
