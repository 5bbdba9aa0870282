// System notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus).
#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

class QDBusMessage;

namespace kelto::platform {

class Notifier : public QObject {
  Q_OBJECT
 public:
  // Listens for the service's answers on `bus` from the start. GUI thread.
  explicit Notifier(QDBusConnection bus, QObject* parent = nullptr);

  // The icon every notification names (an image file's path); the
  // launcher's name goes with it as the desktop-entry hint, so the desktop
  // lists our notifications under the app.
  void set_icon(const QString& icon) { icon_ = icon; }

  // Asks the service to show a notification with one default action (a
  // click on its body) and returns at once. `kind` and `key` come back with
  // `clicked`. Without a service nothing happens and nothing is said.
  void show(const QString& title, const QString& body, int kind, const QString& key);

  // Notifications shown and not yet closed.
  int open_count() const { return static_cast<int>(shown_.size()); }

 signals:
  void clicked(int kind, const QString& key);
  // Each answer of the service to a Notify, as it arrives (tests wait on it).
  void delivered(uint id);

 private slots:
  void on_action(uint id, const QString& action, const QDBusMessage& message);
  void on_closed(uint id, uint reason, const QDBusMessage& message);

 private:
  struct Shown {
    QString server;  // the unique bus name that answered our Notify
    int kind = 0;
    QString key;
  };
  QDBusConnection bus_;
  QString icon_;
  // Only ids that a server gave us, each tied to that server: an
  // ActionInvoked from any other connection, or for an id we did not
  // issue, opens nothing.
  QHash<uint, Shown> shown_;
};

}  // namespace kelto::platform
