// The Claude Code transcript reader over a day's worth of realistic
// transcripts (about 200 MB over a few hundred files, made once into the
// build folder), against a plain line-by-line read of the same bytes in the
// same run. Each pass runs in a fresh process so that its CPU time and peak
// memory are its own; passes are interleaved and the best of each counts.
//
// Goals: at least 500 MB per CPU-second, at least 1/3 of the plain read's
// speed, and a peak memory below the largest file plus 64 MB.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "spawn.h"
#include "transcript_corpus.h"
#include "shared/json.h"
#include "shared/time.h"

namespace fs = std::filesystem;
using namespace kelto;
using json::Json;

namespace {

constexpr const char* kCorpusVersion = "claude-corpus v4";
// What the files are cut at; whole lines go past it, to about 200 MB.
constexpr uint64_t kCorpusBytes = 185'000'000;
constexpr int kFiles = 300;
constexpr const char* kDate = bench::kCorpusDate;

fs::path corpus_dir() { return fs::path(KELTO_BENCH_SCRATCH) / "digest" / "claude"; }

// ---------------------------------------------------------------------------
// Corpus.

using bench::Generator;
using bench::SessionWriter;

void make_corpus(const fs::path& dir) {
  std::printf("generating the corpus into %s (once) ...\n", dir.c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  Generator g(20250310);
  const std::vector<uint64_t> budgets = bench::file_budgets(kFiles, kCorpusBytes, 7919);
  const uint64_t day_start = parse_local_day(kDate, 0)->start % 86400000;
  for (int i = 0; i < kFiles; ++i) {
    uint64_t target = budgets[static_cast<size_t>(i)];
    std::string project = "-home-dev-work-app" + std::to_string(i % 12);
    std::string cwd = "/home/dev/work/app" + std::to_string(i % 12);
    std::string session = g.id("s");
    fs::path file = dir / "projects" / project / (session + ".jsonl");
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    SessionWriter w(g, out, cwd, session, day_start + static_cast<uint64_t>(g.pick(0, 6 * 3600)) * 1000, target);
    w.header();
    bool titled = false;
    while (!w.full()) {
      w.turn();
      if (!titled && w.written() > target / 3) {
        w.title();
        titled = true;
      }
    }
    // Some sessions ran subagents, whose transcripts add usage.
    if (i % 10 == 0) {
      fs::path sub = dir / "projects" / project / session / "subagents" / "agent-a1.jsonl";
      fs::create_directories(sub.parent_path());
      std::ofstream sout(sub, std::ios::binary);
      SessionWriter sw(g, sout, cwd, session, day_start + 3600000, target / 5);
      while (!sw.full()) sw.turn();
    }
  }
}

fs::path ensure_corpus() { return bench::ensure_corpus(corpus_dir(), kCorpusVersion, make_corpus); }

std::vector<fs::path> corpus_files(const fs::path& dir, uint64_t* bytes, uint64_t* largest) {
  auto window = *parse_local_day(kDate, 0);
  std::vector<fs::path> files = list_claude_transcripts({dir}, window.start);
  *bytes = 0;
  *largest = 0;
  for (const auto& f : files) {
    uint64_t n = fs::file_size(f);
    *bytes += n;
    *largest = std::max(*largest, n);
  }
  return files;
}

// ---------------------------------------------------------------------------
// Passes, each in its own process.

int child(const std::string& mode) {
  fs::path dir = corpus_dir();
  auto window = *parse_local_day(kDate, 0);
  uint64_t lines = 0, bytes = 0;
  if (mode == "reader") {
    MessageIdSet seen;
    uint64_t sessions = 0, turns = 0, tools = 0, errors = 0;
    Usage total;
    for (const auto& f : list_claude_transcripts({dir}, window.start)) {
      auto s = read_claude_session(f, window, 0, seen, {});
      if (!s) continue;
      ++sessions;
      turns += s->turns.size();
      tools += s->tool_calls;
      errors += s->tool_errors;
      total.tokens.add(s->usage.tokens);
      total.cost += s->usage.cost;
    }
    std::printf("  reader: %" PRIu64 " sessions, %" PRIu64 " turns, %" PRIu64 " tool calls, %" PRIu64
                " failed, %" PRIu64 " tokens, $%.2f\n",
                sessions, turns, tools, errors, total.tokens.total(), total.cost);
    return 0;
  }
  for (const auto& f : list_claude_transcripts({dir}, window.start)) {
    if (mode == "getline") {
      std::ifstream in(f, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        ++lines;
        bytes += line.size() + 1;
      }
    } else {
      JsonlReader r;
      if (!r.open(f)) continue;
      while (auto line = r.next_line()) {
        ++lines;
        bytes += line->size() + 1;
      }
    }
  }
  std::printf("  %s: %" PRIu64 " lines, %" PRIu64 " bytes\n", mode.c_str(), lines, bytes);
  return 0;
}

struct Pass {
  double cpu = 0;        // seconds, user + system
  uint64_t max_rss = 0;  // bytes
};

Pass run_child(const std::string& self, const char* mode, bool show) {
  bench::Sample sample = bench::run_self({self, "--child", mode}, "/dev/null", show);
  if (!sample.exited_ok) {
    std::fprintf(stderr, "pass %s failed\n", mode);
    std::exit(1);
  }
  return {sample.cpu_us / 1e6, sample.max_rss};
}

}  // namespace

int main(int argc, char** argv) {
  // Runs as the app runs a heavy job: see shared/allocator.h.
  kelto::allocator::settle_at_start(argv);
  const kelto::allocator::HeavyJob heavy_job;
  if (argc > 2 && std::string(argv[1]) == "--child") return child(argv[2]);

  fs::path dir = ensure_corpus();
  uint64_t bytes = 0, largest = 0;
  auto files = corpus_files(dir, &bytes, &largest);
  std::printf("corpus: %zu transcripts, %.1f MB, largest %.1f MB\n", files.size(), static_cast<double>(bytes) / 1e6,
              static_cast<double>(largest) / 1e6);

  std::string exe = fs::read_symlink("/proc/self/exe").native();
  const char* modes[] = {"getline", "lines", "reader"};
  Pass best[3];
  uint64_t peak[3] = {0, 0, 0};
  const int rounds = 3;
  for (int r = 0; r < rounds; ++r) {
    for (int m = 0; m < 3; ++m) {
      Pass p = run_child(exe, modes[m], r == 0);
      if (r == 0 || p.cpu < best[m].cpu) best[m] = p;
      peak[m] = std::max(peak[m], p.max_rss);
    }
  }
  auto mbps = [&](const Pass& p) { return static_cast<double>(bytes) / 1e6 / p.cpu; };
  std::printf("plain line-by-line read (std::getline):  %6.3f s CPU  %7.0f MB/s\n", best[0].cpu, mbps(best[0]));
  std::printf("line split only (read + memchr):         %6.3f s CPU  %7.0f MB/s\n", best[1].cpu, mbps(best[1]));
  std::printf("Claude transcript reader:                %6.3f s CPU  %7.0f MB/s\n", best[2].cpu, mbps(best[2]));
  double ratio = mbps(best[2]) / mbps(best[0]);
  std::printf("reader / plain read: %.2f (goal >= 0.33)   reader / line split: %.2f\n", ratio,
              mbps(best[2]) / mbps(best[1]));
  std::printf("reader speed: %.0f MB per CPU-second (goal >= 500)\n", mbps(best[2]));
  double limit = static_cast<double>(largest) / 1e6 + 64;
  std::printf("peak memory: reader %.1f MB, plain read %.1f MB (goal: reader < largest file + 64 MB = %.1f MB)\n",
              static_cast<double>(peak[2]) / 1e6, static_cast<double>(peak[0]) / 1e6, limit);
  bool ok = mbps(best[2]) >= 500 && ratio >= 1.0 / 3 && static_cast<double>(peak[2]) / 1e6 < limit;
  std::printf("%s\n", ok ? "goals met" : "GOALS NOT MET");
  return 0;
}
