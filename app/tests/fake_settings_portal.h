// The desktop portal's Settings as a desktop serves it, for tests: ReadOne
// (or, when told it is an older portal, only Read, which wraps the value in
// one more variant) of `org.freedesktop.appearance` `color-scheme`, and
// SettingChanged when the value is changed.
#pragma once

#include <functional>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>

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

  explicit FakeSettingsPortal(QDBusConnection bus) : bus_(bus) {}
  ~FakeSettingsPortal() override { bus_.unregisterObject(path()); }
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
    c.send(m.createReply(value));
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
};

}  // namespace kelto::test
