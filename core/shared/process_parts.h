// The pieces of process::run that live in files of their own: the keeper
// that sweeps a run's descendants (process_keeper.cpp) and the run's cgroup
// (process_cgroup.cpp). Only the process unit includes this.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::process::detail {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd);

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
  void make();

  // The keeper's way in; empty without a cgroup.
  const char* procs_path() const { return procs_.c_str(); }

  void kill_all() const;

  // Kills what is left, waits a moment for it to be gone and removes the
  // folder (a cgroup with a live process cannot be removed).
  void remove();

 private:
  std::string dir_;
  std::string procs_;

  static std::mutex& late_mutex();
  static std::vector<std::string>& late();
  static void remove_late_ones();
  std::vector<pid_t> members() const;
  static std::string unescape(std::string_view field);
  static std::string own_cgroup_dir();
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
  void read_reports();

  // The program has ended, or the keeper has without saying so.
  bool run_over();

  // Ends the keeper once it has been told to stop: it kills and reaps what
  // is left of the program's and then ends. A keeper stopped from below
  // (SIGSTOP) is let go on; one that is not done within kKeeperGrace, or
  // that was killed before it was, is killed with the program's process
  // group and the run's cgroup. Answers the keeper's own wait status.
  int finish();
};

// Forks the keeper, which starts the program; answers 0, or the errno of a
// failed start (the program's exec or working folder, or a fork).
int start_keeper(const std::string& exe, std::vector<char*>& argv, std::vector<char*>& envp, const std::string& cwd,
                 int in_fd, int out_fd, int err_fd, bool new_session, bool use_cgroup, Keeper& k);

}  // namespace kelto::process::detail
