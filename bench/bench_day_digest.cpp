// The whole day digest over a generated day of both agents' work: about
// 200 MB of Claude Code transcripts and Codex session files whose sessions
// worked in three git repositories (one with a linked worktree) that have
// commits of the day. Made once into the build folder. Each pass runs in a
// fresh process so that its CPU time (git's included: git's processes are
// the pass's children) and peak memory are its own; passes are interleaved
// and the best of each counts. Baseline: a plain line-by-line read of the
// same bytes, in the same run. The digest runs once on one thread and once
// on the pool (one file per job).
//
// Goals: at least 300 MB per CPU-second end to end, git included; the
// parallel digest's wall time at most the plain read's.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "parallel.h"
#include "shared/process.h"
#include "spawn.h"
#include "transcript_corpus.h"

namespace fs = std::filesystem;
using namespace kelto;

namespace {

constexpr const char* kCorpusVersion = "day corpus v1";
constexpr const char* kDate = bench::kCorpusDate;
// What the files are cut at; whole lines go past it, to about 200 MB.
constexpr uint64_t kClaudeBytes = 120'000'000;
constexpr uint64_t kCodexBytes = 68'000'000;
constexpr int kClaudeFiles = 200;
constexpr int kCodexFiles = 80;
constexpr int kCommitsPerRepo = 30;

fs::path corpus_dir() { return fs::path(KELTO_BENCH_SCRATCH) / "digest" / "day"; }

using bench::use_corpus_environment;

void git(const fs::path& dir, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options o;
  o.env = std::move(env);
  o.timeout = std::chrono::seconds(60);
  process::Output out = process::run(argv, o);
  if (!out.success()) {
    std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), out.err.c_str());
    std::exit(1);
  }
}

// A repository with an initial commit the day before and commits through
// the day, one in five by a co-worker.
void make_repo(bench::Generator& g, const fs::path& repo, uint64_t day_start_s) {
  fs::create_directories(repo / "src");
  git(repo, {"init", "-q", "-b", "main"});
  for (int i = 0; i <= kCommitsPerRepo; ++i) {
    uint64_t t = i == 0 ? day_start_s - 3600 : day_start_s + 6 * 3600 + static_cast<uint64_t>(i) * 900;
    bool coworker = i % 5 == 4;
    std::string name = coworker ? "Kim" : "Me", email = coworker ? "kim@example.com" : "me@example.com";
    std::string file = "src/m" + std::to_string(i % 7) + ".ts";
    std::ofstream(repo / file, std::ios::app) << g.text(static_cast<size_t>(g.pick(100, 3000)));
    git(repo, {"add", "--", file});
    std::string date = "@" + std::to_string(t) + " +0000";
    git(repo, {"commit", "-q", "-m", g.words(6)},
        {{"GIT_AUTHOR_NAME", name},
         {"GIT_AUTHOR_EMAIL", email},
         {"GIT_COMMITTER_NAME", name},
         {"GIT_COMMITTER_EMAIL", email},
         {"GIT_AUTHOR_DATE", date},
         {"GIT_COMMITTER_DATE", date}});
  }
}

void make_corpus(const fs::path& dir) {
  std::printf("generating the corpus into %s (once) ...\n", dir.c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  std::ofstream(dir / "home" / ".gitconfig") << "[user]\n\temail = me@example.com\n\tname = Me\n";
  use_corpus_environment(dir);

  bench::Generator g(20250311);
  const uint64_t day_start_s = parse_local_day(kDate, 0)->start / 1000;
  const fs::path repos = dir / "repos";
  for (const char* name : {"app", "lib", "web"}) make_repo(g, repos / name, day_start_s);
  git(repos / "app", {"worktree", "add", "-q", "-b", "feature", (repos / "app-feature").string()});
  // Where the sessions worked: the three repositories, the worktree, a
  // sub-folder, and now and then a temporary folder.
  const std::vector<std::string> folders{(repos / "app").string(),         (repos / "app").string(),
                                         (repos / "app-feature").string(), (repos / "lib").string(),
                                         (repos / "web").string(),         (repos / "web" / "src").string(),
                                         "/tmp/scratch-try"};

  auto claude = bench::file_budgets(kClaudeFiles, kClaudeBytes, 7919);
  for (int i = 0; i < kClaudeFiles; ++i) {
    const std::string& cwd = folders[static_cast<size_t>(i) % folders.size()];
    std::string session = g.id("s");
    fs::path file = dir / "claude" / "projects" / ("-p" + std::to_string(i % folders.size())) / (session + ".jsonl");
    bench::write_session_file<bench::SessionWriter>(g, file, cwd, session, claude[static_cast<size_t>(i)], 12 * 3600);
  }
  auto codex = bench::file_budgets(kCodexFiles, kCodexBytes, 104729);
  const fs::path day_folder = dir / "codex" / "sessions" / "2025" / "03" / "10";
  fs::create_directories(day_folder);
  for (int i = 0; i < kCodexFiles; ++i) {
    const std::string& cwd = folders[static_cast<size_t>(i + 3) % folders.size()];
    std::string session = g.id("0199");
    bench::write_session_file<bench::CodexWriter>(
        g, day_folder / ("rollout-2025-03-10T08-00-00-" + session + ".jsonl"), cwd, session,
        codex[static_cast<size_t>(i)], 12 * 3600);
  }
}

fs::path ensure_corpus() { return bench::ensure_corpus(corpus_dir(), kCorpusVersion, make_corpus); }

DigestSources sources_of(const fs::path& dir) {
  DigestSources s;
  s.claude_dirs = {dir / "claude"};
  return s;
}

// Every file the digest reads.
std::vector<fs::path> day_files(const fs::path& dir) {
  auto window = *parse_local_day(kDate, 0);
  std::vector<fs::path> files = list_claude_transcripts(sources_of(dir).claude_dirs, window.start);
  for (auto& f : list_codex_session_files(window)) files.push_back(std::move(f));
  return files;
}

// ---------------------------------------------------------------------------
// Passes, each in its own process.

int child(const std::string& mode) {
  fs::path dir = corpus_dir();
  if (mode == "day-sequential") parallel::set_thread_limit(1);
  if (mode == "day" || mode == "day-sequential") {
    auto d = compute_day_digest(kDate, 0, sources_of(dir));
    if (!d) return 1;
    uint64_t sessions = 0, turns = 0;
    for (const auto& p : d->projects) {
      sessions += p.sessions.size();
      for (const auto& s : p.sessions) turns += s.turns.size();
    }
    std::printf("  day: %zu projects, %" PRIu64 " sessions, %" PRIu64 " turns, %" PRIu64 " commits (%" PRIu64
                " mine), %" PRIu64 " active minutes, %" PRIu64 " tokens, $%.2f, scratch agents %zu\n",
                d->projects.size(), sessions, turns, d->metrics.commits, d->metrics.my_commits.value_or(0),
                d->metrics.active_minutes, d->metrics.usage->tokens.total(), d->metrics.usage->cost,
                d->scratch_usage.size());
    for (const auto& p : d->projects)
      std::printf("    %-12s %3zu sessions %3zu commits %4" PRIu64 " min\n", p.name.c_str(), p.sessions.size(),
                  p.commits.size(), p.metrics.active_minutes);
    return 0;
  }
  if (mode == "readers") {
    auto window = *parse_local_day(kDate, 0);
    MessageIdSet seen;
    uint64_t sessions = 0;
    for (const auto& f : list_claude_transcripts(sources_of(dir).claude_dirs, window.start))
      sessions += read_claude_session(f, window, 0, seen, {}).has_value();
    for (const auto& f : list_codex_session_files(window)) sessions += read_codex_session(f, window, 0).has_value();
    std::printf("  readers: %" PRIu64 " sessions\n", sessions);
    return 0;
  }
  std::printf("  getline: %" PRIu64 " lines\n", bench::getline_lines(day_files(dir)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Runs as the app runs a heavy job: see shared/allocator.h.
  kelto::allocator::settle_at_start(argv);
  const kelto::allocator::HeavyJob heavy_job;
  if (argc > 2 && std::string(argv[1]) == "--child") {
    use_corpus_environment(corpus_dir());
    return child(argv[2]);
  }

  fs::path dir = ensure_corpus();
  use_corpus_environment(dir);
  uint64_t bytes = 0, codex_bytes = 0;
  auto files = day_files(dir);
  size_t codex_files = 0;
  for (const auto& f : files) {
    uint64_t n = fs::file_size(f);
    bytes += n;
    if (f.native().find("/codex/") != std::string::npos) {
      codex_bytes += n;
      ++codex_files;
    }
  }
  std::printf("corpus: %zu Claude Code transcripts %.1f MB, %zu Codex sessions %.1f MB, 3 repositories; %.1f MB\n",
              files.size() - codex_files, static_cast<double>(bytes - codex_bytes) / 1e6, codex_files,
              static_cast<double>(codex_bytes) / 1e6, static_cast<double>(bytes) / 1e6);

  std::string exe = fs::read_symlink("/proc/self/exe").native();
  const char* modes[] = {"getline", "readers", "day-sequential", "day"};
  constexpr int kModes = 4;
  bench::Sample best[kModes];
  const int rounds = 3;
  for (int r = 0; r < rounds; ++r) {
    for (int m = 0; m < kModes; ++m) {
      bench::Sample s = bench::run_self({exe, "--child", modes[m]}, "/dev/null", r == 0);
      if (!s.exited_ok) {
        std::fprintf(stderr, "pass %s failed\n", modes[m]);
        return 1;
      }
      // The least CPU and the shortest wall time of each, each on its own.
      if (r == 0 || s.cpu_us < best[m].cpu_us) best[m].cpu_us = s.cpu_us, best[m].max_rss = s.max_rss;
      if (r == 0 || s.wall_us < best[m].wall_us) best[m].wall_us = s.wall_us;
    }
  }
  auto mbps = [&](double us) { return static_cast<double>(bytes) / 1e6 / (us / 1e6); };
  const char* names[] = {"plain line-by-line read (std::getline)", "both transcript readers, one thread",
                         "compute_day_digest, one thread", "compute_day_digest, parallel"};
  for (int m = 0; m < kModes; ++m)
    std::printf("%-40s %6.3f s CPU %7.0f MB/s   %6.3f s wall %7.0f MB/s\n", names[m], best[m].cpu_us / 1e6,
                mbps(best[m].cpu_us), best[m].wall_us / 1e6, mbps(best[m].wall_us));
  double speed = mbps(best[3].cpu_us);
  std::printf("day digest / plain read (CPU): %.2f   day digest / readers (CPU): %.2f\n", speed / mbps(best[0].cpu_us),
              speed / mbps(best[1].cpu_us));
  std::printf("parallel / one thread: wall %.2f, CPU %.2f (%zu threads)\n", best[3].wall_us / best[2].wall_us,
              best[3].cpu_us / best[2].cpu_us, parallel::thread_count());
  std::printf("parallel digest wall / plain read wall: %.2f (goal <= 1)\n", best[3].wall_us / best[0].wall_us);
  std::printf("day digest: %.0f MB per CPU-second (goal >= 300); peak memory %.1f MB\n", speed,
              static_cast<double>(best[3].max_rss) / 1e6);
  bool met = speed >= 300 && best[3].wall_us <= best[0].wall_us;
  std::printf("%s\n", met ? "goal met" : "GOAL NOT MET");
  return 0;
}
