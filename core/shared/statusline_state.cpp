/*
 * Reads and writes statusline.json in the data folder. parse_statusline_state turns strict JSON
 * into a Saved and rejects the whole text when a required field or any project entry is malformed.
 * load_statusline_state falls back to the default Saved when the file is missing or does not
 * parse. serialize_statusline_state is the inverse form that save_statusline_state writes: it
 * first makes the folder of the link-resolved path, then replaces the file. The last two functions
 * inspect a settings object's statusLine value or take it out.
 */
#include "shared/statusline_state.h"

#include "shared/file_failure.h"
#include "shared/files.h"
#include "shared/paths.h"

namespace kelto {

using json::Json;

fs::path statusline_state_path() { return data_dir() / "statusline.json"; }

namespace {

std::optional<ProjectWrap> read_project(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  ProjectWrap p;
  const Json* original = json::member(v, "original");
  if (!original) return std::nullopt;
  p.original = *original;
  if (const Json* before = json::member(v, "local_before")) p.local_before = *before;
  // Both flags go through read_bool, which signals failure by returning false; one bad flag
  // rejects this project, and with it the whole file.
  if (!json::read_bool(v, "created_file", p.created_file) || !json::read_bool(v, "excluded", p.excluded))
    return std::nullopt;
  return p;
}

}  // namespace

std::optional<Saved> parse_statusline_state(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& root = *parsed;
  Saved s;
  const Json* enabled = json::member(root, "enabled");
  if (!enabled || !enabled->is_boolean()) return std::nullopt;
  s.enabled = enabled->get<bool>();
  if (const Json* original = json::member(root, "original")) s.original = *original;
  if (!json::read_bool(root, "original_null", s.original_null)) return std::nullopt;
  if (const Json* released = json::member(root, "released_original")) s.released_original = *released;
  if (!json::read_bool(root, "show_line", s.show_line)) return std::nullopt;
  // projects and released share one reader: an absent map stays empty, while a non-object or a
  // single bad entry fails the whole parse.
  for (auto [key, into] : {std::pair{"projects", &s.projects}, std::pair{"released", &s.released}}) {
    const Json* projects = json::member(root, key);
    if (!projects) continue;
    if (!projects->is_object()) return std::nullopt;
    for (auto it = projects->begin(); it != projects->end(); ++it) {
      auto p = read_project(it.value());
      if (!p) return std::nullopt;
      into->emplace(it.key(), std::move(*p));
    }
  }
  return s;
}

Saved load_statusline_state() {
  auto text = files::read_file(statusline_state_path());
  if (!text) return Saved{};
  auto s = parse_statusline_state(*text);
  return s ? std::move(*s) : Saved{};
}

std::string serialize_statusline_state(const Saved& state) {
  Json root = Json::object();
  root["enabled"] = state.enabled;
  // original is always written, so a null here cannot tell the user's explicit null from no
  // statusLine at all; original_null, written only when true, carries that difference.
  root["original"] = state.original;
  if (state.original_null) root["original_null"] = true;
  root["show_line"] = state.show_line;
  auto wraps = [](const std::map<std::string, ProjectWrap>& of) {
    Json projects = Json::object();
    for (const auto& [folder, p] : of) {
      Json e = Json::object();
      e["original"] = p.original;
      e["local_before"] = p.local_before;
      e["created_file"] = p.created_file;
      e["excluded"] = p.excluded;
      projects[folder] = std::move(e);
    }
    return projects;
  };
  root["projects"] = wraps(state.projects);
  if (!state.released.empty()) root["released"] = wraps(state.released);
  if (state.released_original) root["released_original"] = *state.released_original;
  return json::dump_pretty(root);
}

Status save_statusline_state(const Saved& state) {
  fs::path path = statusline_state_path();
  // The folder is taken with links followed, so when statusline.json is a link, it is the target's
  // folder that gets made, not the link's.
  const fs::path folder = files::follow_links(path).parent_path();
  if (auto s = files::create_dirs(folder, 0777); !s)
    return files::explain_file_failure(folder, files::FileOp::make_folder, std::move(s));
  return files::explain_file_failure(path, files::FileOp::change,
                                     files::replace_file(path, serialize_statusline_state(state)));
}

bool is_own_statusline(const Json& value) {
  const Json* command = json::member(value, "command");
  const std::string* text = command ? json::as_string(*command) : nullptr;
  return text && text->find(STATUSLINE_MARKER) != std::string::npos;
}

std::optional<Json> remove_statusline_key(Json& settings) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find("statusLine");
  if (it == settings.end()) return std::nullopt;
  // The value is moved out before erase invalidates the iterator.
  Json removed = std::move(it.value());
  settings.erase(it);
  return removed;
}

}  // namespace kelto
