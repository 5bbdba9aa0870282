// The agents' settings against a save of the user's at the worst moment of
// kelto's change, put there through the libc stand-ins: on the build folder
// (which can exchange two names), and on a bindfs mount or the build folder
// made to refuse the exchange as FUSE does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cstring>

#include "agents/install.h"
#include "saver_processes.h"
#include "shared/fd.h"
#include "shared/files.h"
#include "shared/swap_parts.h"
#include "shared/syscall_stand_ins.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;
namespace sc = kelto::test::syscalls;

namespace {

using test::gone_pid;

// Where the change runs: the build folder as it is, the build folder
// refusing the exchange (the stand-ins), or a real bindfs mount.
struct Where {
  const char* name;
  bool fuse;
  bool no_exchange;
};
const Where kWheres[] = {
    {"build_folder", false, false}, {"no_exchange", false, true}, {"bindfs", true, true}};

class JudgedSwap : public ::testing::TestWithParam<Where> {
 protected:
  void SetUp() override {
    root_ = test::scratch_dir_for_mounts();
    dir_ = back_ = root_ / "src";
    fs::create_directories(dir_);
    if (GetParam().fuse) {
      mount_.emplace(root_ / "src", root_ / "mnt");
      if (mount_->skip_reason) GTEST_SKIP() << *mount_->skip_reason;
      dir_ = root_ / "mnt";
    }
    sc::reset();
    if (GetParam().no_exchange && !GetParam().fuse) sc::plain_rename_with_links();
    file_ = dir_ / "settings.json";
  }
  void TearDown() override {
    sc::reset();
    mount_.reset();
  }

  Result<HookChanges> install(bool remove = false, bool dry_run = false) {
    return apply_hook_config(file_, HookEdit{remove, Agent::claude, "/k/bin/kelto-hook"}, dry_run);
  }

  fs::path root_, dir_, back_, file_;
  std::optional<test::BindfsMount> mount_;
};

std::string hash(std::string_view s) { return files::content_hash(s); }

std::vector<std::string> not_backups(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& n : test::names_in(dir))
    if (n.find(".kelto-backup-") == std::string::npos) out.push_back(n);
  return out;
}

void save_in_place(const fs::path& p, const std::string& text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

const std::string kUsers = "{\n  \"model\": \"opus\",\n  \"permissions\": {\"allow\": [\"Bash(ls)\"]}\n}\n";

}  // namespace

std::string where_name(const ::testing::TestParamInfo<Where>& where) { return where.param.name; }
INSTANTIATE_TEST_SUITE_P(Places, JudgedSwap, ::testing::ValuesIn(kWheres), where_name);

// The places where the name is ever free for a moment (no exchange of two
// names), and the one where the exchange itself is what a test slows.
class JudgedSwapFreeName : public JudgedSwap {};
INSTANTIATE_TEST_SUITE_P(Places, JudgedSwapFreeName, ::testing::Values(kWheres[1], kWheres[2]), where_name);
class JudgedSwapExchanged : public JudgedSwap {};
INSTANTIATE_TEST_SUITE_P(Places, JudgedSwapExchanged, ::testing::Values(kWheres[0]), where_name);

// An editor that finds the name free for the moment kelto's change has
// moved the file aside creates a new empty file there (vim with
// backupcopy=yes) and writes nothing into it: the user's settings are never
// removed for it; they come back, and the hooks go in on top of them.
TEST_P(JudgedSwapFreeName, AFileCreatedWhileTheNameIsFreeNeverCostsTheSettings) {
  test::write_file(file_, kUsers);
  int created = 0;
  auto create_empty = [&](const char* to) {
    if (created++ == 0 && std::string_view(to) == "settings.json") {
      int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  };
  sc::before_link = [&, plain = sc::before_link](const char* from, const char* to, int flags) {
    create_empty(to);
    return plain ? plain(from, to, flags) : 0;
  };
  sc::before_rename = [&, plain = sc::before_rename](int dir, const char* from, const char* to, unsigned flags) {
    if (flags & RENAME_NOREPLACE) create_empty(to);
    return plain ? plain(dir, from, to, flags) : 0;
  };
  auto r = install();
  sc::reset();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GT(created, 0);
  Json v = *json::parse_ordered(test::read_file(back_ / "settings.json"));
  EXPECT_EQ(v["model"], "opus");
  EXPECT_EQ(v["permissions"]["allow"], Json::array({"Bash(ls)"}));
  EXPECT_EQ(v["hooks"].size(), CLAUDE_HOOK_EVENTS.size());
  EXPECT_EQ(not_backups(back_), std::vector<std::string>{"settings.json"});
}

// A save of the user's that lands while the change's exchange is under
// way, and a second one written in place into kelto's own file while it
// stands at the name: the second is the newest and stays at the name;
// nothing kelto moves off the name goes before it is judged.
TEST_P(JudgedSwapExchanged, ASaveIntoKeltosOwnFileAtTheNameIsKept) {
  const std::string first = "{\"model\": \"sonnet\"}\n", second = "{\"model\": \"haiku\", \"mine\": 2}\n";
  test::write_file(file_, kUsers);
  int exchanges = 0;
  sc::before_rename = [&](int, const char*, const char* to, unsigned flags) {
    if (flags != RENAME_EXCHANGE || std::string_view(to) != "settings.json") return 0;
    ++exchanges;
    if (exchanges == 1) save_in_place(file_, first);   // into the file about to come out
    if (exchanges == 2) save_in_place(file_, second);  // into kelto's file at the name
    return 0;
  };
  const std::string before = test::read_file(file_);
  const std::string made = "{\"model\": \"opus\", \"hooks\": {}}\n";
  auto folder = files::Fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto r = files::swap_if_unchanged(folder.get(), "settings.json", made, hash(before));
  sc::reset();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, files::Swapped::changed);
  EXPECT_GE(exchanges, 2);
  EXPECT_EQ(test::read_file(file_), second);
  EXPECT_EQ(test::names_in(dir_), std::vector<std::string>{"settings.json"});
}

// A save of the user's lands after the change read the file and before it
// is swapped in: no file made from the older read ever stands at the name,
// and the change is made again on top of the save.
TEST_P(JudgedSwap, AChangeFromAnOutdatedReadNeverTakesTheName) {
  test::write_file(file_, kUsers);
  const std::string saved = "{\n  \"model\": \"sonnet\"\n}\n";
  bool done = false;
  sc::after_create = [&](int, const char* name, int) {
    if (done || std::string_view(name).find(".kelto-swap.tmp") == std::string_view::npos) return;
    done = true;
    ASSERT_TRUE(test::save_by_rename(dir_ / ".settings.json.swp", file_, saved));
  };
  std::vector<std::string> outdated;
  const std::string old_read = hash(kUsers);
  sc::before_rename = [&, plain = sc::before_rename](int dir, const char* from, const char* to, unsigned flags) {
    if (std::string_view(to) == "settings.json" && std::strstr(from, old_read.c_str())) outdated.push_back(from);
    return plain ? plain(dir, from, to, flags) : 0;
  };
  sc::before_link = [&, plain = sc::before_link](const char* from, const char* to, int flags) {
    if (std::string_view(to) == "settings.json" && std::strstr(from, old_read.c_str())) outdated.push_back(from);
    return plain ? plain(from, to, flags) : 0;
  };
  auto r = install();
  sc::reset();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(done);
  EXPECT_EQ(outdated, std::vector<std::string>{});
  Json v = *json::parse_ordered(test::read_file(back_ / "settings.json"));
  EXPECT_EQ(v["model"], "sonnet");
  EXPECT_EQ(v["hooks"].size(), CLAUDE_HOOK_EVENTS.size());
}

// Leftovers of killed changes at a look (the hooks' status) and at the next
// change: an empty one (killed before its bytes went in) is kelto's and
// goes without ever standing at the name; a save of the user's that a
// newer one has replaced at the name stays, is told, and is never swapped
// in; the file as read, moved aside while another program then made the
// name anew, is older than what stands there: never told as the user's
// save, and gone at the next change.
TEST_P(JudgedSwap, LeftoversAreJudgedByTheirBytesAndALookSwapsNothingIn) {
  const std::string dead = std::to_string(gone_pid());
  const std::string read = kUsers, made = "{\"model\": \"opus\", \"hooks\": {}}\n", users = "{\"model\": \"sonnet\"}\n",
                    newest = "{\"model\": \"haiku\"}\n";
  auto left = [&](int n) {
    return "settings.json." + dead + "-1767225600000-" + std::to_string(n) + "." + hash(read) + "-" + hash(made) +
           ".kelto-swap.tmp";
  };
  struct Case {
    const char* name;
    std::string live;
    std::string leftover;
    bool told;
  } cases[] = {
      {"an empty one, the name as read", read, "", false},
      {"the user's save, a newer one at the name", newest, users, true},
      {"the file as read, a new file made at the name", newest, read, false},
  };
  int renames_to_name = 0;
  sc::before_rename = [&, plain = sc::before_rename](int dir, const char* from, const char* to, unsigned flags) {
    if (std::string_view(to) == "settings.json" || std::string_view(from) == "settings.json") ++renames_to_name;
    return plain ? plain(dir, from, to, flags) : 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : test::names_in(dir_)) fs::remove(dir_ / n);
    test::write_file(file_, c.live);
    test::write_file(dir_ / left(0), c.leftover);
    renames_to_name = 0;
    auto look = install(false, true);
    ASSERT_TRUE(look.ok()) << look.error();
    EXPECT_EQ(renames_to_name, 0) << "a look swapped something in";
    EXPECT_EQ(test::read_file(back_ / "settings.json"), c.live);
    EXPECT_EQ(files::stranded_swaps_at(file_),
              c.told ? std::vector<fs::path>{dir_ / left(0)} : std::vector<fs::path>{});
    ASSERT_TRUE(install().ok());
    EXPECT_EQ(fs::exists(back_ / left(0)), c.told);
    if (c.told) {
      EXPECT_EQ(test::read_file(back_ / left(0)), c.leftover);
    }
  }
}

// Hooks put in and taken out again give back the user's own bytes (tabs,
// 1.50, no "hooks" key) once the file holds exactly what kelto wrote; a
// hooks file kelto made itself goes with its hooks, leaving no backup.
TEST(SettingsRoundTrip, RemovingTheHooksGivesBackTheUsersBytesOrNoFile) {
  const fs::path dir = test::scratch_dir();
  test::set_env("KELTO_HOME", (dir / "data").string());
  const fs::path settings = dir / "settings.json", hooks = dir / "codex" / "hooks.json";
  const std::string users = "{\n\t\"model\": \"opus\",\n\t\"ratio\": 1.50\n}\n";
  test::write_file(settings, users);
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(apply_hook_config(settings, HookEdit{false, Agent::claude, "/k/bin/kelto-hook"}, false).ok());
    ASSERT_TRUE(apply_hook_config(settings, HookEdit{true, Agent::claude, "/k/bin/kelto-hook"}, false).ok());
    EXPECT_EQ(test::read_file(settings), users);
  }
  ASSERT_TRUE(apply_hook_config(hooks, HookEdit{false, Agent::codex, "/k/bin/kelto-hook"}, false).ok());
  ASSERT_TRUE(fs::exists(hooks));
  ASSERT_TRUE(apply_hook_config(hooks, HookEdit{true, Agent::codex, "/k/bin/kelto-hook"}, false).ok());
  EXPECT_EQ(test::names_in(hooks.parent_path()), std::vector<std::string>{});
}
