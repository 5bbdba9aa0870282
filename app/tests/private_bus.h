// A private session bus for a test: a dbus-daemon of its own, started before
// each test and killed after it, and the waits that run Qt's event loop.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QProcess>

#include <cstdlib>
#include <functional>

namespace kelto::test {

// The test's application, made once: a widget application, as some tests
// open dialogs (QT_QPA_PLATFORM=offscreen in ctest).
inline QCoreApplication& test_app() {
  // No test reaches the desktop's session bus of whoever runs them (nor one
  // started for it on demand): a test that needs a bus starts its own.
  static const bool no_bus = (::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" KELTO_TEST_SCRATCH "/no-session-bus", 1), true);
  (void)no_bus;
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

// The configuration of a test's bus: a session bus anyone of this user may
// use, with no service folders, so that no name asked for starts a program
// of the machine (its desktop portal, its notification daemon) that would
// then hold a name the test means to own or fake. Written under the build
// folder; the socket goes there too unless that path is too long for one.
inline QString private_bus_config() {
  const QString dir = QStringLiteral(KELTO_TEST_SCRATCH "/private-bus");
  QDir().mkpath(dir);
  const QString sockets = dir.size() <= 80 ? dir : QStringLiteral("/tmp");
  // One file per test process: tests run side by side.
  const QString path = dir + QStringLiteral("/session-%1.conf").arg(QCoreApplication::applicationPid());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
    f.write(QStringLiteral(
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n"
                "  <type>session</type>\n"
                "  <keep_umask/>\n"
                "  <listen>unix:tmpdir=%1</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n")
                .arg(sockets)
                .toUtf8());
  return path;
}

class PrivateBus : public ::testing::Test {
 protected:
  QProcess daemon;
  QString address;

  void SetUp() override {
    test_app();
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + private_bus_config(),
                                                 QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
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
