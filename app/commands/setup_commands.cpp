/*
 * Handles the agent set-up commands: finding the kelto-hook program beside the running executable,
 * adding or removing hook entries in the agents' files, switching the user's and the projects'
 * status lines, describing the environment, and listing Codex's models. set_hooks_with first
 * brings the installed copy up to the shipped helper and marks it, then edits each matching agent
 * file. set_project_statusline checks every root before it changes any. Each command that changes
 * something ends with settings_view_answer, so the page gets a fresh view.
 */
#include "commands/setup_commands.h"

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "agents/install.h"
#include "agents/statusline.h"
#include "commands/bodies.h"
#include "commands/settings_view.h"
#include "reports/runner.h"
#include "settings.h"
#include "shared/file_failure.h"
#include "shared/paths.h"
#include "shared/process.h"
#include "shared/text.h"
#include "shared/statusline_state.h"
#include "shared/time.h"

namespace kelto::commands {

namespace fs = std::filesystem;

std::optional<fs::path> find_hook_helper() {
  std::error_code ec;
  // The running program's path comes from the /proc link; if the link cannot be read there is no
  // helper.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return hook_helper_in(exe.parent_path());
}

std::optional<fs::path> hook_helper_in(const fs::path& dir) {
  fs::path helper = dir / "kelto-hook";
  if (!metadata_readable(helper)) return std::nullopt;
  return helper;
}

// Does nothing until a copy exists, and the refresh result is discarded.
void refresh_installed_hook_program() {
  if (!metadata_readable(hook_program_path())) return;
  if (auto helper = find_hook_helper()) (void)refresh_hook_program(*helper);
}

Result<Json> set_hooks(const Json& args) { return set_hooks_with(args, find_hook_helper()); }

Result<Json> set_hooks_with(const Json& args, const std::optional<fs::path>& helper) {
  std::optional<Agent> only;
  // An agent name other than claude or codex is refused before any file is touched; with no name
  // given, every agent is edited.
  if (auto name = arg_opt_text(args, "agent")) {
    if (*name == agent_name(Agent::claude)) only = Agent::claude;
    else if (*name == agent_name(Agent::codex)) only = Agent::codex;
    else return err(fmt::format("알 수 없는 에이전트: {}", *name));
  }
  bool install = arg_bool(args, "installThem");
  fs::path copy = hook_program_path();
  if (install) {
    if (helper) {
      if (auto r = refresh_hook_program(*helper); !r)
        return files::explain_file_failure(copy, files::FileOp::change, Error{r.error()});
    }
    if (!metadata_readable(copy)) return err("앱 안에서 훅 프로그램을 찾지 못했습니다. 앱을 다시 내려받아 주세요.");
    // A copy made by an earlier version, kept when the app has none to
    // offer, gets its mark too.
    if (auto m = mark_hook_copy(); !m) return files::explain_file_failure(copy, files::FileOp::change, Error{m.error()});
  }
  for (const HookTarget& t : hook_config_targets()) {
    if (only && t.agent != *only) continue;
    // On a removal, an agent file that does not exist is skipped rather than created; an install
    // writes every target.
    if (!install && !metadata_readable(t.path)) continue;
    // The first file that fails stops the loop with its error; files edited before it keep their
    // change.
    if (auto r = apply_hook_config(t.path, HookEdit{!install, t.agent, copy}, false); !r) return Error{r.error()};
  }
  return settings_view_answer();
}

Result<Json> set_statusline(const Json& args) {
  if (auto s = switch_user_statusline(arg_bool(args, "on"), arg_bool(args, "showLine")); !s) return Error{s.error()};
  return settings_view_answer();
}

Status check_statusline_roots(const std::vector<std::string>& roots, uint64_t now) {
  if (roots.empty()) return {};
  std::set<std::string> known;
  // Known roots are the union of the listed projects and the ones already saved in
  // statusline.json.
  for (const auto& p : list_statusline_projects(now)) known.insert(p.root);
  for (const auto& [root, wrap] : load_statusline_state().projects) known.insert(root);
  for (const auto& root : roots) {
    // Each root is first checked as a project folder, then against the known set; the first
    // failure is returned.
    if (auto s = check_project_folder(root, false); !s) return s;
    if (!known.count(root))
      return err(fmt::format("상태줄 목록에 없는 프로젝트입니다: {}", json::dump_compact(Json(root))));
  }
  return {};
}

// The roots come from the page and name files that are rewritten and a
// folder that goes into a shell command: only folders the settings view
// could have offered are taken, and all are checked before any is touched.
Result<Json> set_project_statusline(const Json& args) {
  std::vector<std::string> roots = arg_texts(args, "roots");
  uint64_t now = now_ms();
  if (auto s = check_statusline_roots(roots, now); !s) return Error{s.error()};
  if (auto s = set_project_statuslines(roots, arg_bool(args, "on"), now); !s) return Error{s.error()};
  return settings_view_answer();
}

namespace {

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

Json opt_path(const std::optional<fs::path>& p) { return p ? Json(path_text(*p)) : Json(nullptr); }

}  // namespace

Json codex_model_list(std::string_view output) {
  Json list = Json::array();
  auto root = json::parse_ordered(text::lossy_utf8(output));
  if (!root) return list;
  const Json* models = json::member(*root, "models");
  if (!models || !models->is_array()) return list;
  struct Entry {
    int64_t order;
    std::string slug, name;
  };
  std::vector<Entry> kept;
  for (const Json& m : *models) {
    const Json* visibility = json::member(m, "visibility");
    const Json* slug = json::member(m, "slug");
    if (!visibility || *visibility != "list" || !slug || !slug->is_string()) continue;
    const Json* display = json::member(m, "display_name");
    const Json* priority = json::member(m, "priority");
    // A priority that is not a whole number counts as missing and sorts last.
    std::optional<int64_t> order = priority ? json::as_i64(*priority) : std::nullopt;
    kept.push_back(Entry{order.value_or(std::numeric_limits<int64_t>::max()), slug->get<std::string>(),
                         display && display->is_string() ? display->get<std::string>() : slug->get<std::string>()});
  }
  // With priorities 2, none and 1, the order becomes 1, 2, none. The sort is stable, so equal
  // priorities, including all missing ones (which share the maximum), keep their output order.
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
  for (auto& e : kept) list.push_back(Json{{"slug", std::move(e.slug)}, {"name", std::move(e.name)}});
  return list;
}

Json list_codex_models(const fs::path& codex, std::chrono::milliseconds limit) {
  process::Options o;
  // The child's environment holds only this PATH.
  o.env = {{"PATH", child_path_env(codex)}};
  o.discard_stderr = true;
  o.timeout = limit;
  auto out = process::run({codex.native(), "debug", "models"}, o);
  // A run that cannot start or runs out of time gives an empty list; otherwise the output is
  // parsed whatever the exit status.
  if (!out.started || out.timed_out) return Json::array();
  return codex_model_list(out.out);
}

Result<Json> environment(const Json&) {
  Json o = Json::object();
  o["claude_bin"] = opt_path(find_claude());
  o["codex_bin"] = opt_path(find_codex());
  o["claude_data"] = is_folder(claude_dir() / "projects");
  Json homes = Json::array();
  for (const auto& h : codex_homes()) homes.push_back(path_text(h));
  o["codex_homes"] = std::move(homes);
  // The page writes paths in it as "~/…".
  const fs::path home = home_dir();
  o["home"] = home.empty() ? Json(nullptr) : Json(path_text(home));
  auto statuses = hook_status(hook_program_path());
  // True only when at least one hook target exists and every one of them reads "installed"; no
  // targets gives false.
  o["hooks_installed"] = !statuses.empty() && std::all_of(statuses.begin(), statuses.end(), [](const HookStatus& s) {
                           return s.state == "installed";
                         });
  o["onboarded"] = load_settings().onboarded;
  return o;
}

// The general tab asks each time it is shown: a Codex that never answers
// must not keep a worker, or a stack of them, for ever.
Result<Json> codex_models(const Json&) {
  auto codex = find_codex();
  // Without a Codex, the tab gets an empty list and no program is started.
  if (!codex) return Json::array();
  return list_codex_models(*codex, CODEX_MODELS_LIMIT);
}

}  // namespace kelto::commands
