#include "codex_hook_trust.h"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "agents/install.h"
#include "shared/files.h"
#include "shared/text.h"

namespace kelto {

namespace fs = std::filesystem;

std::string codex_trust_hash(std::string_view event, const std::string& command) {
  const std::string name = codex_event_key(event);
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

CodexHookTrust codex_hook_trust(const std::filesystem::path& hooks_json) {
  CodexHookTrust t;
  t.file = text::lossy_utf8(hooks_json.native());
  // By event, in the file's order: whether one of kelto's entries is not
  // trusted, and whether one trusted is switched off.
  std::vector<std::pair<std::string, std::pair<bool, bool>>> events;
  for (const CodexOwnEntry& e : codex_own_entries(hooks_json)) {
    auto it = std::find_if(events.begin(), events.end(), [&](const auto& p) { return p.first == e.event; });
    if (it == events.end()) it = events.insert(events.end(), {e.event, {false, false}});
    const bool trusted = e.state && e.state->trusted_hash == "sha256:" + codex_trust_hash(e.event, e.command);
    it->second.first |= !trusted;
    // Trusted, but switched off by the user in /hooks: `t` does nothing for
    // it; space or Enter switches it on.
    it->second.second |= trusted && !e.state->enabled;
  }
  for (const auto& [event, seen] : events) {
    if (seen.first) t.events.push_back(event);
    else if (seen.second) t.switched_off.push_back(event);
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
