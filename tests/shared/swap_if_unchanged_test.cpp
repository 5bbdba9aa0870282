#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "saver_processes.h"
#include "shared/fd.h"
#include "shared/files.h"
#include "shared/swap_parts.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;
using files::Swapped;

namespace {

using test::gone_pid;

class SwapIn : public test::AtPlace {
 protected:
  void SetUp() override {
    AtPlace::SetUp();
    if (IsSkipped()) return;
    folder_.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_.ok());
  }
  void TearDown() override {
    folder_.reset();
    AtPlace::TearDown();
  }

  files::Fd folder_;
};

std::string hash(std::string_view s) { return files::content_hash(s); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(Places, SwapIn, ::testing::ValuesIn(test::kPlaces), test::place_name);

// The plain ways: an unchanged file is replaced and nothing is left beside
// it; a changed one stays as the user left it; a free name is taken only
// while it is free; a missing file that was read as present is a change.
// The hash in a leftover's name is the one the notes store (FNV-1a, 64
// bits): a leftover written before an upgrade is judged alike after it.
TEST(ContentHash, IsFnv1a64InSixteenLowercaseDigits) {
  EXPECT_EQ(files::content_hash(""), "cbf29ce484222325");
  EXPECT_EQ(files::content_hash("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(files::content_hash("foobar"), "85944171f73967e8");
}

TEST_P(SwapIn, ReplacesOnlyWhatWasRead) {
  const fs::path p = dir_ / "settings.json";
  test::write_file(p, "old");
  ::chmod(p.c_str(), 0600);
  auto r = files::swap_if_unchanged(folder_.get(), "settings.json", "new", hash("old"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Swapped::done);
  EXPECT_EQ(test::read_file(p), "new");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0600));

  r = files::swap_if_unchanged(folder_.get(), "settings.json", "newer", hash("old"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Swapped::changed);
  EXPECT_EQ(test::read_file(p), "new");

  r = files::swap_if_unchanged(folder_.get(), "hooks.json", "{}", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Swapped::done);
  r = files::swap_if_unchanged(folder_.get(), "hooks.json", "{1}", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Swapped::changed);
  EXPECT_EQ(test::read_file(dir_ / "hooks.json"), "{}");

  r = files::swap_if_unchanged(folder_.get(), "gone.json", "{}", hash("x"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Swapped::changed);
  EXPECT_FALSE(fs::exists(dir_ / "gone.json"));
  EXPECT_EQ(test::names_in(dir_), (std::vector<std::string>{"hooks.json", "settings.json"}));
}

// An editor saving in place has truncated the file and writes a moment
// later: the caller read the empty file. What the swap moves out is still
// held by the writer, so it goes back, and the writer's text lands at the
// name.
TEST_P(SwapIn, AnInPlaceSaveUnderWayIsNeverLost) {
  const fs::path p = dir_ / "settings.json";
  const std::string users = "{\"model\": \"opus\", \"permissions\": {}}\n";
  test::write_file(p, "{}\n");
  pid_t saver = test::start_in_place_save(p, users, 300);
  const std::string read = test::read_file(p);
  ASSERT_EQ(read, "");
  auto r = files::swap_if_unchanged(folder_.get(), "settings.json", "{\"hooks\": {}}\n", hash(read));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Swapped::changed);
  EXPECT_EQ(test::wait_saver(saver), 0);
  EXPECT_EQ(test::read_file(back_ / "settings.json"), users);
  EXPECT_EQ(test::names_in(dir_), std::vector<std::string>{"settings.json"});
}

// An editor that has the file open for writing, still holding what was
// read, and writes the user's text into it well after the swap: the file
// with a writer in it is never removed, so the write lands at the name.
// The kernel tells of the writer through a lease, on FUSE too; where it
// grants none (a file of another owner, for a process without the right
// to lease any file), the other processes' open files tell.
TEST_P(SwapIn, AWriterHoldingTheFileAsReadIsNeverCutOff) {
  const fs::path p = dir_ / "settings.json";
  const std::string read = "{\"model\": \"opus\"}\n", users = "{\"model\": \"sonnet\"}\n";
  for (bool lease : {true, false}) {
    SCOPED_TRACE(lease ? "a lease granted" : "no lease granted");
    test::write_file(p, read);
    if (!lease) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another owner";
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
      // This test's process alone (one a process) gives up the right.
      __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct caps[2] = {};
      ASSERT_EQ(::syscall(SYS_capget, &head, caps), 0);
      caps[CAP_LEASE / 32].effective &= ~(1u << (CAP_LEASE % 32));
      ASSERT_EQ(::syscall(SYS_capset, &head, caps), 0);
    }
    {
      files::Fd probe(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::fcntl(probe.get(), F_SETLEASE, F_RDLCK) == 0, lease);
      (void)::fcntl(probe.get(), F_SETLEASE, F_UNLCK);
    }
    pid_t saver = test::start_in_place_save(p, users, 300, false);
    auto r = files::swap_if_unchanged(folder_.get(), "settings.json", "{\"model\": \"opus\", \"hooks\": {}}\n",
                                      hash(read));
    EXPECT_EQ(test::wait_saver(saver), 0);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Swapped::changed);
    EXPECT_EQ(test::read_file(back_ / "settings.json"), users);
    EXPECT_EQ(test::names_in(dir_), std::vector<std::string>{"settings.json"});
  }
}

// The judgement of a file moved out of a name, which the settings and the
// notes share: it goes only while the name still names it, its bytes are
// what the caller may drop and fit, and nobody else has it open to write.
TEST_P(SwapIn, AFileMovedOutGoesOnlyWhenJudgedRemovable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool other_file_at_name;
    bool writer;
    uint64_t max_bytes;
    files::Removal removal;
  } cases[] = {
      {"as expected, nobody in it", "old\n", false, false, UINT64_MAX, files::Removal::removed},
      {"other bytes", "theirs\n", false, false, UINT64_MAX, files::Removal::changed},
      {"another file at the name by now", "old\n", true, false, UINT64_MAX, files::Removal::changed},
      {"larger than the caller's bound", "old\n", false, false, 3, files::Removal::changed},
      {"a writer has it open", "old\n", false, true, UINT64_MAX, files::Removal::held},
  };
  const std::string name = ".moved-out";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir_ / name, c.bytes);
    files::Fd held(::openat(folder_.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.ok());
    if (c.other_file_at_name) {
      fs::remove(dir_ / name);
      test::write_file(dir_ / name, c.bytes);
    }
    pid_t writer = c.writer ? test::start_in_place_save(dir_ / name, c.bytes, 200, false) : -1;
    const files::Removal r = files::remove_if_unwritten(
        folder_.get(), name, held.get(), [](std::string_view b) { return b == "old\n"; }, c.max_bytes);
    if (writer > 0) {
      EXPECT_EQ(test::wait_saver(writer), 0);
    }
    EXPECT_EQ(r, c.removal);
    EXPECT_EQ(fs::exists(back_ / name), c.removal != files::Removal::removed);
    fs::remove(dir_ / name);
  }
}

// read_settled waits for such a writer instead of answering the empty file.
TEST_P(SwapIn, ASettledReadWaitsForAnInPlaceSave) {
  const fs::path p = dir_ / "settings.json";
  test::write_file(p, "{}\n");
  pid_t saver = test::start_in_place_save(p, "{\"model\": \"opus\"}\n", 200);
  auto read = files::read_settled(p);
  EXPECT_EQ(test::wait_saver(saver), 0);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, "{\"model\": \"opus\"}\n");
}

// A kill between the exchange and its judgement leaves what came out
// beside the name, named for its writer and for what was read and put in.
// The next look judges it: the user's save goes back when the name holds
// the bytes that replaced it, or nothing; kelto's own bytes and the file
// it read go; a save older than the one at the name, or one of a writer
// still alive, stays.
TEST_P(SwapIn, LeftoversOfAKilledSwapAreJudged) {
  const std::string dead = std::to_string(gone_pid()), me = std::to_string(::getpid());
  const std::string read = "{\"model\": \"opus\"}\n", made = "{\"model\": \"opus\", \"hooks\": {}}\n",
                    users = "{\"model\": \"sonnet\"}\n";
  auto left = [&](const std::string& pid, int n) {
    return "settings.json." + pid + "-1767225600000-" + std::to_string(n) + "." + hash(read) + "-" + hash(made) +
           ".kelto-swap.tmp";
  };
  struct Case {
    const char* name;
    std::optional<std::string> live;
    std::vector<std::pair<std::string, std::string>> leftovers;  // name, bytes
    std::string live_after;
    size_t put_back;
    std::vector<std::string> stay;  // leftovers that stay
  } cases[] = {
      {"the user's save moved out, kelto's bytes at the name", made, {{left(dead, 0), users}}, users, 1, {}},
      {"the file as read moved out", made, {{left(dead, 0), read}}, made, 0, {}},
      {"killed before the exchange", read, {{left(dead, 0), made}}, read, 0, {}},
      {"killed with the file moved aside", std::nullopt, {{left(dead, 0), made}, {left(dead, 1), read}}, read, 0, {}},
      {"killed with the user's save moved aside", std::nullopt, {{left(dead, 0), made}, {left(dead, 1), users}}, users,
       1, {}},
      {"a newer save at the name", "{\"newest\": 1}\n", {{left(dead, 0), users}}, "{\"newest\": 1}\n", 0,
       {left(dead, 0)}},
      {"a swap still under way", made, {{left(me, 0), users}}, made, 0, {left(me, 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : test::names_in(dir_)) fs::remove(dir_ / n);
    if (c.live) test::write_file(dir_ / "settings.json", *c.live);
    for (const auto& [n, bytes] : c.leftovers) test::write_file(dir_ / n, bytes);
    // A user's file that only looks like a leftover of another name stays.
    test::write_file(dir_ / ("todo.json." + dead + "-1767225600000-0." + hash(read) + "-" + hash(made) +
                             ".kelto-swap.tmp"),
                     users);
    EXPECT_EQ(files::recover_swaps(folder_.get(), "settings.json"), c.put_back);
    EXPECT_EQ(test::read_file(dir_ / "settings.json"), c.live_after);
    std::vector<std::string> names = c.stay;
    names.push_back("settings.json");
    names.push_back("todo.json." + dead + "-1767225600000-0." + hash(read) + "-" + hash(made) + ".kelto-swap.tmp");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(test::names_in(dir_), names);
  }
}

// A rename saver that saves every two milliseconds against swaps made on
// top of what each read: every save of theirs is either at the name or
// was replaced by a swap made from it, never by one made from an older
// save. The saver writes "n" into the file; each swap keeps the n it read
// and adds "kelto": the file never holds an n lower than the saver's last.
TEST_P(SwapIn, RenameSavesRacingSwapsAreNeverLost) {
  const fs::path p = dir_ / "settings.json";
  test::write_file(p, "0\n");
  constexpr int kSaves = 400;
  pid_t saver = ::fork();
  if (saver == 0) {
    for (int i = 1; i <= kSaves; ++i) {
      // Its own last save must stand once a swap under way is judged: the
      // moment between a swap's exchange and its judgement may show kelto's
      // file, never for long.
      if (!test::finds_own_save(p, [&](const char* text) { return std::atoi(text) == i - 1; })) ::_exit(5);
      if (!test::save_by_rename(dir_ / ".editor-swp", p, std::to_string(i) + "\n")) ::_exit(2);
      test::sleep_ms(2);
    }
    ::_exit(0);
  }
  int swaps = 0, changed = 0;
  for (;;) {
    int status = 0;
    if (::waitpid(saver, &status, WNOHANG) == saver) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
      break;
    }
    auto read = files::read_settled(p);
    if (!read) continue;  // the name free for a moment on FUSE
    std::string base = read->substr(0, read->find_first_of(" \n"));
    auto r = files::swap_if_unchanged(folder_.get(), "settings.json", base + " kelto\n", hash(*read));
    ASSERT_TRUE(r.ok()) << r.error();
    ++swaps;
    changed += *r == Swapped::changed;
  }
  const std::string last = test::read_file(p);
  EXPECT_TRUE(last == std::to_string(kSaves) + "\n" || last == std::to_string(kSaves) + " kelto\n") << last;
  EXPECT_GT(swaps, 0);
  std::vector<std::string> names = test::names_in(dir_);
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
  RecordProperty("swaps", swaps);
  RecordProperty("changed", changed);
}
