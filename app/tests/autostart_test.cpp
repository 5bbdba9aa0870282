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

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/desktop_entry.h"
#include "private_bus.h"
#include "shared/side_names.h"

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
  // env, when it starts the program, passes its argument on unchanged.
  if (value.rfind("env ", 0) == 0) value.erase(0, 4);
  // The login entry's one argument after the program.
  if (value.ends_with(" --tray")) value.erase(value.size() - 7);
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
  auto on = platform::autostart_is_enabled_at(file, "/opt/kelto/kelto");
  ASSERT_TRUE(on.ok());
  EXPECT_FALSE(*on);
  // Off when already off.
  EXPECT_TRUE(platform::autostart_disable_at(file).ok());

  ASSERT_TRUE(platform::autostart_enable_at(file, "/opt/kelto/kelto").ok());
  EXPECT_TRUE(*platform::autostart_is_enabled_at(file, "/opt/kelto/kelto"));
  EXPECT_EQ(exec_argument(read(file)), "/opt/kelto/kelto");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::owner_write);
  // Again: the entry is replaced, never doubled.
  ASSERT_TRUE(platform::autostart_enable_at(file, "/usr/bin/kelto").ok());
  EXPECT_EQ(exec_argument(read(file)), "/usr/bin/kelto");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(platform::autostart_disable_at(file).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(*platform::autostart_is_enabled_at(file, "/usr/bin/kelto"));

  // A user's own entry switched off by the session's settings reads as off.
  std::ofstream(file) << "[Desktop Entry]\nExec=\"/usr/bin/kelto\"\nHidden=true\n";
  EXPECT_FALSE(*platform::autostart_is_enabled_at(file, "/usr/bin/kelto"));
}

// Each failure names the file in Korean, says what happened and what to
// do, never the system's bare English text; nothing is lost.
TEST(Autostart, FolderInPlaceOfTheFileIsAnError) {
  fs::path file = scratch() / "autostart/kelto.desktop";
  fs::create_directories(file / "inside");
  fs::path blocked = file.parent_path().parent_path() / "config";
  fs::create_directories(blocked);
  std::ofstream(blocked / "autostart") << "mine";
  const std::string f = file.string(), b = (blocked / "autostart").string();
  struct Case {
    const char* name;
    std::string error;
    std::string expected;
  } cases[] = {
      {"look", platform::autostart_is_enabled_at(file, "/usr/bin/kelto").error(),
       f + " 파일을 읽지 못했습니다. 파일이 있어야 할 자리에 폴더가 있습니다. 그 폴더를 다른 곳으로 옮긴 뒤 다시 해 "
           "주세요."},
      {"off", platform::autostart_disable_at(file).error(),
       "로그인 항목이 kelto가 쓴 그대로가 아니어서(직접 고친 항목이거나 다른 프로그램의 항목) 지우지 않았습니다: " + f +
           ". 로그인할 때 켜지 않으려면 이 파일을 직접 지우거나 다른 곳으로 옮겨 주세요."},
      {"on", platform::autostart_enable_at(file, "/usr/bin/kelto").error(),
       f + " 파일을 바꾸지 못했습니다. 파일이 있어야 할 자리에 폴더가 있습니다. 그 폴더를 다른 곳으로 옮긴 뒤 다시 해 "
           "주세요."},
      // A file where the autostart folder belongs.
      {"on, no folder", platform::autostart_enable_at(blocked / "autostart/kelto.desktop", "/usr/bin/kelto").error(),
       b + " 폴더를 만들지 못했습니다. 같은 이름의 파일이 이미 있습니다. 그 파일을 다른 곳으로 옮긴 뒤 다시 해 주세요."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
  EXPECT_TRUE(fs::exists(file / "inside"));
  EXPECT_EQ(read(blocked / "autostart"), "mine");

  // An entry gone between the look and the read (here a link whose target
  // was removed) is no entry: off, and no error for the switch to show.
  fs::path gone = file.parent_path().parent_path() / "gone/kelto.desktop";
  fs::create_directories(gone.parent_path());
  fs::create_symlink(gone.parent_path() / "removed.desktop", gone);
  auto on = platform::autostart_is_enabled_at(gone, "/usr/bin/kelto");
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_FALSE(*on);
  EXPECT_TRUE(platform::autostart_disable_at(gone).ok());
  EXPECT_TRUE(platform::autostart_follow_at(gone, "/usr/bin/kelto").ok());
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
  EXPECT_NE(text.find("\nName=kelto\n"), std::string::npos);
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
  EXPECT_NE(autostart->find("\nName=kelto\n"), std::string::npos);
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

namespace {

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The one name beside `file` that keeps what was there before.
fs::path kept_copy(const fs::path& file) {
  const auto kept = kelto::files::side_files(file, kelto::files::Side::kept);
  EXPECT_LE(kept.size(), 1u) << "two copies of " << file;
  return kept.empty() ? fs::path() : kept.front();
}

}  // namespace

// A launcher kept in the user's dotfiles and linked into place, and icons of
// the user's own: the link is replaced, not written through, and what was
// there is kept beside it; what kelto wrote before is simply replaced.
TEST(DesktopEntry, InstallReplacesLinksAndKeepsTheUsersOwnFiles) {
  test::test_app();
  fs::path dir = scratch();
  fs::path prefix = dir / "share";
  fs::path launcher = prefix / "applications/kelto.desktop";
  fs::path icon = prefix / "icons/hicolor/48x48/apps/kelto.png";
  const std::string dotfile = "[Desktop Entry]\nType=Application\nName=My Kelto\nExec=/home/u/bin/kelto --mine\n";
  fs::create_directories(dir / "dotfiles");
  std::ofstream(dir / "dotfiles/kelto.desktop") << dotfile;
  fs::create_directories(launcher.parent_path());
  fs::create_symlink(dir / "dotfiles/kelto.desktop", launcher);
  fs::create_directories(icon.parent_path());
  std::ofstream(icon) << "my own icon";

  ASSERT_TRUE(platform::install_desktop_files(prefix, "/opt/kelto/kelto").ok());
  EXPECT_EQ(read(dir / "dotfiles/kelto.desktop"), dotfile);
  EXPECT_FALSE(fs::is_symlink(launcher));
  EXPECT_EQ(exec_argument(read(launcher)), "/opt/kelto/kelto");
  fs::path link = kept_copy(launcher);
  ASSERT_FALSE(link.empty());
  EXPECT_EQ(fs::read_symlink(link), dir / "dotfiles/kelto.desktop");
  ASSERT_FALSE(kept_copy(icon).empty());
  EXPECT_EQ(read(kept_copy(icon)), "my own icon");
  EXPECT_EQ(read(icon), read(fs::path(KELTO_SOURCE_DIR) / "app/desktop/icons/hicolor/48x48/apps/kelto.png"));

  // Installed again, from the same place and then from a moved program: our
  // own files are replaced with no copy kept.
  auto before = names_in(launcher.parent_path());
  ASSERT_TRUE(platform::install_desktop_files(prefix, "/opt/kelto/kelto").ok());
  ASSERT_TRUE(platform::install_desktop_files(prefix, "/home/u/Apps/kelto/kelto").ok());
  EXPECT_EQ(exec_argument(read(launcher)), "/home/u/Apps/kelto/kelto");
  EXPECT_EQ(names_in(launcher.parent_path()), before);
  EXPECT_EQ(names_in(icon.parent_path()).size(), 2u);

  // A folder in the launcher's place is an error and stays.
  fs::remove(launcher);
  fs::create_directories(launcher / "inside");
  EXPECT_FALSE(platform::install_desktop_files(prefix, "/opt/kelto/kelto").ok());
  EXPECT_TRUE(fs::exists(launcher / "inside"));
}

// A tab or any other control character in the program's path would make a
// launcher desktop-file-validate rejects (or add a key of its own): refused
// by name, nothing written; every other byte a path may hold is quoted.
TEST(DesktopEntry, ControlCharactersInTheProgramPathAreRefused) {
  test::test_app();
  fs::path prefix = scratch() / "share";
  for (const std::string& program : std::vector<std::string>{"/opt/a\tb/kelto", "/opt/a\x01/kelto", "/opt/a\x1b[0m/kelto",
                                                             "/opt/a\x7f/kelto", "/opt/a\rb/kelto"}) {
    auto launcher = platform::install_desktop_files(prefix, program);
    ASSERT_FALSE(launcher.ok()) << program;
    EXPECT_NE(launcher.error().find("제어 문자"), std::string::npos) << launcher.error();
    EXPECT_EQ(launcher.error().find_first_of("\t\x01\x1b\x7f\r"), std::string::npos) << launcher.error();
    auto entry = platform::autostart_entry(program);
    ASSERT_FALSE(entry.ok()) << program;
    EXPECT_NE(entry.error().find("로그인 항목"), std::string::npos) << entry.error();
  }
  EXPECT_FALSE(fs::exists(prefix));

  const std::string odd = "/opt/My Apps \"x\" `y` $z \\w 100%/앱/kelto";
  ASSERT_TRUE(platform::install_desktop_files(prefix, odd).ok());
  EXPECT_EQ(validate(prefix / "applications/kelto.desktop"), QString());
  EXPECT_EQ(platform::exec_program(read(prefix / "applications/kelto.desktop")), odd);
}

// GLib looks for an entry's program before it reads the field codes: a "%"
// in the path, which the format writes "%%", would have it look for a
// "%%" folder and load no entry at all. Such a path is started through env;
// any other path is the program itself.
TEST(DesktopEntry, ExecOfAPathWithAPercentSignStartsEnv) {
  EXPECT_EQ(platform::exec_value("/opt/kelto/kelto"), "\"/opt/kelto/kelto\"");
  EXPECT_EQ(platform::exec_value("/home/u/100%/kelto"), "env \"/home/u/100%%/kelto\"");
  auto entry = platform::autostart_entry("/home/u/100%/kelto");
  ASSERT_TRUE(entry.ok());
  EXPECT_NE(entry->find("\nExec=env \"/home/u/100%%/kelto\" --tray\n"), std::string::npos) << *entry;
  EXPECT_EQ(platform::exec_program(*entry), "/home/u/100%/kelto");
}

// The launcher and the login entry as a GLib desktop starts them (gio
// launch, where GLib's tools are installed), for awkward program paths.
TEST(DesktopEntry, GLibStartsTheLauncherAndTheLoginEntry) {
  if (QStandardPaths::findExecutable(QStringLiteral("gio")).isEmpty()) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  test::test_app();
  const fs::path dir = scratch();
  int n = 0;
  for (const std::string folder : {"apps", "100%", "50%% \"q\" $x `y` \\z"}) {
    SCOPED_TRACE(folder);
    const fs::path started = dir / ("started-" + std::to_string(++n));
    const fs::path program = dir / folder / "kelto";
    fs::create_directories(program.parent_path());
    {
      std::ofstream f(program);
      f << "#!/bin/sh\necho \"$0 $# $*\" > '" << started.string() << ".tmp' && mv '" << started.string() << ".tmp' '"
        << started.string() << "'\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    const fs::path prefix = dir / ("share-" + std::to_string(n));
    ASSERT_TRUE(platform::install_desktop_files(prefix, program.string()).ok());
    const fs::path login = dir / ("autostart-" + std::to_string(n)) / "kelto.desktop";
    ASSERT_TRUE(platform::autostart_enable_at(login, program.string()).ok());
    // The launcher opens the window; the login entry starts in the tray.
    for (const auto& [entry, args] : {std::pair{prefix / "applications/kelto.desktop", std::string("0 ")},
                                      std::pair{login, std::string("1 --tray")}}) {
      fs::remove(started);
      QProcess gio;
      gio.start(QStringLiteral("gio"), {QStringLiteral("launch"), QString::fromStdString(entry.string())});
      ASSERT_TRUE(gio.waitForFinished(20000));
      EXPECT_EQ(gio.exitCode(), 0) << gio.readAllStandardError().toStdString();
      EXPECT_TRUE(test::wait_until([&] { return fs::exists(started); }, 20000)) << entry;
      // The program itself, with only the tray start's argument.
      EXPECT_EQ(read(started), program.string() + " " + args + "\n") << entry;
    }
  }
}

// Launch at login the same way: a linked entry is replaced, not written
// through; a user's own entry is kept beside ours; ours for another program
// path is replaced.
TEST(Autostart, EnableReplacesLinksAndKeepsTheUsersOwnEntry) {
  fs::path dir = scratch();
  fs::path file = dir / "config/autostart/kelto.desktop";
  const std::string mine = "[Desktop Entry]\nType=Application\nExec=/home/u/bin/kelto --quiet\n";
  fs::create_directories(dir / "dotfiles");
  std::ofstream(dir / "dotfiles/kelto.desktop") << mine;
  fs::create_directories(file.parent_path());
  fs::create_symlink(dir / "dotfiles/kelto.desktop", file);

  ASSERT_TRUE(platform::autostart_enable_at(file, "/opt/kelto/kelto").ok());
  EXPECT_EQ(read(dir / "dotfiles/kelto.desktop"), mine);
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(exec_argument(read(file)), "/opt/kelto/kelto");
  EXPECT_EQ(fs::read_symlink(kept_copy(file)), dir / "dotfiles/kelto.desktop");

  fs::remove(kept_copy(file));
  std::ofstream(file) << mine;
  ASSERT_TRUE(platform::autostart_enable_at(file, "/opt/kelto/kelto").ok());
  EXPECT_EQ(read(kept_copy(file)), mine);
  fs::remove(kept_copy(file));
  ASSERT_TRUE(platform::autostart_enable_at(file, "/usr/bin/kelto").ok());
  EXPECT_EQ(exec_argument(read(file)), "/usr/bin/kelto");
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"kelto.desktop"});
}

// After an upgrade to another path: the switch is off while the entry
// starts the old program, and at start kelto's own entry is rewritten for
// the running one. An entry the user wrote or edited is left as it is.
TEST(Autostart, AnEntryForAnEarlierInstallFollowsTheRunningProgram) {
  fs::path file = scratch() / "config/autostart/kelto.desktop";
  ASSERT_TRUE(platform::autostart_enable_at(file, "/opt/old/kelto").ok());
  EXPECT_FALSE(*platform::autostart_is_enabled_at(file, "/opt/new/kelto"));
  ASSERT_TRUE(platform::autostart_follow_at(file, "/opt/new/kelto").ok());
  EXPECT_EQ(read(file), *platform::autostart_entry("/opt/new/kelto"));
  EXPECT_TRUE(*platform::autostart_is_enabled_at(file, "/opt/new/kelto"));
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"kelto.desktop"});

  const std::string edited = *platform::autostart_entry("/opt/old/kelto") + "X-Mine=1\n";
  const std::string users = "[Desktop Entry]\nType=Application\nExec=\"/opt/old/kelto\" --quiet\n";
  for (const std::string& text : {edited, users}) {
    std::ofstream(file, std::ios::trunc) << text;
    ASSERT_TRUE(platform::autostart_follow_at(file, "/opt/new/kelto").ok());
    EXPECT_EQ(read(file), text);
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"kelto.desktop"});
  }
  // No entry: nothing is made.
  fs::remove(file);
  ASSERT_TRUE(platform::autostart_follow_at(file, "/opt/new/kelto").ok());
  EXPECT_FALSE(fs::exists(file));

  // Entries as earlier versions wrote them (starting kelto without the
  // tray start's argument, which opened the window at every login; before
  // that the app named "Kelto", and the first without an icon) are kelto's
  // too: followed after the upgrade, for the same program as well, and
  // removed by the switch, nothing kept aside as the user's.
  auto earlier = [](std::string text, std::vector<std::pair<std::string_view, std::string_view>> changes) {
    for (const auto& [from, to] : changes) text.replace(text.find(from), from.size(), to);
    return text;
  };
  for (const char* program : {"/opt/old/kelto", "/opt/new/kelto"}) {
    const std::string former = earlier(*platform::autostart_entry(program), {{" --tray\n", "\n"}});
    for (const std::string& text : {former, earlier(former, {{"\nName=kelto\n", "\nName=Kelto\n"}}),
                                    earlier(former, {{"\nIcon=kelto\n", "\n"}})}) {
      SCOPED_TRACE(text);
      std::ofstream(file, std::ios::trunc) << text;
      ASSERT_TRUE(platform::autostart_follow_at(file, "/opt/new/kelto").ok());
      EXPECT_EQ(read(file), *platform::autostart_entry("/opt/new/kelto"));
      std::ofstream(file, std::ios::trunc) << text;
      ASSERT_TRUE(platform::autostart_disable_at(file).ok());
      EXPECT_FALSE(fs::exists(file));
      EXPECT_TRUE(names_in(file.parent_path()).empty());
    }
  }
}

// Turning it off removes only kelto's own entry, for whichever program path,
// and gives back the user's entry that turning it on kept aside; an entry
// the user edited stays, with an answer that says what to do.
TEST(Autostart, DisableRemovesOnlyKeltosEntryAndGivesTheUsersBack) {
  fs::path file = scratch() / "config/autostart/kelto.desktop";
  const std::string mine = "[Desktop Entry]\nType=Application\nExec=/home/u/bin/kelto --quiet\n";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << mine;
  ASSERT_TRUE(platform::autostart_enable_at(file, "/opt/kelto/kelto").ok());
  ASSERT_TRUE(platform::autostart_enable_at(file, "/usr/bin/kelto").ok());
  ASSERT_TRUE(platform::autostart_disable_at(file).ok());
  EXPECT_EQ(read(file), mine);
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"kelto.desktop"});

  fs::remove(file);
  ASSERT_TRUE(platform::autostart_enable_at(file, "/usr/bin/kelto").ok());
  const std::string edited = *platform::autostart_entry("/usr/bin/kelto") + "X-GNOME-Autostart-Delay=10\n";
  std::ofstream(file, std::ios::trunc) << edited;
  auto off = platform::autostart_disable_at(file);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error(), "로그인 항목이 kelto가 쓴 그대로가 아니어서(직접 고친 항목이거나 다른 프로그램의 항목) 지우지 "
                         "않았습니다: " +
                             file.string() + ". 로그인할 때 켜지 않으려면 이 파일을 직접 지우거나 다른 곳으로 옮겨 주세요.");
  EXPECT_EQ(read(file), edited);
}

// Another program fills the names "<name>.bak-<ms>" of the coming moments
// (a racing program, or kelto's own earlier entries kept in the same
// millisecond): the user's entry goes aside under a name nothing has, and
// no file at those names is replaced.
TEST(Autostart, TheUsersEntryGoesAsideUnderAFreeNameOnly) {
  fs::path file = scratch() / "config/autostart/kelto.desktop";
  fs::create_directories(file.parent_path());
  const std::string mine = "[Desktop Entry]\nType=Application\nExec=/home/u/bin/kelto --quiet\n";
  std::ofstream(file) << mine;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  constexpr int kTaken = 3000;
  for (int i = 0; i < kTaken; ++i)
    std::ofstream(file.string() + ".bak-" + std::to_string(now + i)) << "taken " << i;

  ASSERT_TRUE(platform::autostart_enable_at(file, "/opt/kelto/kelto").ok());
  EXPECT_EQ(exec_argument(read(file)), "/opt/kelto/kelto");
  int kept = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name == "kelto.desktop") continue;
    const long long ms = std::stoll(name.substr(name.rfind('-') + 1));
    if (ms >= now && ms < now + kTaken) {
      EXPECT_EQ(read(e.path()), "taken " + std::to_string(ms - now)) << name;
    } else {
      EXPECT_EQ(read(e.path()), mine) << name;
      ++kept;
    }
  }
  EXPECT_EQ(kept, 1);
}

// The program moved: kelto's launcher in the application menu follows it
// at start as the login entry does; a launcher the user edited stays.
TEST(DesktopEntry, KeltosLauncherFollowsTheRunningProgram) {
  test::test_app();
  fs::path prefix = scratch() / "share";
  ::setenv("XDG_DATA_HOME", prefix.c_str(), 1);
  const fs::path launcher = platform::launcher_file(prefix);
  ASSERT_TRUE(platform::install_desktop_files(prefix, "/opt/old/kelto").ok());
  ASSERT_TRUE(platform::launcher_follow_program().ok());
  std::error_code ec;
  EXPECT_EQ(exec_argument(read(launcher)), fs::read_symlink("/proc/self/exe", ec).string());
  EXPECT_EQ(names_in(launcher.parent_path()), std::vector<std::string>{"kelto.desktop"});

  const std::string edited = *platform::launcher_entry("/opt/old/kelto") + "X-Mine=1\n";
  std::ofstream(launcher, std::ios::trunc) << edited;
  ASSERT_TRUE(platform::launcher_follow_program().ok());
  EXPECT_EQ(read(launcher), edited);
  ::unsetenv("XDG_DATA_HOME");
}
