#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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
      {"d/2024-03-10.json", "d/2024-03-10.json." + pid + "-7.tmp"},
      {"d/note.md", "d/note.json." + pid + "-7.tmp"},
      {"d/state", "d/state.json." + pid + "-7.tmp"},
      {"d/.hidden", "d/.hidden.json." + pid + "-7.tmp"},
      {"plain.tar.gz", "plain.tar.json." + pid + "-7.tmp"},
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
