// The desktop's dark preference read from a small desktop portal on a
// private session bus, followed when it changes, with the GTK theme behind it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMenu>

#include "fake_settings_portal.h"
#include "platform/appearance.h"
#include "shell/menu_style.h"
#include "private_bus.h"

using namespace kelto;
using shell::Scheme;

namespace {

class AppearanceTest : public test::PrivateBus {
 protected:
  void SetUp() override {
    test::PrivateBus::SetUp();
    // No GTK theme of the machine running the tests may answer for the
    // portal: an empty configuration folder, no gsettings on the PATH.
    ::setenv("GTK_THEME", "", 1);
    ::setenv("XDG_CONFIG_HOME", KELTO_TEST_SCRATCH "/appearance-empty-config", 1);
    ::setenv("PATH", "/nonexistent", 1);
  }
};

}  // namespace

TEST_F(AppearanceTest, PortalSaysDarkThenLightThenNothing) {
  QDBusConnection desktop = connect(QStringLiteral("desktop")), app = connect(QStringLiteral("app"));
  test::FakeSettingsPortal portal(desktop);
  portal.scheme = 1;
  ASSERT_TRUE(portal.start());
  platform::Appearance a(app);
  EXPECT_EQ(a.scheme(), Scheme::dark);
  std::vector<Scheme> seen;
  QObject::connect(&a, &platform::Appearance::changed, [&](Scheme s) { seen.push_back(s); });
  portal.change(2);
  ASSERT_TRUE(test::wait_until([&] { return seen.size() == 1; }));
  EXPECT_EQ(seen.back(), Scheme::light);
  portal.change(0);
  ASSERT_TRUE(test::wait_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), Scheme::none);
  portal.change(1);
  ASSERT_TRUE(test::wait_until([&] { return seen.size() == 3; }));
  EXPECT_EQ(a.scheme(), Scheme::dark);
}

TEST_F(AppearanceTest, OlderPortalAnswersThroughRead) {
  QDBusConnection desktop = connect(QStringLiteral("desktop")), app = connect(QStringLiteral("app"));
  test::FakeSettingsPortal portal(desktop);
  portal.scheme = 1;
  portal.has_read_one = false;
  ASSERT_TRUE(portal.start());
  platform::Appearance a(app);
  EXPECT_EQ(a.scheme(), Scheme::dark);
  EXPECT_EQ(portal.reads, 1);
}

TEST_F(AppearanceTest, WithoutPortalTheGtkThemeDecides) {
  QDBusConnection app = connect(QStringLiteral("app"));
  {
    platform::Appearance a(app, nullptr, 500);
    EXPECT_EQ(a.scheme(), Scheme::none);
  }
  ::setenv("GTK_THEME", "Adwaita:dark", 1);
  platform::Appearance a(app, nullptr, 500);
  EXPECT_EQ(a.scheme(), Scheme::dark);
}

// A signal from anyone but the portal changes nothing.
TEST_F(AppearanceTest, OnlyThePortalSpeaksForTheDesktop) {
  QDBusConnection desktop = connect(QStringLiteral("desktop")), app = connect(QStringLiteral("app")),
                  other = connect(QStringLiteral("other"));
  test::FakeSettingsPortal portal(desktop);
  portal.scheme = 2;
  ASSERT_TRUE(portal.start());
  platform::Appearance a(app);
  int changes = 0;
  QObject::connect(&a, &platform::Appearance::changed, [&](Scheme) { ++changes; });
  QDBusMessage forged = QDBusMessage::createSignal(test::FakeSettingsPortal::path(),
                                                   test::FakeSettingsPortal::interface(), QStringLiteral("SettingChanged"));
  forged << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
         << QVariant::fromValue(QDBusVariant(uint(1)));
  other.send(forged);
  test::wait_until([] { return false; }, 300);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(a.scheme(), Scheme::light);
  // The same signal from the portal is heard.
  portal.change(1);
  ASSERT_TRUE(test::wait_until([&] { return changes == 1; }));
  EXPECT_EQ(a.scheme(), Scheme::dark);
}

namespace {

// A gsettings on the PATH that names a dark GNOME theme and leaves a mark
// that it was asked.
std::string fake_gsettings(const std::string& name) {
  const std::string bin = KELTO_TEST_SCRATCH "/" + name, marker = bin + "/asked";
  QDir().mkpath(QString::fromStdString(bin));
  QFile::remove(QString::fromStdString(marker));
  QFile f(QString::fromStdString(bin + "/gsettings"));
  EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(QByteArray("#!/bin/sh\n: > '") + marker.c_str() + "'\necho \"'Adwaita-dark'\"\n");
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  ::setenv("PATH", bin.c_str(), 1);
  return marker;
}

}  // namespace

// One deadline for the whole look-up: an old portal that answers ReadOne
// with UnknownMethod only when the time is up is not asked Read (which it
// would never answer), nor is gsettings started after it: each would have
// waited as long again. The clock is the test's, moved by the portal.
TEST_F(AppearanceTest, OnlyOneWaitForTheWholeLookUp) {
  QDBusConnection desktop = connect(QStringLiteral("desktop")), app = connect(QStringLiteral("app"));
  const std::string asked_gsettings = fake_gsettings("appearance-late-portal-bin");
  test::FakeSettingsPortal portal(desktop);
  portal.scheme = 1;
  portal.has_read_one = false;
  portal.answers_read = false;
  int64_t now = 5000;
  portal.on_call = [&](const QString& member) {
    if (member == QStringLiteral("ReadOne")) now += 1000;
  };
  ASSERT_TRUE(portal.start());
  platform::Appearance a(app, nullptr, 1000, [&] { return now; });
  EXPECT_FALSE(QFile::exists(QString::fromStdString(asked_gsettings)));
  EXPECT_EQ(a.scheme(), Scheme::none);
  // Read is still asked, later, without anyone waiting for it.
  EXPECT_TRUE(portal.asked.startsWith(QStringLiteral("ReadOne")));
  EXPECT_TRUE(test::wait_until([&] { return portal.asked.join(",") == QStringLiteral("ReadOne,Read"); }));
}

// With time left, the late UnknownMethod still leads to Read, and without a
// portal gsettings is asked within the same limit.
TEST_F(AppearanceTest, TimeLeftGoesToReadAndThenToGsettings) {
  QDBusConnection desktop = connect(QStringLiteral("desktop")), app = connect(QStringLiteral("app"));
  const std::string asked_gsettings = fake_gsettings("appearance-gsettings-bin");
  {
    test::FakeSettingsPortal portal(desktop);
    portal.scheme = 2;
    portal.has_read_one = false;
    int64_t now = 0;
    portal.on_call = [&](const QString&) { now += 400; };
    ASSERT_TRUE(portal.start());
    platform::Appearance a(app, nullptr, 1000, [&] { return now; });
    EXPECT_EQ(portal.asked.join(",").toStdString(), "ReadOne,Read");
    EXPECT_EQ(a.scheme(), Scheme::light);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(asked_gsettings)));
    desktop.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
  }
  platform::Appearance a(app, nullptr, 1000, [] { return int64_t(0); });
  EXPECT_TRUE(QFile::exists(QString::fromStdString(asked_gsettings)));
  EXPECT_EQ(a.scheme(), Scheme::dark);
}

// At a login the portal starts with the session and its first answer may
// come after the app stopped waiting: the app opens without it, takes it
// when it comes, and follows every change after it.
namespace {

// A dark portal whose first answer waits for the test (`send_held`), as one
// starting with the session answers after the app stopped waiting.
bool start_late(test::FakeSettingsPortal& portal) {
  portal.scheme = 1;
  portal.first_answer_late_ms = -1;
  return portal.start();
}

}  // namespace

TEST_F(AppearanceTest, LateFirstAnswerStillAppliesAndChangesAreFollowed) {
  QDBusConnection desktop = connect(QStringLiteral("desktop")), app = connect(QStringLiteral("app"));
  test::FakeSettingsPortal portal(desktop);
  ASSERT_TRUE(start_late(portal));
  platform::Appearance a(app, nullptr, 300);
  EXPECT_EQ(a.scheme(), Scheme::none);
  std::vector<Scheme> seen;
  QObject::connect(&a, &platform::Appearance::changed, [&](Scheme s) { seen.push_back(s); });
  ASSERT_TRUE(test::wait_until([&] { return portal.holding(); }));
  portal.send_held();
  ASSERT_TRUE(test::wait_until([&] { return seen.size() == 1; }));
  EXPECT_EQ(a.scheme(), Scheme::dark);
  for (uint v : {2u, 1u, 2u}) {
    portal.change(v);
    ASSERT_TRUE(test::wait_until([&] { return a.scheme() == shell::scheme_from_portal(v); })) << v;
  }
  EXPECT_EQ(seen, (std::vector<Scheme>{Scheme::dark, Scheme::light, Scheme::dark, Scheme::light}));
}

// A change announced while the first answer is still on its way is newer
// than that answer: the answer, when it comes, does not undo it.
TEST_F(AppearanceTest, ChangeBeforeTheLateAnswerWins) {
  QDBusConnection desktop = connect(QStringLiteral("desktop")), app = connect(QStringLiteral("app"));
  test::FakeSettingsPortal portal(desktop);
  ASSERT_TRUE(start_late(portal));
  platform::Appearance a(app, nullptr, 300);
  ASSERT_TRUE(test::wait_until([&] { return portal.holding(); }));
  portal.change(2);
  ASSERT_TRUE(test::wait_until([&] { return a.scheme() == Scheme::light; }));
  portal.send_held();
  test::wait_until([] { return false; }, 500);
  EXPECT_EQ(a.scheme(), Scheme::light);
}

// No portal on the bus yet when the app starts: once one takes its name it
// is asked, and its changes are followed.
TEST_F(AppearanceTest, PortalThatComesLaterIsAskedAndFollowed) {
  QDBusConnection desktop = connect(QStringLiteral("desktop")), app = connect(QStringLiteral("app"));
  platform::Appearance a(app, nullptr, 300);
  EXPECT_EQ(a.scheme(), Scheme::none);
  test::FakeSettingsPortal portal(desktop);
  portal.scheme = 1;
  ASSERT_TRUE(portal.start());
  ASSERT_TRUE(test::wait_until([&] { return a.scheme() == Scheme::dark; }));
  portal.change(2);
  ASSERT_TRUE(test::wait_until([&] { return a.scheme() == Scheme::light; }));
  // A portal that goes and comes back with another value is asked again.
  portal.stop();
  portal.scheme = 1;
  ASSERT_TRUE(test::own_name(desktop, QStringLiteral("org.freedesktop.portal.Desktop")));
  ASSERT_TRUE(test::wait_until([&] { return a.scheme() == Scheme::dark; }));
}

namespace {

// The menu as it is drawn: its middle, away from the frame.
QColor menu_background(QMenu& menu) {
  menu.ensurePolished();
  menu.adjustSize();
  QImage img = menu.grab().toImage();
  // Right of the labels, away from the frame.
  return img.pixelColor(img.width() - 6, img.height() / 2);
}

}  // namespace

// Qt's own menus (the tray's, a text field's) follow the desktop's
// preference like the page: dark from a dark portal, light again when it
// changes, and the palette Qt chose once the desktop has no preference.
TEST_F(AppearanceTest, MenusFollowTheDesktopScheme) {
  QDBusConnection desktop = connect(QStringLiteral("desktop")), app = connect(QStringLiteral("app"));
  test::FakeSettingsPortal portal(desktop);
  portal.scheme = 1;
  ASSERT_TRUE(portal.start());
  const QPalette at_start = QApplication::palette();
  // Made before the preference is applied, as the tray's menu is.
  QMenu tray_menu;
  tray_menu.addAction(QStringLiteral("앱 열기"));
  tray_menu.addAction(QStringLiteral("종료"));
  platform::Appearance a(app);
  platform::apply_scheme_palette(a.scheme());
  QObject::connect(&a, &platform::Appearance::changed, [](Scheme s) { platform::apply_scheme_palette(s); });

  QMenu field_menu;
  field_menu.addAction(QStringLiteral("잘라내기"));
  // Widgets take a new palette as the event loop runs, as in the app.
  auto both = [&](const std::function<bool(QColor)>& seen) {
    return test::wait_until([&] { return seen(menu_background(tray_menu)) && seen(menu_background(field_menu)); });
  };
  EXPECT_TRUE(both([](QColor c) { return c.lightness() < 40; }));
  for (QMenu* m : {&tray_menu, &field_menu}) {
    EXPECT_LT(m->palette().color(QPalette::Window).lightness(), 40);
    EXPECT_GT(m->palette().color(QPalette::WindowText).lightness(), 200);
  }
  tray_menu.grab().save(QString(KELTO_TEST_SCRATCH) + "/menu-dark.png");

  portal.change(2);
  EXPECT_TRUE(both([](QColor c) { return c.lightness() > 200; }));
  EXPECT_LT(tray_menu.palette().color(QPalette::WindowText).lightness(), 60);

  portal.change(0);
  ASSERT_TRUE(test::wait_until([&] { return a.scheme() == Scheme::none; }));
  EXPECT_TRUE(both([&](QColor) { return tray_menu.palette().color(QPalette::Window) == at_start.color(QPalette::Window); }));
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), at_start.color(QPalette::Window));
}

namespace {

double contrast(QColor a, QColor b) {
  return shell::contrast_ratio({a.red(), a.green(), a.blue()}, {b.red(), b.green(), b.blue()});
}

}  // namespace

// The tray's menu as drawn in each scheme, its first item highlighted: the
// highlight and the separator above "종료" stand out from the menu by 3:1
// at least (the dark menu's highlight was 1.4:1 and its separator gone).
TEST_F(AppearanceTest, MenuHighlightAndSeparatorReadInBothSchemes) {
  QMenu menu;
  QAction* first = menu.addAction(QStringLiteral("작업 현황 보기"));
  menu.addAction(QStringLiteral("앱 열기"));
  menu.addAction(QStringLiteral("오늘 요약"));
  QAction* separator = menu.addSeparator();
  QAction* quit = menu.addAction(QStringLiteral("종료"));
  for (Scheme s : {Scheme::dark, Scheme::light}) {
    const char* name = s == Scheme::dark ? "dark" : "light";
    SCOPED_TRACE(name);
    platform::apply_scheme_palette(s);
    QCoreApplication::processEvents();
    menu.ensurePolished();
    menu.adjustSize();
    menu.setActiveAction(first);
    const QImage img = menu.grab().toImage();
    img.save(QString(KELTO_TEST_SCRATCH) + "/menu-highlight-" + name + ".png");
    const QRect lit = menu.actionGeometry(first), line = menu.actionGeometry(separator),
                plain = menu.actionGeometry(quit);
    // Right of the labels, where only the item's own background is.
    const QColor background = img.pixelColor(plain.right() - 4, plain.center().y());
    const QColor highlight = img.pixelColor(lit.right() - 4, lit.center().y());
    EXPECT_GE(contrast(highlight, background), 3.0) << highlight.name().toStdString() << " on "
                                                     << background.name().toStdString();
    double strongest = 1;
    for (int y = line.top(); y <= line.bottom(); ++y)
      strongest = std::max(strongest, contrast(img.pixelColor(line.center().x(), y), background));
    EXPECT_GE(strongest, 3.0);
  }
  platform::apply_scheme_palette(Scheme::none);
}
