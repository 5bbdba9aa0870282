/*
 * Builds the settings screen's view by reading each source afresh each time: the settings, the
 * excluded list, the hook status per agent, the hook program's copy, the status line state, the
 * note mirror, project status lines, untrusted Codex hooks and stranded settings saves.
 * build_settings_snapshot_at gathers these into a SettingsView, serialize_settings_view turns it
 * into the JSON object the page reads, and settings_view_answer joins the two and adds a command's
 * warning. save_outcome sorts a save's Status into nothing, a warning or an error; the settings
 * commands pass its warning on to settings_view_answer.
 */
#include "commands/settings_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "shared/files.h"
#include "shared/user_file_change.h"
#include "shared/paths.h"
#include "shared/statusline_state.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto::commands {

namespace {

// Makes one entry for claude, then one for codex. Claude counts as present when its folder is a
// folder, and codex when at least one Codex home is found. Each status goes under the agent whose
// name it carries, so a status naming neither agent is dropped.
std::vector<AgentHooks> agent_hooks(const std::vector<HookStatus>& statuses) {
  std::vector<AgentHooks> out;
  for (const char* agent : {"claude", "codex"}) {
    AgentHooks a;
    a.agent = agent;
    a.present = a.agent == "claude" ? is_folder(claude_dir()) : !codex_homes().empty();
    for (const auto& s : statuses)
      if (s.agent == a.agent) a.targets.push_back(s);
    out.push_back(std::move(a));
  }
  return out;
}

// A mirror folder that is missing can still be made at the next write as
// long as its parent is there; only both missing count as gone.
bool mirror_folder_gone(const std::string& dir) {
  fs::path p(dir);
  if (metadata_readable(p)) return false;
  fs::path parent = p.parent_path();
  // A bare name such as "notes" has an empty parent, and the root is its own parent; neither has a
  // folder above to check, so both count as gone.
  if (parent.empty() || parent == p) return true;
  return !metadata_readable(parent);
}

// Declared ahead so build_settings_snapshot_at can call it; it is defined at the end of the file.
MirrorView build_mirror_view(const Settings& s, const std::string& today);

// Null both when no vault is chosen and when the chosen one is not in Obsidian's list.
Json vault_json(const std::optional<ObsidianVault>& v) {
  if (!v) return Json(nullptr);
  return Json{{"id", v->id}, {"name", v->name}, {"path", v->path}};
}

// Optional fields become null, and each elsewhere entry is renamed from folder/count to dir/notes
// for the page.
Json mirror_json(const MirrorView& m) {
  Json o = Json::object();
  o["dir"] = json::or_null(m.dir);
  o["vault"] = vault_json(m.vault);
  o["vault_missing"] = m.vault_missing;
  o["last_error"] = json::or_null(m.last_error);
  o["failed"] = m.failed;
  o["notes"] = m.notes;
  o["beside"] = m.beside;
  o["stranded"] = m.stranded;
  o["last_saved"] = json::or_null(m.last_saved);
  o["samples"] = m.samples;
  Json elsewhere = Json::array();
  for (const auto& e : m.elsewhere) elsewhere.push_back(Json{{"dir", e.folder}, {"notes", e.count}});
  o["elsewhere"] = std::move(elsewhere);
  return o;
}

}  // namespace

// Compares the base's non-empty components with the front of the path's. For example, path
// "/home/a/Vault/kelto" and base "/home/a/Vault/" give "kelto", while base "/home/a/Vau" gives
// nothing because "Vau" is not "Vault". An empty base is refused outright.
std::optional<std::string> path_inside(const fs::path& path, const fs::path& base) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p)
      if (!c.empty()) out.push_back(c.native());
    return out;
  };
  std::vector<std::string> whole = parts(path), front = parts(base);
  if (front.empty() || front.size() > whole.size() || !std::equal(front.begin(), front.end(), whole.begin()))
    return std::nullopt;
  std::string rest;
  for (size_t i = front.size(); i < whole.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += whole[i];
  }
  return text::lossy_utf8(rest);
}

// stat follows links, so a link whose target is gone counts as not readable.
bool metadata_readable(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_folder(const fs::path& p) {
  // The error_code form turns an unreadable path into false instead of an exception.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

namespace {

// Null when the settings file gives no object or has no statusLine member.
Json user_statusline_now() {
  auto root = read_json_file(claude_settings_path());
  const Json* line = root && root->is_object() ? json::member(*root, "statusLine") : nullptr;
  return line ? *line : Json(nullptr);
}

// Only a line with a text command that is_own_statusline does not claim counts as the user's.
bool users_own_line(const Json& line) {
  const Json* command = json::member(line, "command");
  return command && command->is_string() && !is_own_statusline(line);
}

// A disabled saved state is "off" whatever the file holds. When it is enabled but the file's line
// is not kelto's, the state is "disconnected".
std::string state_name(const Saved& saved, const Json& line) {
  if (!saved.enabled) return "off";
  return is_own_statusline(line) ? "on" : "disconnected";
}

}  // namespace

std::string statusline_state_name() { return state_name(load_statusline_state(), user_statusline_now()); }

// The agents' files and the wrapped projects' settings, each once.
static std::vector<std::string> stranded_settings_saves(const Saved& saved) {
  std::vector<fs::path> files_of;
  for (const auto& t : hook_config_targets()) files_of.push_back(t.path);
  for (const auto& [folder, wrap] : saved.projects) files_of.push_back(fs::path(folder) / ".claude" / "settings.local.json");
  std::vector<std::string> out;
  for (const auto& f : files_of)
    for (const auto& p : files::stranded_swaps_at(f)) out.push_back(text::lossy_utf8(p.native()));
  // Sorting and then unique removes a swap path reached through two of the listed files, so each
  // is told once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

SettingsView build_settings_snapshot_at(uint64_t now, int64_t offset_seconds) {
  SettingsView v;
  fs::path program = hook_program_path();
  // Loaded before the mirror view, which reads v.settings.
  v.settings = load_settings();
  v.models.assign(CLAUDE_MODELS.begin(), CLAUDE_MODELS.end());
  v.excluded = read_excluded_list();
  v.agents = agent_hooks(hook_status(program));
  v.data_dir = text::lossy_utf8(data_dir().native());
  v.hook_binary = text::lossy_utf8(program.native());
  v.hook_binary_present = metadata_readable(program);
  // Each file read once: the view is built at every settings command.
  Saved saved = load_statusline_state();
  const Json line = user_statusline_now();
  v.statusline = state_name(saved, line);
  v.statusline_had_original = !saved.original.is_null();
  v.statusline_user_line = users_own_line(line);
  v.statusline_show_line = saved.show_line;
  // The local day comes from the instant and the offset, so the mirror samples name the user's
  // today and not UTC's.
  std::string today = local_date(now, offset_seconds);
  v.mirror = build_mirror_view(v.settings, today);
  v.statusline_projects = list_statusline_projects(now);
  v.codex_untrusted = codex_untrusted_hooks();
  v.settings_stranded = stranded_settings_saves(saved);
  return v;
}

// The same view at the current moment in the local zone.
SettingsView build_settings_snapshot() { return build_settings_snapshot_at(now_ms(), local_zone()); }

Json serialize_settings_view(const SettingsView& v) {
  Json o = Json::object();
  o["settings"] = settings_to_json(v.settings);
  o["models"] = v.models;
  o["excluded"] = v.excluded;
  Json agents = Json::array();
  for (const auto& a : v.agents) {
    Json targets = Json::array();
    for (const auto& t : a.targets) targets.push_back(hook_status_json(t));
    agents.push_back(Json{{"agent", a.agent}, {"present", a.present}, {"targets", std::move(targets)}});
  }
  o["agents"] = std::move(agents);
  o["data_dir"] = v.data_dir;
  o["hook_binary"] = v.hook_binary;
  o["hook_binary_present"] = v.hook_binary_present;
  o["statusline"] = v.statusline;
  o["statusline_had_original"] = v.statusline_had_original;
  o["statusline_user_line"] = v.statusline_user_line;
  o["statusline_show_line"] = v.statusline_show_line;
  o["mirror"] = mirror_json(v.mirror);
  Json projects = Json::array();
  for (const auto& p : v.statusline_projects) projects.push_back(statusline_project_json(p));
  o["statusline_projects"] = std::move(projects);
  Json untrusted = Json::array();
  for (const auto& t : v.codex_untrusted) untrusted.push_back(codex_hook_trust_json(t));
  o["codex_hooks_untrusted"] = std::move(untrusted);
  o["settings_stranded"] = v.settings_stranded;
  return o;
}

Result<Json> settings_view_answer(std::optional<std::string> warning) {
  Json view = serialize_settings_view(build_settings_snapshot());
  // The warning key is always present; it is null when the save needs no warning.
  view["warning"] = json::or_null(warning);
  return view;
}

// Three outcomes: a clean save gives an empty optional; a save that is in place but whose flush
// failed gives its error text as a warning; any other failure becomes the command's error.
Result<std::optional<std::string>> save_outcome(const Status& saved) {
  if (saved) return std::optional<std::string>();
  if (saved.in_place()) return std::optional<std::string>(saved.error());
  return Error{saved.error()};
}

namespace {

MirrorView build_mirror_view(const Settings& s, const std::string& today) {
  MirrorView m;
  m.dir = s.mirror_dir;
  bool vault_not_found = false;
  if (s.obsidian_vault) {
    // An unreadable list is an empty one; its note is for the chooser only.
    VaultList list = list_obsidian_vaults(obsidian_vaults_file());
    for (auto& v : list.vaults)
      if (v.id == *s.obsidian_vault) {
        m.vault = std::move(v);
        break;
      }
    // Only a chosen vault id that Obsidian's list does not hold counts as not found; with no vault
    // chosen this stays false.
    vault_not_found = !m.vault;
  }
  // A missing vault is told either when the chosen vault is unlisted or when both the mirror
  // folder and its parent cannot be read.
  m.vault_missing = vault_not_found || (s.mirror_dir && mirror_folder_gone(*s.mirror_dir));

  // Inside the connected vault the samples read as paths in the vault.
  std::string prefix;
  // With mirror_dir "/home/a/Vault/kelto" inside vault "/home/a/Vault", the prefix is "kelto", so
  // a sample "note.md" is shown as "kelto/note.md".
  if (m.vault && s.mirror_dir)
    if (auto rest = path_inside(*s.mirror_dir, m.vault->path)) prefix = *rest;
  NoteSamples n = note_samples(s, today);
  // A note that went beside a file of the user's holding its name is named
  // where it is ("2026-12-16 (kelto).md"), not where it would have gone.
  const std::optional<fs::path> folder = s.mirror_dir ? std::optional<fs::path>(*s.mirror_dir) : std::nullopt;
  MirrorOverview o = read_mirror_overview(mirror_state_path(), folder, {n.daily, n.weekly, n.monthly});
  m.last_error = std::move(o.last_error);
  m.failed = o.failed;
  m.last_saved = o.last_saved;
  m.notes = o.notes;
  m.beside = o.beside;
  m.stranded = std::move(o.stranded);
  m.elsewhere = std::move(o.elsewhere);
  // When the mirror folder is the vault itself, path_inside gives an empty rest and the samples
  // stay bare.
  for (const std::string& sample : o.placed) m.samples.push_back(prefix.empty() ? sample : prefix + "/" + sample);
  return m;
}

}  // namespace

}  // namespace kelto::commands
