#include "platform/appearance.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include "shared/files.h"
#include "shared/paths.h"
#include "shell/menu_style.h"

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

// One question to the portal's Settings: `method` is ReadOne, or Read of a
// portal older than version 2.
QDBusPendingCall ask(QDBusConnection& bus, const char* method) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QString::fromLatin1(method));
  call << kNamespace << kKey;
  return bus.asyncCall(call);
}

struct Reading {
  enum Kind { value, unknown_method, failed, pending } kind = failed;
  uint32_t scheme = 0;
};

Reading reading_of(const QDBusPendingCall& call) {
  if (!call.isFinished()) return {Reading::pending};
  const QDBusMessage reply = call.reply();
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    if (reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod")) return {Reading::unknown_method};
    return {Reading::failed};
  }
  bool ok = false;
  const uint32_t v = unwrap(reply.arguments().first()).toUInt(&ok);
  return ok ? Reading{Reading::value, v} : Reading{Reading::failed};
}

// Waits for the answer at most `ms`. Events go on meanwhile: a portal may
// live in this very process (tests).
void wait_for(const QDBusPendingCall& call, int ms) {
  if (call.isFinished() || ms <= 0) return;
  QEventLoop loop;
  QDBusPendingCallWatcher watcher(call);
  QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
}

std::string gsettings_theme(const Deadline& deadline) {
  if (deadline.remaining_ms() <= 0) return {};
  if (QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty()) return {};
  QProcess p;
  p.start(QStringLiteral("gsettings"),
          {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("gtk-theme")});
  if (!p.waitForFinished(std::max(1, deadline.remaining_ms()))) {
    p.kill();
    p.waitForFinished(200);
    return {};
  }
  return p.exitCode() == 0 ? p.readAllStandardOutput().toStdString() : std::string();
}

}  // namespace

Clock steady_clock_ms() {
  return [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
  };
}

int Deadline::remaining_ms() const {
  const int64_t left = end_ - clock_();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

shell::Scheme gtk_scheme(const Deadline& deadline) {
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
  std::string gnome = env.empty() ? gsettings_theme(deadline) : std::string();
  return shell::scheme_from_gtk(env, gnome, ini);
}

QPalette scheme_palette(shell::Scheme s, const QPalette& desktop) {
  if (s == shell::Scheme::none) return desktop;
  const bool dark = s == shell::Scheme::dark;
  // The page's tokens: the menu is an elevated surface with the text colour.
  const QColor window = dark ? QColor(22, 22, 27) : QColor(244, 244, 245);
  const QColor base = dark ? QColor(16, 16, 19) : QColor(255, 255, 255);
  const QColor text = dark ? QColor(232, 232, 238) : QColor(24, 24, 27);
  const QColor muted = dark ? QColor(130, 130, 143) : QColor(107, 107, 118);
  const QColor faint = dark ? QColor(84, 84, 93) : QColor(161, 161, 170);
  const QColor line = dark ? QColor(36, 36, 43) : QColor(228, 228, 231);
  // The menus' highlight: what their style sheet draws, for anything else
  // of Qt's that highlights from the palette.
  const shell::MenuColours menu = shell::menu_colours(s);
  const QColor highlight(menu.highlight.r, menu.highlight.g, menu.highlight.b);
  const QColor on_highlight(menu.highlighted_text.r, menu.highlighted_text.g, menu.highlighted_text.b);
  QPalette p(text, window, dark ? QColor(60, 60, 70) : QColor(255, 255, 255), line, line, text, base);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::Button, window);
  p.setColor(QPalette::AlternateBase, dark ? QColor(26, 26, 32) : QColor(250, 250, 250));
  p.setColor(QPalette::ToolTipBase, window);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, muted);
  p.setColor(QPalette::Highlight, highlight);
  p.setColor(QPalette::HighlightedText, on_highlight);
  p.setColor(QPalette::Link, text);
  p.setColor(QPalette::Shadow, dark ? QColor(0, 0, 0) : QColor(120, 120, 128));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
    p.setColor(QPalette::Disabled, role, faint);
  return p;
}

void apply_scheme_palette(shell::Scheme s) {
  // What Qt chose from the desktop at start, kept for when the preference
  // goes away again.
  static const QPalette desktop = QApplication::palette();
  const QPalette p = scheme_palette(s, desktop);
  QApplication::setPalette(p);
  // A platform theme may give menus a palette of their own.
  QApplication::setPalette(p, "QMenu");
  // The highlight and separators as the sheet draws them (Fusion's own
  // barely show on a dark menu); none with no preference.
  qApp->setStyleSheet(QString::fromStdString(shell::menu_style_sheet(s)));
}

Appearance::Appearance(QDBusConnection bus, QObject* parent, int wait_ms, Clock clock)
    : QObject(parent), bus_(bus), wait_ms_(wait_ms), clock_(std::move(clock)) {
  const Deadline deadline(clock_, wait_ms_);
  std::optional<uint32_t> portal;
  if (bus_.isConnected()) {
    // Listening comes first and does not hang on the first answer: at a
    // login the portal may start with the session and answer late, or take
    // its name only after the app asked; its changes count all the same.
    // The slot's signature is matched by the type's name, which Qt knows
    // only once the type was used: before, without an answer read (the
    // portal silent at a cold start), the connection failed and no change
    // was ever heard.
    qRegisterMetaType<QDBusVariant>();
    bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                 SLOT(on_setting_changed(QString, QString, QDBusVariant)));
    auto* watcher = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
              // A portal that (re)started: its value, which may differ from
              // what the app went by meanwhile.
              if (!owner.isEmpty()) follow(ask(bus_, "ReadOne"), true);
            });
    portal = first_read(deadline);
  }
  shell::Scheme s = portal ? shell::scheme_from_portal(*portal) : shell::Scheme::none;
  scheme_ = s != shell::Scheme::none ? s : gtk_scheme(deadline);
}

std::optional<uint32_t> Appearance::first_read(const Deadline& deadline) {
  for (const char* method : {"ReadOne", "Read"}) {
    if (deadline.remaining_ms() <= 0) return std::nullopt;
    QDBusPendingCall call = ask(bus_, method);
    wait_for(call, deadline.remaining_ms());
    const Reading r = reading_of(call);
    switch (r.kind) {
      case Reading::value: return r.scheme;
      case Reading::failed: return std::nullopt;
      case Reading::pending:
        // The windows open now in the GTK theme's colours; the portal's
        // answer still applies when it comes.
        follow(call, method == std::string_view("ReadOne"));
        return std::nullopt;
      case Reading::unknown_method:
        // A portal without ReadOne (before version 2) still has Read; with
        // the time used up it is asked without waiting.
        if (deadline.remaining_ms() > 0) continue;
        follow(ask(bus_, "Read"), false);
        return std::nullopt;
    }
  }
  return std::nullopt;
}

void Appearance::follow(const QDBusPendingCall& call, bool read_when_unknown) {
  const uint64_t heard = heard_;
  auto* watcher = new QDBusPendingCallWatcher(call, this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, heard, read_when_unknown] {
    watcher->deleteLater();
    const Reading r = reading_of(*watcher);
    if (r.kind == Reading::unknown_method && read_when_unknown) {
      follow(ask(bus_, "Read"), false);
      return;
    }
    // A change announced after the question is newer than its answer.
    if (r.kind != Reading::value || heard_ != heard) return;
    set(from_portal(r.scheme));
  });
}

shell::Scheme Appearance::from_portal(uint32_t value) const {
  const shell::Scheme s = shell::scheme_from_portal(value);
  return s != shell::Scheme::none ? s : gtk_scheme(Deadline(clock_, wait_ms_));
}

void Appearance::on_setting_changed(const QString& name_space, const QString& key, const QDBusVariant& value) {
  if (name_space != kNamespace || key != kKey) return;
  ++heard_;
  bool ok = false;
  uint32_t v = unwrap(value.variant()).toUInt(&ok);
  set(ok ? from_portal(v) : gtk_scheme(Deadline(clock_, wait_ms_)));
}

void Appearance::set(shell::Scheme s) {
  if (s == scheme_) return;
  scheme_ = s;
  emit changed(s);
}

}  // namespace kelto::platform
