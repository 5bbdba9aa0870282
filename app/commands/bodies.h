// Command bodies, one group per file. A command whose body is not built yet
// stands in the table with no body and is rejected by name.
#pragma once

#include "commands/dispatch.h"

namespace kelto::commands {

// quick_commands.cpp
Result<Json> today(const Json& args);
Result<Json> open_main(const Json& args);
Result<Json> reveal(const Json& args);
Result<Json> open_download(const Json& args);

// board_commands.cpp
Result<Json> board_now(const Json& args);
Result<Json> waiting(const Json& args);
Result<Json> ack_session(const Json& args);
Result<Json> session_tail(const Json& args);
Result<Json> last_events(const Json& args);

// usage_commands.cpp
Result<Json> usage_report(const Json& args);
Result<Json> usage_limits(const Json& args);

// report_commands.cpp
// Answered as the stored form's text, written straight from the records.
Result<std::string> day_report(const Json& args);
Result<std::string> week_report(const Json& args);
Result<std::string> month_report(const Json& args);
Result<Json> list_reports(const Json& args);
Result<Json> backfill(const Json& args);
// summaries.cpp: the report runs under way, whoever started them.
Result<Json> running_reports(const Json& args);

// settings_commands.cpp
Result<Json> get_settings(const Json& args);
Result<Json> save_settings(const Json& args);
Result<Json> save_usage_settings(const Json& args);
Result<Json> save_analytics(const Json& args);
Result<Json> save_notify(const Json& args);
Result<Json> save_excluded(const Json& args);
Result<Json> finish_onboarding(const Json& args);

// setup_commands.cpp
Result<Json> set_hooks(const Json& args);
Result<Json> set_statusline(const Json& args);
Result<Json> set_project_statusline(const Json& args);
Result<Json> environment(const Json& args);
Result<Json> codex_models(const Json& args);

// open_item_commands.cpp
Result<Json> open_items(const Json& args);
Result<Json> close_open_item(const Json& args);

// report_export.cpp
Result<Json> export_markdown(const Json& args);
Result<Json> export_pdf(const Json& args);

// project_commands.cpp
Result<Json> projects(const Json& args);
Result<Json> project_days(const Json& args);
Result<Json> projects_health(const Json& args);
Result<Json> classify_blockers(const Json& args);

// suggestion_commands.cpp
Result<Json> suggestions(const Json& args);
Result<Json> make_suggestions(const Json& args);
Result<Json> set_suggestion_status(const Json& args);
// notify_commands.cpp
Result<Json> test_notification(const Json& args);
Result<Json> open_notification_settings(const Json& args);

// mirror_commands.cpp
Result<Json> mirror_vaults(const Json& args);
Result<Json> save_mirror(const Json& args);
Result<Json> resave_mirror(const Json& args);
Result<Json> open_mirror_dir(const Json& args);
Result<Json> open_vault(const Json& args);

}  // namespace kelto::commands
