#include "platform/notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace kelto::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// A server that never answers must not keep a call open for long.
constexpr int kNotifyTimeoutMs = 10000;

}  // namespace

Notifier::Notifier(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(bus) {
  if (!bus_.isConnected()) return;
  // No sender in the match: the check against the server that answered
  // happens per signal, by its unique name, so a restarted or replaced
  // service cannot speak for the old one.
  bus_.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
               SLOT(on_action(uint, QString, QDBusMessage)));
  bus_.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
               SLOT(on_closed(uint, uint, QDBusMessage)));
}

void Notifier::show(const QString& title, const QString& body, int kind, const QString& key) {
  if (!bus_.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("kelto")}};
  call << QStringLiteral("kelto") << uint(0) << icon_ << title << body
       << QStringList{QStringLiteral("default"), QStringLiteral("열기")} << hints << int(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kNotifyTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, kind, key] {
    watcher->deleteLater();
    QDBusPendingReply<uint> reply = *watcher;
    if (reply.isError()) return;
    QString server = reply.reply().service();
    if (server.isEmpty()) return;
    uint id = reply.value();
    shown_.insert(id, Shown{server, kind, key});
    emit delivered(id);
  });
}

void Notifier::on_action(uint id, const QString& action, const QDBusMessage& message) {
  auto it = shown_.find(id);
  if (it == shown_.end() || it->server != message.service()) return;
  if (action != QStringLiteral("default")) return;
  int kind = it->kind;
  QString key = it->key;
  // One click per notification, even from a server that sends it twice.
  shown_.erase(it);
  emit clicked(kind, key);
}

void Notifier::on_closed(uint id, uint reason, const QDBusMessage& message) {
  (void)reason;
  auto it = shown_.find(id);
  if (it == shown_.end() || it->server != message.service()) return;
  shown_.erase(it);
}

}  // namespace kelto::platform
