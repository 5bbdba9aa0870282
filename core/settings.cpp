/*
 * Reads, checks and writes the user's settings file. Reading goes through parse_settings, where
 * the whole file is refused if any one field is wrong, and load_settings then falls back to
 * defaults. Saving runs validate_settings first, then, under the recursive settings lock, copies a
 * file that does not parse aside and replaces it through write_atomic. update_settings holds the
 * same lock across load, change and save; load_settings and validate_and_save_settings take it
 * again inside.
 */
#include "settings.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "safe_write.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/side_names.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

// The member initializers of Settings call these, so Settings{} and every fallback in
// load_settings carry exactly these values.
std::string default_provider() { return "claude"; }
std::string default_model() { return "sonnet"; }
std::string default_mirror_daily() { return "daily"; }
std::string default_mirror_weekly() { return "weekly"; }
std::string default_mirror_monthly() { return "monthly"; }
std::string default_notify_open() { return "kelto"; }

fs::path settings_path() { return data_dir() / "settings.json"; }

namespace {

using json::Json;

// A function-local static, built on first use. It is recursive because update_settings holds it
// while the load and save it calls lock it again.
std::recursive_mutex& settings_mutex() {
  static std::recursive_mutex m;
  return m;
}

using json::read_bool;
using json::read_opt_number;
using json::read_opt_text;
using json::read_text;

// An unset optional is written as JSON null rather than left out, so every key is always present
// in the written file.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool has_whitespace(std::string_view s) {
  // Steps one decoded character at a time by the length decode_at reports, so a whitespace
  // character spelled in several bytes is matched whole.
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (text::is_whitespace(text::decode_at(s, i, &len))) return true;
    i += len;
  }
  return false;
}

// "HH:MM"; each field is read as an unsigned decimal, so "+7" counts as 7.
bool valid_time_of_day(std::string_view t) {
  if (t.size() != 5 || t[2] != ':') return false;
  auto h = text::parse_u32(t.substr(0, 2));
  auto m = text::parse_u32(t.substr(3, 2));
  // For example "12:30" gives h=12 and m=30 and passes, while "24:00" fails on the hour.
  return h && m && *h <= 23 && *m < 60;
}

// Accepts only a relative path. It refuses a leading '/' or '~', any backslash, and any "." or
// ".." part. "daily/notes" passes, "a/../b" fails at "..", and empty parts such as "a//b" pass.
bool stays_inside(std::string_view pattern) {
  if (pattern.empty()) return true;
  if (pattern.front() == '/' || pattern.front() == '~') return false;
  if (pattern.find('\\') != std::string_view::npos) return false;
  size_t i = 0;
  while (true) {
    size_t j = pattern.find('/', i);
    std::string_view part = pattern.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (part == "." || part == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

// Keeps a settings file that did not read aside before it is replaced.
void keep_broken_file(const fs::path& path) {
  auto old = files::read_file(path);
  // Only a readable, non-blank file that fails parse_settings is copied; a valid or missing file
  // is left to be replaced as is.
  if (!old || text::trim(*old).empty() || parse_settings(*old)) return;
  const std::string name = path.filename().native();
  uint64_t ms = now_ms();
  std::error_code ec;
  // Moves forward one millisecond until the broken-file name is free, counting a dangling link as
  // taken. The copy keeps the original mode (0600 when unknown), and its result is ignored, so the
  // save goes on either way.
  while (fs::exists(fs::symlink_status(path.parent_path() / files::side_name(name, files::Side::broken, {.ms = ms}), ec)))
    ++ms;
  auto mode = files::file_mode(path);
  (void)files::write_through_temp(path.parent_path() / files::side_name(name, files::Side::broken, {.ms = ms}),
                                  path.parent_path() / files::side_name(name, files::Side::broken_temp, {.ms = ms}),
                                  *old, mode ? *mode : 0600, true);
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  Settings s;
  // Reads the keys in Settings order. The && chain stops at the first failed read, and then the
  // whole text is refused.
  bool ok = read_text(o, "provider", s.provider) && read_text(o, "model", s.model) &&
            read_opt_text(o, "codex_model", s.codex_model) && read_opt_text(o, "auto_summary_at", s.auto_summary_at) &&
            read_bool(o, "onboarded", s.onboarded) && read_opt_number(o, "monthly_budget", s.monthly_budget) &&
            read_bool(o, "show_cost", s.show_cost) && read_bool(o, "analytics", s.analytics) &&
            read_opt_text(o, "mirror_dir", s.mirror_dir) && read_opt_text(o, "obsidian_vault", s.obsidian_vault) &&
            read_text(o, "mirror_daily", s.mirror_daily) && read_text(o, "mirror_weekly", s.mirror_weekly) &&
            read_text(o, "mirror_monthly", s.mirror_monthly) && read_bool(o, "notify", s.notify) &&
            read_text(o, "notify_open", s.notify_open);
  if (!ok) return std::nullopt;
  return s;
}

Settings load_settings() {
  auto lock = lock_settings();
  auto text = files::read_file(settings_path());
  if (!text) return Settings{};
  return parse_settings(*text).value_or(Settings{});
}

Json settings_to_json(const Settings& s) {
  Json o = Json::object();
  o["provider"] = s.provider;
  o["model"] = s.model;
  o["codex_model"] = opt_text(s.codex_model);
  o["auto_summary_at"] = opt_text(s.auto_summary_at);
  o["onboarded"] = s.onboarded;
  // A NaN or infinite budget is written as null, since JSON has no spelling for those values.
  o["monthly_budget"] =
      s.monthly_budget && std::isfinite(*s.monthly_budget) ? Json(*s.monthly_budget) : Json(nullptr);
  o["show_cost"] = s.show_cost;
  o["analytics"] = s.analytics;
  o["mirror_dir"] = opt_text(s.mirror_dir);
  o["obsidian_vault"] = opt_text(s.obsidian_vault);
  o["mirror_daily"] = s.mirror_daily;
  o["mirror_weekly"] = s.mirror_weekly;
  o["mirror_monthly"] = s.mirror_monthly;
  o["notify"] = s.notify;
  o["notify_open"] = s.notify_open;
  return o;
}

std::string serialize_settings(const Settings& s) { return json::dump_pretty(settings_to_json(s)); }

// Checks run in a fixed order, and only the first failure's message reaches the caller.
Status validate_settings(const Settings& s) {
  if (!parse_provider(s.provider)) return err(fmt::format("unknown provider {}", s.provider));
  if (!one_of(CLAUDE_MODELS, s.model)) return err(fmt::format("unknown model {}", s.model));
  if (s.codex_model && (text::trim(*s.codex_model).empty() || has_whitespace(*s.codex_model)))
    return err("Codex model must be one word, or unset for its default");
  if (s.auto_summary_at && !valid_time_of_day(*s.auto_summary_at))
    return err(fmt::format("time must be HH:MM, got {}", *s.auto_summary_at));
  // Written as a negation so that NaN, for which every comparison is false, is refused along with
  // 0 and negative amounts.
  if (s.monthly_budget && !(std::isfinite(*s.monthly_budget) && *s.monthly_budget > 0))
    // The one refusal here that typing reaches (a budget of 0): said in the
    // user's words, with the way to have no budget at all.
    return err("월 예산은 0보다 큰 금액이어야 합니다. 예산을 두지 않으려면 칸을 비우고 저장하세요.");
  if (!one_of(NOTIFY_OPEN_TARGETS, s.notify_open))
    return err(fmt::format("unknown notification target {}", s.notify_open));
  // Only mirror_dir must be absolute; obsidian_vault is not checked here.
  if (s.mirror_dir && (s.mirror_dir->empty() || s.mirror_dir->front() != '/'))
    return err(fmt::format("folder must be an absolute path, got {}", *s.mirror_dir));
  for (const std::string* p : {&s.mirror_daily, &s.mirror_weekly, &s.mirror_monthly})
    if (!stays_inside(*p)) return err(fmt::format("folder must stay inside the mirror folder, got {}", *p));
  return {};
}

Status validate_and_save_settings(const Settings& s) {
  // Validation runs before the lock is taken, so a refused change never touches the file.
  auto ok = validate_settings(s);
  if (!ok) return ok;
  auto lock = lock_settings();
  fs::path path = settings_path();
  // The broken copy must be taken before write_atomic, which would otherwise overwrite the only
  // copy of that text.
  keep_broken_file(path);
  return write_atomic(path, serialize_settings(s));
}

std::unique_lock<std::recursive_mutex> lock_settings() { return std::unique_lock<std::recursive_mutex>(settings_mutex()); }

Status update_settings(const std::function<void(Settings&)>& change) {
  auto lock = lock_settings();
  Settings s = load_settings();
  // The callback edits a freshly loaded copy while the lock is held, so no other save can fall
  // between this load and this save.
  change(s);
  return validate_and_save_settings(s);
}

std::optional<Agent> parse_provider(std::string_view provider) {
  if (provider == "claude") return Agent::claude;
  if (provider == "codex") return Agent::codex;
  return std::nullopt;
}

SummaryAgent summary_agent(const Settings& s) {
  // Any provider other than "codex", including an unknown one, falls back to claude with its
  // model.
  if (parse_provider(s.provider) == Agent::codex) return SummaryAgent{Agent::codex, s.codex_model};
  return SummaryAgent{Agent::claude, s.model};
}

}  // namespace kelto
