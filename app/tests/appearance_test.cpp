// The desktop's dark preference read from a small desktop portal on a
// private session bus, followed when it changes, with the GTK theme behind it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "fake_settings_portal.h"
#include "platform/appearance.h"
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
