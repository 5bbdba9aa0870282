// The running shell: both windows, the menu-bar icon with its menu, count and
// spinner, the bridges, and what the commands ask of the desktop.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <QMap>
#include <QObject>
#include <QTimer>

#include "bridge.h"
#include "commands/shell_hooks.h"
#include "platform/appearance.h"
#include "platform/folder_picker.h"
#include "platform/notifier.h"
#include "platform/tray.h"
#include "shell/spinner.h"
#include "tray_presenter.h"
#include "windows.h"

class QMenu;
class QSystemTrayIcon;

namespace kelto {

class ShellApp : public QObject, public commands::ShellHooks {
  Q_OBJECT
 public:
  // `quit` ends the process; it is handed in so tests and the entry point
  // decide how.
  explicit ShellApp(std::function<void()> quit, QObject* parent = nullptr);
  ~ShellApp() override;

  // Windows, icon, spinner and the count loop; the main window is shown
  // unless `window` is false (a start from the login entry) and a tray is
  // there to open it from.
  void start(bool window = true);

  void show_main(const std::optional<std::string>& screen) override;
  Status open_external(const std::string& target) override;
  Status reveal(const std::string& absolute_path) override;
  Status print_main_to_pdf(PdfDone done) override;

  // Starts the installed program again and ends this one; answers only when
  // it could not. Set by the entry point, which owns the instance lock.
  void set_restart(std::function<Status()> restart) { restart_ = std::move(restart); }
  void emit_event(const std::string& window, const std::string& name, const std::string& payload_json) override;
  void send_notification(const std::string& title, const std::string& body, ReportKind kind,
                         const std::string& key) override;
  Status start_program(const std::vector<std::string>& argv) override;

  void toggle_popover();
  // Shows the popover next to the pointer (placed anew) and gives it the
  // focus; the tray's left click and its menu item both come here.
  void show_popover();
  // `target`: a window label, or empty for every window.
  void send_event(const QString& target, const QString& name, const QString& payload_json);

  MainWindow* main_window() const { return main_; }
  platform::Notifier* notifier() const { return notifier_; }
  PopoverWindow* popover() const { return popover_; }

 private:
  Bridge* attach_bridge(WebWindow* w);
  std::optional<commands::Answer> native_call(WebWindow* w, const QString& name, const commands::Json& args,
                                              Bridge::Later later);
  void spin();
  // The desktop's preference to the pages and the tray glyph.
  void apply_scheme(shell::Scheme scheme);
  bool dark_panel() const;
  void start_count_loop();
  void start_next_print();
  void start_scheduler();
  // Runs `work` on the GUI thread and waits for it when called elsewhere:
  // processes and windows belong to that thread.
  Status on_gui_thread(const std::function<Status()>& work);

  std::function<void()> quit_;
  std::function<Status()> restart_;
  MainWindow* main_ = nullptr;
  PopoverWindow* popover_ = nullptr;
  QMap<QString, Bridge*> bridges_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  std::unique_ptr<platform::SystemTraySink> sink_;
  std::unique_ptr<TrayPresenter> presenter_;
  shell::SpinnerClock clock_;
  QTimer spin_timer_;
  // Prints of the main page waiting for the one before them to end: the
  // page prints one PDF at a time. GUI thread only.
  std::deque<PdfDone> pdf_queue_;
  bool printing_ = false;
  platform::Notifier* notifier_ = nullptr;
  platform::FolderPicker* picker_ = nullptr;
  platform::Appearance* appearance_ = nullptr;
};

}  // namespace kelto
