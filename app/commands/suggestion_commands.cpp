// The suggestions against blockers that keep coming back: the list with
// each target in words and the measured effect of the applied ones, a new
// run of the summary agent, and the user's decision on one suggestion.
#include "commands/bodies.h"
#include "commands/project_commands.h"
#include "reports/open_items.h"
#include "settings.h"
#include "shared/paths.h"
#include "shared/time.h"
#include "summary/suggestions.h"

namespace kelto::commands {

Result<Json> suggestions(const Json&) {
  const int64_t offset = local_zone();
  return suggestion_views(suggestions_path(), local_today(offset), offset);
}

Result<Json> make_suggestions(const Json&) {
  const int64_t offset = local_zone();
  const std::string today = local_today(offset);
  const SummaryAgent agent = summary_agent(load_settings());
  auto stored = list_day_reports();
  const std::vector<const Report*> reports = report_pointers(stored);
  auto items = read_open_items();
  auto health = build_project_health(reports, issue_entries(items), today, offset);
  const fs::path path = suggestions_path();
  auto current = read_suggestions(path);
  if (!current) return Error{current.error()};
  // Read like a project's own instruction file: only a regular file of
  // bounded size, so a pipe of that name cannot hang the run.
  auto user_instructions = read_context_file(claude_dir(), "CLAUDE.md");
  auto input = build_suggestion_input(reports, health, *current, user_instructions, today, offset);
  auto run = run_suggestions(input, agent, reports, today, offset, path);
  if (!run) return Error{run.error()};
  return write_suggestion_run(*run);
}

Result<Json> set_suggestion_status(const Json& args) {
  auto done = kelto::set_suggestion_status(suggestions_path(), arg_text(args, "id"), arg_text(args, "status"),
                                           local_today(local_zone()));
  if (!done) return Error{done.error()};
  return Json(nullptr);
}

}  // namespace kelto::commands
