#include "commands/notify_commands.h"

#include <fmt/format.h>

#include "commands/bodies.h"
#include "commands/shell_hooks.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto::commands {

void on_notification_click(ReportKind kind, const std::string& key) {
  ShellHooks* shell = shell_hooks();
  if (!shell) return;
  // One read of the settings: the vault, the folder and the choice come
  // from the same moment.
  Settings s = load_settings();
  auto vaults = s.obsidian_vault ? list_obsidian_vaults(obsidian_vaults_file()).vaults : std::vector<ObsidianVault>{};
  ClickDecision d = decide_click(s, vaults, kind, key);
  if (d.obsidian_link) {
    // Obsidian failing to start is not the user's concern here: the event
    // still says where the click was sent.
    (void)shell->open_external(*d.obsidian_link);
    shell->emit_event("main", "notification-opened", serialize_notification_opened_event(kind, "obsidian"));
    return;
  }
  shell->show_main(std::nullopt);
  shell->emit_event("main", "open-report", serialize_open_report_event(kind, key));
  shell->emit_event("main", "notification-opened", serialize_notification_opened_event(kind, "app"));
}

std::optional<std::vector<std::string>> notification_settings_program(std::string_view current_desktop) {
  size_t i = 0;
  while (i <= current_desktop.size()) {
    size_t j = current_desktop.find(':', i);
    if (j == std::string_view::npos) j = current_desktop.size();
    std::string name = text::ascii_lower(current_desktop.substr(i, j - i));
    if (name == "gnome" || name == "unity" || name == "budgie")
      return std::vector<std::string>{"gnome-control-center", "notifications"};
    if (name == "kde") return std::vector<std::string>{"systemsettings", "kcm_notifications"};
    i = j + 1;
  }
  return std::nullopt;
}

Result<Json> test_notification(const Json&) {
  auto shell = need_shell();
  if (!shell) return Error{shell.error()};
  (*shell)->send_notification("kelto 알림 시험", "자동 요약이 끝나면 이렇게 알려 드립니다.", ReportKind::day,
                              local_today(local_zone()));
  return Json(nullptr);
}

// The desktop's settings window is started, not waited for: it stays open
// as long as the user looks at it, and this command answers on the GUI
// thread.
Result<Json> open_notification_settings(const Json&) {
  std::string desktop;
  (void)env_get("XDG_CURRENT_DESKTOP", &desktop);
  auto program = notification_settings_program(desktop);
  if (!program)
    return err(fmt::format("이 데스크톱({})의 알림 설정은 열 수 없습니다. 데스크톱 설정에서 kelto 알림을 확인해 주세요.",
                           desktop.empty() ? "알 수 없음" : text::clip_chars(desktop, 40)));
  auto shell = need_shell();
  if (!shell) return Error{shell.error()};
  if (auto r = (*shell)->start_program(*program); !r) return Error{r.error()};
  return Json(nullptr);
}

}  // namespace kelto::commands
