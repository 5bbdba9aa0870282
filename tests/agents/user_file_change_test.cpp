// A change of a user's file as the user meets it: a line added to a
// repository's exclude file while kelto waits for the project's settings, a
// stale copy carrying kelto's status line saved back after its removal, a
// settings file with a second name, and a reader of the file while kelto
// changes it on a file system without the exchange of two names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "agents/install.h"
#include "agents/statusline.h"
#include "git_support.h"
#include "saver_processes.h"
#include "shared/files.h"
#include "shared/swap_parts.h"
#include "shared/statusline_state.h"
#include "shared/syscall_stand_ins.h"
#include "shared/user_file_change.h"
#include "support.h"
#include "agents/agent_files_support.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

Json parse(const std::string& text) { return test::parsed(text); }

struct Project : test::AgentFilesEnv {
  fs::path repo = dir / "repo";
  Project() { test::git_init(repo); }
  fs::path local() const { return repo / ".claude/settings.local.json"; }
  fs::path exclude() const { return repo / ".git/info/exclude"; }
};

const std::string kOwnLine = R"json({
  "permissions": {"allow": ["Bash(make:*)"]},
  "statusLine": {"type": "command", "command": "bash .claude/line.sh"}
}
)json";

void append(const fs::path& p, const std::string& line) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fd);
}

// Another program holds the project's settings open for writing for a
// moment (kelto waits for it), and meanwhile the user adds a line to the
// exclude file.
void switch_while_user_adds(const Project& p, const std::string& line, const std::function<Status()>& do_switch) {
  int held = ::open(p.local().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::thread user([&] {
    test::sleep_ms(100);
    append(p.exclude(), line);
    test::sleep_ms(200);
    ::close(held);
  });
  auto s = do_switch();
  user.join();
  ASSERT_TRUE(s.ok()) << s.error();
}

}  // namespace

// The exclude file is changed from a read made just before, never from one
// made before the project's settings were waited for.
TEST(UserFileChange, ALineAddedToTheExcludeFileDuringASwitchStays) {
  Project p;
  test::write_file(p.local(), kOwnLine);
  const std::string before = test::read_file(p.exclude());

  switch_while_user_adds(p, "build/\n", [&] { return wrap_project_statusline(p.repo.string()); });
  EXPECT_EQ(test::read_file(p.exclude()), before + "build/\n# kelto statusline\n/.claude/settings.local.json\n");

  switch_while_user_adds(p, "dist/\n", [&] { return unwrap_project_statusline(p.repo.string()); });
  EXPECT_EQ(test::read_file(p.exclude()), before + "build/\ndist/\n");
}

// A copy of the settings read while kelto's line was in, saved back after
// kelto took it out: the switches give the file back to the project's own
// line and never answer a success that the file contradicts.
TEST(UserFileChange, AStaleCopyWithKeltosLineIsAlwaysGivenBack) {
  Project p;
  test::write_file(p.local(), kOwnLine);
  ASSERT_TRUE(wrap_project_statusline(p.repo.string()).ok());
  const std::string stale = test::read_file(p.local());
  ASSERT_TRUE(unwrap_project_statusline(p.repo.string()).ok());
  ASSERT_EQ(parse(test::read_file(p.local())), parse(kOwnLine));

  // Removed again: the project's own line comes back.
  test::write_file(p.local(), stale);
  ASSERT_TRUE(unwrap_project_statusline(p.repo.string()).ok());
  EXPECT_EQ(parse(test::read_file(p.local())), parse(kOwnLine));

  // Connected instead: kelto's line stays, and the record of the project's
  // own line is there for the status line and for the next removal.
  test::write_file(p.local(), stale);
  ASSERT_TRUE(wrap_project_statusline(p.repo.string()).ok());
  Saved state = load_statusline_state();
  ASSERT_EQ(state.projects.count(p.repo.string()), 1u);
  EXPECT_EQ(state.projects[p.repo.string()].original, parse(kOwnLine)["statusLine"]);
  auto rows = list_statusline_projects(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].command, "bash .claude/line.sh");
  ASSERT_TRUE(unwrap_project_statusline(p.repo.string()).ok());
  EXPECT_EQ(parse(test::read_file(p.local())), parse(kOwnLine));

  // Not JSON any more but still naming kelto's line: an error, not a success.
  test::write_file(p.local(), stale + "}");
  auto s = unwrap_project_statusline(p.repo.string());
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error().find(p.local().string()), std::string::npos) << s.error();
}

// A settings file with a second name (a dotfiles folder linked in by hard
// link) is never split from it: kelto refuses in Korean, naming the file,
// and both names keep sharing the user's file as it was.
TEST(UserFileChange, AHardLinkedSettingsFileIsRefusedAndStaysOne) {
  const fs::path dir = test::scratch_dir();
  const fs::path file = dir / ".claude" / "settings.json", other = dir / "dotfiles" / "settings.json";
  const std::string text = "{\n  \"model\": \"opus\"\n}\n";
  test::write_file(other, text);
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::link(other.c_str(), file.c_str()), 0);

  auto r = apply_hook_config(file, HookEdit{false, Agent::claude, "/k/bin/kelto-hook"}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find(file.string()), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("하드 링크"), std::string::npos) << r.error();
  struct stat a, b;
  ASSERT_EQ(::stat(file.c_str(), &a), 0);
  ASSERT_EQ(::stat(other.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(test::read_file(file), text);

  // The one type refuses it for every file it changes.
  files::UserFileChange change{files::UserFileWriter::claude_hooks};
  change.path = file;
  auto c = change.run([](const files::UserFileRead&) -> Result<files::UserFileNew> {
    return files::UserFileNew(std::string("{}\n"));
  });
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(test::read_file(other), text);
}

// On a FUSE home (bindfs: no exchange of two names) a reader of the
// settings never finds them empty while kelto installs and removes its
// hooks. The name is missing for the moment between moving the file aside
// and the new one taking the name (the README's figure comes from here).
TEST(UserFileChange, OnBindfsAReaderNeverFindsTheSettingsEmpty) {
  const fs::path root = test::scratch_dir_for_mounts();
  test::BindfsMount mount(root / "src", root / "mnt");
  if (mount.skip_reason) GTEST_SKIP() << *mount.skip_reason;
  test::set_env("KELTO_HOME", (root / "data").string());
  const fs::path file = root / "mnt" / "settings.json";
  test::write_file(file, "{\n  \"model\": \"opus\"\n}\n");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, missing{0}, empty{0};
  std::thread reader([&] {
    while (!done) {
      ++reads;
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ++missing;
        continue;
      }
      char buf[64];
      if (::read(fd, buf, sizeof buf) <= 0) ++empty;
      ::close(fd);
    }
  });
  for (int i = 0; i < 40; ++i) {
    auto r = apply_hook_config(file, HookEdit{i % 2 == 1, Agent::claude, "/k/bin/kelto-hook"}, false);
    EXPECT_TRUE(r.ok()) << r.error();
  }
  done = true;
  reader.join();
  RecordProperty("reads", reads.load());
  RecordProperty("missing", missing.load());
  std::printf("[ reader ] %d reads, %d missing, %d empty\n", reads.load(), missing.load(), empty.load());
  EXPECT_EQ(empty.load(), 0) << "of " << reads.load() << " reads";
}

// On a FUSE home a read while an editor saves in place (truncated, written
// a moment later) on the other side of the mount, which no lease shows, is
// never taken for invalid JSON: such text is read again for a while first.
TEST(UserFileChange, OnBindfsAReadWaitsForAnInPlaceSave) {
  const fs::path root = test::scratch_dir_for_mounts();
  test::BindfsMount mount(root / "src", root / "mnt");
  if (mount.skip_reason) GTEST_SKIP() << *mount.skip_reason;
  test::set_env("KELTO_HOME", (root / "data").string());
  const fs::path file = root / "mnt" / "settings.json";
  const std::string text = "{\n  \"model\": \"sonnet\",\n  \"permissions\": {\"allow\": []}\n}\n";
  test::write_file(file, "{}\n");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t editor = ::fork();
  if (editor == 0) {
    ::close(ready[0]);
    const int fd = ::open((root / "src" / "settings.json").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), 10) != 10) ::_exit(2);
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(3);
    test::sleep_ms(300);
    if (::write(fd, text.data() + 10, text.size() - 10) != static_cast<ssize_t>(text.size() - 10)) ::_exit(4);
    ::_exit(::close(fd) == 0 ? 0 : 5);
  }
  ::close(ready[1]);
  char one = 0;
  ASSERT_EQ(::read(ready[0], &one, 1), 1);
  ::close(ready[0]);
  auto read = read_config_text(file, false);
  EXPECT_EQ(test::wait_saver(editor), 0);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->text, text);
  EXPECT_TRUE(read->value.has_value()) << read->parse_error;
}

// Where names cannot be exchanged (a FUSE home), the name is free only
// between moving the file there aside and linking the new one in: no other
// call of kelto's comes between, so a reader finds it missing for one call
// at most, not for the read and judging of what came out.
TEST(UserFileChange, WithoutTheExchangeTheNameIsFreeForOneCallOnly) {
  const fs::path dir = test::scratch_dir();
  // kelto's record of the file it gives back goes to the test's own data folder.
  test::set_env("KELTO_HOME", (dir / "data").string());
  const fs::path file = dir / "settings.json";
  test::write_file(file, "{\n  \"model\": \"opus\"\n}\n");
  test::syscalls::plain_rename_with_links();
  std::vector<std::pair<std::string, std::string>> calls;
  test::syscalls::on_call = [&](const char* call, int, const char* path, int) {
    calls.emplace_back(call, fs::path(path).filename().string());
  };
  for (bool remove : {false, true}) {
    auto r = apply_hook_config(file, HookEdit{remove, Agent::claude, "/k/bin/kelto-hook"}, false);
    EXPECT_TRUE(r.ok()) << r.error();
  }
  test::syscalls::reset();
  files::forget_refused_exchanges();
  int asides = 0;
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    const auto& [call, to] = calls[i];
    if (call.rfind("rename", 0) != 0 || to.find(".kelto-swap.tmp") == std::string::npos) continue;
    ++asides;
    EXPECT_EQ(calls[i + 1], (std::pair<std::string, std::string>{"linkat", "settings.json"}))
        << "after " << call << " " << to;
  }
  EXPECT_EQ(asides, 2);
}

// What makes the file the user's beside its bytes: a chmod made while the
// change is under way stands, an extended attribute (an ACL is one) stays,
// and a file the user made read-only is not changed at all.
TEST(UserFileChange, TheFilesIdentityIsKept) {
  const fs::path dir = test::scratch_dir();
  const fs::path file = dir / "settings.json";
  const std::string text = "{\n  \"model\": \"opus\"\n}\n";
  auto install = [&](bool remove) {
    return apply_hook_config(file, HookEdit{remove, Agent::claude, "/k/bin/kelto-hook"}, false);
  };
  test::write_file(file, text);
  ::chmod(file.c_str(), 0644);
  const bool xattrs = ::setxattr(file.c_str(), "user.origin", "dotfiles", 8, 0) == 0;
  // The user's chmod lands between kelto's read and its exchange.
  bool chmodded = false;
  test::syscalls::before_rename = [&](int, const char*, const char* to, unsigned) {
    if (!chmodded && std::string_view(to) == "settings.json") {
      chmodded = true;
      ::chmod(file.c_str(), 0600);
    }
    return 0;
  };
  auto r = install(false);
  test::syscalls::reset();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(chmodded);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (xattrs) {
    char value[32] = {};
    EXPECT_EQ(::getxattr(file.c_str(), "user.origin", value, sizeof value), 8);
    EXPECT_STREQ(value, "dotfiles");
  }

  ::chmod(file.c_str(), 0444);
  const std::string before = test::read_file(file);
  auto refused = install(true);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find(file.string()), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("읽기 전용"), std::string::npos) << refused.error();
  EXPECT_EQ(test::read_file(file), before);
}

// After a kill, the copy kelto read is older than whatever stands at the
// name: never named to the user as their save; and a look never puts it
// back at a name the user removed.
TEST(UserFileChange, ACopyAsReadIsNeitherToldNorPutBackByALook) {
  const fs::path dir = test::scratch_dir();
  const fs::path file = dir / "settings.json";
  const std::string read = "{\"model\": \"opus\"}\n", made = "{\"model\": \"opus\", \"hooks\": {}}\n";
  const std::string left = "settings.json." + std::to_string(test::gone_pid()) + "-1767225600000-1." +
                           files::content_hash(read) + "-" + files::content_hash(made) + ".kelto-swap.tmp";
  test::write_file(dir / left, read);
  test::write_file(file, "{\"model\": \"sonnet\"}\n");
  EXPECT_EQ(files::stranded_swaps_at(file), std::vector<fs::path>{});

  fs::remove(file);
  test::write_file(dir / left, read);
  EXPECT_EQ(files::recover_swaps_at(file, files::SwapLook::look), 0u);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(files::stranded_swaps_at(file), std::vector<fs::path>{});
}

// The backup step of the type: a try that loses the name to a save of the
// user's leaves no copy of its own, the try after it backs up that save and
// its change stands; a removal goes only while the file holds what was read.
TEST(UserFileChange, ATryThatLosesTheNameDropsItsBackupAndARemovalWaitsForTheRead) {
  const fs::path dir = test::scratch_dir();
  const fs::path file = dir / "settings.json";
  test::write_file(file, "old\n");
  std::vector<std::string> backed_up;
  std::vector<bool> settled;
  files::UserFileChange change{files::UserFileWriter::claude_hooks};
  change.path = file;
  change.keep = files::KeepReplaced::copy;
  change.back_up = [&](const fs::path& target) -> Result<bool> {
    backed_up.push_back(test::read_file(target));
    return true;
  };
  change.settle_backup = [&](bool stands) { settled.push_back(stands); };
  int tries = 0;
  auto r = change.run([&](const files::UserFileRead& read) -> Result<files::UserFileNew> {
    // The user saves between the first read and the put.
    if (++tries == 1) test::write_file(file, "users\n");
    return files::UserFileNew(*read + "kelto\n");
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, files::UserFileAnswer::changed);
  EXPECT_EQ(test::read_file(file), "users\nkelto\n");
  EXPECT_EQ(backed_up, (std::vector<std::string>{"users\n", "users\n"}))
      << "the first try backs up what it finds at the put, then loses the name";
  EXPECT_EQ(settled, (std::vector<bool>{false, true}));

  // A removal asked from a stale read leaves the user's save.
  files::UserFileChange removal{files::UserFileWriter::claude_hooks};
  removal.path = file;
  auto put = removal.put(std::string("users\nkelto\nstale"), files::UserFileNew::removal());
  ASSERT_TRUE(put.ok()) << put.error();
  EXPECT_FALSE(put->has_value());
  EXPECT_TRUE(fs::exists(file));
  auto gone = removal.run([](const files::UserFileRead&) -> Result<files::UserFileNew> {
    return files::UserFileNew::removal();
  });
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_EQ(*gone, files::UserFileAnswer::changed);
  EXPECT_FALSE(fs::exists(file));
}

// What stands in the way is named in Korean with what to do, never with the
// system's English words and "later": a named pipe where the settings
// belong, and a program that only holds the file open for writing (waiting
// does not help until it closes it).
TEST(UserFileChange, TheUserIsToldWhatStandsInTheWay) {
  const fs::path dir = test::scratch_dir();
  const fs::path pipe = dir / ".claude/settings.json";
  fs::create_directories(pipe.parent_path());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  auto r = apply_hook_config(pipe, HookEdit{false, Agent::claude, "/k/bin/kelto-hook"}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("이름 있는 파이프(FIFO)"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("Invalid argument"), std::string::npos) << r.error();

  const fs::path held = dir / "exclude";
  test::write_file(held, "*.o\n");
  const int fd = ::open(held.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  files::UserFileChange change{files::UserFileWriter::project_exclude};
  change.path = held;
  change.max_wait = std::chrono::milliseconds(100);
  auto answer = change.run([](const files::UserFileRead& read) -> Result<files::UserFileNew> {
    return files::UserFileNew(*read + "build/\n");
  });
  const std::string why = change.kept_changing_message();
  ::close(fd);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, files::UserFileAnswer::kept_changing);
  EXPECT_EQ(test::read_file(held), "*.o\n");
  EXPECT_NE(why.find("git 제외 목록(info/exclude)"), std::string::npos) << why;
  EXPECT_NE(why.find("열어 둔 채로"), std::string::npos) << why;
}

// A change addressed as a name in a folder the caller holds open (the
// notes walk their vault so) never follows a link at the name, not even to
// bytes it may replace: an edit and a removal are both refused, and the
// link and the file it names stay. A file larger than the change judges is
// refused as well; the same change by the file's path follows the link (a
// settings file kept in a dotfiles repository) and leaves it a link.
TEST(UserFileChange, AtANameInAFolderALinkIsNeverFollowed) {
  const fs::path dir = fs::weakly_canonical(test::scratch_dir());
  fs::create_directories(dir / "vault");
  test::write_file(dir / "outside.md", "kelto's\n");
  fs::create_symlink(dir / "outside.md", dir / "vault" / "note.md");
  test::write_file(dir / "vault" / "big.md", "0123456789");
  files::Fd folder(::open((dir / "vault").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.ok());
  auto change_at = [&](const std::string& name) {
    files::UserFileChange c{files::UserFileWriter::notes, dir / "vault" / name};
    c.at = files::NameIn{folder.get(), name};
    c.max_bytes = 8;
    c.replaceable = [](std::string_view b) { return b == "kelto's\n" || b == "0123456789"; };
    return c;
  };
  const files::UserFileEdit put = [](const files::UserFileRead&) {
    return Result<files::UserFileNew>(files::UserFileNew(std::string("new\n")));
  };
  const files::UserFileEdit remove = [](const files::UserFileRead&) {
    return Result<files::UserFileNew>(files::UserFileNew::removal());
  };
  for (const auto* edit : {&put, &remove}) {
    for (const char* name : {"note.md", "big.md"}) {
      SCOPED_TRACE(name);
      auto r = change_at(name).run(*edit);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, files::UserFileAnswer::refused);
    }
  }
  EXPECT_TRUE(fs::is_symlink(dir / "vault" / "note.md"));
  EXPECT_EQ(test::read_file(dir / "outside.md"), "kelto's\n");
  EXPECT_EQ(test::read_file(dir / "vault" / "big.md"), "0123456789");
  EXPECT_EQ(test::names_in(dir / "vault"), (std::vector<std::string>{"big.md", "note.md"}));

  files::UserFileChange by_path{files::UserFileWriter::claude_hooks, dir / "vault" / "note.md"};
  by_path.replaceable = [](std::string_view b) { return b == "kelto's\n"; };
  auto r = by_path.run(put);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, files::UserFileAnswer::changed);
  EXPECT_TRUE(fs::is_symlink(dir / "vault" / "note.md"));
  EXPECT_EQ(test::read_file(dir / "outside.md"), "new\n");
}
