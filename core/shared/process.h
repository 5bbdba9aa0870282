// Child processes: always an argument list, never a shell; stdin, stdout and
// stderr served together so no pipe can deadlock; a time limit that kills
// the whole process group.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelto::process {

struct Options {
  // Extra variables set for the child on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables removed from the child's environment.
  std::vector<std::string> unset_env;
  // Bytes written to the child's stdin, which is then closed. Without it,
  // stdin is /dev/null.
  std::optional<std::string> stdin_data;
  std::optional<std::filesystem::path> cwd;
  // Zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Starts the child in a session of its own (setsid) instead of only a
  // process group of its own: no controlling terminal.
  bool new_session = false;
  // Output beyond this many bytes per stream is read and dropped.
  size_t max_output = 256u << 20;
  // Standard output past `max_output` stops the child (its whole group)
  // instead of being dropped, and sets `Output::over_output`: a program
  // whose answer cannot be that long is broken, and reading on costs time.
  bool stop_over_output = false;
  // When not zero, standard error keeps only about its last this many
  // bytes (whole lines where it was cut) instead of its first `max_output`:
  // a failure's reason comes last.
  size_t err_tail = 0;
  // The child writes straight to our own standard output (nothing is
  // collected in `Output::out`).
  bool pass_stdout = false;
  // The child's standard error goes to /dev/null.
  bool discard_stderr = false;
  // Starts the child in a process group of its own, so a time limit can kill
  // all it started. Off: it stays in ours and gets what our group gets.
  bool own_group = true;
  // Stops reading once the child itself has exited, with whatever it wrote
  // by then: a background job it left running may hold the output open for
  // as long as it lives. Without it, output is read until every writer has
  // closed it.
  bool stop_at_exit = false;
  // With stop_at_exit, in its own group: what the child left running in
  // its group is killed once it has exited (a job of ours whose leftovers
  // have no one to answer to).
  bool stop_group_at_exit = false;
  // Runs the child under a keeper: a small process of ours that adopts
  // every orphan among the child's descendants (a child subreaper) and,
  // once the child has exited or the run is stopped (time limit, output
  // cap, this process ending), kills and reaps every descendant that is
  // left, whatever session or process group it moved to. The child's
  // standard streams are its own, not the keeper's, and its exit status
  // is passed on unchanged, and decides the run: the sweep after it is no
  // part of the time limit. A keeper stopped or killed from below does not
  // hold the run: it is waited for only a few seconds after the run ends,
  // then killed with the child's process group.
  bool sweep_descendants = false;
  // With sweep_descendants: the keeper and all it starts are placed in a
  // cgroup of their own where this system lets us make one (cgroup v2, a
  // folder we may write to), so that what left the child's process group
  // and session is still ended with the run when the keeper was killed.
  bool sweep_cgroup = true;
};

struct Output {
  bool started = false;    // false: the program could not be started
  std::string start_error; // the system's description when not started
  bool timed_out = false;  // the time limit ran out and the group was killed
  bool over_output = false;  // stdout passed the cap and the group was killed
  int exit_code = -1;      // -1 when it ended by a signal
  int signal = 0;
  // The system's description when writing `stdin_data` failed (for
  // example the child ended without reading it all); empty otherwise.
  std::string input_error;
  std::string out;
  std::string err;

  bool success() const { return started && !timed_out && !over_output && exit_code == 0; }
};

// `argv[0]` is looked up in PATH when it holds no '/'.
Output run(const std::vector<std::string>& argv, const Options& opts = {});

// Ignores SIGPIPE for the whole process: a child that exits without reading
// its input must never kill us.
void ignore_sigpipe();

}  // namespace kelto::process
