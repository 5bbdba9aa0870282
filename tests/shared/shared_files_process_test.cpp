#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "shared/files.h"
#include "shared/process.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;

TEST(Files, AppendRepairsATornLastLine) {
  fs::path dir = test::scratch_dir();
  fs::path f = dir / "log.jsonl";
  ASSERT_TRUE(files::append_line(f, "{\"a\":1}\n").ok());
  test::write_file(f, test::read_file(f) + "{\"torn");
  ASSERT_TRUE(files::append_line(f, "{\"b\":2}\n").ok());
  EXPECT_EQ(test::read_file(f), "{\"a\":1}\n{\"torn\n{\"b\":2}\n");
}

TEST(Files, CreateDirsAndErrors) {
  fs::path dir = test::scratch_dir();
  ASSERT_TRUE(files::create_dirs(dir / "a/b/c").ok());
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  test::write_file(dir / "file", "x");
  auto s = files::create_dirs(dir / "file/sub");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Not a directory");
  EXPECT_EQ(files::read_file(dir / "none").error(), "No such file or directory");
}

TEST(Files, TailAndRange) {
  fs::path f = test::scratch_dir() / "t";
  test::write_file(f, "0123456789");
  auto t = files::read_tail(f, 4);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->bytes, "6789");
  EXPECT_EQ(t->size, 10u);
  EXPECT_EQ(files::read_tail(f, 100)->bytes, "0123456789");
  EXPECT_EQ(*files::read_range(f, 2, 3), "234");
}

TEST(Files, TempWriteRemovesTheTempFileOnFailure) {
  fs::path dir = test::scratch_dir();
  fs::create_directories(dir / "target-is-a-folder");
  test::write_file(dir / "target-is-a-folder/keep", "x");
  auto s = files::write_through_temp(dir / "target-is-a-folder", dir / "x.tmp", "data");
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(fs::exists(dir / "x.tmp"));
  ASSERT_TRUE(files::write_through_temp(dir / "ok.json", dir / "ok.tmp", "data", 0600).ok());
  EXPECT_EQ(test::read_file(dir / "ok.json"), "data");
  EXPECT_EQ(*files::file_mode(dir / "ok.json") & 0777, 0600u & ~0u & 0777);
}

TEST(Process, CollectsOutputsAndStatus) {
  process::Options o;
  o.stdin_data = std::string(1 << 20, 'x');  // larger than a pipe buffer both ways
  o.timeout = std::chrono::seconds(20);
  auto r = process::run({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, o);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out.size(), 1u << 20);
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, StdinIsEmptyWithoutData) {
  auto r = process::run({"cat"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Process, EnvironmentAndMissingProgram) {
  process::Options o;
  o.env = {{"KELTO_X", "1 2"}};
  o.unset_env = {"HOME"};
  auto r = process::run({"/bin/sh", "-c", "printf '%s|%s' \"$KELTO_X\" \"${HOME-unset}\""}, o);
  EXPECT_EQ(r.out, "1 2|unset");
  auto m = process::run({"kelto-no-such-program"});
  EXPECT_FALSE(m.started);
  EXPECT_EQ(m.start_error, "No such file or directory");
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  process::Options o;
  o.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps stdout open; only a group kill ends the wait.
  auto r = process::run({"/bin/sh", "-c", "sleep 30 & sleep 30"}, o);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.success());
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(Process, ChildGroupSignalsAndFolder) {
  // Our own SIGPIPE is ignored; the child starts with the default.
  process::ignore_sigpipe();
  auto sig = process::run({"/bin/sh", "-c", "grep SigIgn /proc/self/status"});
  ASSERT_TRUE(sig.success());
  uint64_t ignored = std::stoull(sig.out.substr(sig.out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);

  // "pid (comm) state ppid pgrp session ...": a group of its own, or a
  // session of its own.
  auto fields = [](const std::string& stat) {
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    in >> state >> ppid >> pgrp >> session;
    return std::make_pair(std::stol(pgrp), std::stol(session));
  };
  auto group = process::run({"/bin/cat", "/proc/self/stat"});
  long pid = std::stol(group.out);
  EXPECT_EQ(fields(group.out).first, pid);
  EXPECT_NE(fields(group.out).second, pid);
  process::Options o;
  o.new_session = true;
  auto session = process::run({"/bin/cat", "/proc/self/stat"}, o);
  EXPECT_EQ(fields(session.out).second, std::stol(session.out));

  fs::path dir = test::scratch_dir();
  o = {};
  o.cwd = dir;
  EXPECT_EQ(process::run({"/bin/pwd"}, o).out, dir.string() + "\n");
  o.cwd = dir / "missing";
  auto missing = process::run({"/bin/pwd"}, o);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.start_error, "No such file or directory");
  auto not_exec = process::run({(dir / "..").string()});
  EXPECT_FALSE(not_exec.started);
}

TEST(Files, BlockReaderReadsOneFileInPieces) {
  fs::path dir = test::scratch_dir();
  fs::path f = dir / "log";
  test::write_file(f, "abcdefg\n");
  auto r = files::BlockReader::open(f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 8u);
  EXPECT_EQ(*r->read(0, 3), "abc");
  EXPECT_EQ(*r->read(6, 3), "g\n");  // fewer at the end
  EXPECT_EQ(*r->read(8, 3), "");
  // What the descriptor reads stays the opened file, whatever the path
  // names by now.
  test::write_file(dir / "other", "xyz\n");
  fs::rename(dir / "other", f);
  EXPECT_EQ(*r->read(0, 4), "abcd");
  auto again = files::BlockReader::open(f);
  EXPECT_NE(again->id(), r->id());
  EXPECT_EQ(*again->read(0, 100), "xyz\n");
  EXPECT_FALSE(files::BlockReader::open(dir / "missing").ok());
}

TEST(Files, LockExclusiveWaitsThenGivesUp) {
  fs::path dir = test::scratch_dir();
  fs::path lock_path = dir / "x.lock";
  {
    auto first = files::lock_exclusive(lock_path, std::chrono::milliseconds(50));
    ASSERT_TRUE(first.ok()) << first.error();
    // flock conflicts between open files, also inside one process.
    auto second = files::lock_exclusive(lock_path, std::chrono::milliseconds(30));
    EXPECT_FALSE(second.ok());
  }
  auto again = files::lock_exclusive(lock_path, std::chrono::milliseconds(0));
  EXPECT_TRUE(again.ok());
  EXPECT_TRUE(fs::exists(lock_path));
  EXPECT_FALSE(files::lock_exclusive(dir / "missing/x.lock").ok());
}

TEST(Files, TempSiblingNamesTheTargetAndTheProcess) {
  fs::path t = files::temp_sibling("/d/claude-live.json");
  std::string name = t.filename().string();
  EXPECT_EQ(t.parent_path(), fs::path("/d"));
  std::string prefix = "claude-live.json.kelto-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
}

TEST(Files, AppendDoesNotWaitForeverOnAHeldLock) {
  fs::path f = test::scratch_dir() / "held.jsonl";
  auto held = files::lock_exclusive(f);
  ASSERT_TRUE(held.ok());
  // A stuck holder must never hang the appender (the agent waits on it).
  ASSERT_TRUE(files::append_line(f, "{\"a\":1}\n").ok());
  EXPECT_EQ(test::read_file(f), "{\"a\":1}\n");
}

TEST(Process, PassStdoutThroughDropStderrStayInOurGroup) {
  fs::path out_file = test::scratch_dir() / "out";
  // Our own standard output goes to a file while the child runs.
  int saved = ::dup(1);
  int f = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ::dup2(f, 1);
  process::Options o;
  o.stdin_data = "input|";
  o.pass_stdout = true;
  o.discard_stderr = true;
  o.own_group = false;
  auto r = process::run({"/bin/sh", "-c", "cat; echo noise >&2; cut -d' ' -f5 /proc/$$/stat"}, o);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(f);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::read_file(out_file), "input|" + std::to_string(::getpgrp()) + "\n");
}

// Only a regular file opens for reading: the others would block the open
// (a pipe), a read (a terminal) or never end (a device).
TEST(Files, ReadersOpenOnlyRegularFiles) {
  fs::path dir = test::scratch_dir();
  test::write_file(dir / "plain", "0123456789");
  test::make_fifo(dir / "pipe");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink("plain", dir / "link");
  test::finishes_within(std::chrono::seconds(10), [&] {
    EXPECT_EQ(*files::read_file(dir / "link"), "0123456789");
    for (const char* name : {"pipe", "zero"}) {
      fs::path p = dir / name;
      EXPECT_EQ(files::read_file(p).error(), "Invalid argument") << name;
      EXPECT_FALSE(files::read_range(p, 0, 10).ok()) << name;
      EXPECT_FALSE(files::read_tail(p, 10).ok()) << name;
      EXPECT_FALSE(files::BlockReader::open(p).ok()) << name;
    }
    EXPECT_EQ(files::read_file(dir).error(), "Is a directory");
    // A regular file reads blocking again after the check.
    auto fd = files::open_regular(dir / "plain");
    ASSERT_TRUE(fd.ok());
    EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(*fd);
  });
}

TEST(Files, ReplaceFileFollowsLinksAndKeepsTheMode) {
  fs::path dir = test::scratch_dir();
  test::write_file(dir / "real/conf.json", "old");
  fs::permissions(dir / "real/conf.json", fs::perms(0640));
  fs::create_symlink("real/conf.json", dir / "hop2");
  fs::create_symlink(dir / "hop2", dir / "conf.json");
  EXPECT_EQ(files::follow_links(dir / "conf.json"), dir / "real/conf.json");
  ASSERT_TRUE(files::replace_file(dir / "conf.json", "new").ok());
  EXPECT_TRUE(fs::is_symlink(dir / "conf.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "hop2"));
  EXPECT_EQ(test::read_file(dir / "real/conf.json"), "new");
  EXPECT_EQ(fs::status(dir / "real/conf.json").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(test::names_in(dir / "real"), std::vector<std::string>{"conf.json"});
  // A dangling link names where the file belongs; a new file takes the
  // asked-for mode less the umask.
  fs::create_symlink("real/new.json", dir / "new.json");
  mode_t old_mask = ::umask(022);
  ASSERT_TRUE(files::replace_file(dir / "new.json", "made", 0666).ok());
  ::umask(old_mask);
  EXPECT_TRUE(fs::is_symlink(dir / "new.json"));
  EXPECT_EQ(test::read_file(dir / "real/new.json"), "made");
  EXPECT_EQ(fs::status(dir / "real/new.json").permissions() & fs::perms::all, fs::perms(0644));
  // A link loop is no file: the write fails and leaves nothing behind.
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  EXPECT_FALSE(files::replace_file(dir / "loop-a", "x").ok());
}

TEST(Process, StopAtExitKeepsWhatTheChildWroteWhileItsJobHoldsTheOutput) {
  test::finishes_within(std::chrono::seconds(10), [&] {
    process::Options o;
    o.stop_at_exit = true;
    o.new_session = true;
    o.timeout = std::chrono::seconds(20);
    auto start = std::chrono::steady_clock::now();
    auto r = process::run({"/bin/sh", "-c", "echo out; echo err >&2; sleep 30 & exit 3"}, o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    // A job that never stops writing: what was there at the exit is kept.
    r = process::run({"/bin/sh", "-c", "echo first; yes &"}, o);
    EXPECT_EQ(r.out.substr(0, 6), "first\n");
    EXPECT_EQ(r.exit_code, 0);
    // A lot of output before the exit is all kept.
    r = process::run({"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; sleep 30 &"}, o);
    EXPECT_EQ(r.out, std::string(300000, 'x'));
    EXPECT_EQ(r.exit_code, 0);
  });
}

// Under the keeper the child's streams, exit status and start errors are
// its own, and nothing it started outlives it, wherever it moved.
TEST(Process, SweepDescendantsPassesTheChildThroughAndLeavesNothingRunning) {
  test::finishes_within(std::chrono::seconds(60), [&] {
    process::Options o;
    o.sweep_descendants = true;
    o.stdin_data = std::string(1 << 20, 'x');  // larger than a pipe buffer both ways
    auto r = process::run({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, o);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out.size(), 1u << 20);
    EXPECT_EQ(r.err, "err\n");

    o.stdin_data.reset();
    r = process::run({"/bin/sh", "-c", "kill -TERM $$"}, o);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.signal, SIGTERM);

    // The child is in a group of its own, below the keeper.
    r = process::run({"/bin/cat", "/proc/self/stat"}, o);
    std::istringstream stat(r.out.substr(r.out.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    stat >> state >> ppid >> pgrp;
    EXPECT_EQ(pgrp, std::stol(r.out));
    EXPECT_NE(ppid, static_cast<long>(::getpid()));

    fs::path dir = test::scratch_dir();
    o.cwd = dir / "missing";
    auto missing = process::run({"/bin/pwd"}, o);
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.start_error, "No such file or directory");
    o.cwd = dir;
    EXPECT_EQ(process::run({"/bin/pwd"}, o).out, dir.string() + "\n");
    auto not_exec = process::run({(dir / "..").string()}, o);
    EXPECT_FALSE(not_exec.started);

    // Sleepers that left the child's group and session, one of them
    // holding the output: the run ends when the child does, with its
    // output, and they end with it.
    o.stop_at_exit = true;
    r = process::run({"/bin/sh", "-c",
                      test::escaped_sleeper("session", dir / "session") +
                          test::escaped_sleeper("group", dir / "group") + "echo done\n"},
                     o);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(test::ends_soon(dir / "session"));
    EXPECT_TRUE(test::ends_soon(dir / "group"));
  });
}

// A keeper stopped from below (SIGSTOP) holds the run no longer than its
// time limit: the run is cut off and nothing of it is left, whether the
// program ended right after stopping it or runs on.
TEST(Process, AStoppedKeeperDoesNotHoldTheRunPastItsLimit) {
  test::finishes_within(std::chrono::seconds(30), [&] {
    fs::path dir = test::scratch_dir();
    const std::string d = "'" + dir.string() + "'";
    process::Options o;
    o.sweep_descendants = true;
    o.stop_at_exit = true;
    o.timeout = std::chrono::milliseconds(700);
    for (const std::string& then : {std::string("echo done\n"), "sleep 300 & echo $! > " + d + "/child\necho done\nexec sleep 300\n"}) {
      SCOPED_TRACE(then);
      fs::remove(dir / "child");
      auto r = process::run({"/bin/sh", "-c", "echo $$ > " + d + "/program\nkill -STOP $PPID\n" + then}, o);
      EXPECT_TRUE(r.timed_out);
      EXPECT_EQ(r.out, "done\n");
      EXPECT_TRUE(test::ends_soon(dir / "program"));
      if (fs::exists(dir / "child")) {
        EXPECT_TRUE(test::ends_soon(dir / "child"));
      }
    }
  });
}

// A keeper killed from below, after the program's answer or before it: the
// run ends when the keeper does, and the program and what it started end
// with it. What left the program's group and session is reached only
// through the run's cgroup; without one, the program's group alone.
TEST(Process, NothingOutlivesARunWhoseKeeperWasKilled) {
  test::finishes_within(std::chrono::seconds(60), [&] {
    fs::path dir = test::scratch_dir();
    const std::string d = "'" + dir.string() + "'";
    const std::string start = "echo $$ > " + d + "/program\nsleep 300 & echo $! > " + d + "/child\n" +
                              test::escaped_sleeper("session", dir / "session") +
                              test::escaped_sleeper("group", dir / "group") + "grep -q /kelto-run- /proc/self/cgroup && touch " +
                              d + "/contained\n";
    struct Case {
      const char* name;
      std::string script;
      std::string out;
    } cases[] = {
        {"answers, then kills its keeper", start + "echo done\nkill -KILL $PPID\nexec sleep 300\n", "done\n"},
        {"kills its keeper first", start + "kill -KILL $PPID\nexec sleep 300\n", ""},
    };
    bool contained_once = false;
    for (const Case& c : cases) {
      for (bool cgroup : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (cgroup ? ", in a cgroup" : ", without a cgroup"));
        for (const char* f : {"program", "child", "session", "group", "contained"}) fs::remove(dir / f);
        process::Options o;
        o.sweep_descendants = true;
        o.stop_at_exit = true;
        o.sweep_cgroup = cgroup;
        o.timeout = std::chrono::seconds(30);
        auto r = process::run({"/bin/sh", "-c", c.script}, o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_FALSE(r.success());
        EXPECT_EQ(r.signal, SIGKILL);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(test::ends_soon(dir / "program")) << "the program outlived the run";
        EXPECT_TRUE(test::ends_soon(dir / "child")) << "a child in the program's group outlived the run";
        const bool contained = fs::exists(dir / "contained");
        if (!cgroup) {
          EXPECT_FALSE(contained);
        }
        contained_once = contained_once || contained;
        if (contained) {
          EXPECT_TRUE(test::ends_soon(dir / "session")) << "a process in a session of its own outlived the run";
          EXPECT_TRUE(test::ends_soon(dir / "group")) << "a process in a group of its own outlived the run";
        } else {
          for (const char* f : {"session", "group"}) ::kill(std::stoi(test::read_file(dir / f)), SIGKILL);
        }
      }
    }
    if (!contained_once) std::printf("no cgroup of our own here: the runs were not contained\n");
  });
}
