// Replays the tapes of tests/board/tapes (what Claude Code and Codex wrote
// during one sequence of user actions) into the board, and holds the count
// and the rows to the truth written in each tape at every moment kelto may
// look: the menu bar's loop at each 100 ms phase of its 3 s period, running
// all along, and kelto started afresh after every step. Each look builds the
// menu bar's count and the page's board, which must agree.
//
// Every loop and every fresh start is a process of its own (fork), with its
// own scratch home, so nothing one look kept can help another.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "board/board.h"
#include "board/tape_processes.h"
#include "shared/json.h"
#include "shared/time.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr uint64_t kPeriodMs = 3000;  // the menu bar's count loop
constexpr uint64_t kPhaseMs = 100;
constexpr uint64_t kHookLagMs = 1500;  // a rollout line before the hook that tells the same

fs::path tapes_dir() { return fs::path(KELTO_TEST_DATA) / "board/tapes"; }

// Where one replay puts the client's files.
struct Places {
  fs::path root, home, codex_home, data, project;
  explicit Places(fs::path r)
      : root(r), home(r / "home"), codex_home(r / "home/.codex"), data(r / "data"), project(r / "project") {}
  fs::path claude() const { return home / ".claude"; }

  // The folder name Claude Code gives the project under `projects`.
  std::string project_key() const {
    std::string key = project.string();
    for (char& c : key)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return key;
  }

  std::string expand(std::string text) const {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"${CODEX_HOME}", codex_home.string()},
                                   {"${HOME}", home.string()},
                                   {"${PROJECT_KEY}", project_key()},
                                   {"${PROJECT}", project.string()}}) {
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    }
    return text;
  }
};

struct Step {
  size_t line = 0;  // in the tape file
  uint64_t t = 0;   // ms since t0
  std::string kind;
  Json body;
  // Evidence: something the clients wrote or did, or the user's look in kelto.
  bool evidence() const { return kind != "truth" && kind != "user"; }
  std::string what() const {
    return fmt::format("line {} (+{} ms, {}{})", line, t, kind,
                       kind == "user" ? ": " + body.get<std::string>() : "");
  }
};

struct Tape {
  std::string name;
  uint64_t t0 = 0;
  std::vector<std::pair<fs::path, fs::path>> links;  // made in the home before the first step: path, target
  std::vector<Step> steps;
  bool locks() const {
    return std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.kind == "lock"; });
  }
  uint64_t end() const { return steps.empty() ? 0 : steps.back().t; }
  // Every session some truth of the tape names: a row of any other, at any
  // look, is of a session that never was (or that the tape never meant).
  std::set<std::string> named;
};

// The tape's text with its placeholders in `places`; a broken tape fails the
// test rather than replaying part of it.
Tape read_tape(const fs::path& file, const Places& places) {
  Tape tape;
  tape.name = file.filename().string();
  std::istringstream in(places.expand(test::read_file(file)));
  std::string text;
  size_t n = 0;
  uint64_t last = 0;
  while (std::getline(in, text)) {
    ++n;
    if (text.empty()) continue;
    auto j = json::parse_ordered(text);
    if (!j || !j->is_object()) throw std::runtime_error(fmt::format("{}:{}: not a JSON object", tape.name, n));
    if (n == 1) {
      tape.t0 = j->at("t0").get<uint64_t>();
      if (j->contains("links"))
        for (const Json& l : (*j)["links"]) tape.links.emplace_back(l.at("path").get<std::string>(), l.at("to").get<std::string>());
      continue;
    }
    Step s;
    s.line = n;
    s.t = j->at("t").get<uint64_t>();
    for (const char* kind : {"hook", "registry", "append", "write", "process", "lock", "user", "ack", "truth"})
      if (j->contains(kind)) {
        if (!s.kind.empty()) throw std::runtime_error(fmt::format("{}:{}: two kinds of step", tape.name, n));
        s.kind = kind;
        s.body = (*j)[kind];
      }
    if (s.kind.empty()) throw std::runtime_error(fmt::format("{}:{}: no known step", tape.name, n));
    if (s.t < last) throw std::runtime_error(fmt::format("{}:{}: steps out of time order", tape.name, n));
    last = s.t;
    if (s.kind == "truth" && s.body.contains("rows"))
      for (const auto& [session, want] : s.body["rows"].items()) tape.named.insert(session);
    tape.steps.push_back(std::move(s));
  }
  return tape;
}

void set_mtime(const fs::path& p, uint64_t ms) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ms / 1000);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

void append_file(const fs::path& p, const std::string& bytes, uint64_t at) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::app);
    f << bytes;
  }
  set_mtime(p, at);
}

std::vector<Json> process_steps(const Tape& tape) {
  std::vector<Json> out;
  for (const Step& s : tape.steps)
    if (s.kind == "process") out.push_back(s.body);
  return out;
}

// One replay: the files and the processes as the steps so far left them.
class Replay {
 public:
  Replay(const Tape& tape, const Places& places)
      : tape_(tape), places_(places), processes_(process_steps(tape), places.home, places.codex_home, places.project) {
    fs::remove_all(places.root);
    for (const fs::path& d : {places.home, places.codex_home, places.data, places.project}) fs::create_directories(d);
    // A home kept in dotfiles: the link stands where the folder would.
    for (const auto& [link, to] : tape.links) {
      std::error_code ec;
      fs::remove(link, ec);
      fs::create_directories(link.parent_path());
      fs::create_directories(to.is_absolute() ? to : link.parent_path() / to);
      fs::create_symlink(to, link);
    }
    test::set_env("HOME", places.home.string());
    test::set_env("CODEX_HOME", places.codex_home.string());
    test::set_env("KELTO_HOME", places.data.string());
  }
  ~Replay() {
    for (const auto& [file, fd] : locks_) ::close(fd);
  }
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  size_t applied() const { return next_; }
  bool done() const { return next_ >= tape_.steps.size(); }
  const Step& next() const { return tape_.steps[next_]; }

  void apply_next() {
    const Step& s = tape_.steps[next_++];
    const uint64_t at = tape_.t0 + s.t;
    if (s.kind == "hook") {
      const Json line = processes_.event_line(s.body.at("line"));
      append_file(places_.data / "events" / (ms_to_date(line.at("t").get<uint64_t>()) + ".jsonl"),
                  json::dump_compact(line) + "\n", at);
    } else if (s.kind == "registry") {
      // Claude Code names its file after its process: here, the real one.
      const uint32_t recorded = s.body.at("pid").get<uint32_t>();
      auto file = [&](uint32_t pid) { return places_.claude() / "sessions" / fmt::format("{}.json", pid); };
      if (s.body.at("text").is_null()) {
        if (auto it = registry_files_.find(recorded); it != registry_files_.end()) fs::remove(file(it->second));
      } else {
        auto [pid, text] = processes_.registry(recorded, s.body.at("text").get<std::string>());
        if (auto it = registry_files_.find(recorded); it != registry_files_.end() && it->second != pid)
          fs::remove(file(it->second));
        registry_files_[recorded] = pid;
        test::write_file(file(pid), text);
        set_mtime(file(pid), at);
      }
    } else if (s.kind == "append") {
      append_file(s.body.at("file").get<std::string>(), s.body.at("text").get<std::string>(), at);
    } else if (s.kind == "write") {
      const fs::path file = s.body.at("file").get<std::string>();
      fs::create_directories(file.parent_path());
      test::write_file(file, s.body.at("text").get<std::string>());
      set_mtime(file, at);
    } else if (s.kind == "process") {
      processes_.process(s.body);
    } else if (s.kind == "lock") {
      hold_lock(s.body);
    } else if (s.kind == "ack") {
      Json a = {{"agent", s.body.at("agent")}, {"session", s.body.at("session")}, {"t", at}};
      append_file(places_.data / "acks.jsonl", json::dump_compact(a) + "\n", at);
    }
    // A truth is what the board says once the evidence before it has settled,
    // until the next evidence (or the user's next action). One written at the
    // user's action, before the client wrote anything, holds from the first
    // evidence after it until the one after that: before, kelto cannot know.
    // Codex writes a change into its rollout a moment before it runs the hook
    // that tells the same (up to 1.1 s in the recordings; a new session's
    // SessionStart comes between, and tells nothing of the turn): a truth that
    // rests on such a rollout line holds once that hook has run.
    if (s.kind == "truth") {
      truth_ = &s;
      const bool at_user = last_ && last_->kind == "user";
      const Step* anchor = at_user ? first_evidence() : last_;
      settles_at_ = anchor && is_rollout(*anchor) ? settling_hook(*anchor) : nullptr;
      if (!settles_at_ && at_user) settles_at_ = anchor;
    } else if (s.kind == "user") {
      truth_ = nullptr;
      settles_at_ = nullptr;
    } else if (s.evidence()) {
      if (!settles_at_) truth_ = nullptr;
      else if (settles_at_ == &s) settles_at_ = nullptr;
    }
    if (s.kind != "truth") last_ = &s;
  }

  // The first hook but SessionStart run within a second after the rollout
  // line `from`, before the user acts again or a truth is written.
  const Step* settling_hook(const Step& from) const {
    for (size_t i = static_cast<size_t>(&from - tape_.steps.data()) + 1; i < tape_.steps.size(); ++i) {
      const Step& s = tape_.steps[i];
      if (s.kind == "user" || (s.kind == "truth" && &s != truth_) || s.t - from.t > kHookLagMs) break;
      if (s.kind == "hook" && s.body.value("event", "") != "SessionStart") return &s;
    }
    return nullptr;
  }
  // Under any Codex home: `sessions/YYYY/MM/DD/rollout-….jsonl`.
  bool is_rollout(const Step& s) const {
    if (s.kind != "append") return false;
    const fs::path file = s.body.at("file").get<std::string>();
    return file.filename().string().rfind("rollout-", 0) == 0 &&
           file.parent_path().parent_path().parent_path().parent_path().filename() == "sessions";
  }

  // A thread lock as Codex took it: a real lock on the real file, so the
  // board reads the kernel's table as it would.
  void hold_lock(const Json& body) {
    const fs::path file = body.at("file").get<std::string>();
    const bool held = body.at("held").get<bool>();
    auto it = locks_.find(file.string());
    if (held && it == locks_.end()) {
      fs::create_directories(file.parent_path());
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot open the lock file " + file.string());
      bool ok = false;
      if (body.value("kind", "FLOCK") == "FLOCK") {
        ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      } else {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        ok = ::fcntl(fd, F_SETLK, &fl) == 0;
      }
      if (!ok) throw std::runtime_error("cannot lock " + file.string());
      locks_[file.string()] = fd;
    } else if (!held) {
      if (it != locks_.end()) {
        ::close(it->second);
        locks_.erase(it);
      } else if (!fs::exists(file)) {
        // Left by a screen before the tape began.
        fs::create_directories(file.parent_path());
        test::write_file(file, "");
      }
      if (body.value("removed", false)) fs::remove(file);
    }
  }
  const Step* first_evidence() const {
    for (size_t i = next_; i < tape_.steps.size(); ++i)
      if (tape_.steps[i].evidence()) return &tape_.steps[i];
    return nullptr;
  }

  // Everything the clients had written by `ms` since t0.
  void run_until(uint64_t ms) {
    while (!done() && next().t <= ms) apply_next();
  }

  // The menu bar's count and the page's board at t0 + `ms`, against the
  // truth in force; what differs, one line each.
  std::vector<std::string> look(uint64_t ms, const std::string& who) const {
    const uint64_t now = tape_.t0 + ms;
    const uint64_t tray = count_attention(now, {places_.claude()});
    const Board page = build_board(now, BoardSources{{places_.claude()}, false, true});
    std::vector<std::string> out;
    auto say = [&](const std::string& what) {
      out.push_back(fmt::format("{}: {} at +{} ms, after {}: {}", tape_.name, who, ms,
                                last_ ? last_->what() : "nothing", what));
    };
    if (tray != count_attention(page)) say(fmt::format("menu bar counts {}, the page {}", tray, count_attention(page)));
    for (const auto& g : page.worktrees)
      for (const auto& e : g.entries)
        if (!tape_.named.count(e.rec.session))
          say(fmt::format("row {} is {}, a session no truth of the tape names", e.rec.session, state_name(e.rec.state)));
    if (!truth_ || settles_at_) return out;
    const Json& truth = truth_->body;
    if (truth.contains("count") && tray != truth["count"].get<uint64_t>())
      say(fmt::format("count {}, truth {} ({})", tray, truth["count"].get<uint64_t>(), truth_->what()));
    if (!truth.contains("rows")) return out;
    for (const auto& [session, want] : truth["rows"].items()) {
      const BoardEntry* row = nullptr;
      for (const auto& g : page.worktrees)
        for (const auto& e : g.entries)
          if (e.rec.session == session) row = &e;
      if (want.is_string()) {
        if (row) say(fmt::format("row {} is {}, truth gone", session, state_name(row->rec.state)));
        continue;
      }
      if (!row) {
        say(fmt::format("row {} gone, truth {}", session, want.value("state", "")));
        continue;
      }
      if (want.contains("state") && state_name(row->rec.state) != want["state"].get<std::string>())
        say(fmt::format("row {} is {}, truth {}", session, state_name(row->rec.state), want["state"].get<std::string>()));
      if (want.contains("needs_ack") && row->rec.needs_ack != want["needs_ack"].get<bool>())
        say(fmt::format("row {} needs_ack {}, truth {}", session, row->rec.needs_ack, want["needs_ack"].get<bool>()));
    }
    // The truth names every row the board may show: a row it does not name
    // is one too many.
    for (const auto& g : page.worktrees)
      for (const auto& e : g.entries)
        if (!truth["rows"].contains(e.rec.session))
          say(fmt::format("row {} is {}, truth names no such row", e.rec.session, state_name(e.rec.state)));
    return out;
  }

 private:
  const Tape& tape_;
  const Places& places_;
  test::TapeProcesses processes_;
  std::map<uint32_t, uint32_t> registry_files_;  // recorded pid -> the real one its file is named after
  std::map<std::string, int> locks_;  // file -> descriptor holding its lock
  size_t next_ = 0;
  const Step* truth_ = nullptr;
  const Step* settles_at_ = nullptr;  // the truth holds once this has been applied
  const Step* last_ = nullptr;
};

// A child process that runs `body` and leaves its findings in `report`.
pid_t fork_job(const fs::path& report, const std::function<std::vector<std::string>()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int code = 0;
  try {
    std::vector<std::string> found = body();
    std::ofstream out(report, std::ios::binary | std::ios::trunc);
    for (const auto& f : found) out << f << "\n";
  } catch (const std::exception& e) {
    std::ofstream out(report, std::ios::binary | std::ios::trunc);
    out << "the replay stopped: " << e.what() << "\n";
    code = 1;
  }
  ::_exit(code);
}

// The loop of the menu bar, started `phase` ms into the tape and looking
// every period until one period after the last step.
std::vector<std::string> play_loop(const fs::path& tape_file, const fs::path& root, uint64_t phase) {
  const Places places(root);
  const Tape tape = read_tape(tape_file, places);
  Replay replay(tape, places);
  std::vector<std::string> found;
  for (uint64_t ms = phase; ms <= tape.end() + kPeriodMs; ms += kPeriodMs) {
    replay.run_until(ms);
    auto f = replay.look(ms, fmt::format("loop of phase {} ms", phase));
    found.insert(found.end(), f.begin(), f.end());
  }
  return found;
}

// kelto started afresh after every step (steps of one moment together):
// each look is a new process that has seen nothing before.
std::vector<std::string> play_restarts(const fs::path& tape_file, const fs::path& root) {
  const Places places(root);
  const Tape tape = read_tape(tape_file, places);
  Replay replay(tape, places);
  std::vector<std::string> found;
  while (!replay.done()) {
    replay.apply_next();
    if (!replay.done() && replay.next().t == tape.steps[replay.applied() - 1].t) continue;
    const uint64_t ms = tape.steps[replay.applied() - 1].t;
    const fs::path report = root / fmt::format("start-{}.txt", replay.applied());
    pid_t pid = fork_job(report, [&] { return replay.look(ms, "a fresh start"); });
    if (test::wait_exit(pid) != 0) found.push_back(fmt::format("{}: a fresh start at +{} ms failed", tape.name, ms));
    std::istringstream in(test::read_file(report));
    for (std::string l; std::getline(in, l);) found.push_back(l);
  }
  return found;
}

std::vector<fs::path> tape_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tapes_dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tape.jsonl")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Another program that takes and releases locks all the while, as a busy
// desktop has: the kernel's table of locks changes between the pages of one
// read. Ends with the test.
class LockChurn {
 public:
  explicit LockChurn(const fs::path& dir) {
    fs::create_directories(dir);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ != 0) return;
    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) {
      const int fd = ::open((dir / std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) fds.push_back(fd);
    }
    if (fds.empty()) ::_exit(1);
    for (size_t i = 0;; ++i) {
      const int fd = fds[i % fds.size()];
      ::flock(fd, LOCK_UN);
      ::flock(fd, LOCK_EX);
      ::usleep(1000);
      if (::getppid() == 1) ::_exit(0);
    }
  }
  ~LockChurn() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LockChurn(const LockChurn&) = delete;
  LockChurn& operator=(const LockChurn&) = delete;

 private:
  pid_t pid_ = -1;
};

// Beside the replay's folder, which the replay empties first.
fs::path report_of(const fs::path& root) { return root.parent_path() / (root.filename().string() + ".txt"); }

}  // namespace

class BoardReplay : public ::testing::TestWithParam<fs::path> {};

TEST_P(BoardReplay, AtEveryPhaseAndEveryStart) {
  const std::vector<fs::path> tapes = {GetParam()};
  const fs::path scratch = test::scratch_dir();

  struct Job {
    fs::path tape, root;
    std::optional<uint64_t> phase;  // none: the fresh starts
  };
  std::vector<Job> jobs;
  for (const fs::path& tape : tapes) {
    const std::string stem = tape.filename().string();
    jobs.push_back({tape, scratch / stem / "starts", std::nullopt});
    for (uint64_t p = 0; p < kPeriodMs; p += kPhaseMs) jobs.push_back({tape, scratch / stem / fmt::format("phase-{}", p), p});
  }

  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<LockChurn> churn;
  {
    const Places places(scratch / "header");
    if (read_tape(tapes[0], places).locks()) churn = std::make_unique<LockChurn>(scratch / "churn");
  }
  // ctest runs several tapes at once.
  const size_t width = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 2);
  std::map<pid_t, const Job*> running;
  std::vector<std::string> found;
  auto collect = [&] {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    auto it = running.find(pid);
    if (it == running.end()) return;
    const Job& job = *it->second;
    running.erase(it);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      found.push_back(fmt::format("{}: the replay process failed", job.root.string()));
    std::istringstream in(test::read_file(report_of(job.root)));
    for (std::string l; std::getline(in, l);) found.push_back(l);
  };
  for (const Job& job : jobs) {
    while (running.size() >= width) collect();
    fs::create_directories(job.root.parent_path());
    pid_t pid = fork_job(report_of(job.root), [&] {
      return job.phase ? play_loop(job.tape, job.root, *job.phase) : play_restarts(job.tape, job.root);
    });
    running[pid] = &job;
  }
  while (!running.empty()) collect();
  churn.reset();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  size_t shown = 0;
  for (const auto& f : found)
    if (++shown <= 40) ADD_FAILURE() << f;
  {
    std::ofstream all(scratch / "differences.txt", std::ios::binary | std::ios::trunc);
    for (const auto& f : found) all << f << "\n";
  }
  EXPECT_EQ(found.size(), 0u) << "differences in all, listed in " << (scratch / "differences.txt").string();
  std::printf("%s: %llu phases and a fresh start after every step, in %lld ms\n", tapes[0].filename().c_str(),
              static_cast<unsigned long long>(kPeriodMs / kPhaseMs), static_cast<long long>(took.count()));
}

// One test per tape, named after it.
INSTANTIATE_TEST_SUITE_P(Tapes, BoardReplay, ::testing::ValuesIn(tape_files()),
                         [](const ::testing::TestParamInfo<fs::path>& tape) {
                           std::string name = tape.param.filename().string();
                           name.resize(name.size() - std::string_view(".tape.jsonl").size());
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });
