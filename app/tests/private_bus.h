// A private session bus for a test: a dbus-daemon of its own, started before
// each test and killed after it, and the waits that run Qt's event loop.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QProcess>

#include <functional>

namespace kelto::test {

// The test's application, made once: a widget application, as some tests
// open dialogs (QT_QPA_PLATFORM=offscreen in ctest).
inline QCoreApplication& test_app() {
  static int argc = 1;
  static char name[] = "kelto_app_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance() : new QApplication(argc, argv);
  return *app;
}

// Generous by default: only a failing wait runs to its end, and a loaded
// machine may take many seconds to show a dialog or pass a message.
inline bool wait_until(const std::function<bool()>& done, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class PrivateBus : public ::testing::Test {
 protected:
  QProcess daemon;
  QString address;

  void SetUp() override {
    test_app();
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    ASSERT_TRUE(daemon.waitForStarted(5000)) << "dbus-daemon is needed for this test";
    ASSERT_TRUE(wait_until([&] { return daemon.canReadLine(); }, 10000) || daemon.waitForReadyRead(5000));
    address = QString::fromUtf8(daemon.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());
  }
  void TearDown() override {
    daemon.kill();
    daemon.waitForFinished(5000);
  }
  QDBusConnection connect(const QString& name) {
    QDBusConnection c = QDBusConnection::connectToBus(address, name);
    EXPECT_TRUE(c.isConnected()) << name.toStdString();
    return c;
  }
};

}  // namespace kelto::test
