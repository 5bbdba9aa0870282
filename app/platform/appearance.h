// The desktop's light or dark preference, followed while the app runs: the
// XDG desktop portal's Settings (`org.freedesktop.appearance` `color-scheme`,
// its SettingChanged signal), else the GTK theme. Stands in for the system
// appearance the page's dark theme follows.
#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include "shell/appearance.h"


namespace kelto::platform {

class Appearance : public QObject {
  Q_OBJECT
 public:
  // Reads the preference once, waiting at most `wait_ms` for the portal, so
  // the windows open in the right theme; then listens for changes. GUI
  // thread.
  explicit Appearance(QDBusConnection bus, QObject* parent = nullptr, int wait_ms = 1000);

  shell::Scheme scheme() const { return scheme_; }

 signals:
  void changed(shell::Scheme scheme);

 private slots:
  void on_setting_changed(const QString& name_space, const QString& key, const QDBusVariant& value);

 private:
  void set(shell::Scheme s);
  // The GTK theme's word when the portal has none.
  shell::Scheme fallback() const;

  QDBusConnection bus_;
  shell::Scheme scheme_ = shell::Scheme::none;
};

// The GTK side of the preference: GTK_THEME, GNOME's gtk-theme setting,
// settings.ini of GTK 3 and 4 in $XDG_CONFIG_HOME (or ~/.config).
shell::Scheme gtk_scheme();

}  // namespace kelto::platform
