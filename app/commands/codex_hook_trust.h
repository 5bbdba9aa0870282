// Codex runs a hook entry of hooks.json only once the user trusted it (at
// its startup review or in /hooks), one entry at a time: kelto's entries
// can be installed and still never run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex_hook_state.h"
#include "shared/json.h"

namespace kelto {

struct CodexHookTrust {
  std::string file;                 // the hooks.json
  std::vector<std::string> events;        // kelto's entries Codex has not trusted, by event
  std::vector<std::string> switched_off;  // trusted, but switched off in /hooks
};

// What Codex's config.toml beside `hooks_json` says of kelto's entries in
// it. Both files are the user's and Codex's: only read, and whatever they
// hold never fails this (an entry without a matching trust is untrusted).
CodexHookTrust codex_hook_trust(const std::filesystem::path& hooks_json);

// The trust record Codex keeps for one entry: the SHA-256 of the entry as
// Codex reads it, in hex.
std::string codex_trust_hash(std::string_view event, const std::string& command);

// Every Codex home's hooks.json that holds a kelto entry Codex does not run,
// untrusted or switched off.
std::vector<CodexHookTrust> codex_untrusted_hooks();
json::Json codex_hook_trust_json(const CodexHookTrust& t);

}  // namespace kelto
