// The note mirror's commands: Obsidian's vaults, connecting and
// disconnecting a folder, rewriting every note with progress, and opening
// the folder or the vault.
#include <fmt/format.h>

#include "commands/bodies.h"
#include "commands/settings_view.h"
#include "commands/shell_hooks.h"
#include "notes/writer.h"
#include "settings.h"
#include "summary/schedule.h"

namespace kelto::commands {

namespace {

Json vault_json(const ObsidianVault& v) { return Json{{"id", v.id}, {"name", v.name}, {"path", v.path}}; }

// Progress goes to the main window from the worker that rewrites; the
// shell hands each event over to the GUI thread.
void rewrite_all_notes() {
  mirror_all_reports([](uint64_t done, uint64_t total) {
    if (ShellHooks* shell = shell_hooks()) shell->emit_event("main", "mirror-progress", serialize_mirror_progress(done, total));
  });
}

}  // namespace

Result<Json> mirror_vaults(const Json&) {
  VaultList list = list_obsidian_vaults(obsidian_vaults_file());
  Json vaults = Json::array();
  for (const auto& v : list.vaults) vaults.push_back(vault_json(v));
  return Json{{"vaults", std::move(vaults)}, {"note", json::or_null(list.message)}};
}

Result<Json> save_mirror(const Json& args) {
  std::optional<std::string> dir = arg_opt_text(args, "dir");
  if (dir && dir->empty()) dir.reset();
  std::optional<std::string> vault = arg_opt_text(args, "vault");
  std::string daily = arg_text(args, "daily"), weekly = arg_text(args, "weekly"), monthly = arg_text(args, "monthly");
  bool notify = arg_bool(args, "notify");
  // The folder fields are typed by the user: a refusal says in their words
  // what to change, before the settings' own check (whose text stays as
  // the settings file's checks word it). Each field is put to that same
  // check alone, on otherwise default settings.
  for (const std::string* p : {&daily, &weekly, &monthly}) {
    Settings alone;
    alone.mirror_daily = *p;
    if (!validate_settings(alone))
      return err(fmt::format("폴더 구조를 바꾸지 못했습니다. 노트 폴더 안의 폴더만 적을 수 있습니다: /나 ~로 "
                             "시작하지 않고 \\, ., .. 없이 적어 주세요. 받은 값: {}",
                             *p));
  }

  std::optional<std::string> old_dir;
  auto saved = update_settings([&](Settings& s) {
    old_dir = s.mirror_dir;
    s.mirror_dir = dir;
    if (!dir) {
      s.obsidian_vault.reset();
    } else if (vault) {
      s.obsidian_vault = vault;
    } else {
      // A plain folder picked inside a vault connects that vault.
      VaultList list = list_obsidian_vaults(obsidian_vaults_file());
      const ObsidianVault* holder = vault_holding(list.vaults, *dir);
      s.obsidian_vault = holder ? std::optional<std::string>(holder->id) : std::nullopt;
    }
    if (!s.obsidian_vault && s.notify_open == "obsidian") s.notify_open = "kelto";
    s.mirror_daily = daily;
    s.mirror_weekly = weekly;
    s.mirror_monthly = monthly;
    s.notify = notify;
  });
  // Settings in place whose flush failed are the folder now: its notes are
  // written as for any new folder (a retry would find the same folder and
  // rewrite nothing), and the answer warns.
  auto outcome = save_outcome(saved);
  if (!outcome) return Error{outcome.error()};

  if (!dir) {
    clear_mirror_error(mirror_state_path());
  } else if (dir != old_dir) {
    rewrite_all_notes();
  }
  return settings_view_answer(*outcome);
}

Result<Json> resave_mirror(const Json&) {
  rewrite_all_notes();
  return settings_view_answer();
}

Result<Json> open_mirror_dir(const Json&) {
  Settings s = load_settings();
  if (!s.mirror_dir) return err("연동 폴더가 없습니다");
  if (auto r = ensure_mirror_folder(*s.mirror_dir); !r) return Error{r.error()};
  auto shell = need_shell();
  if (!shell) return Error{shell.error()};
  if (auto r = (*shell)->open_external(*s.mirror_dir); !r) return Error{r.error()};
  return Json(nullptr);
}

Result<Json> open_vault(const Json&) {
  Settings s = load_settings();
  if (!s.obsidian_vault) return err("연결된 볼트가 없습니다");
  auto shell = need_shell();
  if (!shell) return Error{shell.error()};
  if (auto r = (*shell)->open_external(obsidian_vault_link(*s.obsidian_vault)); !r) return Error{r.error()};
  return Json(nullptr);
}

}  // namespace kelto::commands
