// The desktop portal's Settings as a desktop serves it, for tests: ReadOne
// (or, when told it is an older portal, only Read, which wraps the value in
// one more variant) of `org.freedesktop.appearance` `color-scheme`, and
// SettingChanged when the value is changed; its first answer may come late.
#pragma once

#include <functional>
#include <utility>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include "bus_name.h"

namespace kelto::test {

class FakeSettingsPortal : public QDBusVirtualObject {
 public:
  uint scheme = 0;
  bool has_read_one = true;
  // An old portal that takes the call and never answers Read.
  bool answers_read = true;
  int reads = 0;
  // Every method asked for, in order, answered or not.
  QStringList asked;
  // Runs as a call comes in, before it is answered: tests move their clock
  // here, as a portal that is slow to answer would.
  std::function<void(const QString& member)> on_call;
  // The first value it gives is sent this many milliseconds late, as a
  // portal starting with the session answers, or, with -1, only when the
  // test says (`send_held`); later ones at once.
  int first_answer_late_ms = 0;

  explicit FakeSettingsPortal(QDBusConnection bus) : bus_(bus) {}
  ~FakeSettingsPortal() override { bus_.unregisterObject(path()); }
  // Whether an answer is held back; sends it.
  bool holding() const { return bool(held_); }
  void send_held() {
    if (held_) std::exchange(held_, nullptr)();
  }
  // Takes the portal's name off the bus (it stays able to answer calls to
  // its unique name).
  void stop() { bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop")); }
  static QString path() { return QStringLiteral("/org/freedesktop/portal/desktop"); }
  static QString interface() { return QStringLiteral("org.freedesktop.portal.Settings"); }

  bool start() {
    return bus_.registerVirtualObject(path(), this) &&
           own_name(bus_, QStringLiteral("org.freedesktop.portal.Desktop"));
  }
  QString introspect(const QString&) const override { return QString(); }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
    QDBusConnection c = connection;
    asked << m.member();
    if (on_call) on_call(m.member());
    const bool read_one = m.member() == QStringLiteral("ReadOne");
    if (read_one && !has_read_one) {
      c.send(m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), QStringLiteral("no ReadOne")));
      return true;
    }
    if (!read_one && m.member() != QStringLiteral("Read")) return false;
    if (!read_one && !answers_read) return true;
    ++reads;
    const QStringList args{m.arguments().value(0).toString(), m.arguments().value(1).toString()};
    if (args != QStringList{QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme")}) {
      c.send(m.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such key")));
      return true;
    }
    QVariant value = QVariant::fromValue(QDBusVariant(scheme));
    if (!read_one) value = QVariant::fromValue(QDBusVariant(value));
    QDBusMessage reply = m.createReply(value);
    if (reads == 1 && first_answer_late_ms != 0) {
      // The call may come in on the bus's own thread: the timer runs on
      // the thread this portal was made on.
      const int late = first_answer_late_ms;
      QMetaObject::invokeMethod(
          &timers_,
          [this, c, reply, late] {
            if (late < 0) {
              held_ = [c, reply] { QDBusConnection(c).send(reply); };
              return;
            }
            QTimer::singleShot(late, &timers_, [c, reply] { QDBusConnection(c).send(reply); });
          },
          Qt::QueuedConnection);
      return true;
    }
    c.send(reply);
    return true;
  }

  // The desktop's setting changes: the new value and the signal.
  void change(uint value) {
    scheme = value;
    QDBusMessage s = QDBusMessage::createSignal(path(), interface(), QStringLiteral("SettingChanged"));
    s << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
      << QVariant::fromValue(QDBusVariant(value));
    bus_.send(s);
  }

 private:
  QDBusConnection bus_;
  QObject timers_;
  std::function<void()> held_;
};

}  // namespace kelto::test
