/*
 * Serves the notification interface from this object with every slot exported, so Notify and
 * GetCapabilities answer bus calls directly. Each Notify is written down in shown_ under a fresh
 * id and announced through notified. click and close send the service's signals from the server's
 * own connection through send_notification_signal, so clients that check the sender accept them.
 */
#include "fake_notification_server.h"

#include <QDBusMessage>

#include "bus_name.h"

namespace kelto::test {

namespace {
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
}  // namespace

FakeNotificationServer::FakeNotificationServer(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(bus) {}

// The object is put on the path before the name is taken, so anyone who sees the name can already
// reach Notify; false if either step fails.
bool FakeNotificationServer::start() {
  return bus_.registerObject(kPath, this, QDBusConnection::ExportAllSlots) &&
         own_name(bus_, QStringLiteral("org.freedesktop.Notifications"));
}

uint FakeNotificationServer::Notify(const QString& app_name, uint, const QString& app_icon, const QString& summary,
                                    const QString& body, const QStringList& actions, const QVariantMap& hints, int) {
  // Ids count up from next_'s start of 41, one per call; replaces_id is ignored, so each call gets
  // a new id and a new entry.
  uint id = next_++;
  shown_.append(Shown{id, app_name, summary, body, actions, app_icon,
                      hints.value(QStringLiteral("desktop-entry")).toString()});
  emit notified(id);
  return id;
}

QStringList FakeNotificationServer::GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

void FakeNotificationServer::click(uint id, const QString& action) {
  send_notification_signal(bus_, QStringLiteral("ActionInvoked"), {id, action});
}

void FakeNotificationServer::close(uint id, uint reason) {
  send_notification_signal(bus_, QStringLiteral("NotificationClosed"), {id, reason});
}

void send_notification_signal(QDBusConnection& from, const QString& name, const QVariantList& args) {
  QDBusMessage m = QDBusMessage::createSignal(kPath, kInterface, name);
  m.setArguments(args);
  from.send(m);
}

}  // namespace kelto::test
