// kelto's commands in the agents' files follow the data folder when it
// moves: the agents go on starting the copy by the path they were given.
#include <sys/stat.h>

#include "agents/install.h"
#include "shared/files.h"
#include "shared/user_file_change.h"
#include "shared/paths.h"
#include "shared/statusline_state.h"
#include "shared/text.h"

namespace kelto {

using json::Json;

namespace {

// Every `from` in the command at `value["command"]` becomes `to`; whether
// one did.
bool repoint_command(Json& value, std::string_view from, std::string_view to) {
  if (!value.is_object()) return false;
  auto c = value.find("command");
  if (c == value.end() || !c->is_string()) return false;
  std::string& command = c->get_ref<std::string&>();
  bool changed = false;
  for (size_t at = command.find(from); at != std::string::npos; at = command.find(from, at + to.size())) {
    command.replace(at, from.size(), to);
    changed = true;
  }
  return changed;
}

bool repoint_value(Json& root, std::string_view from, std::string_view to) {
  if (!root.is_object()) return false;
  bool changed = false;
  if (auto h = root.find("hooks"); h != root.end() && h->is_object()) {
    for (Json& groups : *h) {
      if (!groups.is_array()) continue;
      for (Json& group : groups) {
        if (!is_own_hook_group(group)) continue;
        for (Json& entry : group["hooks"]) {
          auto c = entry.is_object() ? entry.find("command") : entry.end();
          // A user's entry that sits in one group with ours stays as it is.
          if (c == entry.end() || !c->is_string() || !is_own_hook_command(c->get_ref<const std::string&>())) continue;
          changed = repoint_command(entry, from, to) || changed;
        }
      }
    }
  }
  if (auto s = root.find("statusLine"); s != root.end() && is_own_statusline(*s))
    changed = repoint_command(*s, from, to) || changed;
  return changed;
}

Status repoint_file(const fs::path& path, std::string_view from, std::string_view to) {
  // A file a killed change left moved aside is judged back first: it is
  // missing until then.
  (void)files::recover_swaps_at(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  bool invalid = false;
  const auto writer = path.filename() == "hooks.json" ? files::UserFileWriter::codex_hooks
                                                       : files::UserFileWriter::claude_hooks;
  auto s = change_config(writer, path, false, [&](const ConfigText& read) -> Result<std::optional<Json>> {
    if (!read.value) {
      invalid = true;
      return err(not_valid_json_message(path, read.parse_error));
    }
    Json root = *read.value;
    if (!repoint_value(root, from, to)) return std::optional<Json>();
    return std::optional<Json>(std::move(root));
  });
  if (!s && !invalid && s.error() != config_kept_changing_message(path)) return Error{text::lossy_utf8(path.native()) + ": " + s.error()};
  return s;
}

}  // namespace

std::vector<std::string> repoint_own_commands(const fs::path& from, const fs::path& to) {
  auto lock = lock_agent_configs();
  const std::string old_word = shell_word_for_path(from), new_word = shell_word_for_path(to);
  std::vector<std::string> problems;
  if (old_word == new_word) return problems;
  std::vector<fs::path> files;
  for (const HookTarget& t : hook_config_targets()) files.push_back(t.path);
  for (const auto& [folder, wrap] : load_statusline_state().projects)
    files.push_back(fs::path(folder) / ".claude" / "settings.local.json");
  for (const fs::path& f : files)
    if (auto s = repoint_file(f, old_word, new_word); !s) problems.push_back(s.error());
  return problems;
}

}  // namespace kelto
