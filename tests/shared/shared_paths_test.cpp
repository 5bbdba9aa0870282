/*
 * Checks how the path helpers choose folders from HOME, KELTO_HOME, XDG_DATA_HOME, XDG_CACHE_HOME
 * and CODEX_HOME. It also checks which Codex homes are listed and in what order, plus the small
 * helpers for tilde expansion, component-wise equality, plain names and last components. Each test
 * sets or unsets every variable it depends on before calling, because results change as soon as
 * the environment changes and all tests share one process environment. The last test checks that a
 * hook copy finds its data folder only through the app's mark file, and that a pinned data folder
 * outranks every variable.
 */
#include <gtest/gtest.h>

#include "shared/paths.h"
#include "data_folder_cases.h"
#include "support.h"

using namespace kelto;

// Each case gets a fresh scratch home, so a former folder created by one case cannot decide a
// later one.
TEST(Paths, DataFolderRule) {
  for (const auto& c : test::data_folder_cases()) {
    SCOPED_TRACE(c.what);
    fs::path home = test::scratch_dir();
    test::set_env("HOME", home.string());
    // An absent variable is unset, not left as it was, so a value from the previous case cannot
    // leak into this one.
    if (c.kelto_home) test::set_env("KELTO_HOME", test::at_home(*c.kelto_home, home));
    else ::unsetenv("KELTO_HOME");
    if (c.xdg_data_home) test::set_env("XDG_DATA_HOME", test::at_home(*c.xdg_data_home, home));
    else ::unsetenv("XDG_DATA_HOME");
    // The former place counts only when it exists, so creating it lets a case expect data_dir to
    // keep using it.
    if (c.former_exists) fs::create_directories(home / "Library/Application Support/kelto");
    EXPECT_EQ(data_dir(), fs::path(test::at_home(c.expected, home)));
  }
}

TEST(Paths, DataFolderFormerPlaceMustBeAFolder) {
  fs::path home = test::scratch_dir();
  test::set_env("HOME", home.string());
  ::unsetenv("KELTO_HOME");
  ::unsetenv("XDG_DATA_HOME");
  // A file, or a link to nowhere, by the former name is no folder in use.
  test::write_file(home / "Library/Application Support/kelto", "x");
  // A regular file at the former path is ignored, and the rule falls through to .local/share/kelto
  // under this home.
  EXPECT_EQ(data_dir(), home / ".local/share/kelto");
  fs::remove(home / "Library/Application Support/kelto");
  // The file is removed first because create_symlink will not replace an existing entry; this link
  // points at nothing and is ignored the same way.
  fs::create_symlink(home / "gone", home / "Library/Application Support/kelto");
  EXPECT_EQ(data_dir(), home / ".local/share/kelto");
  // A link to a folder is a folder in use.
  fs::create_directories(home / "real");
  fs::remove(home / "Library/Application Support/kelto");
  fs::create_symlink(home / "real", home / "Library/Application Support/kelto");
  // Once the link resolves to a real folder, the former path is returned as spelled, not as the
  // link's target.
  EXPECT_EQ(data_dir(), home / "Library/Application Support/kelto");
}

TEST(Paths, DataFolderWithoutAnyVariable) {
  ::unsetenv("KELTO_HOME");
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  // With HOME unset as well, the fallbacks have no root to sit under and come out as relative
  // paths.
  EXPECT_EQ(data_dir(), fs::path(".local/share/kelto"));
  EXPECT_EQ(claude_dir(), fs::path(".claude"));
}

TEST(Paths, CacheFolder) {
  test::set_env("HOME", "/home/u");
  ::unsetenv("KELTO_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  // XDG_CACHE_HOME is used only when it is absolute. An empty or relative value falls back to
  // .cache under HOME, and KELTO_HOME overrides both with a cache subfolder.
  EXPECT_EQ(cache_dir(), fs::path("/home/u/.cache/kelto"));
  test::set_env("XDG_CACHE_HOME", "/c");
  EXPECT_EQ(cache_dir(), fs::path("/c/kelto"));
  for (const char* ignored : {"", "rel"}) {
    test::set_env("XDG_CACHE_HOME", ignored);
    EXPECT_EQ(cache_dir(), fs::path("/home/u/.cache/kelto")) << ignored;
  }
  test::set_env("KELTO_HOME", "/k");
  EXPECT_EQ(cache_dir(), fs::path("/k/cache"));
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
  // CODEX_HOME comes first and keeps its trailing slash. After it come the account folders' home
  // subfolders in name order (a before b, though b was made first). Account folders without a home
  // subfolder and plain files are skipped, and ~/.codex is not listed twice.
  auto homes = codex_homes();
  ASSERT_EQ(homes.size(), 3u);
  EXPECT_EQ(homes[0], home / ".codex/");
  EXPECT_EQ(homes[1], acc / "a/home");
  EXPECT_EQ(homes[2], acc / "b/home");

  test::set_env("CODEX_HOME", (home / "missing").string());
  // A CODEX_HOME that does not exist is dropped, and the list stays at three entries.
  EXPECT_EQ(codex_homes().size(), 3u);
}

TEST(Paths, ExpandHomeAndVimo) {
  // Only a leading "~/" is expanded, after trimming. A bare "~", "~user" and a tilde inside the
  // path are kept, and blank entries are dropped.
  auto r = expand_home({"  ~/src  ", "~", "   ", "~user/x", "/a/~/b"}, "/Users/u");
  EXPECT_EQ(r, (std::vector<std::string>{"/Users/u/src", "~", "~user/x", "/a/~/b"}));
  // With an empty home, entries are returned unexpanded.
  EXPECT_EQ(expand_home({"~/src"}, ""), (std::vector<std::string>{"~/src"}));
  // is_vimo_path needs the whole Library/Application Support/vimo prefix; a component named vimo
  // alone is not enough.
  EXPECT_TRUE(is_vimo_path("/h/Library/Application Support/vimo/codex-accounts/a/home"));
  EXPECT_FALSE(is_vimo_path("/h/vimo"));
}

TEST(Paths, ComponentEqualityAndPlainNames) {
  // Empty and "." components are ignored. Absolute and relative paths stay different, and ".." is
  // not resolved, so a/../b differs from b.
  EXPECT_TRUE(path_equal(fs::path("a/b"), fs::path("a//b/")));
  EXPECT_TRUE(path_equal(fs::path("/a/./b"), fs::path("/a/b")));
  EXPECT_FALSE(path_equal(fs::path("/a/b"), fs::path("a/b")));
  EXPECT_FALSE(path_equal(fs::path("a/../b"), fs::path("b")));
  EXPECT_TRUE(is_plain_name("6f1c-aa_b.2"));
  // Empty, "." and "..", separators, spaces and non-ASCII letters all fail, while letters, digits,
  // hyphen, underscore and dot pass.
  for (const char* bad : {"", ".", "..", "a/b", "a b", "../x", "é"}) EXPECT_FALSE(is_plain_name(bad)) << bad;
}

TEST(Paths, LastComponent) {
  // Returns the text after the last slash, so a trailing slash or the root alone gives an empty
  // string.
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
  // A relative target resolves against the link's own folder, giving a chain of two links to
  // ~/.codex.
  fs::create_directory_symlink("codex-link", home / "link-to-link");
  for (const char* name : {"codex-link", "link-to-link", "codex-link/"}) {
    test::set_env("CODEX_HOME", (home / name).string());
    // Each spelling resolves to ~/.codex, so the list holds that one home under the spelling
    // CODEX_HOME gave.
    EXPECT_EQ(codex_homes(), std::vector<fs::path>{home / name}) << name;
  }
  // Two different folders stay two.
  fs::create_directories(home / "other");
  test::set_env("CODEX_HOME", (home / "other").string());
  // A folder that is not ~/.codex comes first, followed by ~/.codex.
  EXPECT_EQ(codex_homes(), (std::vector<fs::path>{home / "other", home / ".codex"}));
}

// Only a copy the app marked names its folder: the same shape elsewhere
// (/usr/bin/kelto-hook, a build folder) leaves the data-folder rule alone.
TEST(Paths, HookCopyKnowsItsDataFolderByTheAppsMark) {
  fs::path dir = test::scratch_dir();
  fs::path data = dir / "some data";
  test::write_file(data / "bin/kelto-hook", "program");
  // Without the mark file beside it, a copy in a bin folder names no data folder.
  EXPECT_EQ(data_dir_of_hook_copy(data / "bin/kelto-hook"), std::nullopt) << "no mark yet";
  test::write_file(data / "bin" / HOOK_HOME_MARK, "");
  // With the mark present, the data folder is the parent of the bin folder.
  EXPECT_EQ(data_dir_of_hook_copy(data / "bin/kelto-hook"), data);
  test::write_file(dir / "build" / HOOK_HOME_MARK, "");
  // A mark in a folder not named bin, a program not named kelto-hook, and relative paths all give
  // nothing.
  for (const fs::path& other : {dir / "build/kelto-hook", data / "bin/kelto", fs::path("bin/kelto-hook"),
                                fs::path("some data/bin/kelto-hook")})
    EXPECT_EQ(data_dir_of_hook_copy(other), std::nullopt) << other;
  // A folder by the mark's name is no mark.
  fs::remove(data / "bin" / HOOK_HOME_MARK);
  fs::create_directories(data / "bin" / HOOK_HOME_MARK);
  // Only a regular file counts as the mark; a directory of that name is rejected.
  EXPECT_EQ(data_dir_of_hook_copy(data / "bin/kelto-hook"), std::nullopt);

  // Pinned, the folder holds against every variable.
  test::set_env("KELTO_HOME", (dir / "k").string());
  pin_data_dir(data);
  // After pin_data_dir, data_dir returns the pinned folder even though KELTO_HOME is set.
  EXPECT_EQ(data_dir(), data);
}
