#include "platform/appearance.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>

#include "shared/files.h"
#include "shared/paths.h"

namespace kelto::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// The portal's older Read wraps the value in one more variant.
QVariant unwrap(QVariant v) {
  for (int i = 0; i < 4 && v.canConvert<QDBusVariant>(); ++i) v = qvariant_cast<QDBusVariant>(v).variant();
  return v;
}

// The portal's answer, or nothing when no portal answers with a number.
std::optional<uint32_t> read_portal(QDBusConnection& bus, int wait_ms) {
  for (const char* method : {"ReadOne", "Read"}) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QString::fromLatin1(method));
    call << kNamespace << kKey;
    // Events go on meanwhile: a portal may live in this very process (tests).
    QDBusMessage reply = bus.call(call, QDBus::BlockWithGui, wait_ms);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      // A portal without ReadOne (before version 2) still has Read; one
      // that does not answer at all is not asked twice.
      if (reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod")) continue;
      return std::nullopt;
    }
    bool ok = false;
    uint32_t v = unwrap(reply.arguments().first()).toUInt(&ok);
    if (ok) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string gsettings_theme() {
  if (QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty()) return {};
  QProcess p;
  p.start(QStringLiteral("gsettings"),
          {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("gtk-theme")});
  if (!p.waitForFinished(1000)) {
    p.kill();
    p.waitForFinished(200);
    return {};
  }
  return p.exitCode() == 0 ? p.readAllStandardOutput().toStdString() : std::string();
}

}  // namespace

shell::Scheme gtk_scheme() {
  std::string env, config;
  env_get("GTK_THEME", &env);
  if (!env_get("XDG_CONFIG_HOME", &config) || config.empty() || config.front() != '/')
    config = (home_dir() / ".config").string();
  std::string ini;
  for (const char* v : {"gtk-4.0", "gtk-3.0"}) {
    auto text = files::read_file(fs::path(config) / v / "settings.ini");
    if (text) {
      ini = *text;
      break;
    }
  }
  std::string gnome = env.empty() ? gsettings_theme() : std::string();
  return shell::scheme_from_gtk(env, gnome, ini);
}

Appearance::Appearance(QDBusConnection bus, QObject* parent, int wait_ms) : QObject(parent), bus_(bus) {
  std::optional<uint32_t> portal;
  if (bus_.isConnected()) {
    portal = read_portal(bus_, wait_ms);
    bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                 SLOT(on_setting_changed(QString, QString, QDBusVariant)));
  }
  shell::Scheme s = portal ? shell::scheme_from_portal(*portal) : shell::Scheme::none;
  scheme_ = s != shell::Scheme::none ? s : fallback();
}

shell::Scheme Appearance::fallback() const { return gtk_scheme(); }

void Appearance::on_setting_changed(const QString& name_space, const QString& key, const QDBusVariant& value) {
  if (name_space != kNamespace || key != kKey) return;
  bool ok = false;
  uint32_t v = unwrap(value.variant()).toUInt(&ok);
  shell::Scheme s = ok ? shell::scheme_from_portal(v) : shell::Scheme::none;
  set(s != shell::Scheme::none ? s : fallback());
}

void Appearance::set(shell::Scheme s) {
  if (s == scheme_) return;
  scheme_ = s;
  emit changed(s);
}

}  // namespace kelto::platform
