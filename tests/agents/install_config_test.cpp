#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "agents/install.h"
#include "shared/paths.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

std::vector<std::string> backups_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& n : test::names_in(dir))
    if (n.find(".kelto-backup-") != std::string::npos) out.push_back(n);
  return out;
}

fs::perms perms_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// Reads an agent file by the hook caller's rule and rewrites it with a change.
Status rewrite(const fs::path& p, const std::function<void(Json&)>& change) {
  auto r = read_config_text(p, false);
  if (!r) return Error{r.error()};
  if (!r->value) return err(not_valid_json_message(p, r->parse_error));
  Json v = *r->value;
  change(v);
  return write_config_with_backup(p, r->text, v);
}

}  // namespace

TEST(ShellQuote, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/Users/a b/it's", R"('/Users/a b/it'\''s')"},
      {"it's", R"('it'\''s')"},
      {"plain", "'plain'"},
      {"", "''"},
      {"''", R"(''\'''\''')"},
      {"$(rm -rf ~) `x` \"q\" \\", R"('$(rm -rf ~) `x` "q" \')"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
  // What the shell makes of it is the original text again.
  for (const auto& c : cases) {
    auto r = process::run({"/bin/sh", "-c", std::string("printf %s ") + shell_quote(c.in)});
    EXPECT_EQ(r.out, c.in);
  }
}

TEST(AgentConfig, ReadingByTheHookRule) {
  fs::path dir = test::scratch_dir();
  struct Case {
    const char* name;
    std::string text;
    std::string value;  // compact; empty when not JSON
  } cases[] = {
      {"object", "{\"b\": 1, \"a\": [true]}\n", "{\"b\":1,\"a\":[true]}"},
      {"blank", "", "{}"},
      {"white space", " \n\t\n", "{}"},
      {"unicode white space", "\u3000\n", "{}"},
      {"array root", "[1]", "[1]"},
      {"key twice keeps the last", "{\"a\": 1, \"a\": 2}", "{\"a\":2}"},
      {"invalid", "{\"hooks\": {", ""},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "f.json", c.text);
    auto r = read_config_text(dir / "f.json", false);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_TRUE(r->exists);
    EXPECT_EQ(r->text, c.text) << c.name;
    if (c.value.empty()) {
      EXPECT_FALSE(r->value) << c.name;
      EXPECT_EQ(r->parse_error,
                "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 "
                "column 12");
    } else {
      ASSERT_TRUE(r->value) << c.name;
      EXPECT_EQ(json::dump_compact(*r->value), c.value) << c.name;
    }
  }
  auto missing = read_config_text(dir / "none.json", false);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(json::dump_compact(*missing->value), "{}");

  // Unreadable: an error for the hook rule, a missing file for the others.
  fs::create_directories(dir / "folder.json");
  EXPECT_EQ(read_config_text(dir / "folder.json", false).error(), "Is a directory");
  EXPECT_EQ(json::dump_compact(*read_config_text(dir / "folder.json", true)->value), "{}");
  test::write_file(dir / "latin1.json", "{\"a\": \"caf\xe9\"}");
  EXPECT_EQ(read_config_text(dir / "latin1.json", false).error(), "Invalid or incomplete multibyte or wide character");
  EXPECT_EQ(read_config_text(dir / "latin1.json", true)->text, "");

  EXPECT_EQ(not_valid_json_message(dir / "x.json", "bad at line 1 column 2"),
            (dir / "x.json").string() + " is not valid JSON, left untouched: bad at line 1 column 2");

  // read_json_file has no blank rule.
  test::write_file(dir / "blank.json", "  \n");
  EXPECT_FALSE(read_json_file(dir / "blank.json"));
  EXPECT_FALSE(read_json_file(dir / "none.json"));
  EXPECT_FALSE(read_json_file(dir / "latin1.json"));
  test::write_file(dir / "f.json", "{\"a\": 1}\n");
  auto good = read_json_file(dir / "f.json");
  ASSERT_TRUE(good);
  EXPECT_EQ(json::dump_compact(*good), "{\"a\":1}");
}

TEST(AgentConfig, WriteIntoAMissingFolderMakesNoBackup) {
  fs::path dir = test::scratch_dir();
  fs::path p = dir / "home/.claude/settings.json";
  ASSERT_TRUE(rewrite(p, [](Json&) {}).ok());
  EXPECT_EQ(test::read_file(p), "{}\n");
  EXPECT_EQ(test::names_in(p.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST(AgentConfig, FinalLineFeedFollowsTheOldText) {
  fs::path dir = test::scratch_dir();
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"{\"a\": 1}", "{\n  \"a\": 1,\n  \"k\": true\n}"},
      {"{\"a\": 1}\n", "{\n  \"a\": 1,\n  \"k\": true\n}\n"},
      {"{\"a\": 1}\r\n", "{\n  \"a\": 1,\n  \"k\": true\n}\n"},
      {"  ", "{\n  \"k\": true\n}"},
      {"  \n", "{\n  \"k\": true\n}\n"},
      {"", "{\n  \"k\": true\n}\n"},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path p = dir / ("f" + std::to_string(i++) + ".json");
    test::write_file(p, c.before);
    ASSERT_TRUE(rewrite(p, [](Json& v) { v["k"] = true; }).ok());
    EXPECT_EQ(test::read_file(p), c.after) << c.before;
  }
}

TEST(AgentConfig, KeyOrderModeAndBackups) {
  fs::path dir = test::scratch_dir();
  fs::path p = dir / "settings.json";
  const std::string original =
      "{\n  \"model\": \"opus\",\n  \"hooks\": {},\n  \"env\": {\n    \"Z\": \"1\",\n    \"A\": \"한글\"\n  }\n}\n";
  test::write_file(p, original);
  fs::permissions(p, fs::perms(0600));
  ASSERT_TRUE(rewrite(p, [](Json& v) { v["new"] = 1; }).ok());
  EXPECT_EQ(test::read_file(p),
            "{\n  \"model\": \"opus\",\n  \"hooks\": {},\n  \"env\": {\n    \"Z\": \"1\",\n    \"A\": \"한글\"\n  },\n"
            "  \"new\": 1\n}\n");
  EXPECT_EQ(perms_of(p), fs::perms(0600));
  auto first = backups_in(dir);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::regex_match(first[0], std::regex(R"(settings\.json\.kelto-backup-\d{13})"))) << first[0];
  EXPECT_EQ(test::read_file(dir / first[0]), original);
  EXPECT_EQ(perms_of(dir / first[0]), fs::perms(0600));

  // A second write at once still keeps both backups.
  ASSERT_TRUE(rewrite(p, [](Json& v) { v.erase("new"); }).ok());
  auto both = backups_in(dir);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[0], both[1]);
  EXPECT_EQ(test::read_file(p), original);
  EXPECT_EQ(test::names_in(dir).size(), 3u);  // no temporary file left
}

TEST(AgentConfig, ModeKeptWhateverTheUmask) {
  fs::path dir = test::scratch_dir();
  fs::path p = dir / "hooks.json";
  test::write_file(p, "{}\n");
  fs::permissions(p, fs::perms(0664));
  mode_t old = ::umask(077);
  auto s = rewrite(p, [](Json& v) { v["x"] = 1; });
  ASSERT_TRUE(write_json_file(dir / "local.json", Json::object()).ok());
  fs::permissions(dir / "local.json", fs::perms(0640));
  ASSERT_TRUE(write_json_file(dir / "local.json", Json::object({{"a", 1}})).ok());
  ::umask(old);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(perms_of(p), fs::perms(0664));
  EXPECT_EQ(perms_of(dir / backups_in(dir).at(0)), fs::perms(0664));
  EXPECT_EQ(perms_of(dir / "local.json"), fs::perms(0640));
}

TEST(AgentConfig, ASymbolicLinkStaysALink) {
  fs::path dir = test::scratch_dir();
  fs::create_directories(dir / "dotfiles/claude");
  fs::create_directories(dir / "home/.claude");
  fs::path real = dir / "dotfiles/claude/settings.json";
  test::write_file(real, "{\"model\": \"opus\"}\n");
  fs::path link = dir / "home/.claude/settings.json";
  fs::create_symlink("../../dotfiles/claude/settings.json", link);
  ASSERT_TRUE(rewrite(link, [](Json& v) { v["x"] = 1; }).ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_file(real), "{\n  \"model\": \"opus\",\n  \"x\": 1\n}\n");
  EXPECT_EQ(backups_in(dir / "dotfiles/claude").size(), 1u);
  EXPECT_EQ(test::names_in(dir / "home/.claude"), std::vector<std::string>{"settings.json"});

  // A link whose file is missing gets the file where it points.
  fs::path dangling = dir / "home/.claude/other.json";
  fs::create_symlink(dir / "dotfiles/new/other.json", dangling);
  ASSERT_TRUE(rewrite(dangling, [](Json&) {}).ok());
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(test::read_file(dir / "dotfiles/new/other.json"), "{}\n");

  fs::path local = dir / "home/.claude/settings.local.json";
  fs::create_symlink(real, local);
  ASSERT_TRUE(write_json_file(local, Json::object({{"y", 2}})).ok());
  EXPECT_TRUE(fs::is_symlink(local));
  EXPECT_EQ(test::read_file(real), "{\n  \"y\": 2\n}\n");
}

TEST(AgentConfig, BackupsNeverOverwriteEachOther) {
  fs::path dir = test::scratch_dir();
  fs::path p = dir / "settings.json";
  test::write_file(p, "{\"a\": 1}\n");
  // Earlier backups hold the names of the coming milliseconds.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  for (long ms = now; ms < now + 200; ++ms) test::write_file(dir / ("settings.json.kelto-backup-" + std::to_string(ms)), "older");
  ASSERT_TRUE(rewrite(p, [](Json& v) { v["b"] = 2; }).ok());
  int older = 0, fresh = 0;
  for (const auto& n : backups_in(dir)) {
    std::string bytes = test::read_file(dir / n);
    older += bytes == "older";
    fresh += bytes == "{\"a\": 1}\n";
  }
  EXPECT_EQ(older, 200);
  EXPECT_EQ(fresh, 1);
}

TEST(AgentConfig, AFailedBackupTouchesNothing) {
  fs::path dir = test::scratch_dir();
  // A folder where the file should be: its copy fails first.
  fs::create_directories(dir / "settings.json/inner");
  auto s = write_config_with_backup(dir / "settings.json", "", Json::object());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Is a directory");
  EXPECT_EQ(test::names_in(dir), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(test::names_in(dir / "settings.json"), std::vector<std::string>{"inner"});
}

TEST(AgentConfig, WriteJsonFile) {
  fs::path dir = test::scratch_dir();
  fs::path p = dir / "proj/.claude/settings.local.json";
  ASSERT_TRUE(write_json_file(p, Json::object({{"statusLine", Json::object({{"type", "command"}})}})).ok());
  EXPECT_EQ(test::read_file(p), "{\n  \"statusLine\": {\n    \"type\": \"command\"\n  }\n}\n");
  EXPECT_EQ(test::names_in(p.parent_path()), std::vector<std::string>{"settings.local.json"});
  test::write_file(dir / "file", "x");
  EXPECT_EQ(write_json_file(dir / "file/a.json", Json::object()).error(), "File exists");
  fs::create_directories(dir / "dir.json/x");
  EXPECT_EQ(write_json_file(dir / "dir.json", Json::object()).error(), "Is a directory");
  EXPECT_EQ(test::names_in(dir), (std::vector<std::string>{"dir.json", "file", "proj"}));
}

TEST(AgentConfig, GitInDir) {
  fs::path dir = test::scratch_dir();
  // The scratch folder lies inside this project's own checkout.
  test::set_env("GIT_CEILING_DIRECTORIES", dir.parent_path().string());
  EXPECT_FALSE(git_in_dir(dir, {"rev-parse", "--show-toplevel"}));
  fs::create_directories(dir / "repo/sub dir");
  auto init = process::run({"git", "init", "-q", (dir / "repo").string()});
  ASSERT_TRUE(init.success()) << init.err;
  auto top = git_in_dir(dir / "repo/sub dir", {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, fs::canonical(dir / "repo").string());
  EXPECT_FALSE(git_in_dir(dir / "repo", {"no-such-command"}));
}

TEST(HookProgram, RefreshCopiesOnlyWhatDiffers) {
  fs::path dir = test::scratch_dir();
  test::set_env("KELTO_HOME", (dir / "data").string());
  fs::path src = dir / "kelto-hook";
  test::write_file(src, "#!/bin/sh\nexit 0\n");
  fs::path copy = hook_program_path();
  EXPECT_EQ(copy, dir / "data/bin/kelto-hook");

  auto r = refresh_hook_program(src);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(test::read_file(copy), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(perms_of(copy), fs::perms(0755));

  auto before = fs::last_write_time(copy);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  r = refresh_hook_program(src);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(fs::last_write_time(copy), before);

  test::write_file(src, "#!/bin/sh\nexit 1\n");
  r = refresh_hook_program(src);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(test::read_file(copy), "#!/bin/sh\nexit 1\n");
  // The copy and the mark by which it finds its data folder; no temporary
  // file left.
  EXPECT_EQ(test::names_in(dir / "data/bin"), (std::vector<std::string>{"kelto-hook", HOOK_HOME_MARK}));

  // A mark taken away comes back with the next refresh, the copy unchanged.
  fs::remove(dir / "data/bin" / HOOK_HOME_MARK);
  r = refresh_hook_program(src);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::is_regular_file(dir / "data/bin" / HOOK_HOME_MARK));

  r = refresh_hook_program(dir / "missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_EQ(test::read_file(copy), "#!/bin/sh\nexit 1\n");
}
