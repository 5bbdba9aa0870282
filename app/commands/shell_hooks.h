// What a command needs of the desktop shell: windows, the opener and the file
// manager. The Qt layer installs the real ones; tests install a fake.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shared/result.h"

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
};

// Not owned. nullptr (as in a headless run) makes the commands that need
// the shell reject the call.
void set_shell_hooks(ShellHooks* hooks);
ShellHooks* shell_hooks();

}  // namespace kelto::commands
