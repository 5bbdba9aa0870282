// The user-level status line: kelto's command in Claude Code's user
// settings, with the user's own value kept in statusline.json.
#include <fmt/format.h>

#include "shared/statusline_state.h"
#include "shared/text.h"
#include "agents/statusline.h"

namespace kelto {

using json::Json;

namespace {

Json statusline_of(const Json& root) {
  const Json* v = json::member(root, "statusLine");
  return v ? *v : Json(nullptr);
}

Status switch_on(bool show_line) {
  fs::path path = claude_settings_path();
  // A file that exists but does not read as text is not taken for an empty
  // one: the rewrite would put a file holding only the status line in its
  // place.
  constexpr auto writer = files::UserFileWriter::user_statusline;
  return change_config(writer, path, false, [&](const ConfigText& read) -> Result<std::optional<Json>> {
    if (!read.value) return err(not_valid_json_message(path, read.parse_error));
    Json root = *read.value;
    if (root.is_null()) root = Json::object();
    if (!root.is_object()) return err(config_shape_message(path, ""));

    Json current = statusline_of(root);
    Saved state = load_statusline_state();
    bool own = is_own_statusline(current);
    // Switching on again keeps what the first switch stored: the user's
    // value is no longer in the file. kelto's command in the file while the
    // line is off came back with a copy saved back: the user's line is the
    // one given back at the last switch off.
    if (!own) {
      state.original = current;
      state.original_null = current.is_null() && json::member(root, "statusLine");
    } else if (!state.enabled && state.released_original) {
      state.original = *state.released_original;
      state.original_null = state.original.is_null();
    }
    state.released_original.reset();
    state.enabled = true;
    state.show_line = show_line;

    Json base = current.is_object() && !own ? current : state.original;
    if (!base.is_object()) base = Json::object();
    base["type"] = "command";
    base["command"] = user_statusline_command();
    root["statusLine"] = std::move(base);

    // The state first: a settings file carrying our command while the
    // user's own value is stored nowhere would lose it.
    if (auto s = save_statusline_state(state); !s) return Error{s.error(), s.in_place()};
    // Switching on twice with the same program changes nothing: no
    // rewrite, so no backup piles up.
    if (read.exists && json_same(root, *read.value)) return std::optional<Json>();
    return std::optional<Json>(std::move(root));
  });
}

Status switch_off() {
  Saved state = load_statusline_state();
  // Off again after a copy saved back brought kelto's command in: the
  // user's line given back the first time.
  if (!state.enabled && state.released_original) {
    state.original = *state.released_original;
    state.original_null = state.original.is_null();
  }
  fs::path path = claude_settings_path();
  constexpr auto writer = files::UserFileWriter::user_statusline;
  auto restored = change_config(writer, path, true, [&](const ConfigText& read) -> Result<std::optional<Json>> {
    if (!read.value) return err(read.parse_error);
    Json root = *read.value;
    if (!is_own_statusline(statusline_of(root))) return std::optional<Json>();
    if (!state.original.is_null() || state.original_null)
      root["statusLine"] = state.original;
    else
      remove_statusline_key(root);
    return std::optional<Json>(std::move(root));
  });
  if (!restored) return restored;
  if (!state.original.is_null() || state.original_null) state.released_original = state.original;
  state.enabled = false;
  state.original = nullptr;
  state.original_null = false;
  if (auto s = save_statusline_state(state); !s) return s;
  for (const auto& [folder, wrap] : load_statusline_state().projects) {
    if (auto s = unwrap_project_statusline(folder); !s) return s;
  }
  return {};
}

}  // namespace

Status switch_user_statusline(bool on, bool show_line) {
  // statusline.json and settings.json change together; hook installs and
  // project wraps change the same files.
  auto lock = lock_agent_configs();
  if (!on) return switch_off();
  return change_then_record_what_stands([&] { return switch_on(show_line); }, [] {
    return is_own_statusline(statusline_of(read_json_file(claude_settings_path()).value_or(Json())));
  });
}

}  // namespace kelto
