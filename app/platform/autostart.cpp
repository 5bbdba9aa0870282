#include "platform/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "shared/fd.h"
#include "shared/file_failure.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/user_file_change.h"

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

std::string exec_value(std::string_view program) {
  std::string quoted = quote_exec_argument(program);
  return program.find('%') == std::string_view::npos ? quoted : "env " + quoted;
}

std::optional<std::string> exec_program(std::string_view entry) {
  text::LineCursor lines(entry);
  while (auto line = lines.next()) {
    if (line->substr(0, 5) != "Exec=") continue;
    std::string_view value = line->substr(5);
    if (value.substr(0, 4) == "env ") value.remove_prefix(4);
    // The string value's escapes first, then the quoting inside it.
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
      if ((value[i] == '\\' || value[i] == '%') && i + 1 < value.size() && value[i + 1] == value[i]) ++i;
      unescaped += value[i];
    }
    if (unescaped.size() < 2 || unescaped.front() != '"' || unescaped.back() != '"') return std::nullopt;
    std::string arg;
    for (size_t i = 1; i + 1 < unescaped.size(); ++i) {
      if (unescaped[i] == '\\' && i + 2 < unescaped.size()) ++i;
      arg += unescaped[i];
    }
    return arg;
  }
  return std::nullopt;
}

Status check_entry_program(std::string_view program, std::string_view what) {
  std::string shown;
  bool control = false;
  for (unsigned char c : program) {
    if (c < 0x20 || c == 0x7f) {
      control = true;
      shown += c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : fmt::format("\\x{:02x}", c);
    } else {
      shown += static_cast<char>(c);
    }
  }
  shown = text::lossy_utf8(shown);
  if (control)
    return err(fmt::format("{}에 쓸 수 없는 프로그램 경로입니다(탭, 줄바꿈 같은 제어 문자가 들어 있습니다): {}", what, shown));
  if (program.empty() || program.front() != '/' || !text::is_valid_utf8(program))
    return err(fmt::format("{}에 쓸 수 없는 프로그램 경로입니다: {}", what, shown));
  return {};
}

namespace {

std::string replaced_once(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Whether `entry_for` writes exactly `text` for the program its Exec key
// names, as this version writes it or as an earlier one did: an entry an
// earlier install left is still ours to follow, replace or remove after an
// upgrade. Earlier versions named the app "Kelto", and the first login
// entries had no icon.
bool written_by(const EntryFor& entry_for, std::string_view text) {
  auto program = entry_for ? exec_program(text) : std::nullopt;
  if (!program) return false;
  auto same = entry_for(*program);
  if (!same) return false;
  const std::string earlier[] = {
      *same,
      replaced_once(*same, "\nName=kelto\n", "\nName=Kelto\n"),
      replaced_once(*same, "\nIcon=kelto\n", "\n"),
  };
  for (const auto& form : earlier)
    if (form == text) return true;
  return false;
}

}  // namespace

namespace {

// One change of an entry of the app's: ours (for any program path, as
// `entry_for` writes it) is replaced; anything else goes aside first.
files::UserFileChange entry_change(files::UserFileWriter writer, const fs::path& file, const EntryFor& entry_for) {
  files::UserFileChange c{writer};
  c.path = file;
  c.new_mode = 0644;
  c.keep = files::KeepReplaced::aside;
  c.replaceable = [entry_for](std::string_view old) { return written_by(entry_for, old); };
  return c;
}

Status answered(const files::UserFileChange& c, const Result<files::UserFileAnswer>& r) {
  if (!r) return Error{r.error(), r.in_place()};
  if (*r == files::UserFileAnswer::kept_changing) return err(c.kept_changing_message());
  return {};
}

}  // namespace

Status place_desktop_file(files::UserFileWriter writer, const fs::path& file, std::string_view bytes,
                          const EntryFor& entry_for) {
  auto c = entry_change(writer, file, entry_for);
  return answered(c, c.run([&](const files::UserFileRead&) -> Result<files::UserFileNew> {
    return files::UserFileNew(std::string(bytes));
  }));
}

Status follow_desktop_file(files::UserFileWriter writer, const fs::path& file, std::string_view program,
                           const EntryFor& entry_for) {
  auto c = entry_change(writer, file, entry_for);
  return answered(c, c.run([&](const files::UserFileRead& read) -> Result<files::UserFileNew> {
    // Only ours, and only for another program: the user's entry, or one
    // they edited, is theirs to point elsewhere.
    if (!read || !written_by(entry_for, *read) || exec_program(*read) == program) return files::UserFileNew();
    auto entry = entry_for(program);
    if (!entry) return Error{entry.error()};
    return files::UserFileNew(std::move(*entry));
  }));
}

Result<std::string> launcher_entry_from(std::string_view shipped, std::string_view program) {
  if (auto s = check_entry_program(program, "실행기"); !s) return Error{s.error()};
  std::string out;
  text::LineCursor lines(shipped);
  while (auto line = lines.next()) {
    if (line->substr(0, 5) == "Exec=") out += "Exec=" + exec_value(program);
    else out += *line;
    out += '\n';
  }
  return out;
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
  if (auto s = check_entry_program(program, "로그인 항목"); !s) return Error{s.error()};
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=kelto\n"
      "Comment=AI 코딩 에이전트 세션과 작업 요약\n"
      "Icon=kelto\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec_value(program));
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

bool is_own_entry(std::string_view text) { return written_by(autostart_entry, text); }

namespace {

// The entry's text; nothing when there is none (a name that vanished while
// it was read included).
Result<std::optional<std::string>> read_entry(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return std::optional<std::string>();
  auto text = files::read_file(file);
  if (!text && text.error() == files::describe_errno(ENOENT)) return std::optional<std::string>();
  if (!text) return files::explain_file_failure(file, files::FileOp::read, Error{text.error()});
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Result<bool> autostart_is_enabled_at(const fs::path& file, std::string_view program) {
  auto text = read_entry(file);
  if (!text) return Error{text.error()};
  // An entry left by an earlier install at another path starts that
  // program, or none: the switch is on only for this one.
  return *text && entry_starts_at_login(**text) && exec_program(**text) == program;
}

Status autostart_enable_at(const fs::path& file, std::string_view program) {
  auto entry = autostart_entry(program);
  if (!entry) return Error{entry.error()};
  if (auto s = files::create_dirs(file.parent_path()); !s)
    return files::explain_file_failure(file.parent_path(), files::FileOp::make_folder, std::move(s));
  // An entry this app wrote, for whichever program path, is replaced; the
  // user's own is kept beside it.
  return place_desktop_file(files::UserFileWriter::autostart, file, *entry, autostart_entry);
}

Status autostart_follow_at(const fs::path& file, std::string_view program) {
  return follow_desktop_file(files::UserFileWriter::autostart, file, program, autostart_entry);
}

Status autostart_disable_at(const fs::path& file) {
  auto c = entry_change(files::UserFileWriter::autostart, file, autostart_entry);
  const std::string refusal = fmt::format(
      "로그인 항목이 kelto가 쓴 그대로가 아니어서(직접 고친 항목이거나 다른 프로그램의 항목) 지우지 않았습니다: {}. "
      "로그인할 때 켜지 않으려면 이 파일을 직접 지우거나 다른 곳으로 옮겨 주세요.",
      text::lossy_utf8(file.native()));
  // The user's own entry that enabling kept aside takes the place of
  // kelto's in one step, so the name never stands empty; with none kept,
  // kelto's entry goes.
  auto kept = files::side_files(file, files::Side::kept);
  std::optional<std::string> given_back;
  if (!kept.empty())
    if (auto text = files::read_file(kept.front()); text && !is_own_entry(*text)) given_back = std::move(*text);
  auto r = c.run([&](const files::UserFileRead& read) -> Result<files::UserFileNew> {
    if (!read) return files::UserFileNew::removal();
    if (!is_own_entry(*read)) return err(refusal);
    if (given_back) return files::UserFileNew(*given_back);
    return files::UserFileNew::removal();
  });
  if (auto s = answered(c, r); !s) return s;
  if (*r == files::UserFileAnswer::refused) return err(refusal);
  if (*r != files::UserFileAnswer::changed || !given_back) return files::give_back_kept(file);
  // Its bytes stand at the name now: the copy kept aside goes.
  return files::drop_kept(kept.front(), *given_back);
}

namespace {

Result<fs::path> running_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return err("실행 중인 프로그램의 경로를 알 수 없습니다");
  return exe;
}

// `at` for the user's entry and the running program.
template <class T>
Result<T> for_running_program(Result<T> (*at)(const fs::path&, std::string_view)) {
  auto file = autostart_file();
  if (!file) return err(NO_HOME);
  auto program = running_program();
  if (!program) return Error{program.error()};
  return at(*file, program->native());
}

}  // namespace

Result<bool> autostart_is_enabled() { return for_running_program(autostart_is_enabled_at); }
Status autostart_follow_program() { return for_running_program(autostart_follow_at); }
Status autostart_enable() { return for_running_program(autostart_enable_at); }

Status autostart_disable() {
  auto file = autostart_file();
  if (!file) return err(NO_HOME);
  return autostart_disable_at(*file);
}

}  // namespace kelto::platform
