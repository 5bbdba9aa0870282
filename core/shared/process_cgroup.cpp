// The cgroup of one run under the keeper: made where this system lets us,
// killed as one, removed after the run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "shared/process_parts.h"

namespace kelto::process::detail {

void RunCgroup::make() {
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

void RunCgroup::kill_all() const {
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

void RunCgroup::remove() {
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

std::mutex& RunCgroup::late_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::string>& RunCgroup::late() {
  static std::vector<std::string> dirs;
  return dirs;
}

void RunCgroup::remove_late_ones() {
  std::lock_guard lock(late_mutex());
  std::erase_if(late(), [](const std::string& d) { return ::rmdir(d.c_str()) == 0 || errno != EBUSY; });
}

std::vector<pid_t> RunCgroup::members() const {
  std::vector<pid_t> pids;
  std::ifstream in(procs_);
  for (long p; in >> p;) pids.push_back(static_cast<pid_t>(p));
  return pids;
}

// A /proc/self/mountinfo field: spaces and the like come as octal escapes.
std::string RunCgroup::unescape(std::string_view field) {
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
std::string RunCgroup::own_cgroup_dir() {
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

}  // namespace kelto::process::detail
