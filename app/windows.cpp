/*
 * Builds the two web windows on a shared base that holds one page view filling the window and
 * turns closing into hiding. The main window is sized against a screen's usable area with a
 * guessed frame, then waits for its first expose to read the real frame margins, refit its least
 * size and, if shell asks, place itself again. Later screen or usable-area changes go through
 * follow_screen, which keeps a single area-changed connection. The popover is frameless and fixed
 * in size, and hides on Escape or on losing focus.
 */
#include "windows.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QWindow>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "shell/main_window.h"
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

// Ignoring the event keeps the widget and its page alive. The signal comes after hide(), so its
// listeners already see the window hidden.
void WebWindow::closeEvent(QCloseEvent* e) {
  e->ignore();
  hide();
  emit hidden_by_close();
}

namespace {

// A usual title bar and border until the window manager tells the real
// ones: on a large screen the window is then placed once, at its full size.
constexpr shell::Margins kGuessedFrame{4, 32, 4, 4};

shell::Rect to_rect(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

shell::Margins margins(const QMargins& m) { return {m.left(), m.top(), m.right(), m.bottom()}; }

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : WebWindow(QStringLiteral("main"), parent),
      frame_(kGuessedFrame) {
  setWindowTitle(QStringLiteral("kelto"));
  resize(shell::MAIN_WIDTH, shell::MAIN_HEIGHT);
  setMinimumSize(shell::MAIN_MIN_WIDTH, shell::MAIN_MIN_HEIGHT);
}

void MainWindow::fit_minimum() {
  const shell::Size least = shell::main_minimum_size(to_rect(area_), frame_);
  setMinimumSize(least.width, least.height);
}

void MainWindow::place_first() {
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  area_ = screen->availableGeometry();
  // The least size first: Qt would raise a smaller geometry to it.
  fit_minimum();
  const shell::Rect r = shell::first_main_geometry(to_rect(area_), kGuessedFrame);
  setGeometry(r.x, r.y, r.width, r.height);
  // The frame is known once the window manager has framed and shown it.
  winId();
  if (QWindow* w = windowHandle()) {
    w->installEventFilter(this);
    connect(w, &QWindow::screenChanged, this, &MainWindow::follow_screen);
    area_changed_ = connect(screen, &QScreen::availableGeometryChanged, this, &MainWindow::follow_screen);
  }
}

// Reached from both the window's screenChanged and the area signal, so the screen is read again
// from the window handle rather than taken from the sender.
void MainWindow::follow_screen() {
  QWindow* w = windowHandle();
  QScreen* screen = w ? w->screen() : nullptr;
  if (!screen) return;
  // Drops the old screen's connection before making the new one, so only the current screen's
  // usable-area changes move the window.
  disconnect(area_changed_);
  area_changed_ = connect(screen, &QScreen::availableGeometryChanged, this, &MainWindow::follow_screen);
  area_ = screen->availableGeometry();
  fit_minimum();
  const QRect outer = frameGeometry();
  // Compares the outer frame, border included, with the area. A window that still fits keeps its
  // size and place.
  if (outer.width() > area_.width() || outer.height() > area_.height()) {
    const shell::Rect r = shell::first_main_geometry(to_rect(area_), frame_);
    setGeometry(r.x, r.y, r.width, r.height);
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* e) {
  auto* w = qobject_cast<QWindow*>(watched);
  if (w && e->type() == QEvent::Expose && w->isExposed()) {
    // Removed at the first expose, so the real frame is read and the placing check runs only once.
    w->removeEventFilter(this);
    frame_ = margins(w->frameMargins());
    fit_minimum();
    if (shell::main_needs_placing(to_rect(area_), frame_, to_rect(geometry()))) {
      const shell::Rect r = shell::first_main_geometry(to_rect(area_), frame_);
      setGeometry(r.x, r.y, r.width, r.height);
    }
  }
  return WebWindow::eventFilter(watched, e);
}

PopoverWindow::PopoverWindow(QWidget* parent) : WebWindow(QStringLiteral("popover"), parent) {
  setWindowTitle(QStringLiteral("kelto"));
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  view()->page()->setBackgroundColor(Qt::transparent);
  setFixedSize(shell::POPOVER_WIDTH, shell::POPOVER_HEIGHT);
}

// Never hidden by focus loss means an invalid timer and false. If it was hidden at t, a click at
// t+120 ms sees true and one at t+300 ms sees false.
bool PopoverWindow::just_hidden() const { return hidden_at_.isValid() && hidden_at_.elapsed() < 300; }

void PopoverWindow::keyPressEvent(QKeyEvent* e) {
  // Only a bare Escape hides the popover; Shift+Escape goes on to the base handler.
  if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
    hide();
    return;
  }
  WebWindow::keyPressEvent(e);
}

void PopoverWindow::changeEvent(QEvent* e) {
  // Activation changes also come when the window gains focus. Only a visible window that is no
  // longer active is hidden.
  if (e->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow()) {
    hide();
    // Only a focus-loss hide starts the timer. An Escape hide leaves just_hidden as it was.
    hidden_at_.start();
  }
  QWidget::changeEvent(e);
}

}  // namespace kelto
