// The former data folder moved onto another file system, where rename
// answers EXDEV: a stand-in for rename, in front of the C library's, answers
// as such a file system does (and can make the finished copy's rename fail,
// standing for any copy that cannot be made whole), since the tests cannot
// mount a second one.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "shared/paths.h"
#include "shell/startup.h"
#include "support.h"

namespace {

std::atomic<bool> g_cross_device{false};  // the former folder lies on another file system
std::atomic<bool> g_swap_fails{false};    // the finished copy cannot take our name

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  if (g_cross_device && ends_with(from, "/wrenfold") && !ends_with(to, "-moved")) {
    errno = EXDEV;
    return -1;
  }
  if (g_swap_fails && ends_with(from, "/.kelto-moving")) {
    errno = EIO;
    return -1;
  }
  return real(from, to);
}

namespace kelto {
namespace {

namespace fs = std::filesystem;

struct Home {
  fs::path home, former, ours;
};

// A home folder of its own, no chosen data folder: the former folder's place
// and the one the rule names now.
Home fresh_home() {
  fs::path home = test::scratch_dir();
  test::set_env("HOME", home.string());
  ::unsetenv("KELTO_HOME");
  ::unsetenv("XDG_DATA_HOME");
  return {home, home / "Library/Application Support/wrenfold", home / ".local/share/kelto"};
}

TEST(StartupFolderMove, AcrossFileSystemsTheFormerFolderIsCopiedWholeThenSwapped) {
  const auto [home, former, ours] = fresh_home();
  test::write_file(former / "settings.json", R"({"provider":"claude"})");
  test::write_file(former / "reports/2026-01-05.json", "{\"v\":1}");
  fs::permissions(former / "reports/2026-01-05.json", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(former / "events");
  fs::create_symlink("reports/2026-01-05.json", former / "latest");
  auto old_time = fs::last_write_time(former / "settings.json") - std::chrono::hours(48);
  fs::last_write_time(former / "settings.json", old_time);
  // Half a copy from a start that was cut short.
  test::write_file(shell::moving_copy_path(ours) / "settings.json", "{");
  EXPECT_EQ(shell::moving_copy_path(ours), home / ".local/share/.kelto-moving");

  // Every file, its mode and time, the link as a link, the empty folder; the
  // former folder is gone, and so is the half copy.
  g_cross_device = true;
  shell::move_former_data_folder();
  g_cross_device = false;
  EXPECT_FALSE(fs::is_symlink(ours));
  EXPECT_EQ(test::read_file(ours / "settings.json"), R"({"provider":"claude"})");
  EXPECT_EQ(test::read_file(ours / "reports/2026-01-05.json"), "{\"v\":1}");
  EXPECT_EQ(fs::status(ours / "reports/2026-01-05.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::last_write_time(ours / "settings.json"), old_time);
  EXPECT_TRUE(fs::is_symlink(ours / "latest"));
  EXPECT_EQ(fs::read_symlink(ours / "latest"), "reports/2026-01-05.json");
  EXPECT_TRUE(fs::is_directory(ours / "events"));
  EXPECT_FALSE(fs::exists(former));
  EXPECT_FALSE(fs::exists(shell::moved_former_path(former)));
  EXPECT_FALSE(fs::exists(shell::moving_copy_path(ours)));
  EXPECT_EQ(data_dir(), ours);
}

// No whole copy can be made (here: it cannot take our name): no half copy
// stays, the former folder is whole, and the app goes on with it through a
// link by our name instead of starting empty beside it.
TEST(StartupFolderMove, AcrossFileSystemsWithoutAWholeCopyTheFormerFolderStaysInUse) {
  const auto [home, former, ours] = fresh_home();
  test::write_file(former / "settings.json", R"({"provider":"claude"})");
  g_cross_device = true;
  g_swap_fails = true;
  shell::move_former_data_folder();
  g_cross_device = false;
  g_swap_fails = false;
  EXPECT_FALSE(fs::exists(shell::moving_copy_path(ours)));
  EXPECT_EQ(test::read_file(former / "settings.json"), R"({"provider":"claude"})");
  ASSERT_TRUE(fs::is_symlink(ours));
  EXPECT_EQ(fs::read_symlink(ours), former);
  EXPECT_EQ(data_dir(), ours);
  EXPECT_EQ(test::read_file(data_dir() / "settings.json"), R"({"provider":"claude"})");
  // And that stays: the next start finds ours there.
  shell::move_former_data_folder();
  EXPECT_TRUE(fs::is_directory(former));
  EXPECT_TRUE(fs::is_symlink(ours));
}

// Cut short after the copy became ours, while the former folder was being
// emptied: the rest is removed at the next start, and ours is left alone.
TEST(StartupFolderMove, AFormerFolderSetAsideIsRemovedAtTheNextStart) {
  const auto [home, former, ours] = fresh_home();
  test::write_file(ours / "settings.json", "{}");
  test::write_file(shell::moved_former_path(former) / "reports/x.json", "x");
  shell::move_former_data_folder();
  EXPECT_FALSE(fs::exists(shell::moved_former_path(former)));
  EXPECT_EQ(test::read_file(ours / "settings.json"), "{}");
}

}  // namespace
}  // namespace kelto
