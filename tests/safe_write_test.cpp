#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "safe_write.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;

TEST(WriteAtomic, CreatesFoldersAndReplacesTheFile) {
  fs::path dir = test::scratch_dir();
  fs::path target = dir / "a/b/2024-03-10.json";
  ASSERT_TRUE(write_atomic(target, "one").ok());
  ASSERT_TRUE(write_atomic(target, "two").ok());
  EXPECT_EQ(test::read_file(target), "two");
  EXPECT_EQ(test::names_in(dir / "a/b"), std::vector<std::string>{"2024-03-10.json"});
}

TEST(WriteAtomic, TemporaryNames) {
  std::string pid = std::to_string(::getpid());
  struct Case {
    const char* target;
    std::string tmp;
  } cases[] = {
      {"d/2024-03-10.json", "d/2024-03-10.json.kelto-" + pid + "-7.tmp"},
      {"d/note.md", "d/note.json.kelto-" + pid + "-7.tmp"},
      {"d/state", "d/state.json.kelto-" + pid + "-7.tmp"},
      {"d/.hidden", "d/.hidden.json.kelto-" + pid + "-7.tmp"},
      {"plain.tar.gz", "plain.tar.json.kelto-" + pid + "-7.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_temp_path(c.target, 7).string(), c.tmp) << c.target;
}

TEST(WriteAtomic, FailuresLeaveNoTemporaryFile) {
  fs::path dir = test::scratch_dir();
  // The target is a folder: the rename fails.
  fs::create_directories(dir / "target.json/inner");
  auto s = write_atomic(dir / "target.json", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Is a directory");
  // The folder part is a file: the folder cannot be made.
  test::write_file(dir / "file", "keep");
  s = write_atomic(dir / "file/x.json", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "File exists");
  EXPECT_EQ(test::names_in(dir), (std::vector<std::string>{"file", "target.json"}));
  EXPECT_EQ(test::names_in(dir / "target.json"), std::vector<std::string>{"inner"});
}

TEST(WriteAtomic, ConcurrentWritersNeverMix) {
  fs::path dir = test::scratch_dir();
  fs::path target = dir / "r.json";
  const std::string a(200000, 'a'), b(300000, 'b');
  std::thread ta([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_atomic(target, a).ok());
  });
  std::thread tb([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_atomic(target, b).ok());
  });
  for (int i = 0; i < 200; ++i) {
    std::string seen = test::read_file(target);
    if (!seen.empty()) {
      EXPECT_TRUE(seen == a || seen == b);
    }
  }
  ta.join();
  tb.join();
  std::string last = test::read_file(target);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(test::names_in(dir), std::vector<std::string>{"r.json"});
}

TEST(LoginShell, MarkerLine) {
  struct Case {
    std::string out;
    std::string want;
  } cases[] = {
      {"\nKELTO_PATH=/usr/bin:/bin\n", "/usr/bin:/bin"},
      {"Welcome back!\nlast login: today\n\nKELTO_PATH=/opt/x/bin\n", "/opt/x/bin"},
      {"\nKELTO_PATH=/a:/b\r\n", "/a:/b"},
      {"KELTO_PATH=/first\nKELTO_PATH=/second\n", "/first"},
      {"\nKELTO_PATH=\n", ""},
      {"KELTO_PATH=/no/line/feed", "/no/line/feed"},
      {"  KELTO_PATH=/indented\n", ""},
      {"nothing here\n", ""},
      {"", ""},
      {"\nKELTO_PATH=/caf\xff\n", "/caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_login_shell_output(c.out), c.want) << c.out;
}

TEST(LoginShell, RunsTheUsersShellOnceWithoutInputInItsOwnSession) {
  fs::path dir = test::scratch_dir();
  fs::path runs = dir / "runs";
  // A shell whose start-up prints a greeting; it records how it was started.
  fs::path shell = test::write_script(dir / "fake shell", "echo \"$1|$(cut -d' ' -f6 /proc/$$/stat)|$$|$(cat)\" >> '" +
                                                        runs.string() +
                                                        "'\necho 'Hello from rc'\nPATH=/from/login:/usr/bin:/bin\n"
                                                        "export PATH\neval \"$2\"\n");
  test::set_env("SHELL", shell.string());
  EXPECT_EQ(login_shell_path(), "/from/login:/usr/bin:/bin");
  EXPECT_EQ(login_shell_path(), "/from/login:/usr/bin:/bin");
  auto lines = test::lines_of(test::read_file(runs));
  ASSERT_EQ(lines.size(), 1u);
  // "-lic", session id equal to its own pid, nothing on stdin.
  auto first_bar = lines[0].find('|');
  EXPECT_EQ(lines[0].substr(0, first_bar), "-lic");
  auto rest = lines[0].substr(first_bar + 1);
  auto b2 = rest.find('|');
  auto b3 = rest.find('|', b2 + 1);
  EXPECT_EQ(rest.substr(0, b2), rest.substr(b2 + 1, b3 - b2 - 1));
  EXPECT_EQ(rest.substr(b3 + 1), "");
}

TEST(LoginShell, AShellThatHangsIsKilledAndGivesNothing) {
  fs::path dir = test::scratch_dir();
  // The marker is printed, but the start-up never finishes; a grandchild
  // keeps the output open too.
  fs::path shell = test::write_script(dir / "slow", "eval \"$2\"\nsleep 30 &\nsleep 30\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(query_login_shell_path(shell.string(), std::chrono::milliseconds(300)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A failed read is not kept for the process: the agents would be out of
// reach until a restart. It is tried again once a minute, no sooner.
TEST(LoginShell, AFailedReadIsTriedAgainAfterAMinuteAndASuccessIsKept) {
  fs::path dir = test::scratch_dir();
  fs::path runs = dir / "runs";
  fs::path shell = dir / "shell";
  test::set_env("SHELL", shell.string());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(login_shell_path_at(t0), "");  // no shell at all

  // A shell that starts but prints no marker line: a failure too.
  test::write_script(shell, "echo run >> '" + runs.string() + "'\nexit 1\n");
  EXPECT_EQ(login_shell_path_at(t0 + std::chrono::seconds(59)), "");
  EXPECT_FALSE(fs::exists(runs)) << "tried again within the minute";
  EXPECT_EQ(login_shell_path_at(t0 + std::chrono::seconds(60)), "");
  EXPECT_EQ(test::lines_of(test::read_file(runs)).size(), 1u);

  // The shell mended: the next try after a minute reads it, and that holds.
  test::write_script(shell, "echo run >> '" + runs.string() + "'\nPATH=/from/login:/bin\nexport PATH\neval \"$2\"\n");
  EXPECT_EQ(login_shell_path_at(t0 + std::chrono::seconds(90)), "");
  EXPECT_EQ(login_shell_path_at(t0 + std::chrono::seconds(121)), "/from/login:/bin");
  EXPECT_EQ(login_shell_path(), "/from/login:/bin");
  EXPECT_EQ(login_shell_path_at(t0 + std::chrono::hours(5)), "/from/login:/bin");
  EXPECT_EQ(test::lines_of(test::read_file(runs)).size(), 2u);
}

TEST(LoginShell, WithoutShellTheAccountsShellIsUsed) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  std::string want = pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
  ::unsetenv("SHELL");
  EXPECT_EQ(default_login_shell(), want);
  test::set_env("SHELL", "/bin/\xff");
  EXPECT_EQ(default_login_shell(), want);
  test::set_env("SHELL", "/usr/bin/fish");
  EXPECT_EQ(default_login_shell(), "/usr/bin/fish");
}

// A start-up file that leaves a background job holding the shell's output:
// the PATH line is there once the shell itself has exited, long before the
// job ends or the time limit runs out.
TEST(LoginShell, ABackgroundJobHoldingTheOutputDoesNotHideThePath) {
  fs::path dir = test::scratch_dir();
  fs::path shell = test::write_script(dir / "agent-starting shell",
                                "PATH=/from/login:/usr/bin:/bin\nexport PATH\nsleep 30 &\neval \"$2\"\n");
  test::finishes_within(std::chrono::seconds(10), [&] {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(query_login_shell_path(shell.string(), std::chrono::seconds(20)), "/from/login:/usr/bin:/bin");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  });
}

// Our own settings file kept in a dotfiles folder through a link: a save
// rewrites the file the link names and keeps its mode.
TEST(WriteAtomic, ALinkedFileStaysALinkAndKeepsItsMode) {
  fs::path dir = test::scratch_dir();
  fs::path real = dir / "dotfiles/kelto/settings.json";
  test::write_file(real, "{}\n");
  fs::permissions(real, fs::perms(0600));
  fs::create_directories(dir / "data");
  fs::create_symlink("../dotfiles/kelto/settings.json", dir / "data/settings.json");
  ASSERT_TRUE(write_atomic(dir / "data/settings.json", "{\"a\":1}\n").ok());
  EXPECT_TRUE(fs::is_symlink(dir / "data/settings.json"));
  EXPECT_EQ(test::read_file(real), "{\"a\":1}\n");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(test::names_in(dir / "data"), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(test::names_in(dir / "dotfiles/kelto"), std::vector<std::string>{"settings.json"});
}

using test::gone_pid;

TEST(StaleTempFiles, OnlyOurOwnNamesCount) {
  struct Case {
    const char* name;
    long pid;  // 0: not a temporary file of ours
  } cases[] = {
      {"2024-03-10.json.kelto-4242-17.tmp", 4242},
      {"mirror.json.kelto-4242-0.tmp", 4242},
      {".hidden.json.kelto-4242-3.tmp", 4242},
      {".kelto-move.kelto-4242-1767225600000.tmp", 4242},
      {"claude-live.json.kelto-77-1767225600000.tmp", 77},
      {"settings.json.kelto-4242-1767225600000.tmp", 4242},
      // A user's names that end in numbers and ".tmp", some in the very
      // forms of kelto's temporary files before they were marked.
      {"todo.json.4242-42.tmp", 0},
      {"build.json.400000-3.tmp", 0},
      {"settings.json.4242-1767225600000.tmp", 0},
      {"Meeting.2024-01.tmp", 0},
      {"backup.4242-17.tmp", 0},
      {"backup.kelto-4242-17.tmp", 0},
      {"notes.tmp", 0},
      {".kelto-4242-1767225600000.tmp", 0},
      {".json.kelto-4242-3.tmp", 0},
      {"x.json.kelto-4242-.tmp", 0},
      {"x.json.kelto--3.tmp", 0},
      {"x.json.kelto-0-3.tmp", 0},
      {"x.json.kelto-99999999-3.tmp", 0},
      {"x.json.kelto-42a-3.tmp", 0},
      {"settings.json.1-1767225600000-0.0000000000000000-0000000000000000.kelto-swap.tmp", 0},
      {"x.json.kelto-4242-3.tmp.bak", 0},
      {"kelto-hook.tmp", 0},
      {"settings.json.bad-1767225600000.tmp", 0},
  };
  for (const auto& c : cases) {
    auto pid = files::temp_file_writer(c.name);
    EXPECT_EQ(pid ? static_cast<long>(*pid) : 0L, c.pid) << c.name;
  }
}

// A kill leaves temporary files behind (a day report's, the move record's,
// the mirror's record's): the next save in that folder removes those whose
// writer is gone, and no other file. A file of a live writer (this process,
// a save under way) stays; so does one named for a pid that is alive again
// but only when that process began before the file was written.
TEST(StaleTempFiles, ASaveRemovesTheLeftoversOfGoneWritersInItsFolder) {
  fs::path dir = test::scratch_dir() / "reports";
  const std::string dead = std::to_string(gone_pid()), me = std::to_string(::getpid());
  const std::vector<std::string> stale = {
      "2024-03-10.json.kelto-" + dead + "-3.tmp",
      ".kelto-move.kelto-" + dead + "-1767225600000.tmp",
      "mirror.json.kelto-" + dead + "-0.tmp",
      // Our own pid, but written long before this process began: an
      // earlier process of the same pid.
      "2024-03-11.json.kelto-" + me + "-9.tmp",
  };
  const std::vector<std::string> kept = {
      "2024-03-12.json.kelto-" + me + "-10.tmp",  // a save of ours under way
      "2024-03-13.json.kelto-1-4.tmp",            // pid 1 began before it was written
      "Meeting.2024-01.tmp",
      "notes.tmp",
      "todo.json." + dead + "-42.tmp",  // named like ours, but not marked so
  };
  for (const auto& n : stale) test::write_file(dir / n, "{");
  for (const auto& n : kept) test::write_file(dir / n, "{");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(dir / stale.back(), long_ago);
  // Not a file: a folder and a link with such names stay.
  fs::create_directories(dir / ("2024-03-14.json.kelto-" + dead + "-1.tmp"));
  fs::create_symlink("2024-03-10.json", dir / ("2024-03-15.json.kelto-" + dead + "-1.tmp"));

  ASSERT_TRUE(write_atomic(dir / "2024-03-10.json", "{}").ok());
  std::vector<std::string> expected = kept;
  expected.push_back("2024-03-10.json");
  expected.push_back("2024-03-14.json.kelto-" + dead + "-1.tmp");
  expected.push_back("2024-03-15.json.kelto-" + dead + "-1.tmp");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::names_in(dir), expected);

  // The saves that follow in that folder do not look again for a while: a
  // job that saves thirty days reads the folder once. Another folder is
  // looked at on its own first save.
  test::write_file(dir / stale[0], "{");
  ASSERT_TRUE(write_atomic(dir / "2024-03-16.json", "{}").ok());
  EXPECT_TRUE(fs::exists(dir / stale[0]));
  fs::path other = dir.parent_path() / "other";
  test::write_file(other / stale[1], "{");
  ASSERT_TRUE(files::replace_file(other / ".kelto-move", "1 x\n").ok());
  EXPECT_EQ(test::names_in(other), std::vector<std::string>{".kelto-move"});
}

// A file kelto writes through a link (settings kept in a dotfiles folder):
// that folder is the user's, and nothing in it is swept, not even a file of
// kelto's own form whose writer is gone.
TEST(StaleTempFiles, NoSweepInAFolderReachedThroughALink) {
  fs::path dir = test::scratch_dir();
  const std::string dead = std::to_string(gone_pid());
  fs::path dotfiles = dir / "dotfiles/claude";
  test::write_file(dotfiles / "settings.json", "{}\n");
  const std::vector<std::string> theirs = {"build.json." + dead + "-3.tmp",
                                           "settings.json.kelto-" + dead + "-1767225600000.tmp"};
  for (const auto& n : theirs) test::write_file(dotfiles / n, "{");
  fs::create_directories(dir / "home");
  fs::create_symlink("../dotfiles/claude/settings.json", dir / "home/settings.json");
  ASSERT_TRUE(write_atomic(dir / "home/settings.json", "{\"a\":1}\n").ok());
  std::vector<std::string> expected = theirs;
  expected.push_back("settings.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::names_in(dotfiles), expected);
}
