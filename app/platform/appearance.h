// The desktop's light or dark preference, followed while the app runs: the
// XDG desktop portal's Settings (`org.freedesktop.appearance` `color-scheme`,
// its SettingChanged signal), else the GTK theme. Stands in for the system
// appearance the page's dark theme follows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QObject>
#include <QPalette>
#include <QString>

#include "shell/appearance.h"


namespace kelto::platform {

// Milliseconds of a steady clock; tests hand in one they move themselves.
using Clock = std::function<int64_t()>;
Clock steady_clock_ms();

// One time limit for a whole look-up: every wait in it (each portal call,
// gsettings) gets only what is left, so an old or silent portal cannot add
// its wait to the next one's.
class Deadline {
 public:
  Deadline(Clock clock, int wait_ms) : clock_(std::move(clock)), end_(clock_() + wait_ms) {}
  // What is left, 0 once it has passed.
  int remaining_ms() const;

 private:
  Clock clock_;
  int64_t end_;
};

class Appearance : public QObject {
  Q_OBJECT
 public:
  // Reads the preference once, all of it within `wait_ms` (the portal, then
  // the GTK theme), so the windows open in the right theme without holding
  // up the start; a portal answer that comes later still applies. Listens
  // for changes from the start, whatever the first read gave, and reads
  // again when the portal takes its name on the bus. GUI thread.
  explicit Appearance(QDBusConnection bus, QObject* parent = nullptr, int wait_ms = 1000,
                      Clock clock = steady_clock_ms());

  shell::Scheme scheme() const { return scheme_; }

 signals:
  void changed(shell::Scheme scheme);

 private slots:
  void on_setting_changed(const QString& name_space, const QString& key, const QDBusVariant& value);

 private:
  void set(shell::Scheme s);
  // The portal's value within `deadline`, or nothing (a question still
  // open then is followed).
  std::optional<uint32_t> first_read(const Deadline& deadline);
  // Applies the answer to `call` when it comes, unless a change was
  // announced meanwhile; UnknownMethod to ReadOne asks Read when told to.
  void follow(const QDBusPendingCall& call, bool read_when_unknown);
  // The portal's value as a scheme: no preference leaves it to the GTK theme.
  shell::Scheme from_portal(uint32_t value) const;
  QDBusConnection bus_;
  int wait_ms_;
  Clock clock_;
  shell::Scheme scheme_ = shell::Scheme::none;
  // SettingChanged signals heard so far.
  uint64_t heard_ = 0;
};

// Qt's own widgets (the tray's menu, a text field's menu) in the colours of
// the page's theme for `s`; with no preference, `desktop`, the palette Qt
// chose at start.
QPalette scheme_palette(shell::Scheme s, const QPalette& desktop);
// The application's palette follows `s` from now on: menus already made
// change with it. GUI thread.
void apply_scheme_palette(shell::Scheme s);

// The GTK side of the preference: GTK_THEME, GNOME's gtk-theme setting
// (asked of gsettings only while `deadline` leaves time), settings.ini of
// GTK 3 and 4 in $XDG_CONFIG_HOME (or ~/.config).
shell::Scheme gtk_scheme(const Deadline& deadline);

}  // namespace kelto::platform
