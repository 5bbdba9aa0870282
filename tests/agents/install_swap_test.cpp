// The agents' settings against other programs that save them while kelto
// changes them, each a real process, on the build folder (which can
// exchange two names) and on a bindfs mount (which cannot).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "agents/install.h"
#include "saver_processes.h"
#include "shared/files.h"
#include "shared/user_file_change.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

using test::gone_pid;

class SettingsSaves : public test::AtPlace {
 protected:
  void SetUp() override {
    AtPlace::SetUp();
    file_ = dir_ / "settings.json";
  }

  Result<HookChanges> install(bool remove = false) {
    return apply_hook_config(file_, HookEdit{remove, Agent::claude, "/k/bin/kelto-hook"}, false);
  }

  fs::path file_;
};

size_t own_groups(const Json& root) {
  size_t n = 0;
  if (!root.contains("hooks")) return 0;
  for (const auto& [event, groups] : root["hooks"].items())
    for (const Json& g : groups) n += is_own_hook_group(g);
  return n;
}

std::vector<std::string> not_backups(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& n : test::names_in(dir))
    if (n.find(".kelto-backup-") == std::string::npos) out.push_back(n);
  return out;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Places, SettingsSaves, ::testing::ValuesIn(test::kPlaces), test::place_name);

// The editor has truncated the file and writes the user's whole settings
// a moment later, while the hooks go in: the user's settings stay, and the
// hooks go in on top of them.
TEST_P(SettingsSaves, AnInPlaceSaveUnderWayKeepsTheUsersSettings) {
  const std::string users = "{\n  \"model\": \"opus\",\n  \"permissions\": {\"allow\": [\"Bash(ls)\"]}\n}\n";
  test::write_file(file_, users);
  pid_t saver = test::start_in_place_save(file_, users, 400);
  auto r = install();
  EXPECT_EQ(test::wait_saver(saver), 0);
  ASSERT_TRUE(r.ok()) << r.error();
  Json v = *json::parse_ordered(test::read_file(back_ / "settings.json"));
  EXPECT_EQ(v["model"], "opus");
  EXPECT_EQ(v["permissions"]["allow"], Json::array({"Bash(ls)"}));
  EXPECT_EQ(own_groups(v), CLAUDE_HOOK_EVENTS.size());
  // No backup of the empty moment.
  for (const auto& n : test::names_in(dir_))
    if (n.find(".kelto-backup-") != std::string::npos && !n.ends_with("record")) {
      EXPECT_EQ(test::read_file(dir_ / n), users) << n;
    }
  EXPECT_EQ(not_backups(dir_), std::vector<std::string>{"settings.json"});
}

// kelto was killed right after its exchange, with a save of the user's
// that slipped in moved out beside the file: the next change puts it back
// and makes its change on top of it, and no sweep removes it first.
TEST_P(SettingsSaves, ASaveMovedOutByAKilledChangeComesBack) {
  const std::string read = "{\n  \"model\": \"opus\"\n}\n";
  const std::string users = "{\n  \"model\": \"sonnet\",\n  \"mine\": 1\n}\n";
  // What the killed change put in: the hooks on top of what it read.
  test::write_file(file_, read);
  ASSERT_TRUE(install().ok());
  const std::string made = test::read_file(file_);
  const std::string leftover = "settings.json." + std::to_string(gone_pid()) + "-1767225600000-0." +
                               files::content_hash(read) + "-" + files::content_hash(made) + ".kelto-swap.tmp";
  test::write_file(dir_ / leftover, users);

  auto r = install(true);
  ASSERT_TRUE(r.ok()) << r.error();
  Json v = *json::parse_ordered(test::read_file(file_));
  EXPECT_EQ(v["model"], "sonnet");
  EXPECT_EQ(v["mine"], 1);
  // The removal was made on top of the user's save, which had no hooks.
  EXPECT_EQ(own_groups(v), 0u);
  EXPECT_EQ(not_backups(dir_), std::vector<std::string>{"settings.json"});

  // A look that changes nothing (the hooks' status at start-up) never
  // swaps it in: it tells of it, and the next change puts it back.
  test::write_file(file_, made);
  test::write_file(dir_ / leftover, users);
  auto status = apply_hook_config(file_, HookEdit{false, Agent::claude, "/k/bin/kelto-hook"}, true);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->empty());
  EXPECT_EQ(test::read_file(file_), made);
  EXPECT_EQ(files::stranded_swaps_at(file_), std::vector<fs::path>{dir_ / leftover});
  ASSERT_TRUE(install(true).ok());
  EXPECT_EQ(json::parse_ordered(test::read_file(file_))->at("model"), "sonnet");
  EXPECT_EQ(not_backups(dir_), std::vector<std::string>{"settings.json"});
}

// A program that saves by rename every two milliseconds while kelto puts
// its hooks in and takes them out again: before each save it finds its own
// last save (with kelto's hooks on top or not), so no save was replaced by
// a change made from an older one; and no change fails with the system's
// bare text.
TEST_P(SettingsSaves, RenameSavesRacingChangesAreNeverReplaced) {
  test::write_file(file_, "{\"n\": 0}\n");
  constexpr int kSaves = 300;
  const fs::path file = file_, swp = dir_ / ".settings.json.swp";
  pid_t saver = ::fork();
  if (saver == 0) {
    for (int i = 1; i <= kSaves; ++i) {
      // Its own last save must stand once a swap under way is judged: the
      // moment between a swap's exchange and its judgement may show kelto's
      // file, never for long.
      auto own = [&](const char* text) {
        const char* n = std::strstr(text, "\"n\": ");
        return n && std::atoi(n + 5) == i - 1;
      };
      if (!test::finds_own_save(file, own)) ::_exit(5);
      if (!test::save_by_rename(swp, file, "{\"n\": " + std::to_string(i) + "}\n")) ::_exit(2);
      test::sleep_ms(2);
    }
    ::_exit(0);
  }
  int changes = 0, kept_changing = 0;
  std::vector<std::string> other_errors;
  for (bool remove = false;; remove = !remove) {
    int status = 0;
    if (::waitpid(saver, &status, WNOHANG) == saver) {
      EXPECT_TRUE(WIFEXITED(status)) << "the saver was ended by a signal";
      EXPECT_EQ(WEXITSTATUS(status), 0) << "5: a save was replaced by a change made from an older one";
      break;
    }
    auto r = install(remove);
    ++changes;
    if (r.ok()) continue;
    if (r.error() == config_kept_changing_message(file_))
      ++kept_changing;
    else
      other_errors.push_back(r.error());
  }
  EXPECT_TRUE(other_errors.empty()) << other_errors.size() << " failed, the first: " << other_errors.front();
  const Json last = *json::parse_ordered(test::read_file(file_));
  EXPECT_EQ(last["n"], kSaves);
  EXPECT_EQ(not_backups(dir_), std::vector<std::string>{"settings.json"});
  RecordProperty("changes", changes);
  RecordProperty("kept_changing", kept_changing);
}
