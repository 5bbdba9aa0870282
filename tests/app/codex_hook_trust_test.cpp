// Whether Codex runs kelto's hook entries: its config.toml keeps one trust
// record per entry, and an entry without a matching one never runs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents/install.h"
#include "commands/codex_hook_trust.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;

// The hashes Codex 0.177.3 wrote into config.toml after "Trust all", for
// kelto's entries with the program at this path.
TEST(CodexHookTrust, HashesAsCodexWritesThem) {
  auto command = [](const char* event) {
    const std::string q = "'/work/wt/tapes/build/rec/cx1/home/.local/share/kelto/bin/kelto-hook'";
    return fmt::format("[ -x {} ] && {} --agent codex --event {} || true # kelto", q, q, event);
  };
  EXPECT_EQ(codex_trust_hash("SessionStart", command("SessionStart")),
            "599574f71abed3b34881512df8993f6fa40fef281c227faae26249d975d2fb87");
  EXPECT_EQ(codex_trust_hash("SessionEnd", command("SessionEnd")),
            "8c4cf0b2dc343c6ef77e47302de391fb522e3eb9a868cabfe8f7bba8668383b5");
  EXPECT_EQ(codex_trust_hash("PermissionRequest", command("PermissionRequest")),
            "966b74f947c37e2de25007692739eb501da399d55ce6bba6be403165322c865d");
}

TEST(CodexHookTrust, EntriesWithoutAMatchingTrustAreNamed) {
  const fs::path dir = test::scratch_dir();
  const fs::path codex = dir / ".codex", hooks = codex / "hooks.json", program = dir / "kelto/bin/kelto-hook";
  fs::create_directories(codex);
  ASSERT_TRUE(apply_hook_config(hooks, HookEdit{false, Agent::codex, program}, false).ok());
  const std::vector<std::string>& all = hook_events(Agent::codex);
  const std::string path = hooks.string();
  auto record = [&](const std::string& event, const std::string& hash, const char* more = "") {
    std::string snake;
    for (char c : event) {
      if (c >= 'A' && c <= 'Z' && !snake.empty()) snake += '_';
      snake += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return fmt::format("[hooks.state.\"{}:{}:0:0\"]\ntrusted_hash = \"sha256:{}\"\n{}\n", path, snake, hash, more);
  };
  auto hash_of = [&](const std::string& event) { return codex_trust_hash(event, hook_command(Agent::codex, event, program)); };
  std::string every = "model = \"gpt-5.1-codex\"\n\n[hooks.state]\n\n";
  std::string but_end = every;
  for (const auto& e : all) {
    every += record(e, hash_of(e));
    if (e != "SessionEnd") but_end += record(e, hash_of(e));
  }
  struct Case {
    const char* what;
    std::optional<std::string> toml;  // none: no config.toml
    std::vector<std::string> untrusted;
  } cases[] = {
      {"no config.toml", std::nullopt, all},
      {"every entry trusted", every, {}},
      {"all but SessionEnd", but_end, {"SessionEnd"}},
      {"Stop trusted for an earlier command", every + record("Stop", std::string(64, '0')), {"Stop"}},
      {"Stop turned off in /hooks", every + record("Stop", hash_of("Stop"), "enabled = false"), {"Stop"}},
      {"not TOML at all", std::string("\x01[[[ = \"\n[hooks.state.\"unclosed\n"), all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(codex / "config.toml");
    if (c.toml) test::write_file(codex / "config.toml", *c.toml);
    CodexHookTrust t = codex_hook_trust(hooks);
    EXPECT_EQ(t.events, c.untrusted);
    if (c.toml) {
      EXPECT_EQ(test::read_file(codex / "config.toml"), *c.toml);  // only read
    }
  }
}
