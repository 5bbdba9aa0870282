// The user's settings: one small JSON file in the data folder, loaded anew
// by every reader, checked before every save.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shared/agent.h"
#include "shared/json.h"
#include "shared/result.h"

namespace kelto {

inline constexpr std::array<std::string_view, 3> CLAUDE_MODELS{"sonnet", "opus", "haiku"};
inline constexpr std::array<std::string_view, 2> NOTIFY_OPEN_TARGETS{"kelto", "obsidian"};

std::string default_provider();
std::string default_model();
std::string default_mirror_daily();
std::string default_mirror_weekly();
std::string default_mirror_monthly();
std::string default_notify_open();

// Members in the order in which they are written.
struct Settings {
  std::string provider = default_provider();
  std::string model = default_model();
  std::optional<std::string> codex_model;
  std::optional<std::string> auto_summary_at;  // local "HH:MM"
  bool onboarded = false;
  std::optional<double> monthly_budget;  // US dollars
  bool show_cost = true;
  bool analytics = true;
  std::optional<std::string> mirror_dir;
  std::optional<std::string> obsidian_vault;
  std::string mirror_daily = default_mirror_daily();
  std::string mirror_weekly = default_mirror_weekly();
  std::string mirror_monthly = default_mirror_monthly();
  bool notify = true;
  std::string notify_open = default_notify_open();

  bool operator==(const Settings&) const = default;
};

// The agent that writes reports, and its model (for codex, none means
// Codex's own default).
struct SummaryAgent {
  Agent agent = Agent::claude;
  std::optional<std::string> model;

  bool operator==(const SummaryAgent&) const = default;
};

std::filesystem::path settings_path();

// Never fails: a missing, unreadable or faulty file gives all defaults.
Settings load_settings();

// The settings of one file's text, or nothing when any part of it is faulty.
std::optional<Settings> parse_settings(std::string_view text);

// The record as a JSON object, all fifteen members in order.
json::Json settings_to_json(const Settings& s);
// Two-space indented, no line feed after the closing brace.
std::string serialize_settings(const Settings& s);

// The first failed check's message, in the order the settings view expects.
Status validate_settings(const Settings& s);

// Checks, then replaces settings.json through a temporary file. A failed
// check writes nothing. A file that did not read as settings is kept beside
// it (settings.json.broken-<ms>) before it is replaced, so a hand edit that
// went wrong is never lost.
Status validate_and_save_settings(const Settings& s);

// The one process-wide lock around settings.json. load_settings and
// validate_and_save_settings take it themselves; a command that loads,
// changes and saves holds it across all three so that no other change falls
// between its load and its save. It may be taken again by the holder.
std::unique_lock<std::recursive_mutex> lock_settings();

// Load, change, check and save under the lock: the usual settings command.
Status update_settings(const std::function<void(Settings&)>& change);

std::optional<Agent> parse_provider(std::string_view provider);
SummaryAgent summary_agent(const Settings& s);

}  // namespace kelto
