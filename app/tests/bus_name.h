// A well-known name taken on a test's bus by one of its fake desktop services.
#pragma once

#include <QDBusConnection>
#include <QDBusError>
#include <QElapsedTimer>
#include <QString>
#include <QThread>

#include <cstdio>

namespace kelto::test {

// The daemon's answer to RequestName can fail on a machine busy with other
// builds and tests (the call timing out, the daemon still starting): ask again
// for up to a minute, so only a name that cannot be had fails the test, and
// say why it could not.
inline bool own_name(QDBusConnection bus, const QString& name) {
  QElapsedTimer t;
  t.start();
  while (!bus.registerService(name)) {
    if (t.elapsed() > 60000) {
      std::fprintf(stderr, "could not take the bus name %s: %s\n", qPrintable(name),
                   qPrintable(bus.lastError().message()));
      return false;
    }
    QThread::msleep(50);
  }
  return true;
}

}  // namespace kelto::test
