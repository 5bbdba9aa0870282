// The settings commands: each loads the settings, changes its own fields
// and saves them under the settings lock, so two commands at once never
// undo each other's change; all but finish_onboarding answer a fresh view.
#include <cmath>
#include <limits>

#include "commands/bodies.h"
#include "commands/settings_view.h"
#include "safe_write.h"
#include "shared/file_failure.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace kelto::commands {

namespace {

Result<Json> change_then_view(const std::function<void(Settings&)>& change) {
  auto outcome =
      save_outcome(files::explain_file_failure(settings_path(), files::FileOp::change, update_settings(change)));
  if (!outcome) return Error{outcome.error()};
  return settings_view_answer(*outcome);
}

}  // namespace

Result<Json> get_settings(const Json&) { return settings_view_answer(); }

Result<Json> save_settings(const Json& args) {
  std::string provider = arg_text(args, "provider");
  std::string model = arg_text(args, "model");
  std::optional<std::string> codex_model;
  if (auto given = arg_opt_text(args, "codexModel")) {
    std::string_view trimmed = text::trim(*given);
    if (!trimmed.empty()) codex_model = std::string(trimmed);
  }
  std::optional<std::string> at = arg_opt_text(args, "autoSummaryAt");
  if (at && at->empty()) at.reset();
  return change_then_view([&](Settings& s) {
    s.provider = provider;
    s.model = model;
    s.codex_model = codex_model;
    s.auto_summary_at = at;
  });
}

// A number too large for a double (1e400) reads as infinite; it is kept as
// such so that the check refuses it instead of it clearing the budget.
Result<Json> save_usage_settings(const Json& args) {
  std::optional<double> budget;
  if (const Json* v = json::member(args, "monthlyBudget"); v && !v->is_null())
    budget = arg_opt_number(args, "monthlyBudget").value_or(std::numeric_limits<double>::infinity());
  bool show_cost = arg_bool(args, "showCost");
  return change_then_view([&](Settings& s) {
    s.monthly_budget = budget;
    s.show_cost = show_cost;
  });
}

Result<Json> save_analytics(const Json& args) {
  bool on = arg_bool(args, "on");
  return change_then_view([&](Settings& s) { s.analytics = on; });
}

Result<Json> save_notify(const Json& args) {
  bool notify = arg_bool(args, "notify");
  std::string open = arg_text(args, "open");
  return change_then_view([&](Settings& s) {
    s.notify = notify;
    s.notify_open = open;
  });
}

Result<Json> finish_onboarding(const Json&) {
  if (auto s = update_settings([](Settings& settings) { settings.onboarded = true; }); !s) return Error{s.error()};
  return Json(nullptr);
}

namespace {

std::string excluded_file_text(const std::vector<std::string>& list, std::string_view home) {
  std::string out;
  for (const auto& entry : expand_home(list, home)) {
    out += entry;
    out.push_back('\n');
  }
  if (out.empty()) out.push_back('\n');
  return out;
}

}  // namespace

// kelto-hook reads this file on every agent event: it is replaced whole
// through a rename, so the hook never sees half a list.
Result<Json> save_excluded(const Json& args) {
  std::optional<std::string> warning;
  {
    auto lock = lock_settings();
    if (auto s = files::create_dirs(data_dir()); !s)
      return files::explain_file_failure(data_dir(), files::FileOp::make_folder, Error{s.error()});
    std::string home;
    (void)env_get("HOME", &home);
    auto outcome = save_outcome(
        files::explain_file_failure(excluded_list_path(), files::FileOp::change,
                                    write_atomic(excluded_list_path(), excluded_file_text(arg_texts(args, "list"), home))));
    if (!outcome) return Error{outcome.error()};
    warning = std::move(*outcome);
  }
  return settings_view_answer(std::move(warning));
}

}  // namespace kelto::commands
