// kelto_fake_portal: the desktop portal's appearance setting as a program,
// for the end-to-end tests. Serves org.freedesktop.portal.Settings on the
// session bus with `color-scheme` given as the first argument (default 0),
// its first answer sent as many milliseconds late as the second says (as a
// portal starting with the session answers), prints {"ready":true}, and
// reads lines "scheme N", each changing the value and sending
// SettingChanged, answered by {"scheme":N}.
#include <cstdio>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>

#include "../fake_settings_portal.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kelto::test::FakeSettingsPortal portal(QDBusConnection::sessionBus());
  if (argc > 1) portal.scheme = QString::fromLocal8Bit(argv[1]).toUInt();
  if (argc > 2) portal.first_answer_late_ms = QString::fromLocal8Bit(argv[2]).toInt();
  if (!portal.start()) {
    std::fprintf(stderr, "kelto_fake_portal: the portal's name is taken or there is no bus\n");
    return 1;
  }
  std::printf("{\"ready\":true}\n");
  std::fflush(stdout);
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char line[128];
    if (!std::fgets(line, sizeof line, stdin)) {
      QCoreApplication::quit();
      return;
    }
    const QStringList parts = QString::fromUtf8(line).trimmed().split(QLatin1Char(' '));
    if (parts.size() != 2 || parts[0] != QStringLiteral("scheme")) return;
    portal.change(parts[1].toUInt());
    std::printf("{\"scheme\":%u}\n", portal.scheme);
    std::fflush(stdout);
  });
  return app.exec();
}
