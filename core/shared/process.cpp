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

}  // namespace

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

Output run(const std::vector<std::string>& argv, const Options& opts) {
  Output res;
  if (argv.empty()) {
    res.start_error = std::strerror(EINVAL);
    return res;
  }
  std::vector<std::string> env = build_env(opts);
  std::string path_value = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& kv : env)
    if (kv.rfind("PATH=", 0) == 0) path_value = kv.substr(5);
  std::string exe = resolve(argv[0], path_value);
  if (exe.empty()) {
    res.start_error = std::strerror(ENOENT);
    return res;
  }

  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((opts.stdin_data && ::pipe2(in_pipe, O_CLOEXEC) != 0) || (!opts.pass_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (!opts.discard_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    res.start_error = std::strerror(errno);
    close_all();
    return res;
  }
  int devnull = -1;
  if (!opts.stdin_data || opts.discard_stderr) {
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
      res.start_error = std::strerror(errno);
      close_all();
      return res;
    }
  }
  std::string cwd = opts.cwd ? opts.cwd->string() : std::string();

  // posix_spawn, not fork: the child shares our memory until it execs
  // instead of copying our page tables, which costs a large process
  // (kelto with its web view) milliseconds per child, and it reports a
  // failed exec (or chdir) as its result.
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (opts.own_group) {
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
  ::posix_spawn_file_actions_adddup2(&fa, opts.stdin_data ? in_pipe[0] : devnull, 0);
  if (!opts.pass_stdout) ::posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&fa, opts.discard_stderr ? devnull : err_pipe[1], 2);
  if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  Keeper keeper;
  int spawn_errno = 0;
  if (opts.sweep_descendants) {
    spawn_errno = start_keeper(exe, cargv, cenv, cwd, opts.stdin_data ? in_pipe[0] : devnull,
                               opts.pass_stdout ? 1 : out_pipe[1], opts.discard_stderr ? devnull : err_pipe[1],
                               opts.new_session, opts.sweep_cgroup, keeper);
    pid = keeper.pid;
  } else {
    spawn_errno = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, cargv.data(), cenv.data());
  }
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);

  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(devnull);
  if (spawn_errno != 0) {
    res.start_error = std::strerror(spawn_errno);
    close_all();
    return res;
  }
  // Readable once the child has exited (and always close-on-exec): the wait
  // for its exit needs no polling. Kernels without pidfd fall back to short
  // sleeps. Under the keeper, its report pipe: readable once the program
  // has ended (its status comes before the keeper's sweep, which is no part
  // of the run) or the keeper has.
  int status = 0;
  int pidfd = opts.sweep_descendants ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const int exit_fd = opts.sweep_descendants ? keeper.report : pidfd;
  // Whether the child has exited, taking its status when it has.
  auto exited_now = [&] {
    if (opts.sweep_descendants) return keeper.run_over();
    return ::waitpid(pid, &status, WNOHANG) == pid;
  };
  res.started = true;

  const bool limited = opts.timeout.count() > 0;
  const auto deadline = Clock::now() + opts.timeout;
  std::string_view to_write = opts.stdin_data ? std::string_view(*opts.stdin_data) : std::string_view();
  if (opts.stdin_data && to_write.empty()) close_fd(in_pipe[1]);
  if (in_pipe[1] >= 0) ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

  // What one read gave: standard error keeps its tail when asked to, and
  // standard output past the cap stops the child when asked to.
  auto take = [&](std::string& dst, const char* buf, size_t n) {
    if (&dst == &res.err && opts.err_tail > 0) {
      dst.append(buf, n);
      if (dst.size() > 2 * opts.err_tail) dst.erase(0, dst.size() - opts.err_tail);
      return;
    }
    size_t room = opts.max_output > dst.size() ? opts.max_output - dst.size() : 0;
    if (n > room && opts.stop_over_output && &dst == &res.out) res.over_output = true;
    dst.append(buf, std::min(room, n));
  };
  auto read_into = [&](int& fd, std::string& dst) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      take(dst, buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_fd(fd);
    }
  };

  bool reaped = false;
  // The child has exited: take what its output pipes hold now and stop.
  // Only what is there now: a job it left behind may go on writing.
  auto finish_at_exit = [&] {
    reaped = true;
    // Input it never read: as when its end of the pipe closes first.
    if (in_pipe[1] >= 0 && !to_write.empty()) res.input_error = std::strerror(EPIPE);
    close_fd(in_pipe[1]);
    for (auto [fd, dst] : {std::pair{&out_pipe[0], &res.out}, std::pair{&err_pipe[0], &res.err}}) {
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
  };
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0 || in_pipe[1] >= 0 || !reaped) {
    if (opts.stop_at_exit && !reaped && exit_fd < 0 && exited_now()) {
      finish_at_exit();
      continue;
    }
    if (!reaped && out_pipe[0] < 0 && err_pipe[0] < 0) {
      if (exited_now()) {
        reaped = true;
        if (in_pipe[1] >= 0 && !to_write.empty()) res.input_error = std::strerror(EPIPE);
        close_fd(in_pipe[1]);
        continue;
      }
    }
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // An exit that came before the limit was looked at is still in time.
        if (opts.stop_at_exit && !reaped && exited_now()) {
          finish_at_exit();
          continue;
        }
        res.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    if (out_pipe[0] < 0 && err_pipe[0] < 0 && in_pipe[1] < 0) {
      // Only waiting for the exit now: output is closed but the child lives.
      if (!limited && !opts.sweep_descendants) break;  // the wait after the loop blocks until it ends
      if (exit_fd >= 0) {
        pollfd pf{exit_fd, POLLIN, 0};
        ::poll(&pf, 1, wait_ms);
      } else {
        int step = std::min(wait_ms, 5);
        ::poll(nullptr, 0, step);
      }
      continue;
    }
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_exit = -1;
    if (opts.stop_at_exit && !reaped) {
      if (exit_fd >= 0) {
        idx_exit = n;
        fds[n++] = {exit_fd, POLLIN, 0};
      } else {
        // No pidfd: look for the exit every few milliseconds.
        wait_ms = wait_ms < 0 ? 5 : std::min(wait_ms, 5);
      }
    }
    if (out_pipe[0] >= 0) {
      idx_out = n;
      fds[n++] = {out_pipe[0], POLLIN, 0};
    }
    if (err_pipe[0] >= 0) {
      idx_err = n;
      fds[n++] = {err_pipe[0], POLLIN, 0};
    }
    if (in_pipe[1] >= 0) {
      idx_in = n;
      fds[n++] = {in_pipe[1], POLLOUT, 0};
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (idx_out >= 0 && fds[idx_out].revents) read_into(out_pipe[0], res.out);
    if (idx_err >= 0 && fds[idx_err].revents) read_into(err_pipe[0], res.err);
    if (res.over_output && !reaped) break;
    if (idx_exit >= 0 && fds[idx_exit].revents) {
      if (opts.sweep_descendants) {
        if (!exited_now()) continue;
      } else {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      finish_at_exit();
      continue;
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
        // The reading end is gone: a write would fail with EPIPE.
        res.input_error = std::strerror(EPIPE);
        close_fd(in_pipe[1]);
      } else {
        ssize_t w = ::write(in_pipe[1], to_write.data(), to_write.size());
        if (w > 0) {
          to_write.remove_prefix(static_cast<size_t>(w));
          if (to_write.empty()) close_fd(in_pipe[1]);
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
          res.input_error = std::strerror(errno);
          close_fd(in_pipe[1]);
        }
      }
    }
  }

  // What it left running in its group goes with it. Its id stays its
  // group's while any member lives, so no other process is hit.
  if (opts.stop_group_at_exit && reaped && (opts.new_session || opts.own_group)) ::kill(-pid, SIGKILL);
  if (opts.sweep_descendants) {
    // The keeper kills everything of the child's that is left, then ends.
    // Our ends of its streams stay open until it has: a program cut off for
    // its output would otherwise see its pipe closed first and run on (a
    // script's next line) in the moment before the keeper's kill.
    close_fd(keeper.stop);
    int keeper_status = keeper.finish();
    // A keeper killed before the program ended leaves the run without the
    // program's status: it fails with the keeper's.
    status = keeper.child_ended ? keeper.child_status : keeper_status;
    reaped = true;
  } else if (res.timed_out || (res.over_output && !reaped)) {
    // The whole group: grandchildren holding our pipes die with it.
    if (opts.new_session || opts.own_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  close_all();
  close_fd(pidfd);
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (opts.err_tail > 0 && res.err.size() > opts.err_tail) {
    res.err.erase(0, res.err.size() - opts.err_tail);
    // The first line was cut: keep whole lines only, when there are any.
    if (size_t nl = res.err.find('\n'); nl != std::string::npos) res.err.erase(0, nl + 1);
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace kelto::process
