#include "windows.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "shell/popover.h"
#include "web.h"

namespace kelto {

WebWindow::WebWindow(const QString& label, QWidget* parent) : QWidget(parent), label_(label) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = web::make_view(label, this);
  layout->addWidget(view_);
  // A page's window.close() hides the window like its close button.
  connect(view_->page(), &QWebEnginePage::windowCloseRequested, this, &QWidget::close);
}

void WebWindow::closeEvent(QCloseEvent* e) {
  e->ignore();
  hide();
  emit hidden_by_close();
}

MainWindow::MainWindow(QWidget* parent) : WebWindow(QStringLiteral("main"), parent) {
  setWindowTitle(QStringLiteral("Kelto"));
  resize(1080, 760);
  setMinimumSize(720, 480);
}

PopoverWindow::PopoverWindow(QWidget* parent) : WebWindow(QStringLiteral("popover"), parent) {
  setWindowTitle(QStringLiteral("Kelto"));
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  view()->page()->setBackgroundColor(Qt::transparent);
  setFixedSize(shell::POPOVER_WIDTH, shell::POPOVER_HEIGHT);
}

bool PopoverWindow::just_hidden() const { return hidden_at_.isValid() && hidden_at_.elapsed() < 300; }

void PopoverWindow::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
    hide();
    return;
  }
  WebWindow::keyPressEvent(e);
}

void PopoverWindow::changeEvent(QEvent* e) {
  if (e->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow()) {
    hide();
    hidden_at_.start();
  }
  QWidget::changeEvent(e);
}

}  // namespace kelto
