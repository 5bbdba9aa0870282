// The notifier against a small notification service on a private session
// bus of its own (dbus-daemon started by the test): what it asks to show,
// which clicks it accepts, and silence without a service.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include "fake_notification_server.h"
#include "private_bus.h"
#include "platform/notifier.h"

using namespace kelto;
using kelto::test::FakeNotificationServer;
using kelto::test::PrivateBus;
using kelto::test::wait_until;

namespace {

void settle(int ms = 300) {
  wait_until([] { return false; }, ms);
}

struct Click {
  int kind;
  QString key;
};

}  // namespace

TEST_F(PrivateBus, ClicksOnlyFromTheServerThatShowedThemAndOnlyOurIds) {
  FakeNotificationServer server(connect(QStringLiteral("server")));
  ASSERT_TRUE(server.start());
  QDBusConnection forger = connect(QStringLiteral("forger"));
  platform::Notifier notifier(connect(QStringLiteral("client")));
  notifier.set_icon(QStringLiteral("kelto"));
  std::vector<Click> clicks;
  QObject::connect(&notifier, &platform::Notifier::clicked,
                   [&](int kind, const QString& key) { clicks.push_back({kind, key}); });

  notifier.show(QStringLiteral("지난주 요약"), QStringLiteral("세 프로젝트를 마감한 주"), 1, QStringLiteral("2026-03-02"));
  ASSERT_TRUE(wait_until([&] { return notifier.open_count() == 1; }));
  ASSERT_EQ(server.shown().size(), 1);
  const auto& shown = server.shown().front();
  EXPECT_EQ(shown.app, QStringLiteral("kelto"));
  EXPECT_EQ(shown.icon, QStringLiteral("kelto"));
  EXPECT_EQ(shown.desktop_entry, QStringLiteral("kelto"));
  EXPECT_EQ(shown.title, QStringLiteral("지난주 요약"));
  EXPECT_EQ(shown.body, QStringLiteral("세 프로젝트를 마감한 주"));
  EXPECT_EQ(shown.actions.value(0), QStringLiteral("default"));
  const uint id = shown.id;

  // Another connection speaking the service's signal, a button other than
  // the body, an id we never got, a close from the forger: nothing.
  test::send_notification_signal(forger, QStringLiteral("ActionInvoked"), {id, QStringLiteral("default")});
  test::send_notification_signal(forger, QStringLiteral("NotificationClosed"), {id, uint(2)});
  server.click(id, QStringLiteral("snooze"));
  server.click(id + 100);
  settle();
  EXPECT_TRUE(clicks.empty());
  EXPECT_EQ(notifier.open_count(), 1);

  // The service's own click on the body: once, with what was sent.
  server.click(id);
  ASSERT_TRUE(wait_until([&] { return !clicks.empty(); }));
  EXPECT_EQ(clicks[0].kind, 1);
  EXPECT_EQ(clicks[0].key, QStringLiteral("2026-03-02"));
  server.click(id);
  settle();
  EXPECT_EQ(clicks.size(), 1u);
  EXPECT_EQ(notifier.open_count(), 0);
}

TEST_F(PrivateBus, ClosedNotificationIsForgotten) {
  FakeNotificationServer server(connect(QStringLiteral("server")));
  ASSERT_TRUE(server.start());
  platform::Notifier notifier(connect(QStringLiteral("client")));
  int clicks = 0;
  QObject::connect(&notifier, &platform::Notifier::clicked, [&] { ++clicks; });
  notifier.show(QStringLiteral("a"), QStringLiteral("b"), 0, QStringLiteral("2026-03-07"));
  notifier.show(QStringLiteral("c"), QStringLiteral("d"), 2, QStringLiteral("2026-02"));
  ASSERT_TRUE(wait_until([&] { return notifier.open_count() == 2; }));
  const uint first = server.shown()[0].id;
  // Dismissed: no entry, and a late click on it opens nothing.
  server.close(first);
  ASSERT_TRUE(wait_until([&] { return notifier.open_count() == 1; }));
  server.click(first);
  settle();
  EXPECT_EQ(clicks, 0);
}

TEST_F(PrivateBus, NoServiceFailsQuietly) {
  platform::Notifier notifier(connect(QStringLiteral("client")));
  int clicks = 0;
  QObject::connect(&notifier, &platform::Notifier::clicked, [&] { ++clicks; });
  notifier.show(QStringLiteral("a"), QStringLiteral("b"), 0, QStringLiteral("2026-03-07"));
  settle(500);
  EXPECT_EQ(notifier.open_count(), 0);

  // A service that shows up later is used from then on.
  FakeNotificationServer server(connect(QStringLiteral("server")));
  ASSERT_TRUE(server.start());
  notifier.show(QStringLiteral("a"), QStringLiteral("b"), 0, QStringLiteral("2026-03-07"));
  EXPECT_TRUE(wait_until([&] { return notifier.open_count() == 1; }));
  EXPECT_EQ(server.shown().size(), 1);
}

TEST(NotifierWithoutBus, ShowDoesNothing) {
  test::test_app();
  platform::Notifier notifier(QDBusConnection(QStringLiteral("never-connected")));
  notifier.show(QStringLiteral("a"), QStringLiteral("b"), 0, QStringLiteral("2026-03-07"));
  EXPECT_EQ(notifier.open_count(), 0);
}
