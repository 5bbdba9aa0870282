// The clients' processes of a replayed tape, real: each recorded process is
// started (tape_process) with its command line, its environment (HOME and
// CODEX_HOME as the client was given them: a trailing slash, a link, `..`,
// a relative path) and its working folder, and killed where the tape saw it
// end; so the board reads /proc as it read it beside the clients. The
// kernel gives these processes their own ids and start times: the registry
// files and event lines that name a recorded process are handed to the
// board naming its real stand-in instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shared/json.h"

namespace kelto::test {

class TapeProcesses {
 public:
  // `processes`: the bodies of the tape's `process` steps (placeholders
  // expanded), to know which processes it saw; `home` and `codex_home` are
  // the environment of a process recorded without one, `cwd` its folder.
  TapeProcesses(const std::vector<json::Json>& processes, std::filesystem::path home, std::filesystem::path codex_home,
                std::filesystem::path cwd);
  ~TapeProcesses();
  TapeProcesses(const TapeProcesses&) = delete;
  TapeProcesses& operator=(const TapeProcesses&) = delete;

  // A `process` step: starts the process or kills it.
  void process(const json::Json& body);
  // An event line whose `agent_pid` and `agent_start` name the real process.
  json::Json event_line(json::Json line);
  // A registry file of process `pid`: the real process's id (the file's
  // name) and the text naming it.
  std::pair<uint32_t, std::string> registry(uint32_t pid, const std::string& text);

 private:
  using Recorded = std::pair<uint32_t, std::string>;  // pid, start
  struct Real {
    pid_t pid = -1;
    std::string start;
    bool running = false;
  };
  // The real process of a recorded one, started when first named (a file
  // of the client may name it before the recorder's look at /proc saw it);
  // one the tape never saw runs nowhere.
  const Real& real(const Recorded& r);
  const Real& start(const Recorded& r);
  void kill(const Recorded& r);

  std::map<Recorded, json::Json> seen_;  // the first `process` step of each
  std::map<uint32_t, std::string> last_start_;  // by recorded pid: the latest process of that id
  std::map<Recorded, Real> real_;
  std::filesystem::path home_, codex_home_, cwd_;
  uint32_t nowhere_ = 0;  // above the kernel's largest pid
};

}  // namespace kelto::test
