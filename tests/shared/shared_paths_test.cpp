#include <gtest/gtest.h>

#include "shared/paths.h"
#include "support.h"

using namespace kelto;

TEST(Paths, DataFolderFromKeltoHome) {
  test::set_env("KELTO_HOME", "rel/x");
  EXPECT_EQ(data_dir(), fs::path("rel/x"));
  test::set_env("KELTO_HOME", "");
  test::set_env("HOME", "/home/u");
  EXPECT_EQ(data_dir(), fs::path("/home/u/Library/Application Support/kelto"));
}

TEST(Paths, DataFolderWithoutAnyVariable) {
  ::unsetenv("KELTO_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(data_dir(), fs::path("Library/Application Support/kelto"));
  EXPECT_EQ(claude_dir(), fs::path(".claude"));
}

TEST(Paths, DataFolderUnderHome) {
  ::unsetenv("KELTO_HOME");
  test::set_env("HOME", "/home/u");
  EXPECT_EQ(data_dir(), fs::path("/home/u/Library/Application Support/kelto"));
}

TEST(Paths, CodexHomesOrderFilterAndDuplicates) {
  fs::path home = test::scratch_dir();
  test::set_env("HOME", home.string());
  fs::create_directories(home / ".codex");
  fs::path acc = home / "Library/Application Support/vimo/codex-accounts";
  fs::create_directories(acc / "b/home");
  fs::create_directories(acc / "a/home");
  fs::create_directories(acc / "nohome");
  test::write_file(acc / "plain", "x");
  test::set_env("CODEX_HOME", (home / ".codex/").string());
  auto homes = codex_homes();
  ASSERT_EQ(homes.size(), 3u);
  EXPECT_EQ(homes[0], home / ".codex/");
  EXPECT_EQ(homes[1], acc / "a/home");
  EXPECT_EQ(homes[2], acc / "b/home");

  test::set_env("CODEX_HOME", (home / "missing").string());
  EXPECT_EQ(codex_homes().size(), 3u);
}

TEST(Paths, ExpandHomeAndVimo) {
  auto r = expand_home({"  ~/src  ", "~", "   ", "~user/x", "/a/~/b"}, "/Users/u");
  EXPECT_EQ(r, (std::vector<std::string>{"/Users/u/src", "~", "~user/x", "/a/~/b"}));
  EXPECT_EQ(expand_home({"~/src"}, ""), (std::vector<std::string>{"~/src"}));
  EXPECT_TRUE(is_vimo_path("/h/Library/Application Support/vimo/codex-accounts/a/home"));
  EXPECT_FALSE(is_vimo_path("/h/vimo"));
}

TEST(Paths, ComponentEqualityAndPlainNames) {
  EXPECT_TRUE(path_equal(fs::path("a/b"), fs::path("a//b/")));
  EXPECT_TRUE(path_equal(fs::path("/a/./b"), fs::path("/a/b")));
  EXPECT_FALSE(path_equal(fs::path("/a/b"), fs::path("a/b")));
  EXPECT_FALSE(path_equal(fs::path("a/../b"), fs::path("b")));
  EXPECT_TRUE(is_plain_name("6f1c-aa_b.2"));
  for (const char* bad : {"", ".", "..", "a/b", "a b", "../x", "é"}) EXPECT_FALSE(is_plain_name(bad)) << bad;
}

TEST(Paths, LastComponent) {
  EXPECT_EQ(last_path_component("/w/app"), "app");
  EXPECT_EQ(last_path_component("/w/app/"), "");
  EXPECT_EQ(last_path_component("app"), "app");
  EXPECT_EQ(last_path_component("/"), "");
}

// CODEX_HOME naming ~/.codex through a symbolic link is one home, kept under
// the first spelling; so is a link to a folder's link.
TEST(Paths, CodexHomeReachedThroughALinkIsOneHome) {
  fs::path home = test::scratch_dir();
  test::set_env("HOME", home.string());
  fs::create_directories(home / ".codex");
  fs::create_directory_symlink(home / ".codex", home / "codex-link");
  fs::create_directory_symlink("codex-link", home / "link-to-link");
  for (const char* name : {"codex-link", "link-to-link", "codex-link/"}) {
    test::set_env("CODEX_HOME", (home / name).string());
    EXPECT_EQ(codex_homes(), std::vector<fs::path>{home / name}) << name;
  }
  // Two different folders stay two.
  fs::create_directories(home / "other");
  test::set_env("CODEX_HOME", (home / "other").string());
  EXPECT_EQ(codex_homes(), (std::vector<fs::path>{home / "other", home / ".codex"}));
}
