/*
 * Builds the status-line commands kelto writes into Claude Code settings, each running the hook
 * program's statusline mode behind an executable check, and puts statusline.json back after a
 * failed settings change.
 */
#include "agents/statusline.h"

#include "shared/statusline_state.h"
#include "shared/text.h"

namespace kelto {

namespace {

std::string guarded(const std::filesystem::path& program, std::string_view args) {
  std::string q = shell_word_for_path(program);
  // With the trailing || true, a missing or failing program still ends the command with success.
  std::string out = "[ -x " + q + " ] && " + q + " statusline";
  out += args;
  out += " || true ";
  out += STATUSLINE_MARKER;
  return out;
}

}  // namespace

Status change_then_record_what_stands(const std::function<Status()>& change, const std::function<bool()>& stands) {
  Saved before = load_statusline_state();
  Status s = change();
  if (s || stands()) return s;
  // Saved back only when the change altered the record; the change's own error is what returns.
  if (load_statusline_state() != before) (void)save_statusline_state(before);
  return s;
}

std::string user_statusline_command(const std::filesystem::path& program) { return guarded(program, ""); }

std::string project_statusline_command(std::string_view folder, const std::filesystem::path& program) {
  return guarded(program, " --project " + shell_quote(folder));
}

}  // namespace kelto
