// A click on a report's notification, the test notification and the
// desktop's notification settings, against a shell that records them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/dispatch.h"
#include "commands/notify_commands.h"
#include "settings.h"
#include "shared/time.h"
#include "shell_fake.h"
#include "support.h"

using namespace kelto;
using namespace kelto::commands;
using test::SentEvent;

namespace {

// Each test gets a vault home from the base fixture, with TZ forced to UTC so today's date key is
// fixed. It also gets a vault list naming vault abc at the fixture's vault folder, and the click
// target lookup checks that list.
struct NotificationClicks : test::WithVaultHome {
  void SetUp() override {
    WithVaultHome::SetUp();
    test::set_env("TZ", "UTC");
    write_vault_list(fmt::format(R"({{"vaults":{{"abc":{{"path":"{}"}}}}}})", vault.string()));
  }
  // Writes the settings file the click handler reads. open picks the click target, the vault id is
  // always abc, and mirror is the folder notes are mirrored into, or none.
  void save(const std::string& open, const std::optional<std::string>& mirror) const {
    Settings s;
    s.notify_open = open;
    s.obsidian_vault = "abc";
    s.mirror_dir = mirror;
    test::write_file(data / "settings.json", serialize_settings(s));
  }
};

}  // namespace

// With target kelto the main window is raised with no screen and nothing external opens. Two
// events go to main in this order: open-report with the report key, then notification-opened
// naming the app.
TEST_F(NotificationClicks, ReportInTheMainWindow) {
  save("kelto", (vault / "kelto").string());
  on_notification_click(ReportKind::month, "2026-02");
  EXPECT_EQ(shell.shown, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_TRUE(shell.opened.empty());
  EXPECT_EQ(shell.events, (std::vector<SentEvent>{
                              {"main", "open-report", R"({"kind":"month","key":"2026-02"})"},
                              {"main", "notification-opened", R"({"kind":"month","target":"app"})"},
                          }));
}

TEST_F(NotificationClicks, NoteInObsidianWhileItsVaultIsListed) {
  save("obsidian", (vault / "kelto").string());
  on_notification_click(ReportKind::day, "2026-03-07");
  EXPECT_TRUE(shell.shown.empty());
  // The note path is the mirror folder taken relative to the vault. Mirror vault/kelto gives
  // kelto/daily/<date>, sent with its slashes percent-encoded as %2F.
  EXPECT_EQ(shell.opened, std::vector<std::string>{"obsidian://open?vault=abc&file=kelto%2Fdaily%2F2026-03-07"});
  EXPECT_EQ(shell.events,
            (std::vector<SentEvent>{{"main", "notification-opened", R"({"kind":"day","target":"obsidian"})"}}));

  // Obsidian that does not start still counts as sent there.
  shell.events.clear();
  shell.open_result = err("xdg-open: not found");
  on_notification_click(ReportKind::day, "2026-03-07");
  // Events were cleared, so index 0 is the event from this second click.
  EXPECT_EQ(shell.events_named("notification-opened").at(0).payload, R"({"kind":"day","target":"obsidian"})");

  // The vault's folder is gone, so Obsidian no longer lists it: the app.
  shell.events.clear();
  fs::remove_all(vault);
  on_notification_click(ReportKind::day, "2026-03-07");
  // Falling back to the app shows the main window once and sends open-report with the day key.
  EXPECT_EQ(shell.shown.size(), 1u);
  EXPECT_EQ(shell.events_named("open-report").at(0).payload, R"({"kind":"day","key":"2026-03-07"})");
}

// The command answers JSON null and sends exactly one notification: fixed title and body, kind
// day, and today's date under the fixture's UTC clock.
TEST_F(NotificationClicks, TestNotificationIsTodaysDayReport) {
  Answer a = dispatch("test_notification", Json::object());
  EXPECT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, "null");
  ASSERT_EQ(shell.notifications.size(), 1u);
  EXPECT_EQ(shell.notifications[0], (test::SentNotification{"kelto 알림 시험", "자동 요약이 끝나면 이렇게 알려 드립니다.",
                                                            ReportKind::day, local_today(0)}));
  // With the hooks removed, the same command answers not ok instead of notifying.
  set_shell_hooks(nullptr);
  EXPECT_FALSE(dispatch("test_notification", Json::object()).ok);
}

// Matching ignores case and accepts any colon-separated part that names a known desktop. A part
// that only starts with a known name gives no program, and so do an unknown desktop and an empty
// value.
TEST(NotificationSettings, KnownDesktopsOnly) {
  using Argv = std::vector<std::string>;
  const Argv gnome{"gnome-control-center", "notifications"};
  const Argv kde{"systemsettings", "kcm_notifications"};
  struct Case {
    const char* desktop;
    std::optional<Argv> program;
  };
  const Case cases[] = {
      {"GNOME", gnome}, {"ubuntu:GNOME", gnome}, {"gnome", gnome}, {"Budgie:GNOME", gnome},
      {"KDE", kde},     {"XFCE", std::nullopt},  {"", std::nullopt}, {"GNOME-Flashback-x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_settings_program(c.desktop), c.program) << c.desktop;
}

// The desktop is read from XDG_CURRENT_DESKTOP at each call, so changing it between calls switches
// the outcome.
TEST_F(NotificationClicks, SettingsOpenedOrRefusedWithAText) {
  test::set_env("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  EXPECT_TRUE(dispatch("open_notification_settings", Json::object()).ok);
  EXPECT_EQ(shell.started, (std::vector<std::vector<std::string>>{{"gnome-control-center", "notifications"}}));

  shell.open_result = err("execvp: No such file or directory");
  // The fake's start hook answers the same status as opening, and its error text comes back as the
  // payload.
  EXPECT_EQ(dispatch("open_notification_settings", Json::object()).payload, "execvp: No such file or directory");

  test::set_env("XDG_CURRENT_DESKTOP", "XFCE");
  Answer a = dispatch("open_notification_settings", Json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "이 데스크톱(XFCE)의 알림 설정은 열 수 없습니다. 데스크톱 설정에서 kelto 알림을 확인해 주세요.");
  // Two starts are recorded, the successful one and the failed one; the refused desktop never
  // reaches the shell.
  EXPECT_EQ(shell.started.size(), 2u);
}
