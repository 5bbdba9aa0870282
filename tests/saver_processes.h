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
#include <optional>
#include <string>

namespace kelto::test {

namespace fs = std::filesystem;

inline void sleep_ms(long ms) {
  struct timespec t {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0) {
  }
}

// An editor's save in place: it truncates `path`, tells the caller so, and
// writes `text` `delay_ms` later through the same descriptor. Answers the
// saver's pid once the file is empty; wait for it with wait_saver.
inline pid_t start_in_place_save(const fs::path& path, const std::string& text, long delay_ms) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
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
    const std::string cmd = "fusermount -u '" + at_.string() + "' 2>/dev/null || fusermount3 -u '" + at_.string() +
                            "' 2>/dev/null || umount -l '" + at_.string() + "'";
    (void)std::system(cmd.c_str());
  }
  BindfsMount(const BindfsMount&) = delete;
  BindfsMount& operator=(const BindfsMount&) = delete;

  std::optional<std::string> skip_reason;

 private:
  fs::path at_;
  bool mounted_ = false;
};

}  // namespace kelto::test
