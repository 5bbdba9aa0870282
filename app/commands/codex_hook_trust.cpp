#include "codex_hook_trust.h"

#include <sodium.h>

#include <fmt/format.h>

#include "agents/install.h"
#include "shared/files.h"
#include "shared/text.h"

namespace kelto {

namespace {

// "PreToolUse" -> "pre_tool_use", as Codex names its events in a trust key.
std::string snake_case(std::string_view event) {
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

// A TOML basic string starting at `s[at]` (the opening quote); its text, and
// `at` past the closing quote. Escapes other than \" and \\ and \uXXXX are
// kept as written: a key holding them matches nothing of kelto's.
std::optional<std::string> basic_string(std::string_view s, size_t& at) {
  if (at >= s.size() || s[at] != '"') return std::nullopt;
  std::string out;
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      at = i + 1;
      return out;
    }
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
    out.push_back(s[i]);
  }
  return std::nullopt;
}

}  // namespace

std::string codex_trust_hash(std::string_view event, const std::string& command) {
  const std::string name = snake_case(event);
  // Codex hashes the entry with its defaults filled in, keys in order, no
  // spaces; its end hook waits 1 s by default, the others 600 s.
  nlohmann::json entry{{"type", "command"}, {"command", command}, {"timeout", name == "session_end" ? 1 : 600},
                       {"async", false}};
  const nlohmann::json whole{{"event_name", name}, {"hooks", nlohmann::json::array({entry})}};
  const std::string bytes = whole.dump();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

std::vector<std::pair<std::string, CodexHookState>> read_codex_hook_states(std::string_view toml) {
  std::vector<std::pair<std::string, CodexHookState>> out;
  constexpr std::string_view kTable = "[hooks.state.";
  bool in_state = false;
  text::LineCursor lines(toml);
  while (auto raw = text::next_nonempty_line(lines)) {
    const std::string_view line = text::trim(*raw);
    if (text::starts_with(line, "[")) {
      in_state = false;
      if (!text::starts_with(line, kTable)) continue;
      size_t at = kTable.size();
      auto key = basic_string(line, at);
      if (!key || text::trim(line.substr(at)) != "]") continue;
      out.emplace_back(std::move(*key), CodexHookState{});
      in_state = true;
      continue;
    }
    if (!in_state) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text::trim(line.substr(0, eq));
    const std::string_view value = text::trim(line.substr(eq + 1));
    if (name == "trusted_hash") {
      size_t at = 0;
      if (auto v = basic_string(value, at)) out.back().second.trusted_hash = std::move(*v);
    } else if (name == "enabled") {
      out.back().second.enabled = !text::starts_with(value, "false");
    }
  }
  return out;
}

CodexHookTrust codex_hook_trust(const std::filesystem::path& hooks_json) {
  CodexHookTrust t;
  t.file = text::lossy_utf8(hooks_json.native());
  auto root = read_json_file(hooks_json);
  const json::Json* hooks = root && root->is_object() ? json::member(*root, "hooks") : nullptr;
  if (!hooks || !hooks->is_object()) return t;
  auto toml = files::read_file(hooks_json.parent_path() / "config.toml");
  const auto states = read_codex_hook_states(toml ? std::string_view(*toml) : std::string_view());
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    if (!it->is_array()) continue;
    bool untrusted = false;
    for (size_t g = 0; g < it->size(); ++g) {
      const json::Json* entries = json::member((*it)[g], "hooks");
      if (!entries || !entries->is_array()) continue;
      for (size_t h = 0; h < entries->size(); ++h) {
        const json::Json* cmd = json::member((*entries)[h], "command");
        const std::string* command = cmd ? json::as_string(*cmd) : nullptr;
        if (!command || !is_own_hook_command(*command)) continue;
        const std::string key = fmt::format("{}:{}:{}:{}", t.file, snake_case(it.key()), g, h);
        const std::string want = "sha256:" + codex_trust_hash(it.key(), *command);
        bool trusted = false;
        for (const auto& [k, state] : states)
          if (k == key) trusted = state.trusted_hash == want && state.enabled;  // the last table of a key holds
        untrusted |= !trusted;
      }
    }
    if (untrusted) t.events.push_back(it.key());
  }
  return t;
}

std::vector<CodexHookTrust> codex_untrusted_hooks() {
  std::vector<CodexHookTrust> out;
  for (const auto& target : hook_config_targets()) {
    if (target.agent != Agent::codex) continue;
    CodexHookTrust t = codex_hook_trust(target.path);
    if (!t.events.empty()) out.push_back(std::move(t));
  }
  return out;
}

json::Json codex_hook_trust_json(const CodexHookTrust& t) {
  json::Json o = json::Json::object();
  o["file"] = t.file;
  o["events"] = t.events;
  return o;
}

}  // namespace kelto
