// A small notification service for tests: it takes Notify calls on its own
// bus connection, writes them down, and sends ActionInvoked and
// NotificationClosed when told, as a desktop's service does.
#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace kelto::test {

class FakeNotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Shown {
    uint id = 0;
    QString app, title, body;
    QStringList actions;
    QString icon, desktop_entry;
  };

  explicit FakeNotificationServer(QDBusConnection bus, QObject* parent = nullptr);
  // Takes the service name; false when the bus refused it.
  bool start();

  // Signals from this server's connection.
  void click(uint id, const QString& action = QStringLiteral("default"));
  void close(uint id, uint reason = 2);

  const QList<Shown>& shown() const { return shown_; }

 public slots:
  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout);
  QStringList GetCapabilities();

 signals:
  void notified(uint id);

 private:
  QDBusConnection bus_;
  QList<Shown> shown_;
  uint next_ = 41;
};

// Sends a notification signal as if it came from the service, from any
// connection (a forger's, in tests).
void send_notification_signal(QDBusConnection& from, const QString& name, const QVariantList& args);

}  // namespace kelto::test
