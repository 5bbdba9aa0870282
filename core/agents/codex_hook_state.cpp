#include "agents/codex_hook_state.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

// Header-only and without exceptions: the one reader of config.toml brings
// no library with it, and a file it cannot parse is an answer, not a throw.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <fmt/format.h>

#include "agents/install.h"
#include "shared/files.h"
#include "shared/text.h"

namespace kelto {

namespace fs = std::filesystem;

std::string codex_event_key(std::string_view event) {
  std::string out;
  for (size_t i = 0; i < event.size(); ++i) {
    const char c = event[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, CodexHookState>> read_codex_hook_states(std::string_view text) {
  std::vector<std::pair<std::string, CodexHookState>> out;
  // The whole of TOML: a table may be written with dotted keys, inline, in
  // literal strings or spread over the file, and Codex reads them all alike.
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return out;
  const toml::table* state = parsed.table()["hooks"]["state"].as_table();
  if (!state) return out;
  for (const auto& [key, node] : *state) {
    const toml::table* entry = node.as_table();
    if (!entry) continue;
    CodexHookState st;
    if (auto hash = (*entry)["trusted_hash"].value<std::string>()) st.trusted_hash = *hash;
    if (auto on = (*entry)["enabled"].value<bool>()) st.enabled = *on;
    out.emplace_back(std::string(key.str()), std::move(st));
  }
  return out;
}

std::vector<CodexOwnEntry> codex_own_entries(const fs::path& hooks_json) {
  std::vector<CodexOwnEntry> out;
  auto root = read_json_file(hooks_json);
  const json::Json* hooks = root && root->is_object() ? json::member(*root, "hooks") : nullptr;
  if (!hooks || !hooks->is_object()) return out;
  auto toml = files::read_file(hooks_json.parent_path() / "config.toml");
  // Codex names the file in its keys by its real folder (links resolved, no
  // trailing slash), however CODEX_HOME spells it.
  const std::string spelled = text::lossy_utf8(hooks_json.native());
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(hooks_json, ec);
  const std::string file = ec ? spelled : text::lossy_utf8(real.native());
  const auto states = read_codex_hook_states(toml ? std::string_view(*toml) : std::string_view());
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    if (!it->is_array()) continue;
    for (size_t g = 0; g < it->size(); ++g) {
      const json::Json* entries = json::member((*it)[g], "hooks");
      if (!entries || !entries->is_array()) continue;
      for (size_t h = 0; h < entries->size(); ++h) {
        const json::Json* cmd = json::member((*entries)[h], "command");
        const std::string* command = cmd ? json::as_string(*cmd) : nullptr;
        if (!command || !is_own_hook_command(*command)) continue;
        CodexOwnEntry e{it.key(), *command, std::nullopt};
        const std::string entry = fmt::format(":{}:{}:{}", codex_event_key(it.key()), g, h);
        for (const auto& [k, state] : states)
          if (k == file + entry || k == spelled + entry) e.state = state;
        out.push_back(std::move(e));
      }
    }
  }
  return out;
}

namespace {

// Nothing for a file that is not there (or not to be looked at).
std::optional<files::FileStamp> stamp(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return files::stamp_of(st);
}

struct Known {
  files::FileStamp hooks, config;
  std::vector<CodexOwnEntry> entries;
};

}  // namespace

bool codex_hook_switched_off(const fs::path& codex_home, std::string_view event) {
  static std::mutex lock;
  static auto* known = new std::map<std::string, Known>();  // never destroyed: builds may run while the process exits
  const fs::path hooks_json = codex_home / "hooks.json";
  const auto hooks = stamp(hooks_json);
  const auto config = stamp(codex_home / "config.toml");
  std::vector<CodexOwnEntry> entries;
  bool found = false;
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = known->find(codex_home.native());
    if (it != known->end() && hooks && config && it->second.hooks == *hooks && it->second.config == *config) {
      entries = it->second.entries;
      found = true;
    }
  }
  if (!found) {
    entries = codex_own_entries(hooks_json);
    if (hooks && config) {
      std::lock_guard<std::mutex> g(lock);
      (*known)[codex_home.native()] = Known{*hooks, *config, entries};
    }
  }
  bool any = false;
  for (const CodexOwnEntry& e : entries) {
    if (e.event != event) continue;
    if (!e.state || e.state->enabled) return false;
    any = true;
  }
  return any;
}

}  // namespace kelto
