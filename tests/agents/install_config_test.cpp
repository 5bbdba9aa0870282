#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "agents/install.h"
#include "agents/settings_backups.h"
#include "agents/statusline.h"
#include "shared/paths.h"
#include "shared/statusline_state.h"
#include "shared/syscall_stand_ins.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

std::vector<std::string> backups_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& n : test::names_in(dir))
    if (n.find(".kelto-backup-") != std::string::npos && !n.ends_with("record")) out.push_back(n);
  return out;
}

fs::perms perms_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// Changes an agent's file as the hook and status-line commands do, read by
// the hook caller's rule, written `how` (with a backup: an agent's own file).
Status rewrite(const fs::path& p, const std::function<void(Json&)>& change,
               ConfigWrite how = ConfigWrite::with_backup) {
  return change_config(files::UserFileWriter::claude_hooks, p, false,
                       [&](const ConfigText& r) -> Result<std::optional<Json>> {
                         if (!r.value) return err(not_valid_json_message(p, r.parse_error));
                         Json v = *r.value;
                         change(v);
                         return std::optional<Json>(std::move(v));
                       },
                       how);
}

// A project's settings written as its status-line switch writes them.
Status write_plain(const fs::path& p, const Json& value) {
  return rewrite(p, [&](Json& v) { v = value; }, ConfigWrite::plain);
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
            (dir / "x.json").string() + ": 올바른 JSON이 아니어서 손대지 않았습니다. 파일의 문법을 고친 뒤 다시 해 주세요. 자세히: bad at line 1 column 2");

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
      // The user's own layout and line end stay; text made anew follows
      // the rule.
      {"{\"a\": 1}", "{\"a\": 1, \"k\": true}"},
      {"{\"a\": 1}\n", "{\"a\": 1, \"k\": true}\n"},
      {"{\"a\": 1}\r\n", "{\"a\": 1, \"k\": true}\r\n"},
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

  // A second write at once keeps both backups.
  ASSERT_TRUE(rewrite(p, [](Json& v) { v["new"] = 2; }).ok());
  auto both = backups_in(dir);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[0], both[1]);
  EXPECT_EQ(test::names_in(dir).size(), 3u);  // no temporary file left

  // Back to the user's own file byte for byte: no backup is needed.
  ASSERT_TRUE(rewrite(p, [](Json& v) { v.erase("new"); }).ok());
  EXPECT_EQ(test::read_file(p), original);
  EXPECT_EQ(test::names_in(dir), std::vector<std::string>{"settings.json"});
}

// Every change backs the file up; only the first backup (the user's own
// file before kelto's first change) and the newest few stay. An install
// and its removal that give back the user's file leave none behind.
TEST(AgentConfig, BackupsArePrunedToTheFirstAndTheNewest) {
  fs::path dir = test::scratch_dir();
  test::set_env("KELTO_HOME", (dir / "data").string());
  fs::path p = dir / "settings.json";
  const std::string original = "{\"model\": \"opus\"}\n";
  test::write_file(p, original);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rewrite(p, [i](Json& v) { v["n"] = i; }).ok());
  auto kept = backups_in(dir);
  ASSERT_EQ(kept.size(), 1 + kKeptBackups);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(test::read_file(dir / kept[0]), original);
  for (size_t k = 1; k < kept.size(); ++k)
    EXPECT_EQ(json::parse_ordered(test::read_file(dir / kept[k]))->at("n"), 10 - 1 - static_cast<int>(kept.size() - k))
        << kept[k];

  fs::path q = dir / "codex" / "hooks.json";
  const std::string users = "{\n    \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"mine\"}]}]}\n}\n";
  test::write_file(q, users);
  ASSERT_TRUE(apply_hook_config(q, HookEdit{false, Agent::codex, "/k/bin/kelto-hook"}, false).ok());
  ASSERT_TRUE(apply_hook_config(q, HookEdit{true, Agent::codex, "/k/bin/kelto-hook"}, false).ok());
  EXPECT_EQ(test::read_file(q), users);
  EXPECT_EQ(test::names_in(q.parent_path()), std::vector<std::string>{"hooks.json"});
}

// A backup is named after the newest there, even where its time is behind
// (a clock set back, or a name pruning freed in the same millisecond):
// otherwise it sorts as an old one and pruning removes the newest backup.
TEST(AgentConfig, ANewBackupIsNamedAfterTheNewestThere) {
  fs::path dir = test::scratch_dir();
  fs::path p = dir / "settings.json";
  test::write_file(p, "{\"model\": \"opus\"}\n");
  ASSERT_TRUE(rewrite(p, [](Json& v) { v["n"] = 0; }).ok());
  ASSERT_TRUE(rewrite(p, [](Json& v) { v["n"] = 1; }).ok());
  auto two = backups_in(dir);
  std::sort(two.begin(), two.end());
  ASSERT_EQ(two.size(), 2u);
  // The second backup as if made an hour from now: the clock has gone back since.
  const std::string stem = two[1].substr(0, two[1].size() - 13);
  const uint64_t later = std::stoull(two[1].substr(stem.size())) + 3'600'000;
  fs::rename(dir / two[1], dir / (stem + std::to_string(later)));
  for (int i = 2; i < 8; ++i) ASSERT_TRUE(rewrite(p, [i](Json& v) { v["n"] = i; }).ok());
  auto kept = backups_in(dir);
  std::sort(kept.begin(), kept.end());
  ASSERT_EQ(kept.size(), 1 + kKeptBackups);
  // The newest backups hold the newest files kelto changed: n = 4, 5, 6.
  for (size_t k = 1; k < kept.size(); ++k)
    EXPECT_EQ(json::parse_ordered(test::read_file(dir / kept[k]))->at("n"), static_cast<int>(3 + k)) << kept[k];
}

TEST(AgentConfig, ModeKeptWhateverTheUmask) {
  fs::path dir = test::scratch_dir();
  fs::path p = dir / "hooks.json";
  test::write_file(p, "{}\n");
  fs::permissions(p, fs::perms(0664));
  mode_t old = ::umask(077);
  auto s = rewrite(p, [](Json& v) { v["x"] = 1; });
  ASSERT_TRUE(write_plain(dir / "local.json", Json::object()).ok());
  fs::permissions(dir / "local.json", fs::perms(0640));
  ASSERT_TRUE(write_plain(dir / "local.json", Json::object({{"a", 1}})).ok());
  ::umask(old);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(perms_of(p), fs::perms(0664));
  EXPECT_EQ(perms_of(dir / backups_in(dir).at(0)), fs::perms(0664));
  EXPECT_EQ(perms_of(dir / "local.json"), fs::perms(0640));
}

TEST(AgentConfig, ASymbolicLinkStaysALink) {
  fs::path dir = test::scratch_dir();
  test::set_env("KELTO_HOME", (dir / "data").string());
  fs::create_directories(dir / "dotfiles/claude");
  fs::create_directories(dir / "home/.claude");
  fs::path real = dir / "dotfiles/claude/settings.json";
  test::write_file(real, "{\"model\": \"opus\"}\n");
  fs::path link = dir / "home/.claude/settings.json";
  fs::create_symlink("../../dotfiles/claude/settings.json", link);
  ASSERT_TRUE(rewrite(link, [](Json& v) { v["x"] = 1; }).ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_file(real), "{\"model\": \"opus\", \"x\": 1}\n");
  // Its backup stays out of the user's repository, in kelto's data folder.
  EXPECT_EQ(backups_in(dir / "dotfiles/claude").size(), 0u);
  EXPECT_EQ(backups_in(dir / "data/backups").size(), 1u);
  EXPECT_EQ(test::names_in(dir / "home/.claude"), std::vector<std::string>{"settings.json"});
  // So does that of a file in a folder reached through a link.
  fs::create_symlink("../dotfiles/claude", dir / "home/linked");
  ASSERT_TRUE(rewrite(dir / "home/linked/settings.json", [](Json& v) { v["x"] = 2; }).ok());
  EXPECT_EQ(backups_in(dir / "dotfiles/claude").size(), 0u);
  EXPECT_EQ(backups_in(dir / "data/backups").size(), 2u);

  // A link whose file is missing gets the file where it points.
  fs::path dangling = dir / "home/.claude/other.json";
  fs::create_symlink(dir / "dotfiles/new/other.json", dangling);
  ASSERT_TRUE(rewrite(dangling, [](Json&) {}).ok());
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(test::read_file(dir / "dotfiles/new/other.json"), "{}\n");

  fs::path local = dir / "home/.claude/settings.local.json";
  fs::create_symlink(real, local);
  ASSERT_TRUE(write_plain(local, Json::object({{"y", 2}})).ok());
  EXPECT_TRUE(fs::is_symlink(local));
  EXPECT_EQ(test::read_file(real), "{\"y\": 2}\n");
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
  // The first and the newest stay of the rest.
  EXPECT_EQ(older, static_cast<int>(kKeptBackups));
  EXPECT_EQ(fresh, 1);
}

TEST(AgentConfig, AFailedBackupTouchesNothing) {
  fs::path dir = test::scratch_dir();
  test::set_env("KELTO_HOME", (dir / "data").string());
  // A linked file's backups go to kelto's data folder, where a file stands
  // in the way of their folder: the copy fails first.
  test::write_file(dir / "data/backups", "in the way");
  const std::string text = "{\"a\": 1}\n";
  test::write_file(dir / "dotfiles/settings.json", text);
  fs::create_directories(dir / "home");
  fs::create_symlink(dir / "dotfiles/settings.json", dir / "home/settings.json");
  auto s = rewrite(dir / "home/settings.json", [](Json& v) { v["b"] = 2; });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with((dir / "home/settings.json").string() + " 파일을 바꾸지 못했습니다.")) << s.error();
  EXPECT_EQ(test::read_file(dir / "dotfiles/settings.json"), text);
  EXPECT_EQ(test::names_in(dir / "dotfiles"), std::vector<std::string>{"settings.json"});
  EXPECT_TRUE(fs::is_symlink(dir / "home/settings.json"));
}

// A project's settings written plainly: the folders made, the pretty form
// with a final line feed, nothing left beside; what stands in the way is
// named in Korean.
TEST(AgentConfig, APlainWrite) {
  fs::path dir = test::scratch_dir();
  fs::path p = dir / "proj/.claude/settings.local.json";
  ASSERT_TRUE(write_plain(p, Json::object({{"statusLine", Json::object({{"type", "command"}})}})).ok());
  EXPECT_EQ(test::read_file(p), "{\n  \"statusLine\": {\n    \"type\": \"command\"\n  }\n}\n");
  EXPECT_EQ(test::names_in(p.parent_path()), std::vector<std::string>{"settings.local.json"});
  test::write_file(dir / "file", "x");
  EXPECT_EQ(write_plain(dir / "file/a.json", Json::object()).error(),
            (dir / "file").string() + " 폴더를 만들지 못했습니다. 같은 이름의 파일이 이미 있습니다. 그 파일을 다른 곳으로 "
                                      "옮긴 뒤 다시 해 주세요.");
  fs::create_directories(dir / "dir.json/x");
  EXPECT_EQ(write_plain(dir / "dir.json", Json::object()).error(),
            (dir / "dir.json").string() + " 파일을 읽지 못했습니다. 파일이 있어야 할 자리에 폴더가 있습니다. 그 폴더를 "
                                          "다른 곳으로 옮긴 뒤 다시 해 주세요.");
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

// ---- The user's editor saves while kelto rewrites -----------------------
//
// The save lands at the one moment that matters, just before kelto's new
// file takes the name (the rename stand-in of this test binary), and is
// never lost. And a file whose settings come back to what the user had
// before kelto first changed them comes back byte for byte.

namespace {

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// How an editor saves.
enum class Save { rename, in_place };

void editor_saves(const fs::path& p, const std::string& text, Save how) {
  if (how == Save::rename) {
    test::write_file(p.string() + ".editor-swp", text);
    ASSERT_EQ(::rename((p.string() + ".editor-swp").c_str(), p.c_str()), 0);
  } else {
    int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
}

// The editor saves `texts` one by one, each just before kelto's new file
// is about to take the name of `p` (a rename from a temporary file that
// holds none of the editor's texts); `plain` stands for a file system that
// cannot exchange two names. Reset by syscalls::reset.
void save_before_each_swap(const fs::path& p, std::vector<std::string> texts, Save how, bool plain) {
  auto left = std::make_shared<std::vector<std::string>>(texts);
  test::syscalls::before_rename = [=](int dir, const char* from, const char* to, unsigned flags) {
    // A name relative to a folder kelto holds open is read through it.
    const std::string moving =
        test::read_file(from[0] == '/' || dir == AT_FDCWD ? std::string(from)
                                                          : "/proc/self/fd/" + std::to_string(dir) + "/" + from);
    const bool ours = ends_with(to, p.filename().string()) && ends_with(from, ".tmp") &&
                      std::find(texts.begin(), texts.end(), moving) == texts.end();
    if (plain) return flags ? EINVAL : 0;
    if (ours && !left->empty()) {
      editor_saves(p, left->front(), how);
      left->erase(left->begin());
    }
    return 0;
  };
  // Without the exchange, kelto's file takes the freed name by a link, and
  // a file made where there was none is linked there from no name at all
  // (O_TMPFILE): the editor saves just before it.
  test::syscalls::before_link = [=](const char* from, const char* to, int) {
    const bool nameless = std::string_view(from).rfind("/proc/self/fd/", 0) == 0;
    if (((plain && ends_with(from, ".tmp")) || nameless) && ends_with(to, p.filename().string()) && !left->empty()) {
      editor_saves(p, left->front(), how);
      left->erase(left->begin());
    }
    return 0;
  };
}

struct SyscallsReset {
  ~SyscallsReset() { test::syscalls::reset(); }
};

size_t own_groups(const Json& root) {
  size_t n = 0;
  for (const auto& [event, groups] : root["hooks"].items())
    for (const Json& g : groups) n += is_own_hook_group(g);
  return n;
}

}  // namespace

// A save made while the hooks go in is kept, and the hooks go in on top of
// it: whether the editor renames its file into place or writes the old one
// over, on a file system that swaps two names in one step or on one that
// only renames, into an existing file or one the editor just made.
TEST(AgentConfigEditorSaves, ASaveDuringTheRewriteIsKeptAndTheChangeMadeOnTop) {
  struct Case {
    const char* name;
    Save how;
    bool plain;
    bool missing_before;
  } cases[] = {
      {"rename save, exchange", Save::rename, false, false},
      {"in-place save, exchange", Save::in_place, false, false},
      {"rename save, plain rename only", Save::rename, true, false},
      {"in-place save, plain rename only", Save::in_place, true, false},
      {"file made by the editor", Save::rename, false, true},
      {"file made by the editor, plain rename only", Save::rename, true, true},
  };
  fs::path dir = test::scratch_dir();
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyscallsReset reset;
    fs::path p = dir / std::to_string(i++) / "settings.json";
    fs::create_directories(p.parent_path());
    if (!c.missing_before) test::write_file(p, "{\n    \"model\": \"opus\"\n}\n");
    const std::string edited = "{\n    \"model\": \"sonnet\",\n    \"mine\": [1, 2]\n}\n";
    save_before_each_swap(p, {edited}, c.how, c.plain);
    auto r = apply_hook_config(p, HookEdit{false, Agent::claude, "/k/bin/kelto-hook"}, false);
    test::syscalls::reset();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->added.size(), CLAUDE_HOOK_EVENTS.size());
    Json v = *json::parse_ordered(test::read_file(p));
    EXPECT_EQ(v["model"], "sonnet");
    EXPECT_EQ(v["mine"], Json::array({1, 2}));
    EXPECT_EQ(own_groups(v), CLAUDE_HOOK_EVENTS.size());
    // One backup, of what the rewrite replaced: the editor's save.
    auto backups = backups_in(p.parent_path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(test::read_file(p.parent_path() / backups[0]), edited);
    for (const auto& n : test::names_in(p.parent_path()))
      EXPECT_TRUE(n == "settings.json" || n.find(".kelto-backup-") != std::string::npos) << n;
  }
}

// An editor that saves before every try: the change stops with its message
// after the last try, and the file is as the editor left it, with no
// backup and no temporary file of the tries.
TEST(AgentConfigEditorSaves, AFileThatKeepsChangingIsLeftAsTheEditorLeftIt) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain rename only" : "exchange");
    SyscallsReset reset;
    fs::path dir = test::scratch_dir() / (plain ? "plain" : "exchange");
    fs::path p = dir / "settings.json";
    test::write_file(p, "{\"n\": 0}\n");
    std::vector<std::string> saves;
    for (int n = 1; n <= files::kMostChangeTries; ++n) saves.push_back("{\"n\": " + std::to_string(n) + "}\n");
    save_before_each_swap(p, saves, Save::rename, plain);
    auto r = apply_hook_config(p, HookEdit{false, Agent::codex, "/k/bin/kelto-hook"}, false);
    test::syscalls::reset();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), config_kept_changing_message(p));
    EXPECT_EQ(r.error(), p.string() +
                             " 파일을 고치는 동안 다른 프로그램이 계속 저장하고 있어 아무것도 바꾸지 않았습니다. 잠시 "
                             "뒤에 다시 해 주세요.");
    EXPECT_EQ(test::read_file(p), saves.back());
    EXPECT_EQ(test::names_in(dir), std::vector<std::string>{"settings.json"});
  }
}

// The status line goes through the same rewrite: its switch keeps the save.
TEST(AgentConfigEditorSaves, TheStatusLineSwitchKeepsASaveToo) {
  SyscallsReset reset;
  fs::path home = test::scratch_dir();
  test::set_env("HOME", home.string());
  test::set_env("KELTO_HOME", (home / "data").string());
  fs::path p = claude_settings_path();
  test::write_file(p, "{}\n");
  save_before_each_swap(p, {"{\"theme\": \"dark\"}\n"}, Save::rename, false);
  ASSERT_TRUE(switch_user_statusline(true, false).ok());
  test::syscalls::reset();
  Json v = *json::parse_ordered(test::read_file(p));
  EXPECT_EQ(v["theme"], "dark");
  EXPECT_TRUE(is_own_statusline(v["statusLine"]));
}

// A switch that a program saving throughout leaves undone records nothing:
// the settings view would otherwise report the line as taken away by
// another tool. For the user's line and for a project's.
TEST(AgentConfigEditorSaves, ASwitchThatDidNotHappenIsNotRecorded) {
  fs::path home = test::scratch_dir();
  test::set_env("HOME", home.string());
  test::set_env("KELTO_HOME", (home / "data").string());
  auto saved = [](int n) {
    return R"({"statusLine": {"type": "command", "command": "mine.sh"}, "n": )" + std::to_string(n) + "}\n";
  };
  std::vector<std::string> saves;
  for (int n = 1; n <= files::kMostChangeTries; ++n) saves.push_back(saved(n));
  struct Case {
    std::string name;
    fs::path file;
    std::function<Status()> on;
  };
  const fs::path project = home / "work/app";
  std::vector<Case> cases{
      {"user", claude_settings_path(), [] { return switch_user_statusline(true, true); }},
      {"project", project / ".claude/settings.local.json",
       [&] { return wrap_project_statusline(project.string()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyscallsReset reset;
    test::write_file(c.file, saved(0));
    const Saved before = load_statusline_state();
    save_before_each_swap(c.file, saves, Save::rename, false);
    auto r = c.on();
    test::syscalls::reset();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), config_kept_changing_message(c.file));
    // The program's last save stands (on a loaded machine the change's wait
    // may end before every save was made).
    EXPECT_NE(std::find(saves.begin(), saves.end(), test::read_file(c.file)), saves.end());
    EXPECT_NE(test::read_file(c.file), saved(0));
    EXPECT_EQ(load_statusline_state(), before);
    // Once nobody saves, the same switch records and stands.
    ASSERT_TRUE(c.on().ok());
    Saved after = load_statusline_state();
    EXPECT_TRUE(c.name == "user" ? after.enabled : after.projects.count(project.string()) == 1);
  }
}

// A settings file as the user keeps it (four spaces, arrays on one line, a
// key order of their own, a hook of the user's): removing kelto's hooks, or
// switching its status line off again, gives back the very bytes, kept in
// the first backup, however many rewrites came between. A file whose
// settings differ from those in any value is written in kelto's form.
TEST(AgentConfigEditorSaves, SettingsBackAsTheUserHadThemComeBackByteForByte) {
  fs::path home = test::scratch_dir();
  test::set_env("HOME", home.string());
  test::set_env("KELTO_HOME", (home / "data").string());
  const fs::path p = claude_settings_path();
  const std::string mine =
      "{\n    \"permissions\": {\"allow\": [\"Bash(ls:*)\", \"Read\"]},\n    \"model\": \"opus\",\n"
      "    \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"notify-send done\"}]}]},\n"
      "    \"cleanupPeriodDays\": 30.0\n}";
  const HookEdit install{false, Agent::claude, "/k/bin/kelto-hook"};
  HookEdit moved = install;
  moved.program = "/k2/bin/kelto-hook";
  HookEdit remove = install;
  remove.remove = true;
  auto clean = [&] {
    test::write_file(p, mine);
    for (const auto& n : backups_in(p.parent_path())) fs::remove(p.parent_path() / n);
  };

  clean();
  ASSERT_TRUE(apply_hook_config(p, install, false).ok());
  ASSERT_TRUE(switch_user_statusline(true, true).ok());
  ASSERT_TRUE(apply_hook_config(p, moved, false).ok());
  EXPECT_NE(test::read_file(p), mine);
  ASSERT_TRUE(switch_user_statusline(false, false).ok());
  EXPECT_NE(test::read_file(p), mine);
  ASSERT_TRUE(apply_hook_config(p, remove, false).ok());
  EXPECT_EQ(test::read_file(p), mine);
  // The first backup stays, and gives the same bytes again next time.
  ASSERT_TRUE(apply_hook_config(p, install, false).ok());
  ASSERT_TRUE(apply_hook_config(p, remove, false).ok());
  EXPECT_EQ(test::read_file(p), mine);

  // A value of the user's changed meanwhile: kelto's form. So is a
  // fraction that became the integer of the same size.
  for (const char* change : {"model", "cleanupPeriodDays"}) {
    SCOPED_TRACE(change);
    clean();
    ASSERT_TRUE(apply_hook_config(p, install, false).ok());
    Json now = *json::parse_ordered(test::read_file(p));
    if (std::string(change) == "model")
      now["model"] = "sonnet";
    else
      now["cleanupPeriodDays"] = 30;
    test::write_file(p, json::dump_pretty(now));
    ASSERT_TRUE(apply_hook_config(p, remove, false).ok());
    Json back = *json::parse_ordered(test::read_file(p));
    EXPECT_EQ(test::read_file(p), json::dump_pretty(back));
  }

  // Kelto's hooks taken out of a file that had no "hooks": the empty one
  // they leave is kelto's, so the user's own bytes come back.
  const std::string no_hooks = "{\n    \"model\": \"opus\"\n}\n";
  test::write_file(p, no_hooks);
  for (const auto& n : backups_in(p.parent_path())) fs::remove(p.parent_path() / n);
  ASSERT_TRUE(apply_hook_config(p, install, false).ok());
  ASSERT_TRUE(apply_hook_config(p, remove, false).ok());
  EXPECT_EQ(test::read_file(p), no_hooks);
}
