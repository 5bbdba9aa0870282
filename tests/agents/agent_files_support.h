// What the tests of the agents' files share: a home and a data folder of
// the test's own, the hook changes as the app makes them, and JSON the test
// expects to be valid.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "agents/install.h"
#include "git_support.h"
#include "shared/json.h"
#include "shared/side_names.h"
#include "support.h"

namespace kelto::test {

// HOME (git's settings kept from the machine's), KELTO_HOME and no
// CODEX_HOME in the test's scratch folder: Claude Code's settings, Codex's
// hooks and kelto's backups and records are the test's alone.
struct AgentFilesEnv {
  fs::path dir, home, data;
  AgentFilesEnv() {
    dir = fs::weakly_canonical(scratch_dir());
    home = dir / "home";
    data = dir / "data";
    isolate_git(home);
    set_env("KELTO_HOME", data.string());
    ::unsetenv("CODEX_HOME");
  }
  // The file kelto's hooks go into for `agent`.
  fs::path file(Agent agent) const {
    return agent == Agent::claude ? home / ".claude/settings.json" : home / ".codex/hooks.json";
  }
};

// kelto's hook entries put into `file` starting `program`, or taken out,
// as the install and removal commands do.
inline Status install_hooks(const fs::path& file, Agent agent, const fs::path& program) {
  auto r = apply_hook_config(file, HookEdit{false, agent, program}, false);
  return r ? Status() : Status(Error{r.error()});
}
inline Status remove_hooks(const fs::path& file, Agent agent) {
  auto r = apply_hook_config(file, HookEdit{true, agent, {}}, false);
  return r ? Status() : Status(Error{r.error()});
}

// Whether `path` names a backup or a live record kelto keeps of an agent's
// file: the record kelto keeps once it gave a file back is neither.
inline bool kelto_backup_or_record(const fs::path& path) {
  const auto side = files::side_of(path.filename().native());
  if (!side) return false;
  switch (side->kind) {
    case files::Side::agent_backup:
    case files::Side::agent_backup_linked: return true;
    case files::Side::agent_record:
    case files::Side::agent_record_linked: {
      auto v = json::parse_ordered(read_file(path));
      const json::Json* back = v ? json::member(*v, "given_back") : nullptr;
      return !(back && back->is_boolean() && back->get<bool>());
    }
    default: return false;
  }
}

// A JSON text the test expects to be valid, as its value (null, with a
// failure, where it is not).
inline json::Json parsed(const std::string& text) {
  auto v = json::parse_ordered(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Json();
}

}  // namespace kelto::test
