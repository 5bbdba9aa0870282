#include "shared/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace kelto::process {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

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

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe, exec_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((opts.stdin_data && ::pipe2(in_pipe, O_CLOEXEC) != 0) || (!opts.pass_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (!opts.discard_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) || ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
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

  pid_t pid = ::fork();
  if (pid < 0) {
    res.start_error = std::strerror(errno);
    close_all();
    close_fd(devnull);
    return res;
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    if (opts.new_session)
      ::setsid();
    else if (opts.own_group)
      ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    int in_fd = opts.stdin_data ? in_pipe[0] : devnull;
    int err_fd = opts.discard_stderr ? devnull : err_pipe[1];
    if (::dup2(in_fd, 0) < 0 || (!opts.pass_stdout && ::dup2(out_pipe[1], 1) < 0) || ::dup2(err_fd, 2) < 0) {
      int e = errno;
      (void)!::write(exec_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(exec_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(exe.c_str(), cargv.data(), cenv.data());
    int e = errno;
    (void)!::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }

  // Parent. Also set the group from this side, so a kill cannot race the
  // child's own setpgid.
  if (!opts.new_session && opts.own_group) ::setpgid(pid, pid);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(exec_pipe[1]);
  close_fd(devnull);

  int exec_errno = 0;
  {
    ssize_t n;
    do {
      n = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof exec_errno)) exec_errno = 0;
  }
  close_fd(exec_pipe[0]);
  if (exec_errno != 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    res.start_error = std::strerror(exec_errno);
    close_all();
    return res;
  }
  res.started = true;

  const bool limited = opts.timeout.count() > 0;
  const auto deadline = Clock::now() + opts.timeout;
  std::string_view to_write = opts.stdin_data ? std::string_view(*opts.stdin_data) : std::string_view();
  if (opts.stdin_data && to_write.empty()) close_fd(in_pipe[1]);
  if (in_pipe[1] >= 0) ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

  auto read_into = [&](int& fd, std::string& dst) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = opts.max_output > dst.size() ? opts.max_output - dst.size() : 0;
      dst.append(buf, std::min(room, static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_fd(fd);
    }
  };

  int status = 0;
  bool reaped = false;
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0 || in_pipe[1] >= 0 || !reaped) {
    if (!reaped && out_pipe[0] < 0 && err_pipe[0] < 0) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        close_fd(in_pipe[1]);
        continue;
      }
    }
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        res.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    if (out_pipe[0] < 0 && err_pipe[0] < 0 && in_pipe[1] < 0) {
      // Only waiting for the exit now: output is closed but the child lives.
      if (!limited) break;  // the wait after the loop blocks until it ends
      int step = wait_ms < 0 ? 5 : std::min(wait_ms, 5);
      ::poll(nullptr, 0, step);
      continue;
    }
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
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
    if (idx_in >= 0 && fds[idx_in].revents) {
      if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
        close_fd(in_pipe[1]);
      } else {
        ssize_t w = ::write(in_pipe[1], to_write.data(), to_write.size());
        if (w > 0) {
          to_write.remove_prefix(static_cast<size_t>(w));
          if (to_write.empty()) close_fd(in_pipe[1]);
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
          close_fd(in_pipe[1]);
        }
      }
    }
  }

  if (res.timed_out) {
    // The whole group: grandchildren holding our pipes die with it.
    if (opts.new_session || opts.own_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  close_all();
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace kelto::process
