// The project status-line switch while another program saves the project's
// .claude/settings.local.json every 20 ms, as Claude Code does when the user
// allows permissions one after another: each save a whole new file renamed
// over the name, one permission more.
//
// Figures: the median time of a switch (wrap or unwrap) with nobody else
// saving (the baseline, measured in the same run) and with the saver at
// work, their ratio, and how many of the raced switches were refused
// because the file kept changing under every try.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/statusline.h"
#include "shared/process.h"

namespace fs = std::filesystem;
using namespace kelto;

namespace {

constexpr int kSwitches = 20;
constexpr int kRounds = 3;

fs::path root_dir() { return fs::path(KELTO_BENCH_SCRATCH) / "switch_raced"; }
fs::path project() { return root_dir() / "project"; }
fs::path local() { return project() / ".claude/settings.local.json"; }

std::string settings_with(int permissions) {
  std::string allow;
  for (int i = 0; i < permissions; ++i) allow += (i ? ", " : "") + std::string("\"Bash(tool") + std::to_string(i) + ":*)\"";
  return "{\n  \"permissions\": {\"allow\": [" + allow +
         "]},\n  \"statusLine\": {\"type\": \"command\", \"command\": \"bash .claude/line.sh\"}\n}\n";
}

void run_git(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", project().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options o;
  o.timeout = std::chrono::seconds(30);
  if (!process::run(argv, o).success()) std::abort();
}

void make_project() {
  fs::remove_all(root_dir());
  fs::create_directories(project() / ".claude");
  fs::create_directories(root_dir() / "home");
  std::ofstream(root_dir() / "home/.gitconfig") << "";
  ::setenv("HOME", (root_dir() / "home").c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", (root_dir() / "home/.gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("KELTO_HOME", (root_dir() / "data").c_str(), 1);
  run_git({"init", "-q"});
  std::ofstream(local()) << settings_with(1);
}

// A program that saves the file every 20 ms until the object goes: the
// file as it stands read, as Claude Code does, the next permission added,
// written aside and renamed over the name.
class Saver {
 public:
  Saver() {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const fs::path tmp = local().string() + ".tmp";
    for (int n = 2;; ++n) {
      std::ifstream in(local());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Kelto's command stays as the saver found it: only its own member
      // moves on.
      const size_t at = text.find("]}");
      if (at != std::string::npos) text.insert(at, ", \"Bash(more" + std::to_string(n) + ":*)\"");
      std::ofstream(tmp, std::ios::trunc) << text;
      (void)::rename(tmp.c_str(), local().c_str());
      ::usleep(20000);
    }
  }
  ~Saver() {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }

 private:
  pid_t pid_ = -1;
};

struct Figures {
  double median_ms = 0;
  int refused = 0;
};

Figures switches() {
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < kSwitches; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    Status s = i % 2 == 0 ? wrap_project_statusline(project().string()) : unwrap_project_statusline(project().string());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!s) ++f.refused;
  }
  std::sort(ms.begin(), ms.end());
  f.median_ms = ms[ms.size() / 2];
  return f;
}

}  // namespace

int main() {
  make_project();
  std::printf("project status-line switch, %d switches a round, %d rounds; a saver renames a new file in every 20 ms\n",
              kSwitches, kRounds);
  for (int round = 0; round < kRounds; ++round) {
    Figures calm = switches();
    Figures raced;
    {
      Saver saver;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      raced = switches();
    }
    std::printf("  round %d: alone %6.2f ms, raced %6.2f ms (%.2fx), refused %d of %d raced (%d alone)\n", round + 1,
                calm.median_ms, raced.median_ms, raced.median_ms / calm.median_ms, raced.refused, kSwitches,
                calm.refused);
  }
  return 0;
}
