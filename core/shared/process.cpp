#include "shared/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

extern char** environ;

namespace kelto::process {

namespace {

using Clock = std::chrono::steady_clock;

// How long a keeper told to stop may take to kill and reap what the
// program left before the run does without it: the sweep of thousands of
// leftovers fits in it.
constexpr std::chrono::seconds kKeeperGrace{5};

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

  pid_t child = ::fork();
  if (child == 0) {
    ::close(kStop);
    ::close(kReport);
    ::fcntl(kExecError, F_SETFD, FD_CLOEXEC);
    ::setpgid(0, 0);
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
  for (int fd : {0, 1, 2, kExecError}) ::close(fd);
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

// A cgroup of one run under the keeper, made inside our own where this
// system lets us (cgroup v2, a folder we may write to, as a desktop
// session's delegated cgroups are): the keeper joins it before it starts
// the child, so everything the child starts is in it, whatever its parent,
// process group or session, and all of it can be killed as one even when
// the keeper is gone.
class RunCgroup {
 public:
  RunCgroup() = default;
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;
  ~RunCgroup() { remove(); }

  // Makes the cgroup; without one the run goes on as before.
  void make() {
    remove_late_ones();
    std::string own = own_cgroup_dir();
    if (own.empty()) return;
    static std::atomic<uint64_t> counter{0};
    std::string dir = own + "/kelto-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    // One left by a run of an earlier process with our pid: empty, or it
    // would not be there.
    if (::mkdir(dir.c_str(), 0755) != 0 &&
        (errno != EEXIST || ::rmdir(dir.c_str()) != 0 || ::mkdir(dir.c_str(), 0755) != 0))
      return;
    dir_ = dir;
    procs_ = dir + "/cgroup.procs";
  }

  // The keeper's way in; empty without a cgroup.
  const char* procs_path() const { return procs_.c_str(); }

  void kill_all() const {
    if (dir_.empty()) return;
    int fd = ::open((dir_ + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      bool done = ::write(fd, "1", 1) == 1;
      ::close(fd);
      if (done) return;
    }
    // Kernels before 5.14: each member, until none is left (one may fork
    // while we read).
    for (int round = 0; round < 100; ++round) {
      std::vector<pid_t> pids = members();
      if (pids.empty()) return;
      for (pid_t p : pids) ::kill(p, SIGKILL);
    }
  }

  // Kills what is left, waits a moment for it to be gone and removes the
  // folder (a cgroup with a live process cannot be removed).
  void remove() {
    if (dir_.empty()) return;
    kill_all();
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (::rmdir(dir_.c_str()) != 0 && errno == EBUSY) {
      if (Clock::now() >= until) {
        // Its last processes are still ending (a busy machine, thousands
        // killed at once): removed by a later run.
        std::lock_guard lock(late_mutex());
        late().push_back(dir_);
        break;
      }
      ::poll(nullptr, 0, 2);
    }
    dir_.clear();
  }

 private:
  std::string dir_;
  std::string procs_;

  static std::mutex& late_mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& late() {
    static std::vector<std::string> dirs;
    return dirs;
  }
  static void remove_late_ones() {
    std::lock_guard lock(late_mutex());
    std::erase_if(late(), [](const std::string& d) { return ::rmdir(d.c_str()) == 0 || errno != EBUSY; });
  }

  std::vector<pid_t> members() const {
    std::vector<pid_t> pids;
    std::ifstream in(procs_);
    for (long p; in >> p;) pids.push_back(static_cast<pid_t>(p));
    return pids;
  }

  // A /proc/self/mountinfo field: spaces and the like come as octal escapes.
  static std::string unescape(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
        out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
        i += 3;
      } else {
        out += field[i];
      }
    }
    return out;
  }

  // This process's cgroup v2 folder: its path in the unified hierarchy (the
  // "0::" line of /proc/self/cgroup) below where that hierarchy is mounted.
  static std::string own_cgroup_dir() {
    std::ifstream cg("/proc/self/cgroup");
    std::string line, path;
    while (std::getline(cg, line))
      if (line.rfind("0::/", 0) == 0) path = line.substr(3);
    if (path.empty()) return std::string();
    std::ifstream mounts("/proc/self/mountinfo");
    while (std::getline(mounts, line)) {
      // "id parent major:minor root mount-point options [optional...] - type source super-options"
      size_t dash = line.find(" - ");
      if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
      std::istringstream fields(line.substr(0, dash));
      std::string id, parent, dev, root, mount_point;
      if (!(fields >> id >> parent >> dev >> root >> mount_point)) continue;
      root = unescape(root);
      mount_point = unescape(mount_point);
      // The mount shows the hierarchy from `root` down (a container's
      // cgroup namespace): our path must lie below it.
      if (root != "/") {
        if (path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/'))
          continue;
        path.erase(0, root.size());
      }
      if (path == "/") return mount_point;
      return mount_point + path;
    }
    return std::string();
  }
};

// The run's side of a keeper: its pid, the pipes between us, what it has
// reported, and the run's cgroup.
struct Keeper {
  pid_t pid = -1;
  int stop = -1;    // closing it (or our ending) stops the run
  int report = -1;  // the keeper's reports (kSwept and the rest)
  pid_t child = 0;  // the program's pid, which is its process group's too
  bool child_ended = false;
  int child_status = 0;
  bool swept = false;
  bool gone = false;  // the keeper has ended: its end of the report pipe closed
  RunCgroup cgroup;

  ~Keeper() {
    close_fd(stop);
    close_fd(report);
  }

  // Takes what the keeper has reported so far, without waiting.
  void read_reports() {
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

  // The program has ended, or the keeper has without saying so.
  bool run_over() {
    read_reports();
    return child_ended || gone;
  }

  // Ends the keeper once it has been told to stop: it kills and reaps what
  // is left of the program's and then ends. A keeper stopped from below
  // (SIGSTOP) is let go on; one that is not done within kKeeperGrace, or
  // that was killed before it was, is killed with the program's process
  // group and the run's cgroup. Answers the keeper's own wait status.
  int finish() {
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
};

// Forks the keeper, which starts the program; answers 0, or the errno of a
// failed start (the program's exec or working folder, or a fork).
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
