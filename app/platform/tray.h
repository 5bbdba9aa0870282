// The menu-bar icon as the presenter sees it: an image and a tooltip. The
// Linux one is a QSystemTrayIcon; tests use a recording fake.
#pragma once

#include <QImage>
#include <QString>

class QSystemTrayIcon;

namespace kelto::platform {

class TraySink {
 public:
  virtual ~TraySink() = default;
  virtual void set_image(const QImage& image) = 0;
  virtual void set_tooltip(const QString& text) = 0;
};

class SystemTraySink : public TraySink {
 public:
  explicit SystemTraySink(QSystemTrayIcon* icon) : icon_(icon) {}
  void set_image(const QImage& image) override;
  void set_tooltip(const QString& text) override;

 private:
  QSystemTrayIcon* icon_;
};

}  // namespace kelto::platform
