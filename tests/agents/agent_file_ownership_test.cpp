// What kelto owns inside the agents' files is its own members: its hook
// entries (wherever they sit), its status-line command and the containers
// it added. A change touches only those; a removal takes out exactly them,
// gives back the bytes kelto found only while the file holds what kelto
// wrote, and removes a file only with kelto's record of making it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agents/agent_files_support.h"
#include "agents/install.h"
#include "agents/statusline.h"
#include "shared/statusline_state.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

const fs::path kProgram = "/p/kelto-hook";
const fs::path kMoved = "/q/kelto-hook";

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The command as it is spelled inside a JSON string.
std::string in_json(const std::string& s) {
  std::string q = Json(s).dump();
  return q.substr(1, q.size() - 2);
}

// kelto's backups and live records of a file under `dir`.
size_t backups_anywhere(const fs::path& dir) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    n += test::kelto_backup_or_record(it->path());
  return n;
}

}  // namespace

// A hook the user put into kelto's group (Claude Code's /hooks puts a new
// hook whose matcher equals a group's into that group) stays, with the
// group's matcher, through a re-install to a new program path and a
// removal; only kelto's entry changes or goes.
TEST(AgentFileOwnership, AUsersHookInKeltosGroupStays) {
  for (Agent agent : {Agent::claude, Agent::codex}) {
    SCOPED_TRACE(std::string(agent_name(agent)));
    test::AgentFilesEnv env;
    const fs::path file = env.file(agent);
    test::write_file(file, "{\n  \"model\": \"opus\"\n}\n");
    ASSERT_TRUE(test::install_hooks(file, agent, kProgram).ok());
    // The user's entry after kelto's in the Stop group, and a matcher.
    const std::string own = in_json(hook_command(agent, "Stop", kProgram));
    std::string text = test::read_file(file);
    const std::string own_entry_end = own + "\"" + (agent == Agent::claude ? ",\n            \"timeout\": 5" : "") +
                                      "\n          }";
    const std::string user_entry = ",\n          {\"type\": \"command\", \"command\": \"notify-send 'Claude done'\"}";
    text = replaced(text, own_entry_end, own_entry_end + user_entry);
    text = replaced(text, "\"Stop\": [\n      {\n", "\"Stop\": [\n      {\n        \"matcher\": \"\",\n");
    test::write_file(file, text);

    ASSERT_TRUE(test::install_hooks(file, agent, kMoved).ok());
    const std::string moved = test::read_file(file);
    EXPECT_NE(moved.find(user_entry), std::string::npos) << moved;
    EXPECT_NE(moved.find("\"matcher\": \"\""), std::string::npos) << moved;
    EXPECT_NE(moved.find(in_json(hook_command(agent, "Stop", kMoved))), std::string::npos) << moved;

    ASSERT_TRUE(test::remove_hooks(file, agent).ok());
    const std::string removed = test::read_file(file);
    const std::string want = "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"matcher\": \"\",\n"
                             "        \"hooks\": [\n          {\"type\": \"command\", \"command\": \"notify-send 'Claude "
                             "done'\"}\n        ]\n      }\n    ]\n  }\n}\n";
    EXPECT_EQ(removed, want);
  }
}

// kelto's entries with their keys sorted (`jq -S`), amid numbers and
// repeated keys nlohmann would spell anew: a re-install to a new program
// path changes the command strings and nothing else.
TEST(AgentFileOwnership, KeltosEntriesInAnotherKeyOrderAreUpdatedWhereTheyStand) {
  test::AgentFilesEnv env;
  const fs::path file = env.file(Agent::claude);
  ASSERT_TRUE(test::install_hooks(file, Agent::claude, kProgram).ok());
  // The file as `jq -S` would leave it, kelto's entries included, plus the
  // user's spellings.
  Json v = *json::parse_ordered(test::read_file(file));
  std::string sorted = nlohmann::json::parse(v.dump()).dump(2);  // keys sorted
  sorted = replaced(sorted, "{\n", "{\n  \"big\": 123456789012345678901234567890,\n  \"e\": 1E5,\n  \"x\": 1,\n  \"x\": 2,\n");
  sorted += "\n";
  test::write_file(file, sorted);

  ASSERT_TRUE(test::install_hooks(file, Agent::claude, kMoved).ok());
  std::string want = sorted;
  for (const auto& event : CLAUDE_HOOK_EVENTS)
    want = replaced(want, in_json(hook_command(Agent::claude, event, kProgram)),
                    in_json(hook_command(Agent::claude, event, kMoved)));
  EXPECT_EQ(test::read_file(file), want);
}

// Off, then a copy read while kelto's line was on saved back (an editor's
// old buffer), then off again: the user's own line comes back, and on
// again keeps it for the next off.
TEST(AgentFileOwnership, TheUsersStatusLineComesBackAfterAStaleSave) {
  test::AgentFilesEnv env;
  const fs::path file = env.file(Agent::claude);
  const std::string mine = "{\n  \"statusLine\": {\"type\": \"command\", \"command\": \"~/bin/my-line.sh\"}\n}\n";
  test::write_file(file, mine);
  ASSERT_TRUE(switch_user_statusline(true, true).ok());
  const std::string on = test::read_file(file);
  ASSERT_TRUE(switch_user_statusline(false, true).ok());
  EXPECT_EQ(test::read_file(file), mine);

  test::write_file(file, on);  // the stale copy
  ASSERT_TRUE(switch_user_statusline(false, true).ok());
  EXPECT_EQ(test::read_file(file), mine);

  test::write_file(file, on);
  ASSERT_TRUE(switch_user_statusline(true, true).ok());
  ASSERT_TRUE(switch_user_statusline(false, true).ok());
  EXPECT_EQ(test::read_file(file), mine);
}

// A file goes only with kelto's record of making it, while it holds what
// kelto wrote, and never through a link.
TEST(AgentFileOwnership, AFileIsRemovedOnlyWithKeltosRecordOfMakingIt) {
  for (Agent agent : {Agent::claude, Agent::codex}) {
    SCOPED_TRACE(std::string(agent_name(agent)));
    test::AgentFilesEnv env;
    const fs::path file = env.file(agent);
    // Made by kelto: gone at removal, with every backup.
    ASSERT_TRUE(test::install_hooks(file, agent, kProgram).ok());
    const std::string installed = test::read_file(file);
    ASSERT_TRUE(test::install_hooks(file, agent, kMoved).ok());
    ASSERT_TRUE(test::remove_hooks(file, agent).ok());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(backups_anywhere(env.dir), 0u);

    // A stale copy saved back: no longer a file kelto made. Its entries go,
    // and the lists kelto's given-back record shows it added.
    test::write_file(file, installed);
    ASSERT_TRUE(test::remove_hooks(file, agent).ok());
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(*json::parse_ordered(test::read_file(file)), Json::object());

    // The same without kelto's data folder (deleted by the user): nothing
    // tells kelto's lists from the user's, and they stay, emptied.
    test::write_file(file, installed);
    fs::remove_all(env.data);
    ASSERT_TRUE(test::remove_hooks(file, agent).ok());
    Json left = *json::parse_ordered(test::read_file(file));
    for (const auto& event : hook_events(agent)) {
      EXPECT_EQ(left["hooks"][event], Json::array()) << event;
    }

    // Kelto's layout in the user's dotfiles repository, linked, no record.
    const fs::path dotfiles = env.dir / "dotfiles" / file.filename();
    test::write_file(dotfiles, installed);
    fs::remove(file);
    fs::create_symlink(dotfiles, file);
    ASSERT_TRUE(test::remove_hooks(file, agent).ok());
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_TRUE(fs::exists(dotfiles));

    // Made by kelto through a link (the link pointed at nothing yet): the
    // file in the repository stays all the same.
    fs::remove(dotfiles);
    fs::remove_all(env.data);
    ASSERT_TRUE(test::install_hooks(file, agent, kProgram).ok());
    ASSERT_TRUE(test::remove_hooks(file, agent).ok());
    EXPECT_TRUE(fs::exists(dotfiles));
  }
}

// A save of the user's after the install (another layout, the same
// settings) is kept at removal; the first backup's bytes come back only
// while the file is still what kelto wrote.
TEST(AgentFileOwnership, TheBackupComesBackOnlyWhileTheFileIsKeltos) {
  test::AgentFilesEnv env;
  const fs::path file = env.file(Agent::claude);
  const std::string found = "{\"model\" :\"opus\", \"n\": 1E5}";
  test::write_file(file, found);
  ASSERT_TRUE(test::install_hooks(file, Agent::claude, kProgram).ok());
  ASSERT_TRUE(switch_user_statusline(true, true).ok());
  ASSERT_TRUE(switch_user_statusline(false, true).ok());
  ASSERT_TRUE(test::remove_hooks(file, Agent::claude).ok());
  EXPECT_EQ(test::read_file(file), found);

  // The user saves it in their own layout between install and removal,
  // and kelto changes it again after that save.
  ASSERT_TRUE(test::install_hooks(file, Agent::claude, kProgram).ok());
  const std::string theirs = "{\n\t\"model\": \"opus\",\n\t\"n\": 1E5,\n\t\"hooks\": " +
                             json::dump_compact((*json::parse_ordered(test::read_file(file)))["hooks"]) + "\n}\n";
  test::write_file(file, theirs);
  ASSERT_TRUE(switch_user_statusline(true, true).ok());
  ASSERT_TRUE(switch_user_statusline(false, true).ok());
  ASSERT_TRUE(test::remove_hooks(file, Agent::claude).ok());
  EXPECT_EQ(test::read_file(file), "{\n\t\"model\": \"opus\",\n\t\"n\": 1E5\n}\n");
}

// The user's empty lists and null stay; what kelto added goes.
TEST(AgentFileOwnership, RemovalTakesOutExactlyWhatKeltoAdded) {
  test::AgentFilesEnv env;
  const fs::path file = env.file(Agent::claude);
  const std::string found =
      "{\n  \"hooks\": {\n    \"Stop\": [],\n    \"SubagentStop\": []\n  },\n  \"statusLine\": null,\n  \"n\": 1\n}\n";
  test::write_file(file, found);
  ASSERT_TRUE(test::install_hooks(file, Agent::claude, kProgram).ok());
  ASSERT_TRUE(switch_user_statusline(true, true).ok());
  ASSERT_TRUE(switch_user_statusline(false, true).ok());
  EXPECT_NE(test::read_file(file).find("\"statusLine\": null"), std::string::npos);
  // A change of the user's, so the first backup cannot simply come back.
  test::write_file(file, replaced(test::read_file(file), "\"n\": 1", "\"n\": 2"));
  ASSERT_TRUE(test::remove_hooks(file, Agent::claude).ok());
  EXPECT_EQ(test::read_file(file), replaced(found, "\"n\": 1", "\"n\": 2"));
}

// A copy read while kelto's entries were in, saved back after kelto gave
// the file back: the next removal, or a re-install and a removal, takes out
// kelto's entries and the lists kelto had added, as the record kelto kept
// of the file given back shows, and gives back the user's bytes: the
// user's empty list, null status line and matcher stay, though kelto's
// entries sat in them. Without kelto's data folder nothing tells kelto's
// lists from the user's: only kelto's entries go.
TEST(AgentFileOwnership, AStaleCopyAfterTheFileWasGivenBackKeepsTheUsersLists) {
  for (Agent agent : {Agent::claude, Agent::codex}) {
    SCOPED_TRACE(std::string(agent_name(agent)));
    test::AgentFilesEnv env;
    const fs::path file = env.file(agent);
    const bool claude = agent == Agent::claude;
    const std::string found = std::string("{\n  \"hooks\": {\n    \"Stop\": [],\n    \"PreToolUse\": [{\"matcher\": \"Bash\", "
                                          "\"hooks\": []}]\n  },\n") +
                              (claude ? "  \"statusLine\": null,\n" : "") + "  \"n\": 1\n}\n";
    test::write_file(file, found);
    auto line = [&](bool on) {
      EXPECT_TRUE(!claude || switch_user_statusline(on, true).ok());
    };
    ASSERT_TRUE(test::install_hooks(file, agent, kProgram).ok());
    line(true);
    const std::string stale = test::read_file(file);
    line(false);
    ASSERT_TRUE(test::remove_hooks(file, agent).ok());
    ASSERT_EQ(test::read_file(file), found);

    test::write_file(file, stale);
    ASSERT_TRUE(test::remove_hooks(file, agent).ok());
    line(false);
    EXPECT_EQ(test::read_file(file), found) << "removal";

    test::write_file(file, stale);
    ASSERT_TRUE(test::install_hooks(file, agent, kMoved).ok());
    line(false);
    ASSERT_TRUE(test::remove_hooks(file, agent).ok());
    EXPECT_EQ(test::read_file(file), found) << "re-install and removal";

    // kelto's data folder deleted: the user's bytes, every other list left
    // empty. (What the user's status line was went with the folder too.)
    test::write_file(file, stale);
    fs::remove_all(env.data);
    ASSERT_TRUE(test::remove_hooks(file, agent).ok());
    line(false);
    const std::string text = test::read_file(file);
    for (const std::string span : {"\"Stop\": []", "{\"matcher\": \"Bash\", \"hooks\": []}", "\"n\": 1"})
      EXPECT_NE(text.find(span), std::string::npos) << "lost " << span << "\n" << text;
    Json left = *json::parse_ordered(text);
    for (const auto& event : hook_events(agent)) {
      if (event == "Stop" || event == "PreToolUse") continue;
      EXPECT_EQ(left["hooks"][event], Json::array()) << event;
      left["hooks"].erase(event);
    }
    Json users = *json::parse_ordered(found);
    left.erase("statusLine");
    users.erase("statusLine");
    EXPECT_TRUE(json_same(left, users)) << text;
  }
}

// An earlier build kept the backups of a linked file beside the file the
// link names, in the user's repository, and wrote the whole file in the
// pretty form: removal gives back the user's bytes and leaves none of
// those backups and no empty "hooks".
TEST(AgentFileOwnership, AnUpgradeFromTheEarlierLayoutGivesBackTheUsersBytes) {
  test::AgentFilesEnv env;
  const fs::path file = env.file(Agent::claude);
  const fs::path dotfiles = env.dir / "dotfiles";
  const std::string found = "{\"model\":\"opus\",\"big\":123456789012345678901234567890}\n";
  // What the earlier build left: its backups beside the file, the file in
  // the pretty form of its value with kelto's groups.
  test::write_file(dotfiles / "settings.json.kelto-backup-1000", found);
  Json v = *json::parse_ordered(found);
  v["hooks"] = Json::object();
  for (const auto& event : CLAUDE_HOOK_EVENTS)
    v["hooks"][event] = Json::array({hook_group(Agent::claude, event, kProgram)});
  test::write_file(dotfiles / "settings.json.kelto-backup-2000", json::dump_pretty(v) + "\n");
  test::write_file(dotfiles / "settings.json", json::dump_pretty(v) + "\n");
  fs::create_directories(file.parent_path());
  fs::create_symlink(dotfiles / "settings.json", file);

  ASSERT_TRUE(test::remove_hooks(file, Agent::claude).ok());
  EXPECT_EQ(test::read_file(file), found);
  EXPECT_EQ(test::names_in(dotfiles), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(backups_anywhere(env.dir), 0u);
}

// A settings.json that `sudo claude` left owned by root: a change made as
// the user would put the user's own file in its place. Refused, with what
// to do; the file keeps its owner and bytes.
TEST(AgentFileOwnership, AnotherUsersFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user's";
  test::AgentFilesEnv env;
  const uid_t user = 65534;
  const fs::path file = env.file(Agent::claude);
  const std::string text = "{\n  \"model\": \"opus\"\n}\n";
  test::write_file(file, text);
  ::chmod(file.c_str(), 0644);
  fs::create_directories(env.data);
  for (const fs::path& p : {env.dir, env.home, env.home / ".claude", env.data})
    ASSERT_EQ(::chown(p.c_str(), user, user), 0) << p;
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    std::string said = "setuid failed";
    if (::setgid(user) == 0 && ::setuid(user) == 0) {
      auto r = apply_hook_config(file, HookEdit{false, Agent::claude, kProgram}, false);
      said = r ? "installed" : r.error();
    }
    (void)!::write(pipefd[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(said, file.string() +
                      ": 다른 사용자(root)의 파일이어서 손대지 않았습니다. sudo로 실행한 프로그램이 저장하면 이렇게 "
                      "됩니다. kelto가 바꾸면 파일의 주인이 바뀌므로, 'sudo chown nobody " +
                      file.string() + "'로 주인을 되돌린 뒤 다시 해 주세요.");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(test::read_file(file), text);
}
