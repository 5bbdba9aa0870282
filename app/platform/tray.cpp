/*
 * Passes the presenter's image, as a pixmap icon, and its tooltip straight to the QSystemTrayIcon
 * it points to.
 */
#include "platform/tray.h"

#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace kelto::platform {

void SystemTraySink::set_image(const QImage& image) { icon_->setIcon(QIcon(QPixmap::fromImage(image))); }

void SystemTraySink::set_tooltip(const QString& text) { icon_->setToolTip(text); }

}  // namespace kelto::platform
