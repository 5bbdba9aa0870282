/*
 * Tests reading Obsidian's vault list: which entries become vaults and in what order, the message
 * for each failed read, where the list file is looked for, and how vault and note links are
 * percent-encoded. VaultFixture writes a JSON text to a list file in a scratch folder and reads it
 * back through list_obsidian_vaults.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "notes/writer.h"
#include "support.h"

using namespace kelto;

namespace {

struct VaultFixture {
  fs::path root = test::scratch_dir();
  fs::path list = root / "obsidian.json";

  // Each call overwrites the same list file, so the fixture can be reused for several texts.
  VaultList read(const std::string& text) const {
    test::write_file(list, text);
    return list_obsidian_vaults(list);
  }
};

}  // namespace

TEST(ObsidianVaults, SortedByNameWithMissingFoldersLeftOut) {
  VaultFixture f;
  fs::create_directories(f.root / "Notes" / "B");
  fs::create_directories(f.root / "Notes" / "A");
  fs::create_directories(f.root / "Other" / "A");
  std::string b = (f.root / "Notes" / "B").string(), a = (f.root / "Notes" / "A").string(),
              a2 = (f.root / "Other" / "A/").string();
  // Entries with no path, a non-string path, a folder that does not exist, or the path "/" are
  // dropped, and the unknown top-level key "x" is ignored. A trailing slash still gives the name
  // "A", and two vaults both named "A" are ordered by id.
  VaultList l = f.read(fmt::format(
      R"({{"vaults": {{"id-b": {{"path": "{}", "ts": 1}}, "gone": {{"path": "{}/gone"}}, "id-a": {{"path": "{}"}},)"
      R"( "nopath": {{}}, "num": {{"path": 3}}, "id-a2": {{"path": "{}"}}, "root": {{"path": "/"}}}}, "x": 1}})",
      b, f.root.string(), a, a2));
  EXPECT_FALSE(l.message);
  EXPECT_EQ(l.vaults, (std::vector<ObsidianVault>{{"id-a", "A", a}, {"id-a2", "A", a2}, {"id-b", "B", b}}));
}

TEST(ObsidianVaults, Messages) {
  VaultFixture f;
  EXPECT_EQ(list_obsidian_vaults(f.root / "missing.json").message, "Obsidian 볼트 목록이 없습니다");
  fs::create_directories(f.root / "dir.json");
  // A folder where the file should be gets the same message as a missing file.
  EXPECT_EQ(list_obsidian_vaults(f.root / "dir.json").message, "Obsidian 볼트 목록이 없습니다");
  EXPECT_EQ(f.read("{not json").message, "Obsidian 볼트 목록을 읽지 못했습니다");
  EXPECT_EQ(f.read("[]").message, "Obsidian 볼트 목록의 형식이 예상과 다릅니다");
  EXPECT_EQ(f.read("{\"vaults\": []}").message, "Obsidian 볼트 목록의 형식이 예상과 다릅니다");
  // The list parses, but its only folder is missing, so the result has no vaults and a message.
  VaultList none = f.read(fmt::format(R"({{"vaults": {{"v": {{"path": "{}/deleted"}}}}}})", f.root.string()));
  EXPECT_TRUE(none.vaults.empty());
  EXPECT_EQ(none.message, "Obsidian 볼트를 찾지 못했습니다");
}

TEST(ObsidianVaults, ListFileLocation) {
  fs::path root = test::scratch_dir();
  fs::path home = root / "home", xdg = root / "xdg";
  test::set_env("HOME", home.string());
  ::unsetenv("XDG_CONFIG_HOME");
  fs::path dot_config = home / ".config/obsidian/obsidian.json";
  fs::path flatpak = home / ".var/app/md.obsidian.Obsidian/config/obsidian/obsidian.json";
  // None there: the usual place, so the read reports the list missing.
  EXPECT_EQ(obsidian_vaults_file(), dot_config);
  test::write_file(flatpak, "{}");
  // The flatpak location is used only while the usual one holds no file.
  EXPECT_EQ(obsidian_vaults_file(), flatpak);
  test::write_file(dot_config, "{}");
  EXPECT_EQ(obsidian_vaults_file(), dot_config);
  // XDG_CONFIG_HOME is used only when it is an absolute path whose folder holds a list.
  test::set_env("XDG_CONFIG_HOME", xdg.string());
  EXPECT_EQ(obsidian_vaults_file(), dot_config);  // set but holding no list
  test::write_file(xdg / "obsidian/obsidian.json", "{}");
  EXPECT_EQ(obsidian_vaults_file(), xdg / "obsidian/obsidian.json");
  test::set_env("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(obsidian_vaults_file(), dot_config);
}

TEST(ObsidianVaults, PercentEncodingAndLinks) {
  const std::pair<std::string, std::string> cases[] = {
      {"daily/2026-09-21", "daily%2F2026-09-21"},
      {"my vault", "my%20vault"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"한", "%ED%95%9C"},
      {"a&b=c?%", "a%26b%3Dc%3F%25"},
  };
  // Unreserved characters pass through unchanged, and '/' is encoded too; everything else becomes
  // uppercase %XX of each UTF-8 byte.
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_encode(in), want) << in;
  EXPECT_EQ(obsidian_vault_link("내 볼트"), "obsidian://open?vault=%EB%82%B4%20%EB%B3%BC%ED%8A%B8");
  // The note link drops ".md" and encodes the file's path like the vault name.
  EXPECT_EQ(obsidian_note_link("v1", "kelto/daily/2026-09-21.md"),
            "obsidian://open?vault=v1&file=kelto%2Fdaily%2F2026-09-21");
}
