// What a command needs of the desktop shell: windows, the opener and the file
// manager, events to the page, notifications. The Qt layer installs the real
// ones; tests install a fake.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/result.h"
#include "summary/schedule.h"

namespace kelto::commands {

class ShellHooks {
 public:
  virtual ~ShellHooks() = default;
  // Hides the popover and brings the main window forward; a screen name is
  // sent to the page as the event "navigate". Called on the GUI thread.
  virtual void show_main(const std::optional<std::string>& screen) = 0;
  // Opens an address or a path with the desktop's default handler; fails only
  // when the handler cannot be started, with the system's text.
  virtual Status open_external(const std::string& target) = 0;
  // Shows an absolute path in the file manager.
  virtual Status reveal(const std::string& absolute_path) = 0;
  // Posts one print of the main window's page, as it shows now, to the GUI
  // thread and returns without waiting. `done` is called there with the PDF
  // bytes (empty when the print failed) or the text of a print that could
  // not start; dropping it uncalled counts as no result. Called on a worker
  // thread. Fails only when there is no main window ("main window is gone")
  // or the job cannot be posted.
  using PdfDone = std::function<void(Result<std::string> pdf)>;
  virtual Status print_main_to_pdf(PdfDone done);
  // Sends an event to the page of the window `window` ("main"). Any thread;
  // a failure is ignored.
  virtual void emit_event(const std::string& window, const std::string& name, const std::string& payload_json) {
    (void)window, (void)name, (void)payload_json;
  }
  // Shows a system notification about a report and returns at once, from
  // any thread. A click on it comes back on the GUI thread as
  // on_notification_click with the same kind and key; sending fails quietly.
  virtual void send_notification(const std::string& title, const std::string& body, ReportKind kind,
                                 const std::string& key) {
    (void)title, (void)body, (void)kind, (void)key;
  }
  // Starts a program with an argument list and does not wait for it; only a
  // failure to start it is reported, with the system's text.
  virtual Status start_program(const std::vector<std::string>& argv) {
    (void)argv;
    return err("프로그램을 실행할 수 없습니다");
  }
};

// Not owned. nullptr (as in a headless run) makes the commands that need
// the shell reject the call.
void set_shell_hooks(ShellHooks* hooks);
ShellHooks* shell_hooks();
// The installed hooks, or the rejection of a command that needs a window.
Result<ShellHooks*> need_shell();

}  // namespace kelto::commands
