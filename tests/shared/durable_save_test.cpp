// Every save of the user's files reaches the disk in the order that
// survives a power cut: the temporary file's bytes, then the rename, then
// the folder that holds the new name. The system calls are watched through
// stand-ins for fsync, syncfs, renameat and open that this test binary puts
// in front of the C library's; they also make a folder's flush fail, or its
// folder refuse to open for reading, as a user's system does and root's
// (the tests run as root) does not.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notes/writer.h"
#include "safe_write.h"
#include "shared/files.h"
#include "shared/live.h"
#include "summary/summary_usage.h"
#include "flush_faults.h"
#include "shared/syscall_stand_ins.h"
#include "support.h"

namespace {

std::mutex g_mu;
bool g_watching = false;
std::vector<std::string> g_calls;
// Folder flushes that fail (flush_faults.h).
int g_folder_sync_errno = 0;   // a folder's fsync fails with it
int g_folder_sync_times = -1;  // that many more times; every time when negative
std::string g_failing_folder;  // only this folder's, when set
std::string g_unreadable_folder;  // opened for reading: EACCES

std::string fd_path(int fd) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
}

std::string base_name(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

void note(std::string call) {
  std::lock_guard l(g_mu);
  if (g_watching) g_calls.push_back(std::move(call));
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st;
  bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  note((dir ? "sync folder " : "sync file ") + base_name(fd_path(fd)));
  if (dir) {
    std::lock_guard l(g_mu);
    if (g_folder_sync_errno && g_folder_sync_times != 0 &&
        (g_failing_folder.empty() || fd_path(fd) == g_failing_folder)) {
      if (g_folder_sync_times > 0) --g_folder_sync_times;
      errno = g_folder_sync_errno;
      return -1;
    }
  }
  return real(fd);
}

extern "C" int syncfs(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "syncfs"));
  note("sync file system through " + base_name(fd_path(fd)));
  return real(fd);
}

extern "C" int open(const char* path, int flags, ...) {
  static auto real = reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"));
  kelto::test::syscalls::run_on_call("open", AT_FDCWD, path, flags);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (!g_unreadable_folder.empty() && path == g_unreadable_folder && (flags & O_ACCMODE) == O_RDONLY &&
      !(flags & O_PATH)) {
    errno = EACCES;
    return -1;
  }
  return real(path, flags, mode);
}

extern "C" int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  static auto real = reinterpret_cast<int (*)(int, const char*, int, const char*)>(::dlsym(RTLD_NEXT, "renameat"));
  note("rename " + base_name(oldpath) + " -> " + base_name(newpath));
  if (int e = kelto::test::syscalls::run_before_rename(olddirfd, oldpath, newpath, 0)) {
    errno = e;
    return -1;
  }
  return real(olddirfd, oldpath, newdirfd, newpath);
}

// A new note takes its name only while nothing has it.
extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
  static auto real =
      reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned)>(::dlsym(RTLD_NEXT, "renameat2"));
  note("rename " + base_name(oldpath) + " -> " + base_name(newpath));
  if (int e = kelto::test::syscalls::run_before_rename(olddirfd, oldpath, newpath, flags)) {
    errno = e;
    return -1;
  }
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

namespace kelto {

namespace test {

void fail_folder_flushes(const fs::path& folder, int err, int times) {
  std::error_code ec;
  fs::path canon = folder.empty() ? folder : fs::weakly_canonical(folder, ec);
  std::lock_guard l(g_mu);
  g_failing_folder = canon.string();
  g_folder_sync_times = times;
  g_folder_sync_errno = err;
}

void stop_failing_folder_flushes() {
  std::lock_guard l(g_mu);
  g_folder_sync_errno = 0;
  g_folder_sync_times = -1;
  g_failing_folder.clear();
}

}  // namespace test

namespace {

std::vector<std::string> watch(const std::function<void()>& save) {
  {
    std::lock_guard l(g_mu);
    g_calls.clear();
    g_watching = true;
  }
  save();
  std::lock_guard l(g_mu);
  g_watching = false;
  return g_calls;
}

// The three steps of a durable save of `name` in `folder` through `tmp`.
std::vector<std::string> durable(const std::string& tmp, const std::string& name, const std::string& folder) {
  return {"sync file " + tmp, "rename " + tmp + " -> " + name, "sync folder " + folder};
}

TEST(DurableSave, EverySaveSyncsTheFileThenRenamesThenSyncsTheFolder) {
  fs::path dir = test::scratch_dir() / "data";
  fs::create_directories(dir);
  test::set_env("KELTO_HOME", dir.string());
  const std::string pid = std::to_string(::getpid());

  // The reports, open.json, suggestions.json, mirror.json and the settings
  // all save through write_atomic.
  auto calls = watch([&] { ASSERT_TRUE(write_atomic(dir / "open.json", "[]")); });
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].rfind("sync file open.json.kelto-" + pid + "-", 0), 0u) << calls[0];
  const std::string tmp = calls[0].substr(10);
  EXPECT_EQ(calls, durable(tmp, "open.json", "data"));
  EXPECT_EQ(test::read_file(dir / "open.json"), "[]");

  // The agents' settings files, through replace_file.
  calls = watch([&] { ASSERT_TRUE(files::replace_file(dir / "settings.local.json", "{}")); });
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls, durable(calls[0].substr(10), "settings.local.json", "data"));

  // mirror.json with the intent to place the note, the note in the mirror
  // folder, then mirror.json recording it. The note's file has no name until
  // it is linked at the note's.
  fs::create_directories(dir / "vault");
  test::syscalls::before_link = [](const char*, const char* to, int) {
    note(std::string("link -> ") + to);
    return 0;
  };
  calls = watch([&] {
    ASSERT_TRUE(write_mirror_note(dir / "mirror.json", dir / "vault", "daily/2025-03-10.md", "# 노트\n"));
  });
  test::syscalls::reset();
  ASSERT_EQ(calls.size(), 9u) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            durable(calls[0].substr(10), "mirror.json", "data"));
  EXPECT_EQ(calls[3].rfind("sync file ", 0), 0u) << calls[3];
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 4, calls.begin() + 6),
            (std::vector<std::string>{"link -> 2025-03-10.md", "sync folder daily"}));
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 6, calls.end()),
            durable(calls[6].substr(10), "mirror.json", "data"));
}

// The file is in place, but a folder flush that failed leaves it unknown
// whether it is there after a power cut: the save says so. A file system
// that cannot flush a folder at all (EINVAL) is no failure.
TEST(DurableSave, AFolderFlushThatFailsIsReported) {
  fs::path dir = test::scratch_dir() / "data";
  fs::create_directories(dir);
  struct Case {
    int err;
    bool ok;
  } cases[] = {{ENOSPC, false}, {EROFS, false}, {EIO, false}, {EDQUOT, false}, {EINVAL, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    test::fail_folder_flushes({}, c.err);
    Status s = write_atomic(dir / "open.json", std::string("[") + std::to_string(c.err) + "]");
    test::stop_failing_folder_flushes();
    EXPECT_EQ(s.ok(), c.ok);
    // Not saved is told apart from saved with its flush failed.
    EXPECT_EQ(s.in_place(), !c.ok);
    if (!s.ok()) {
      EXPECT_NE(s.error().find(std::strerror(c.err)), std::string::npos) << s.error();
      EXPECT_NE(s.error().find("전원"), std::string::npos) << s.error();
    }
    EXPECT_EQ(test::read_file(dir / "open.json"), std::string("[") + std::to_string(c.err) + "]");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
  // A save that never reached its name is no such case.
  fs::create_directories(dir / "taken");
  Status s = write_atomic(dir / "taken", "[]");
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.in_place());
}

// A folder the user may write and enter but not list (-wx) takes the save;
// its file system is flushed in place of the folder, after the rename.
TEST(DurableSave, AFolderThatCannotBeOpenedForItsFlushStillSaves) {
  fs::path dir = test::scratch_dir() / "wx";
  fs::create_directories(dir);
  g_unreadable_folder = dir.string();
  std::vector<std::string> calls;
  for (auto save : {+[](const fs::path& p) { return write_atomic(p, "{\"a\":1}"); },
                    +[](const fs::path& p) { return files::replace_file(p, "{\"a\":1}"); }}) {
    fs::remove(dir / "settings.json");
    calls = watch([&] { ASSERT_TRUE(save(dir / "settings.json")); });
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    const std::string tmp = calls[0].substr(10);
    EXPECT_EQ(calls, (std::vector<std::string>{"sync file " + tmp, "rename " + tmp + " -> settings.json",
                                               "sync file system through settings.json"}));
    EXPECT_EQ(test::read_file(dir / "settings.json"), "{\"a\":1}");
  }
  g_unreadable_folder.clear();
}

// A job that saves many files in one folder (the usage report's day
// records) syncs each file before its rename as ever and the folder once,
// at its end; a thread without a scope of its own, and a folder that cannot
// be opened for its flush, flush every save as before.
TEST(DurableSave, ManySavesUnderOneFolderFlushSyncTheFolderOnceAtTheEnd) {
  fs::path dir = test::scratch_dir() / "reports";
  fs::create_directories(dir);
  auto without_tmp = [](std::vector<std::string> calls) {
    for (std::string& c : calls) {
      if (c.rfind("sync file ", 0) == 0 && c.find(".tmp") != std::string::npos) c = "sync file (tmp)";
      if (size_t arrow = c.find(" -> "); c.rfind("rename ", 0) == 0 && arrow != std::string::npos)
        c = "rename (tmp)" + c.substr(arrow);
    }
    return calls;
  };
  files::FolderFlushes flushes;
  auto calls = watch([&] {
    files::FolderFlushes::Scope defer(flushes);
    for (const char* name : {"2025-03-10.json", "2025-03-11.json", "2025-03-12.json"})
      ASSERT_TRUE(write_atomic(dir / name, "{}"));
    std::thread([&] { ASSERT_TRUE(write_atomic(dir / "open.json", "[]")); }).join();
  });
  EXPECT_EQ(without_tmp(calls),
            (std::vector<std::string>{"sync file (tmp)", "rename (tmp) -> 2025-03-10.json", "sync file (tmp)",
                                      "rename (tmp) -> 2025-03-11.json", "sync file (tmp)",
                                      "rename (tmp) -> 2025-03-12.json", "sync file (tmp)", "rename (tmp) -> open.json",
                                      "sync folder reports"}));
  calls = watch([&] { ASSERT_TRUE(flushes.flush()); });
  EXPECT_EQ(calls, (std::vector<std::string>{"sync folder reports"}));
  calls = watch([&] { ASSERT_TRUE(flushes.flush()); });
  EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);

  // A flush at the end that fails is told, the files being in place.
  {
    files::FolderFlushes::Scope defer(flushes);
    ASSERT_TRUE(write_atomic(dir / "2025-03-13.json", "{\"a\":1}"));
  }
  test::fail_folder_flushes(dir, EIO, 1);
  Status s = flushes.flush();
  test::stop_failing_folder_flushes();
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(s.in_place());
  EXPECT_NE(s.error().find(std::strerror(EIO)), std::string::npos) << s.error();
  EXPECT_EQ(test::read_file(dir / "2025-03-13.json"), "{\"a\":1}");

  // A folder that cannot be opened flushes its file system at each save,
  // and leaves nothing for the end.
  fs::path wx = test::scratch_dir() / "wx";
  fs::create_directories(wx);
  g_unreadable_folder = wx.string();
  calls = watch([&] {
    files::FolderFlushes::Scope defer(flushes);
    ASSERT_TRUE(write_atomic(wx / "2025-03-10.json", "{}"));
  });
  g_unreadable_folder.clear();
  EXPECT_EQ(without_tmp(calls), (std::vector<std::string>{"sync file (tmp)", "rename (tmp) -> 2025-03-10.json",
                                                          "sync file system through 2025-03-10.json"}));
  calls = watch([&] { ASSERT_TRUE(flushes.flush()); });
  EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);

  // Forgotten, the folder is flushed all the same when the flushes end.
  calls = watch([&] {
    files::FolderFlushes forgotten;
    files::FolderFlushes::Scope defer(forgotten);
    ASSERT_TRUE(write_atomic(dir / "2025-03-14.json", "{}"));
  });
  EXPECT_EQ(without_tmp(calls), (std::vector<std::string>{"sync file (tmp)", "rename (tmp) -> 2025-03-14.json",
                                                          "sync folder reports"}));
}

// Files that are made whole again by the next write, or read as empty when
// torn: the live file and the usage report's cache of day sums.
TEST(DurableSave, TheLiveFileAndTheUsageCacheAreNotFlushed) {
  fs::path dir = test::scratch_dir();
  auto calls = watch([&] { ASSERT_TRUE(write_live_file(dir / "live.json", Live{})); });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].find("rename "), 0u);

  test::set_env("KELTO_HOME", (dir / "data").string());
  fs::create_directories(dir / "data");
  calls = watch([&] { store_usage_day_cache({}); });
  ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0].find("rename "), 0u);
  EXPECT_TRUE(fs::exists(usage_day_cache_path()));

  // A cache the user keeps elsewhere through a link, readable by them
  // alone: the link stays, the file it names takes the bytes and keeps its
  // permissions.
  const fs::path elsewhere = dir / "elsewhere.cache";
  test::write_file(elsewhere, "old");
  fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(usage_day_cache_path());
  fs::create_symlink(elsewhere, usage_day_cache_path());
  store_usage_day_cache({});
  EXPECT_TRUE(fs::is_symlink(usage_day_cache_path()));
  EXPECT_NE(test::read_file(elsewhere), "old");
  EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace kelto
