// The two windows. Closing either only hides it: its page and state stay.
#pragma once

#include <QElapsedTimer>
#include <QWidget>

#include "shell/main_window.h"

class QWebEngineView;

namespace kelto {

class WebWindow : public QWidget {
  Q_OBJECT
 public:
  WebWindow(const QString& label, QWidget* parent = nullptr);
  QWebEngineView* view() const { return view_; }
  const QString& label() const { return label_; }

 signals:
  void hidden_by_close();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  QString label_;
  QWebEngineView* view_;
};

class MainWindow : public WebWindow {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);
  // Before the first showing: sized and placed for the usable area of the
  // screen the pointer is on, its frame guessed; placed again once the
  // window manager has framed it, if the real frame asks for that.
  void place_first();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  // Its least size for the usable area and the frame: never more than the
  // area holds, so that a maximised window fits it too.
  void fit_minimum();
  // The window's screen or that screen's usable area changed (a panel
  // came, the window went to another screen): the least size follows, and
  // a window now larger than the area is placed inside it again.
  void follow_screen();

  QRect area_;
  shell::Margins frame_;
  QMetaObject::Connection area_changed_;
};

// Frameless, on top, never in the task bar; hides when it loses the focus
// and on Escape.
class PopoverWindow : public WebWindow {
  Q_OBJECT
 public:
  explicit PopoverWindow(QWidget* parent = nullptr);
  // True for a moment after the focus loss hid it: the click on the tray
  // icon that took the focus away must not show it again at once.
  bool just_hidden() const;

 protected:
  void changeEvent(QEvent* e) override;
  // Escape, whether the page has the focus (the view hands on the keys its
  // page leaves alone) or the window itself.
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QElapsedTimer hidden_at_;
};

}  // namespace kelto
