#include "shared/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "shared/process_parts.h"

extern char** environ;

namespace kelto::process {

namespace detail {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace detail

namespace {

using detail::Clock;
using detail::close_fd;
using detail::Keeper;
using detail::start_keeper;

bool has_slash(const std::string& s) { return s.find('/') != std::string::npos; }

// Resolved before fork: after fork only async-signal-safe calls are allowed.
std::string resolve(const std::string& prog, const std::string& path_value) {
  if (prog.empty() || has_slash(prog)) return prog;
  std::string_view p = path_value;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string_view::npos) j = p.size();
    std::string dir(p.substr(i, j - i));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + prog;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    i = j + 1;
  }
  return std::string();
}

std::vector<std::string> build_env(const Options& opts) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& u : opts.unset_env) drop = drop || key == u;
    for (const auto& [k, v] : opts.env) drop = drop || key == k;
    if (!drop) env.emplace_back(kv);
  }
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  return env;
}

// One run of a program, step by step: find it, make its pipes, start it,
// feed its input and collect its output until it exits (or a limit stops
// it), deal with what it leaves running, then take its status.
class Run {
 public:
  explicit Run(const Options& opts) : opts_(opts) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    close_all();
    close_fd(devnull_);
    close_fd(pidfd_);
  }

  Output result(const std::vector<std::string>& argv) {
    if (!find_program(argv) || !open_pipes() || !spawn()) return std::move(res_);
    exchange();
    stop_what_is_left();
    close_all();
    close_fd(pidfd_);
    reap();
    take_status();
    return std::move(res_);
  }

 private:
  bool fail(int error) {
    res_.start_error = std::strerror(error);
    return false;
  }

  void close_all() {
    for (int* p : {in_, out_, err_}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  }

  // The program's path and the child's argument and environment lists.
  bool find_program(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail(EINVAL);
    env_ = build_env(opts_);
    std::string path_value = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& kv : env_)
      if (kv.rfind("PATH=", 0) == 0) path_value = kv.substr(5);
    exe_ = resolve(argv[0], path_value);
    if (exe_.empty()) return fail(ENOENT);
    for (const auto& a : argv) cargv_.push_back(const_cast<char*>(a.c_str()));
    cargv_.push_back(nullptr);
    for (const auto& e : env_) cenv_.push_back(const_cast<char*>(e.c_str()));
    cenv_.push_back(nullptr);
    return true;
  }

  bool open_pipes() {
    if ((opts_.stdin_data && ::pipe2(in_, O_CLOEXEC) != 0) || (!opts_.pass_stdout && ::pipe2(out_, O_CLOEXEC) != 0) ||
        (!opts_.discard_stderr && ::pipe2(err_, O_CLOEXEC) != 0))
      return fail(errno);
    if (!opts_.stdin_data || opts_.discard_stderr) {
      devnull_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (devnull_ < 0) return fail(errno);
    }
    return true;
  }

  // Starts the child, directly or under the keeper that sweeps its
  // descendants, and keeps our ends of its streams only.
  bool spawn() {
    const std::string cwd = opts_.cwd ? opts_.cwd->string() : std::string();
    const int child_in = opts_.stdin_data ? in_[0] : devnull_;
    const int child_out = opts_.pass_stdout ? 1 : out_[1];
    const int child_err = opts_.discard_stderr ? devnull_ : err_[1];
    int spawn_errno = 0;
    if (opts_.sweep_descendants) {
      spawn_errno = start_keeper(exe_, cargv_, cenv_, cwd, child_in, child_out, child_err, opts_.new_session,
                                 opts_.sweep_cgroup, keeper_);
      pid_ = keeper_.pid;
    } else {
      spawn_errno = spawn_directly(cwd, child_in, child_err);
    }
    close_fd(in_[0]);
    close_fd(out_[1]);
    close_fd(err_[1]);
    close_fd(devnull_);
    if (spawn_errno != 0) return fail(spawn_errno);
    // Readable once the child has exited (and always close-on-exec): the
    // wait for its exit needs no polling. Kernels without pidfd fall back to
    // short sleeps. Under the keeper, its report pipe: readable once the
    // program has ended (its status comes before the keeper's sweep, which
    // is no part of the run) or the keeper has.
    if (!opts_.sweep_descendants) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    exit_fd_ = opts_.sweep_descendants ? keeper_.report : pidfd_;
    res_.started = true;
    return true;
  }

  // posix_spawn, not fork: the child shares our memory until it execs
  // instead of copying our page tables, which costs a large process (kelto
  // with its web view) milliseconds per child, and it reports a failed exec
  // (or chdir) as its result.
  int spawn_directly(const std::string& cwd, int child_in, int child_err) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (opts_.new_session) {
      flags |= POSIX_SPAWN_SETSID;
    } else if (opts_.own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(&attr, 0);
    }
    ::posix_spawnattr_setflags(&attr, flags);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawn_file_actions_adddup2(&fa, child_in, 0);
    if (!opts_.pass_stdout) ::posix_spawn_file_actions_adddup2(&fa, out_[1], 1);
    ::posix_spawn_file_actions_adddup2(&fa, child_err, 2);
    if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    int spawn_errno = ::posix_spawn(&pid_, exe_.c_str(), &fa, &attr, cargv_.data(), cenv_.data());
    ::posix_spawn_file_actions_destroy(&fa);
    ::posix_spawnattr_destroy(&attr);
    return spawn_errno;
  }

  // Whether the child has exited, taking its status when it has.
  bool exited_now() {
    if (opts_.sweep_descendants) return keeper_.run_over();
    return ::waitpid(pid_, &status_, WNOHANG) == pid_;
  }

  // What one read gave: standard error keeps its tail when asked to, and
  // standard output past the cap stops the child when asked to.
  void take(std::string& dst, const char* buf, size_t n) {
    if (&dst == &res_.err && opts_.err_tail > 0) {
      dst.append(buf, n);
      if (dst.size() > 2 * opts_.err_tail) dst.erase(0, dst.size() - opts_.err_tail);
      return;
    }
    size_t room = opts_.max_output > dst.size() ? opts_.max_output - dst.size() : 0;
    if (n > room && opts_.stop_over_output && &dst == &res_.out) res_.over_output = true;
    dst.append(buf, std::min(room, n));
  }

  void read_into(int& fd, std::string& dst) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      take(dst, buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_fd(fd);
    }
  }

  // Input it never read: as when its end of the pipe closes first.
  void drop_input() {
    if (in_[1] >= 0 && !to_write_.empty()) res_.input_error = std::strerror(EPIPE);
    close_fd(in_[1]);
  }

  // The child has exited: take what its output pipes hold now and stop.
  // Only what is there now: a job it left behind may go on writing.
  void finish_at_exit() {
    reaped_ = true;
    drop_input();
    for (auto [fd, dst] : {std::pair{&out_[0], &res_.out}, std::pair{&err_[0], &res_.err}}) {
      if (*fd < 0) continue;
      ::fcntl(*fd, F_SETFL, O_NONBLOCK);
      int pending = 0;
      if (::ioctl(*fd, FIONREAD, &pending) != 0) pending = 0;
      char buf[65536];
      for (size_t left = static_cast<size_t>(std::max(pending, 0)); left > 0;) {
        ssize_t got = ::read(*fd, buf, std::min(left, sizeof buf));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        left -= static_cast<size_t>(got);
        take(*dst, buf, static_cast<size_t>(got));
      }
      close_fd(*fd);
    }
  }

  // Input, output and the exit, all through one poll, until the streams are
  // closed and the child is reaped, or the time limit or the output cap
  // stops the run.
  void exchange() {
    const bool limited = opts_.timeout.count() > 0;
    const auto deadline = Clock::now() + opts_.timeout;
    to_write_ = opts_.stdin_data ? std::string_view(*opts_.stdin_data) : std::string_view();
    if (opts_.stdin_data && to_write_.empty()) close_fd(in_[1]);
    if (in_[1] >= 0) ::fcntl(in_[1], F_SETFL, O_NONBLOCK);

    while (out_[0] >= 0 || err_[0] >= 0 || in_[1] >= 0 || !reaped_) {
      if (opts_.stop_at_exit && !reaped_ && exit_fd_ < 0 && exited_now()) {
        finish_at_exit();
        continue;
      }
      if (!reaped_ && out_[0] < 0 && err_[0] < 0 && exited_now()) {
        reaped_ = true;
        drop_input();
        continue;
      }
      int wait_ms = -1;
      if (limited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          // An exit that came before the limit was looked at is still in time.
          if (opts_.stop_at_exit && !reaped_ && exited_now()) {
            finish_at_exit();
            continue;
          }
          res_.timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(left, 1000));
      }
      if (out_[0] < 0 && err_[0] < 0 && in_[1] < 0) {
        // Only waiting for the exit now: output is closed but the child lives.
        if (!limited && !opts_.sweep_descendants) break;  // reap() blocks until it ends
        wait_for_exit(wait_ms);
        continue;
      }
      if (!poll_streams(wait_ms)) break;
    }
  }

  void wait_for_exit(int wait_ms) {
    if (exit_fd_ >= 0) {
      pollfd pf{exit_fd_, POLLIN, 0};
      ::poll(&pf, 1, wait_ms);
    } else {
      ::poll(nullptr, 0, std::min(wait_ms, 5));
    }
  }

  // One poll of the open streams (and of the exit, when the run stops
  // there). False when the run stops: a failed poll, or output over the cap.
  bool poll_streams(int wait_ms) {
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_exit = -1;
    if (opts_.stop_at_exit && !reaped_) {
      if (exit_fd_ >= 0) {
        idx_exit = n;
        fds[n++] = {exit_fd_, POLLIN, 0};
      } else {
        // No pidfd: look for the exit every few milliseconds.
        wait_ms = wait_ms < 0 ? 5 : std::min(wait_ms, 5);
      }
    }
    if (out_[0] >= 0) {
      idx_out = n;
      fds[n++] = {out_[0], POLLIN, 0};
    }
    if (err_[0] >= 0) {
      idx_err = n;
      fds[n++] = {err_[0], POLLIN, 0};
    }
    if (in_[1] >= 0) {
      idx_in = n;
      fds[n++] = {in_[1], POLLOUT, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), wait_ms) < 0) return errno == EINTR;
    if (idx_out >= 0 && fds[idx_out].revents) read_into(out_[0], res_.out);
    if (idx_err >= 0 && fds[idx_err].revents) read_into(err_[0], res_.err);
    if (res_.over_output && !reaped_) return false;
    if (idx_exit >= 0 && fds[idx_exit].revents) {
      if (opts_.sweep_descendants) {
        if (!exited_now()) return true;
      } else {
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
      }
      finish_at_exit();
      return true;
    }
    if (idx_in >= 0 && fds[idx_in].revents) write_input(fds[idx_in].revents);
    return true;
  }

  void write_input(short revents) {
    if (revents & (POLLERR | POLLHUP)) {
      // The reading end is gone: a write would fail with EPIPE.
      res_.input_error = std::strerror(EPIPE);
      close_fd(in_[1]);
      return;
    }
    ssize_t w = ::write(in_[1], to_write_.data(), to_write_.size());
    if (w > 0) {
      to_write_.remove_prefix(static_cast<size_t>(w));
      if (to_write_.empty()) close_fd(in_[1]);
    } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
      res_.input_error = std::strerror(errno);
      close_fd(in_[1]);
    }
  }

  // What the child leaves running: its group at its exit when asked, the
  // keeper's sweep, or everything when the run was cut off.
  void stop_what_is_left() {
    // What it left running in its group goes with it. Its id stays its
    // group's while any member lives, so no other process is hit.
    if (opts_.stop_group_at_exit && reaped_ && (opts_.new_session || opts_.own_group)) ::kill(-pid_, SIGKILL);
    if (opts_.sweep_descendants) {
      // The keeper kills everything of the child's that is left, then ends.
      // Our ends of its streams stay open until it has: a program cut off
      // for its output would otherwise see its pipe closed first and run on
      // (a script's next line) in the moment before the keeper's kill.
      close_fd(keeper_.stop);
      int keeper_status = keeper_.finish();
      // A keeper killed before the program ended leaves the run without the
      // program's status: it fails with the keeper's.
      status_ = keeper_.child_ended ? keeper_.child_status : keeper_status;
      reaped_ = true;
    } else if (res_.timed_out || (res_.over_output && !reaped_)) {
      // The whole group: grandchildren holding our pipes die with it.
      if (opts_.new_session || opts_.own_group) ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
  }

  void reap() {
    if (reaped_) return;
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }

  void take_status() {
    if (opts_.err_tail > 0 && res_.err.size() > opts_.err_tail) {
      res_.err.erase(0, res_.err.size() - opts_.err_tail);
      // The first line was cut: keep whole lines only, when there are any.
      if (size_t nl = res_.err.find('\n'); nl != std::string::npos) res_.err.erase(0, nl + 1);
    }
    if (WIFEXITED(status_)) {
      res_.exit_code = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
      res_.signal = WTERMSIG(status_);
    }
  }

  const Options& opts_;
  Output res_;
  std::vector<std::string> env_;
  std::string exe_;
  std::vector<char*> cargv_, cenv_;
  int in_[2] = {-1, -1}, out_[2] = {-1, -1}, err_[2] = {-1, -1};
  int devnull_ = -1;
  pid_t pid_ = -1;
  Keeper keeper_;
  int pidfd_ = -1;
  int exit_fd_ = -1;  // readable at the exit: the pidfd, or the keeper's reports
  int status_ = 0;
  bool reaped_ = false;
  std::string_view to_write_;
};

}  // namespace

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

Output run(const std::vector<std::string>& argv, const Options& opts) { return Run(opts).result(argv); }

}  // namespace kelto::process
