// Launch at login: the autostart entry's file, its Exec line for awkward
// program paths, and turning it on and off in a scratch configuration folder.
// The launcher and the app icon built into the program: what
// `kelto --install-desktop` writes, the window icon's sizes, and the icon a
// notification names.
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QStandardPaths>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/desktop_entry.h"
#include "private_bus.h"

using namespace kelto;
namespace fs = std::filesystem;

namespace {

fs::path scratch() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::path(KELTO_TEST_SCRATCH) / (std::string("autostart.") + info->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The one argument of an Exec value, undone the way a session reads it:
// the string escapes first, then the quoting.
std::string exec_argument(const std::string& entry) {
  size_t at = entry.find("\nExec=");
  std::string value = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
    else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
    unescaped += value[i];
  }
  EXPECT_EQ(unescaped.front(), '"');
  EXPECT_EQ(unescaped.back(), '"');
  std::string arg;
  for (size_t i = 1; i + 1 < unescaped.size(); ++i) {
    if (unescaped[i] == '\\') ++i;
    arg += unescaped[i];
  }
  return arg;
}

}  // namespace

TEST(Autostart, FileFollowsTheConfigurationFolder) {
  fs::path dir = scratch();
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(platform::autostart_file(), dir / "home/.config/autostart/kelto.desktop");
  ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  EXPECT_EQ(platform::autostart_file(), dir / "xdg/autostart/kelto.desktop");
  // A relative value is not a valid configuration folder.
  ::setenv("XDG_CONFIG_HOME", "config", 1);
  EXPECT_EQ(platform::autostart_file(), dir / "home/.config/autostart/kelto.desktop");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(platform::autostart_file());
  EXPECT_FALSE(platform::autostart_enable().ok());
}

TEST(Autostart, ExecLineKeepsAnyProgramPath) {
  for (std::string program : {"/usr/bin/kelto", "/home/u/My Apps/kelto", "/opt/a\"b`c$d\\e%f/kelto",
                              "/home/u/앱/kelto"}) {
    auto entry = platform::autostart_entry(program);
    ASSERT_TRUE(entry.ok()) << program;
    EXPECT_EQ(exec_argument(*entry), program);
    EXPECT_TRUE(platform::entry_starts_at_login(*entry));
  }
  for (const std::string& program :
       std::vector<std::string>{"", "kelto", "/a\nHidden=true", std::string("/a\0b", 4), "/\xff"}) {
    auto entry = platform::autostart_entry(program);
    EXPECT_FALSE(entry.ok()) << program;
  }
}

TEST(Autostart, EntriesSwitchedOffOrNotEntries) {
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=kelto\n", true},
      {"[Desktop Entry]\nExec=kelto\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=kelto\nHidden = true\r\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      // Keys of another group do not count.
      {"[Desktop Entry]\nExec=kelto\n[Desktop Action x]\nHidden=true\n", true},
      {"# only a comment\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::entry_starts_at_login(c.text), c.on) << c.text;
}

TEST(Autostart, OnAndOffInAFreshFolder) {
  fs::path file = scratch() / "config/autostart/kelto.desktop";
  auto on = platform::autostart_is_enabled_at(file);
  ASSERT_TRUE(on.ok());
  EXPECT_FALSE(*on);
  // Off when already off.
  EXPECT_TRUE(platform::autostart_disable_at(file).ok());

  ASSERT_TRUE(platform::autostart_enable_at(file, "/opt/kelto/kelto").ok());
  EXPECT_TRUE(*platform::autostart_is_enabled_at(file));
  EXPECT_EQ(exec_argument(read(file)), "/opt/kelto/kelto");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::owner_write);
  // Again: the entry is replaced, never doubled.
  ASSERT_TRUE(platform::autostart_enable_at(file, "/usr/bin/kelto").ok());
  EXPECT_EQ(exec_argument(read(file)), "/usr/bin/kelto");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(platform::autostart_disable_at(file).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(*platform::autostart_is_enabled_at(file));

  // A user's own entry switched off by the session's settings reads as off.
  std::ofstream(file) << "[Desktop Entry]\nExec=kelto\nHidden=true\n";
  EXPECT_FALSE(*platform::autostart_is_enabled_at(file));
}

TEST(Autostart, FolderInPlaceOfTheFileIsAnError) {
  fs::path file = scratch() / "autostart/kelto.desktop";
  fs::create_directories(file / "inside");
  EXPECT_FALSE(platform::autostart_is_enabled_at(file).ok());
  EXPECT_FALSE(platform::autostart_disable_at(file).ok());
  EXPECT_FALSE(platform::autostart_enable_at(file, "/usr/bin/kelto").ok());
  EXPECT_TRUE(fs::exists(file / "inside"));

  // A file where the autostart folder belongs: enabling fails, nothing lost.
  fs::path blocked = file.parent_path().parent_path() / "config";
  fs::create_directories(blocked);
  std::ofstream(blocked / "autostart") << "mine";
  EXPECT_FALSE(platform::autostart_enable_at(blocked / "autostart/kelto.desktop", "/usr/bin/kelto").ok());
  EXPECT_EQ(read(blocked / "autostart"), "mine");
}

namespace {

// desktop-file-validate's verdict: empty when valid (hints aside).
QString validate(const fs::path& file) {
  QProcess p;
  p.start(QStringLiteral("desktop-file-validate"), {QString::fromStdString(file.string())});
  if (!p.waitForFinished(10000)) return QStringLiteral("desktop-file-validate did not run");
  QString out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
  return p.exitCode() == 0 && !out.contains(QStringLiteral("error:")) ? QString() : out;
}

}  // namespace

TEST(DesktopEntry, InstallWritesAValidLauncherAndEveryIconSize) {
  test::test_app();
  fs::path prefix = scratch() / "share";
  auto written = platform::install_desktop_files(prefix, "/opt/my apps/kelto/kelto");
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written->size(), platform::icon_sizes().size() + 2);

  fs::path launcher = prefix / "applications/kelto.desktop";
  std::string text = read(launcher);
  EXPECT_NE(text.find("\nName=Kelto\n"), std::string::npos);
  EXPECT_NE(text.find("\nIcon=kelto\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/kelto/kelto\"\n"), std::string::npos) << text;
  ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty())
      << "desktop-file-validate (Debian's desktop-file-utils) is needed for this test";
  EXPECT_EQ(validate(launcher), QString());
  EXPECT_EQ(validate(fs::path(KELTO_SOURCE_DIR) / "app/desktop/kelto.desktop"), QString());

  for (int n : platform::icon_sizes()) {
    QImage png(QString::fromStdString((prefix / "icons/hicolor" / (std::to_string(n) + "x" + std::to_string(n)) /
                                       "apps/kelto.png")
                                          .string()));
    ASSERT_FALSE(png.isNull()) << n;
    EXPECT_EQ(png.size(), QSize(n, n));
    EXPECT_TRUE(png.hasAlphaChannel()) << n;
    // A tile with the glyph: transparent corners, an opaque middle ring.
    EXPECT_EQ(qAlpha(png.pixel(0, 0)), 0) << n;
    EXPECT_EQ(qAlpha(png.pixel(n / 2, n * 3 / 10)), 255) << n;
  }
  EXPECT_NE(read(prefix / "icons/hicolor/scalable/apps/kelto.svg").find("<svg"), std::string::npos);
  // The built-in files are the ones in the repository (and in the package).
  EXPECT_EQ(read(prefix / "icons/hicolor/48x48/apps/kelto.png"),
            read(fs::path(KELTO_SOURCE_DIR) / "app/desktop/icons/hicolor/48x48/apps/kelto.png"));

  // The autostart entry has the launcher's name and icon.
  auto autostart = platform::autostart_entry("/opt/kelto/kelto");
  ASSERT_TRUE(autostart.ok());
  EXPECT_NE(autostart->find("\nName=Kelto\n"), std::string::npos);
  EXPECT_NE(autostart->find("\nIcon=kelto\n"), std::string::npos);

  // A program path that cannot stand in one line of the entry is refused,
  // and nothing is written.
  fs::path other = scratch() / "other";
  EXPECT_FALSE(platform::install_desktop_files(other, "/a\nExec=/bin/evil").ok());
  EXPECT_FALSE(platform::install_desktop_files(other, "relative/kelto").ok());
  EXPECT_FALSE(fs::exists(other / "applications"));
}

TEST(DesktopEntry, WindowIconHasEverySize) {
  test::test_app();
  QIcon icon = platform::app_icon();
  ASSERT_FALSE(icon.isNull());
  QList<QSize> sizes = icon.availableSizes();
  for (int n : platform::icon_sizes()) EXPECT_TRUE(sizes.contains(QSize(n, n))) << n;
}

// The installed PNG's path once the launcher's icon is installed where the
// desktop looks (a name alone is not shown by every daemon); before that, a
// copy in the cache folder, so a notification never goes out without one.
TEST(DesktopEntry, NotificationIcon) {
  test::test_app();
  fs::path dir = scratch();
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::unsetenv("KELTO_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "system").c_str(), 1);
  QString icon = platform::notification_icon();
  EXPECT_EQ(icon.toStdString(), (dir / "home/.cache/kelto/kelto.png").string());
  EXPECT_EQ(QImage(icon).size(), QSize(128, 128));
  ASSERT_TRUE(platform::install_desktop_files(dir / "system", "/usr/bin/kelto").ok());
  EXPECT_EQ(platform::notification_icon().toStdString(), (dir / "system/icons/hicolor/128x128/apps/kelto.png").string());
  // The user's own install comes first.
  ASSERT_TRUE(platform::install_desktop_files(dir / "data", "/usr/bin/kelto").ok());
  icon = platform::notification_icon();
  EXPECT_EQ(icon.toStdString(), (dir / "data/icons/hicolor/128x128/apps/kelto.png").string());
  EXPECT_EQ(QImage(icon).size(), QSize(128, 128));
}
