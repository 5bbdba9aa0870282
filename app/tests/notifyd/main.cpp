// kelto_fake_notifyd: the test notification service as a program, for the
// end-to-end tests. It serves org.freedesktop.Notifications on the session
// bus, prints one JSON line per notification shown ({"id", "app", "title",
// "body", "icon", "desktop_entry"}) and reads commands, one per line: "click ID" and "close ID".
#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTextStream>

#include "../fake_notification_server.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kelto::test::FakeNotificationServer server(QDBusConnection::sessionBus());
  if (!server.start()) {
    std::fprintf(stderr, "kelto_fake_notifyd: the notification service name is taken or there is no bus\n");
    return 1;
  }
  QObject::connect(&server, &kelto::test::FakeNotificationServer::notified, [&server](uint id) {
    for (const auto& s : server.shown())
      if (s.id == id) {
        QJsonObject o{{"id", static_cast<qint64>(id)}, {"app", s.app},     {"title", s.title},
                      {"body", s.body},           {"icon", s.icon}, {"desktop_entry", s.desktop_entry}};
        std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
        std::fflush(stdout);
      }
  });
  std::printf("{\"ready\":true}\n");
  std::fflush(stdout);

  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char line[256];
    if (!std::fgets(line, sizeof line, stdin)) {
      QCoreApplication::quit();
      return;
    }
    const QStringList parts = QString::fromUtf8(line).trimmed().split(QLatin1Char(' '));
    if (parts.size() != 2) return;
    uint id = parts[1].toUInt();
    if (parts[0] == QStringLiteral("click")) server.click(id);
    if (parts[0] == QStringLiteral("close")) server.close(id);
  });
  return app.exec();
}
