// Other programs that save a file while kelto writes it, each a real
// process: an editor that saves in place (truncates, then writes a moment
// later) and one that saves by renaming a new file over the old one. And a
// folder without the exchange of two names: a bindfs mount over a folder of
// the build tree, for the tests that must meet a FUSE home.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "support.h"

namespace kelto::test {

namespace fs = std::filesystem;

inline void sleep_ms(long ms) {
  struct timespec t {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0) {
  }
}

// An editor's save in place: it truncates `path`, tells the caller so, and
// writes `text` `delay_ms` later through the same descriptor. Answers the
// saver's pid once the file is empty; wait for it with wait_saver. With
// `truncate` false it opens the file for writing without touching it, and
// later writes `text` from the start and cuts the file to it: the file
// holds what it held, with a writer in it.
inline pid_t start_in_place_save(const fs::path& path, const std::string& text, long delay_ms, bool truncate = true) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
    if (fd < 0) ::_exit(2);
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(3);
    sleep_ms(delay_ms);
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<size_t>(n);
    }
    if (!truncate && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) ::_exit(6);
    ::_exit(::close(fd) == 0 ? 0 : 5);
  }
  ::close(ready[1]);
  char one = 0;
  ssize_t n = ::read(ready[0], &one, 1);
  ::close(ready[0]);
  EXPECT_EQ(n, 1) << "the saver did not start";
  return pid;
}

inline int wait_saver(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// test::scratch_dir for a test that mounts at "<its folder>/mnt": a mount
// a killed run of it left there is taken away first, so the folder can be
// emptied.
inline fs::path scratch_dir_for_mounts() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "global";
  for (char& c : name)
    if (c == '/') c = '_';
  const fs::path mnt = fs::path(KELTO_TEST_SCRATCH) / name / "mnt";
  std::error_code ec;
  if (fs::exists(mnt, ec)) {
    const std::string cmd = "fusermount -u -z '" + mnt.string() + "' 2>/dev/null || umount -l '" + mnt.string() +
                            "' 2>/dev/null";
    (void)std::system(cmd.c_str());
  }
  return test::scratch_dir();
}

// A bindfs mount of `source` at `at` (both made), gone with the object.
// Where FUSE or bindfs is missing, or the mount is refused, `skip_reason`
// says why and nothing is mounted.
class BindfsMount {
 public:
  BindfsMount(const fs::path& source, const fs::path& at) : at_(at) {
    fs::create_directories(source);
    fs::create_directories(at);
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_reason = "/dev/fuse is not there to use";
      return;
    }
    if (std::system("command -v bindfs >/dev/null 2>&1") != 0) {
      skip_reason = "bindfs is not installed";
      return;
    }
    const std::string cmd = "bindfs --no-allow-other '" + source.string() + "' '" + at.string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      skip_reason = "bindfs could not mount here";
      return;
    }
    mounted_ = true;
  }
  ~BindfsMount() {
    if (!mounted_) return;
    const std::string cmd = "fusermount -u -z '" + at_.string() + "' 2>/dev/null || fusermount3 -u -z '" +
                            at_.string() + "' 2>/dev/null || umount -l '" + at_.string() + "' 2>/dev/null";
    (void)std::system(cmd.c_str());
  }
  BindfsMount(const BindfsMount&) = delete;
  BindfsMount& operator=(const BindfsMount&) = delete;

  std::optional<std::string> skip_reason;

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A saver that saves by renaming: `text` into `swp`, renamed over `path`.
// false where a step failed.
inline bool save_by_rename(const fs::path& swp, const fs::path& path, const std::string& text) {
  int fd = ::open(swp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written && ::rename(swp.c_str(), path.c_str()) == 0;
}

// A rename saver's look for its own last save before it saves again: what
// `path` holds must come to satisfy `is_own` (the moment between a swap's
// exchange and its judgement may show kelto's file, never for long). Looks
// every millisecond, about five seconds at most.
inline bool finds_own_save(const fs::path& path, const std::function<bool(const char* text)>& is_own) {
  for (int look = 0; look < 5000; ++look) {
    if (look > 0) sleep_ms(1);
    char buf[8192];
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) continue;  // the name free for a moment without the exchange
    ssize_t got = ::read(in, buf, sizeof buf - 1);
    ::close(in);
    if (got < 0) continue;
    buf[got] = '\0';
    if (is_own(buf)) return true;
  }
  return false;
}

// Where a test of saves that race runs: a folder of the build tree (ext4
// here, with the exchange of two names), or a bindfs mount of one (without
// it).
struct Place {
  const char* name;
  bool fuse;
};
inline const Place kPlaces[] = {{"build folder", false}, {"bindfs mount", true}};
inline std::string place_name(const ::testing::TestParamInfo<Place>& place) {
  return place.param.fuse ? "bindfs" : "build_folder";
}

// A test's folder at its Place: `dir_` where it writes, and `back_`, the
// folder as the mount passes it on (what landed where, without the
// attribute cache of the mount in between).
class AtPlace : public ::testing::TestWithParam<Place> {
 protected:
  void SetUp() override {
    root_ = scratch_dir_for_mounts();
    dir_ = back_ = root_ / "src";
    fs::create_directories(dir_);
    if (GetParam().fuse) {
      mount_.emplace(root_ / "src", root_ / "mnt");
      if (mount_->skip_reason) GTEST_SKIP() << *mount_->skip_reason;
      dir_ = root_ / "mnt";
    }
  }
  void TearDown() override { mount_.reset(); }

  fs::path back_;
  fs::path root_, dir_;
  std::optional<BindfsMount> mount_;
};

}  // namespace kelto::test
