// Whether Codex runs kelto's hook entries: its config.toml keeps one trust
// record per entry, and an entry without a matching one never runs.
#include <gtest/gtest.h>

#include <functional>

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

namespace {

std::string snake_case(const std::string& event) {
  std::string snake;
  for (char c : event) {
    if (c >= 'A' && c <= 'Z' && !snake.empty()) snake += '_';
    snake += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return snake;
}

// A Codex home with kelto's hooks installed, the program at a path of the test's.
struct Home {
  fs::path dir = test::scratch_dir();
  fs::path codex = dir / ".codex", hooks = codex / "hooks.json", program = dir / "kelto/bin/kelto-hook";
  Home() {
    fs::create_directories(codex);
    EXPECT_TRUE(apply_hook_config(hooks, HookEdit{false, Agent::codex, program}, false).ok());
  }
};

}  // namespace

// An entry runs when its record's hash matches and the user has not switched
// it off in /hooks; the two are told apart, since the user mends them with
// different keys there.
TEST(CodexHookTrust, EntriesWithoutAMatchingTrustAreNamed) {
  const Home h;
  const fs::path &codex = h.codex, &hooks = h.hooks, &program = h.program;
  const std::vector<std::string>& all = hook_events(Agent::codex);
  const std::string path = hooks.string();
  auto hash_of = [&](const std::string& event) { return codex_trust_hash(event, hook_command(Agent::codex, event, program)); };
  // The tables as Codex writes them, one event's record changed or left out.
  auto config = [&](const std::string& event, std::optional<std::string> hash, const char* more = "") {
    std::string toml = "model = \"gpt-5.1-codex\"\n\n[hooks.state]\n\n";
    for (const auto& e : all) {
      const std::optional<std::string> record = e == event ? hash : hash_of(e);
      if (!record) continue;
      toml += fmt::format("[hooks.state.\"{}:{}:0:0\"]\ntrusted_hash = \"sha256:{}\"\n{}\n", path, snake_case(e), *record,
                          e == event ? more : "");
    }
    return toml;
  };
  struct Case {
    const char* what;
    std::optional<std::string> toml;  // none: no config.toml
    std::vector<std::string> untrusted, off;
  } cases[] = {
      {"no config.toml", std::nullopt, all, {}},
      {"every entry trusted", config("", std::nullopt), {}, {}},
      {"all but SessionEnd", config("SessionEnd", std::nullopt), {"SessionEnd"}, {}},
      {"Stop trusted for an earlier command", config("Stop", std::string(64, '0')), {"Stop"}, {}},
      {"Stop switched off in /hooks", config("Stop", hash_of("Stop"), "enabled = false"), {}, {"Stop"}},
      {"Stop switched on again", config("Stop", hash_of("Stop"), "enabled = true"), {}, {}},
      {"an earlier Stop switched off", config("Stop", std::string(64, '0'), "enabled = false"), {"Stop"}, {}},
      {"not TOML at all", std::string("\x01[[[ = \"\n[hooks.state.\"unclosed\n"), all, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(codex / "config.toml");
    if (c.toml) test::write_file(codex / "config.toml", *c.toml);
    CodexHookTrust t = codex_hook_trust(hooks);
    EXPECT_EQ(t.events, c.untrusted);
    EXPECT_EQ(t.switched_off, c.off);
    if (c.toml) {
      EXPECT_EQ(test::read_file(codex / "config.toml"), *c.toml);  // only read
    }
  }
}

// The same trust written every way TOML allows reads the same: the user or
// another tool may have written the file, and Codex reads them all alike.
TEST(CodexHookTrust, EveryWayOfWritingTheTableReadsAlike) {
  const Home h;
  const fs::path &codex = h.codex, &hooks = h.hooks, &program = h.program;
  const std::vector<std::string>& all = hook_events(Agent::codex);
  const std::string path = hooks.string();
  auto key = [&](const std::string& e) { return fmt::format("{}:{}:0:0", path, snake_case(e)); };
  auto hash = [&](const std::string& e) {
    return "sha256:" + codex_trust_hash(e, hook_command(Agent::codex, e, program));
  };
  // How each event's record is written, and what comes before them all.
  struct Style {
    const char* what;
    std::string head;
    std::function<std::string(const std::string&)> record;
  } styles[] = {
      {"as Codex writes it", "[hooks.state]\n",
       [&](const std::string& e) { return fmt::format("[hooks.state.\"{}\"]\ntrusted_hash = \"{}\"\n", key(e), hash(e)); }},
      {"literal strings", "",
       [&](const std::string& e) { return fmt::format("[hooks.state.'{}']\ntrusted_hash = '{}'\n", key(e), hash(e)); }},
      {"spaces about the dots, comments", "# trust\n",
       [&](const std::string& e) {
         return fmt::format("[ hooks . state . \"{}\" ]  # kelto\n  trusted_hash   =   \"{}\"  # set by /hooks\n", key(e), hash(e));
       }},
      {"inline tables", "[hooks.state]\n",
       [&](const std::string& e) { return fmt::format("\"{}\" = {{ trusted_hash = \"{}\", enabled = true }}\n", key(e), hash(e)); }},
      {"dotted keys under [hooks]", "[hooks]\n",
       [&](const std::string& e) { return fmt::format("state.\"{}\".trusted_hash = \"{}\"\n", key(e), hash(e)); }},
      {"dotted keys at the top", "",
       [&](const std::string& e) { return fmt::format("hooks.state.\"{}\".trusted_hash = \"{}\"\n", key(e), hash(e)); }},
      {"escapes in the key", "[hooks.state]\n",
       [&](const std::string& e) {
         std::string k = key(e);
         // "/" written as the \u002F escape
         std::string escaped;
         for (char ch : k) escaped += ch == '/' ? std::string("\\u002F") : std::string(1, ch);
         return fmt::format("[hooks.state.\"{}\"]\ntrusted_hash = \"{}\"\n", escaped, hash(e));
       }},
  };
  for (const Style& style : styles) {
    SCOPED_TRACE(style.what);
    std::string toml = "model = \"gpt-5.1-codex\"\n" + style.head;
    for (const auto& e : all) toml += style.record(e);
    test::write_file(codex / "config.toml", toml);
    CodexHookTrust t = codex_hook_trust(hooks);
    EXPECT_EQ(t.events, std::vector<std::string>{}) << toml;
    EXPECT_EQ(t.switched_off, std::vector<std::string>{});
  }
}

// Codex names hooks.json in its keys by the real folder, while kelto may know
// the home by a link (kept in dotfiles) or with a trailing slash.
TEST(CodexHookTrust, AHomeReachedThroughALinkIsTrustedByItsRealName) {
  const fs::path dir = test::scratch_dir();
  // A linked home's backups and record go to the data folder: the test's own.
  test::set_env("KELTO_HOME", (dir / "data").string());
  const fs::path real = dir / "dotfiles/codex", program = dir / "kelto/bin/kelto-hook";
  fs::create_directories(real);
  fs::create_symlink(real, dir / "codex-link");
  const fs::path hooks = dir / "codex-link/hooks.json";
  ASSERT_TRUE(apply_hook_config(hooks, HookEdit{false, Agent::codex, program}, false).ok());
  std::string toml = "[hooks.state]\n";
  for (const auto& e : hook_events(Agent::codex))
    toml += fmt::format("[hooks.state.\"{}:{}:0:0\"]\ntrusted_hash = \"sha256:{}\"\n", (real / "hooks.json").string(),
                        snake_case(e), codex_trust_hash(e, hook_command(Agent::codex, e, program)));
  test::write_file(real / "config.toml", toml);
  for (const fs::path& spelled : {hooks, fs::path(dir.string() + "/codex-link//hooks.json"), real / "hooks.json"}) {
    SCOPED_TRACE(spelled.string());
    CodexHookTrust t = codex_hook_trust(spelled);
    EXPECT_EQ(t.events, std::vector<std::string>{});
  }
}
