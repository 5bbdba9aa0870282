#include "codex_hook_trust.h"

#include <sodium.h>

// Header-only and without exceptions: the one reader of config.toml brings
// no library to the app, and a file it cannot parse is an answer, not a throw.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <fmt/format.h>

#include "agents/install.h"
#include "shared/files.h"
#include "shared/text.h"

namespace kelto {

namespace fs = std::filesystem;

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

std::vector<std::pair<std::string, CodexHookState>> read_codex_hook_states(std::string_view text) {
  std::vector<std::pair<std::string, CodexHookState>> out;
  // The whole of TOML: a table may be written with dotted keys, inline, in
  // literal strings or spread over the file, and Codex reads them all alike.
  // A file Codex could not read either trusts nothing.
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

CodexHookTrust codex_hook_trust(const std::filesystem::path& hooks_json) {
  CodexHookTrust t;
  t.file = text::lossy_utf8(hooks_json.native());
  auto root = read_json_file(hooks_json);
  const json::Json* hooks = root && root->is_object() ? json::member(*root, "hooks") : nullptr;
  if (!hooks || !hooks->is_object()) return t;
  auto toml = files::read_file(hooks_json.parent_path() / "config.toml");
  // Codex names the file in its keys by its real folder (links resolved, no
  // trailing slash), however CODEX_HOME spells it.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(hooks_json, ec);
  const std::string file = ec ? t.file : text::lossy_utf8(real.native());
  const auto states = read_codex_hook_states(toml ? std::string_view(*toml) : std::string_view());
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    if (!it->is_array()) continue;
    bool untrusted = false, off = false;
    for (size_t g = 0; g < it->size(); ++g) {
      const json::Json* entries = json::member((*it)[g], "hooks");
      if (!entries || !entries->is_array()) continue;
      for (size_t h = 0; h < entries->size(); ++h) {
        const json::Json* cmd = json::member((*entries)[h], "command");
        const std::string* command = cmd ? json::as_string(*cmd) : nullptr;
        if (!command || !is_own_hook_command(*command)) continue;
        const std::string entry = fmt::format(":{}:{}:{}", snake_case(it.key()), g, h);
        const std::string want = "sha256:" + codex_trust_hash(it.key(), *command);
        bool trusted = false, on = true;
        for (const auto& [k, state] : states)
          if (k == file + entry || k == t.file + entry) {
            trusted = state.trusted_hash == want;
            on = state.enabled;
          }
        untrusted |= !trusted;
        // Trusted, but switched off by the user in /hooks: `t` does nothing
        // for it; space or Enter switches it on.
        off |= trusted && !on;
      }
    }
    if (untrusted) t.events.push_back(it.key());
    else if (off) t.switched_off.push_back(it.key());
  }
  return t;
}

std::vector<CodexHookTrust> codex_untrusted_hooks() {
  std::vector<CodexHookTrust> out;
  for (const auto& target : hook_config_targets()) {
    if (target.agent != Agent::codex) continue;
    CodexHookTrust t = codex_hook_trust(target.path);
    if (!t.events.empty() || !t.switched_off.empty()) out.push_back(std::move(t));
  }
  return out;
}

json::Json codex_hook_trust_json(const CodexHookTrust& t) {
  json::Json o = json::Json::object();
  o["file"] = t.file;
  o["events"] = t.events;
  o["switched_off"] = t.switched_off;
  return o;
}

}  // namespace kelto
