// The keeper of a run that sweeps its descendants: a forked copy of this
// process that starts the program, adopts its orphans and kills and reaps
// everything of it that is left once it has ended, and the run's side of it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "shared/process_parts.h"

namespace kelto::process::detail {

namespace {

// How long a keeper told to stop may take to kill and reap what the
// program left before the run does without it: the sweep of thousands of
// leftovers fits in it.
constexpr std::chrono::seconds kKeeperGrace{5};

// The keeper: a forked copy of this process that never execs. This process
// has threads, so from the fork on only system calls are made here: no
// allocation, no locks, no formatted output.
namespace keeper {

// Its descriptors: the child's three streams, the stop pipe, the pipe that
// carries a failed exec's errno back, and the pipe of its reports.
constexpr int kStop = 3;
constexpr int kExecError = 4;
constexpr int kReport = 5;

// What the keeper reports, each an int, in this order: the child's pid once
// it is started; its wait status once it has ended (and the keeper reaped
// it); kSwept once nothing of it is left. A keeper that ends without kSwept
// was killed before it was done.
constexpr int kSwept = -1;

void write_int(int fd, int v) {
  while (::write(fd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

void close_from(int first) {
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  rlimit lim{};
  int top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 1048576 ? static_cast<int>(lim.rlim_cur) : 65536;
  for (int fd = first; fd < top; ++fd) ::close(fd);
}

// True when the child itself was signalled: it ends (it may have already)
// and the keeper can reap it.
bool kill_child(long pid) {
  // A group this child leads holds only its own descendants: a group id is
  // its maker's pid, and no other process can take that pid meanwhile.
  ::kill(-static_cast<pid_t>(pid), SIGKILL);
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

// Kills every child of the keeper, as the kernel lists the calling
// thread's children; answers how many were signalled, or -1 when that list
// cannot be read.
long kill_listed_children() {
  int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long killed = 0;
  char buf[4096];
  long pid = 0;
  bool in_number = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        in_number = true;
      } else if (in_number) {
        killed += kill_child(pid);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) killed += kill_child(pid);
  ::close(fd);
  return killed;
}

// The same without that list: every process whose parent is the keeper,
// from each /proc/<pid>/stat ("pid (name) state ppid ...").
long kill_children_by_parent() {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  const long self = ::getpid();
  long killed = 0;
  alignas(8) char entries[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const char* name = entries + at + 19;  // d_ino, d_off, d_reclen, d_type
      unsigned short reclen;
      std::memcpy(&reclen, entries + at + 16, sizeof reclen);
      at += reclen;
      if (name[0] < '1' || name[0] > '9') continue;
      char path[64] = "/proc/";
      size_t len = 6;
      for (const char* c = name; *c && len < 40; ++c) path[len++] = *c;
      std::memcpy(path + len, "/stat", 6);
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char stat[512];
      ssize_t got = ::read(fd, stat, sizeof stat - 1);
      ::close(fd);
      if (got <= 0) continue;
      // The name may hold anything, ")" too: the fields start after the last one.
      const char* paren = nullptr;
      for (ssize_t i = 0; i < got; ++i)
        if (stat[i] == ')') paren = stat + i;
      if (!paren || paren + 4 >= stat + got) continue;
      long ppid = 0;
      for (const char* c = paren + 4; c < stat + got && *c >= '0' && *c <= '9'; ++c) ppid = ppid * 10 + (*c - '0');
      if (ppid != self) continue;
      long pid = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      killed += kill_child(pid);
    }
  }
  ::close(dir);
  return killed;
}

// Kills and reaps every descendant: each one killed orphans its own
// children, which the kernel hands to the keeper, and the next round kills
// them. Each round reaps as many as it killed (every one of them ends), so
// the list of children is read once per round, not once per process. Ends
// when the keeper has no child at all. The child's status is reported the
// moment it is reaped.
void sweep(pid_t child, int* status, bool* have_status) {
  ::kill(-child, SIGKILL);
  for (;;) {
    long killed = kill_listed_children();
    if (killed < 0) killed = kill_children_by_parent();
    // None signalled: wait for whatever child is left to end by itself.
    for (long left = killed > 0 ? killed : 1; left > 0;) {
      int st = 0;
      pid_t w = ::waitpid(-1, &st, 0);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;  // ECHILD: nothing of the child is left
      }
      --left;
      if (w == child && !*have_status) {
        *status = st;
        *have_status = true;
        write_int(kReport, st);
      }
    }
  }
}

[[noreturn]] void run(const char* exe, char* const* argv, char* const* envp, const char* cwd, int in_fd, int out_fd,
                      int err_fd, int stop_fd, int exec_fd, int report_fd, bool new_session, const char* cgroup_procs) {
  // Nothing of this process's signal handling applies here.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (new_session)
    ::setsid();
  else
    ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // Into the run's own cgroup before the child starts, so that all it
  // starts is born there. Where that fails the run goes on without.
  if (cgroup_procs[0] != '\0') {
    int fd = ::open(cgroup_procs, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "0", 1);
      ::close(fd);
    }
  }

  // Out of the way first (the streams may have any number), then in place;
  // every other descriptor of ours goes.
  int fds[6] = {in_fd, out_fd, err_fd, stop_fd, exec_fd, report_fd};
  for (int& fd : fds) fd = ::fcntl(fd, F_DUPFD, 10);
  for (int i = 0; i < 6; ++i) ::dup2(fds[i], i);
  close_from(6);

  // The program starts only once the keeper has let go of the streams and
  // of the exec pipe: a program that stops its keeper at once (SIGSTOP to
  // its parent) would otherwise leave the run waiting for ever on a pipe the
  // stopped keeper still holds open, before any time limit applies.
  int go[2] = {-1, -1};
  if (::pipe2(go, O_CLOEXEC) != 0) go[0] = go[1] = -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(kStop);
    ::close(kReport);
    ::fcntl(kExecError, F_SETFD, FD_CLOEXEC);
    ::setpgid(0, 0);
    if (go[1] >= 0) {
      ::close(go[1]);
      char b;
      while (::read(go[0], &b, 1) < 0 && errno == EINTR) {
      }
      ::close(go[0]);
    }
    if (cwd[0] != '\0' && ::chdir(cwd) != 0) {
      write_int(kExecError, errno);
      ::_exit(127);
    }
    ::execve(exe, argv, envp);
    write_int(kExecError, errno);
    ::_exit(127);
  }
  if (child < 0) write_int(kExecError, errno);
  // The run may stop reading our reports at any time: a write then fails
  // instead of ending the keeper before it has swept.
  ::signal(SIGPIPE, SIG_IGN);
  if (child > 0) write_int(kReport, child);
  // The child's streams are the child's: a keeper holding them would keep
  // its output open after it ended.
  for (int fd : {0, 1, 2, kExecError, go[0], go[1]})
    if (fd >= 0) ::close(fd);
  if (child < 0) ::_exit(127);

  int status = 0;
  bool have_status = false;
  int child_fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  while (!have_status) {
    pollfd fds_[2] = {{kStop, POLLIN, 0}, {child_fd, POLLIN, 0}};
    // Without a pidfd the child's exit is looked for every 50 ms.
    int r = ::poll(fds_, child_fd >= 0 ? 2 : 1, child_fd >= 0 ? -1 : 50);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && fds_[0].revents) break;  // stopped: a byte or the run's end closing the pipe
    pid_t w = ::waitpid(child, &status, WNOHANG);
    if (w == child) {
      have_status = true;
      // The run's answer is complete now, whatever the sweep then takes.
      write_int(kReport, status);
    }
  }
  sweep(child, &status, &have_status);
  write_int(kReport, kSwept);

  if (have_status && WIFSIGNALED(status)) {
    // Ended by a signal: the keeper ends by the same one.
    int sig = WTERMSIG(status);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(have_status && WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

}  // namespace keeper

}  // namespace

void Keeper::read_reports() {
  while (!gone) {
    int v = 0;
    ssize_t n = ::read(report, &v, sizeof v);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // Each report is one write, far below a pipe's atomic size.
    if (n != static_cast<ssize_t>(sizeof v)) {
      gone = true;
      return;
    }
    if (child == 0) {
      child = v;
    } else if (v == keeper::kSwept) {
      swept = true;
    } else if (!child_ended) {
      child_ended = true;
      child_status = v;
    }
  }
}

bool Keeper::run_over() {
  read_reports();
  return child_ended || gone;
}

int Keeper::finish() {
  ::kill(pid, SIGCONT);
  const auto until = Clock::now() + kKeeperGrace;
  read_reports();
  while (!gone) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd pf{report, POLLIN, 0};
    ::poll(&pf, 1, static_cast<int>(std::min<long long>(left, 1000)));
    read_reports();
  }
  if (!swept) {
    ::kill(pid, SIGKILL);
    // While a member lives the group's id cannot be taken by another.
    if (child > 0) ::kill(-child, SIGKILL);
    cgroup.kill_all();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  cgroup.remove();
  return status;
}

int start_keeper(const std::string& exe, std::vector<char*>& argv, std::vector<char*>& envp, const std::string& cwd,
                 int in_fd, int out_fd, int err_fd, bool new_session, bool use_cgroup, Keeper& k) {
  int stop_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1}, report_pipe[2] = {-1, -1};
  auto fail = [&](int e) {
    for (int* p : {stop_pipe, exec_pipe, report_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    return e;
  };
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(report_pipe, O_CLOEXEC) != 0)
    return fail(errno);
  if (use_cgroup) k.cgroup.make();
  k.pid = ::fork();
  if (k.pid == 0)
    keeper::run(exe.c_str(), argv.data(), envp.data(), cwd.c_str(), in_fd, out_fd, err_fd, stop_pipe[0], exec_pipe[1],
                report_pipe[1], new_session, k.cgroup.procs_path());
  if (k.pid < 0) return fail(errno);
  close_fd(stop_pipe[0]);
  close_fd(exec_pipe[1]);
  close_fd(report_pipe[1]);
  k.stop = std::exchange(stop_pipe[1], -1);
  k.report = std::exchange(report_pipe[0], -1);
  ::fcntl(k.report, F_SETFL, O_NONBLOCK);
  // Empty once the program has exec'd (the pipe closes on exec), or the
  // errno of what failed.
  int got = 0;
  ssize_t n;
  while ((n = ::read(exec_pipe[0], &got, sizeof got)) < 0 && errno == EINTR) {
  }
  close_fd(exec_pipe[0]);
  // The program's pid came before the pipe closed.
  k.read_reports();
  if (n != static_cast<ssize_t>(sizeof got)) return 0;
  close_fd(k.stop);
  k.finish();
  return got;
}

}  // namespace kelto::process::detail
