// The 30-day usage report over a generated month of both agents' work:
// about 200 MB of Claude Code transcripts and Codex session files, each
// file dated by its day (its last line's time as its modification time).
// Made once into the build folder. Each pass runs in a fresh process (its
// own CPU time and peak memory); passes are interleaved and the best of
// each counts. Baseline: a plain single-threaded line-by-line read of the
// same bytes, in the same run.
//
// - cold: no stored reports: every day's records are made from the
//   transcripts (and stored);
// - warm: the 29 earlier days stored, the last day made again (as today's
//   is on every call); no stored report may be rewritten;
// - the parts of warm: the last day's digest alone, and loading 29 reports.
//
// The cold report's totals are checked against an independent sum of the
// transcripts' tokens (nlohmann, made once per corpus) and prices.
//
// Goals: cold wall time at most 1.5x the plain read; warm at most the
// last day's digest plus the 29 loads (with a little slack for the work
// around them); cold CPU time per byte no worse than the day digest's on
// one thread.
#include <sys/stat.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "digest/digest.h"
#include "parallel.h"
#include "reports/reports.h"
#include "shared/json.h"
#include "shared/time.h"
#include "spawn.h"
#include "summary/summary.h"
#include "summary/summary_usage.h"
#include "transcript_corpus.h"

namespace fs = std::filesystem;
using namespace kelto;

namespace {

constexpr const char* kCorpusVersion = "month corpus v1";
constexpr const char* kEnd = bench::kCorpusDate;  // the last day of the month
constexpr int kDays = 30;
constexpr uint64_t kClaudeBytes = 130'000'000;
constexpr uint64_t kCodexBytes = 70'000'000;
constexpr int kClaudeFiles = 240;
constexpr int kCodexFiles = 90;
constexpr uint64_t kDayMs = 86400000;

fs::path corpus_dir() { return fs::path(KELTO_BENCH_SCRATCH) / "usage" / "month"; }

using bench::use_corpus_environment;

std::string day_of(int i) { return *add_days(kEnd, i - (kDays - 1)); }

using bench::date_file;

// ---------------------------------------------------------------------------
// The independent sum: every line parsed with nlohmann, the agents' rules
// for counting written out again here, and the two price rows used.

struct Sum {
  uint64_t tokens = 0;
  uint64_t unpriced = 0;
  double cost = 0;
};

void add_priced(Sum& s, const std::string& model, uint64_t input, uint64_t output, uint64_t cache_read, uint64_t w5m,
                uint64_t w1h) {
  const uint64_t n = input + output + cache_read + w5m + w1h;
  s.tokens += n;
  // Dollars per million tokens: input, output, cache read, 5-minute and
  // 1-hour cache writes. gpt-5-codex has no row of its own, and gpt-5's
  // row is for that exact name only.
  double p[5];
  if (model.rfind("claude-opus-4-5", 0) == 0) {
    double q[5] = {5, 25, 0.5, 6.25, 10};
    std::copy(q, q + 5, p);
  } else if (model == "gpt-5") {
    double q[5] = {1.25, 10, 0.125, 1.25, 1.25};
    std::copy(q, q + 5, p);
  } else {
    s.unpriced += n;
    return;
  }
  s.cost += (static_cast<double>(input) * p[0] + static_cast<double>(output) * p[1] +
             static_cast<double>(cache_read) * p[2] + static_cast<double>(w5m) * p[3] + static_cast<double>(w1h) * p[4]) /
            1e6;
}

Sum independent_sum(const std::vector<fs::path>& claude, const std::vector<fs::path>& codex) {
  Sum s;
  for (const fs::path& f : claude) {
    // A message's last line carries its usage.
    std::map<std::string, json::Json> last;
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::Json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("type", "") != "assistant") continue;
      last[j["message"]["id"].get<std::string>()] = j["message"];
    }
    for (const auto& [id, m] : last) {
      const auto& u = m["usage"];
      uint64_t w5 = u["cache_creation"]["ephemeral_5m_input_tokens"], w1 = u["cache_creation"]["ephemeral_1h_input_tokens"];
      add_priced(s, m["model"], u["input_tokens"], u["output_tokens"], u["cache_read_input_tokens"], w5, w1);
    }
  }
  for (const fs::path& f : codex) {
    // Running totals: each record adds what grew since the one before, at
    // the model of the latest turn context.
    std::string model;
    uint64_t in0 = 0, cached0 = 0, out0 = 0;
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::Json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      if (j["type"] == "turn_context") model = j["payload"]["model"];
      if (j["type"] != "event_msg" || j["payload"]["type"] != "token_count") continue;
      const auto& t = j["payload"]["info"]["total_token_usage"];
      uint64_t i = t["input_tokens"], c = t["cached_input_tokens"], o = t["output_tokens"];
      add_priced(s, model, (i - c) - (in0 - cached0), o - out0, c - cached0, 0, 0);
      in0 = i, cached0 = c, out0 = o;
    }
  }
  return s;
}

// ---------------------------------------------------------------------------
// The corpus.

struct Files {
  std::vector<fs::path> claude, codex;
  uint64_t bytes = 0;
};

Files month_files(const fs::path& dir) {
  Files f;
  for (const auto& e : fs::recursive_directory_iterator(dir / "home" / ".claude" / "projects"))
    if (e.is_regular_file()) f.claude.push_back(e.path());
  for (const auto& e : fs::recursive_directory_iterator(dir / "codex" / "sessions"))
    if (e.is_regular_file()) f.codex.push_back(e.path());
  std::sort(f.claude.begin(), f.claude.end());
  std::sort(f.codex.begin(), f.codex.end());
  for (const auto& p : f.claude) f.bytes += fs::file_size(p);
  for (const auto& p : f.codex) f.bytes += fs::file_size(p);
  return f;
}

void make_corpus(const fs::path& dir) {
  std::printf("generating the month into %s (once) ...\n", dir.c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  bench::Generator g(20250210);
  const std::vector<std::string> folders{"/home/me/app", "/home/me/lib", "/home/me/web", "/home/me/app/src",
                                         "/tmp/scratch-try"};
  auto claude = bench::file_budgets(kClaudeFiles, kClaudeBytes, 7919);
  for (int i = 0; i < kClaudeFiles; ++i) {
    std::string date = day_of(i % kDays);
    const std::string& cwd = folders[static_cast<size_t>(i) % folders.size()];
    std::string session = g.id("s");
    fs::path file =
        dir / "home" / ".claude" / "projects" / ("-p" + std::to_string(i % folders.size())) / (session + ".jsonl");
    uint64_t clock = bench::write_session_file<bench::SessionWriter>(g, file, cwd, session,
                                                                     claude[static_cast<size_t>(i)], 10 * 3600, date);
    date_file(file, date, clock);
  }
  auto codex = bench::file_budgets(kCodexFiles, kCodexBytes, 104729);
  for (int i = 0; i < kCodexFiles; ++i) {
    std::string date = day_of(i % kDays);
    fs::path folder = dir / "codex" / "sessions" / date.substr(0, 4) / date.substr(5, 2) / date.substr(8, 2);
    const std::string& cwd = folders[static_cast<size_t>(i + 2) % folders.size()];
    std::string session = g.id("0199");
    fs::path file = folder / ("rollout-" + date + "T08-00-00-" + session + ".jsonl");
    uint64_t clock = bench::write_session_file<bench::CodexWriter>(g, file, cwd, session,
                                                                   codex[static_cast<size_t>(i)], 10 * 3600, date);
    date_file(file, date, clock);
  }
}

// The independent sum, made once per corpus (parsing 200 MB with nlohmann
// takes a while).
void ensure_expected(const fs::path& dir) {
  if (fs::exists(dir / "expected-v2.txt")) return;
  std::printf("summing the month independently (once) ...\n");
  std::fflush(stdout);
  Files f = month_files(dir);
  Sum s = independent_sum(f.claude, f.codex);
  std::ofstream(dir / "expected-v2.txt") << s.tokens << " " << s.unpriced << " " << fmt::format("{:.17g}", s.cost)
                                         << "\n";
}

// ---------------------------------------------------------------------------
// Passes, each in its own process.

uint64_t now_at_end() { return parse_local_day(kEnd, 0)->start + 20 * 3600000ull; }

int child(const std::string& mode) {
  fs::path dir = corpus_dir();
  if (mode == "getline") {
    Files f = month_files(dir);
    std::vector<fs::path> all = f.claude;
    all.insert(all.end(), f.codex.begin(), f.codex.end());
    std::printf("  getline: %" PRIu64 " lines\n", bench::getline_lines(all));
    return 0;
  }
  if (mode == "last-day") {
    return build_day_digest(kEnd, 0) ? 0 : 1;
  }
  if (mode == "load-29") {
    size_t n = 0;
    for (int i = 0; i < kDays - 1; ++i) n += load_day_report(day_of(i)).has_value();
    return n == kDays - 1 ? 0 : 1;
  }
  if (mode == "cold-one-thread") parallel::set_thread_limit(1);
  auto r = aggregate_usage(kDays, std::nullopt, 0, now_at_end());
  if (!r) {
    std::fprintf(stderr, "usage report failed: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("  %s: %zu days, %" PRIu64 " tokens, $%.2f, %zu projects, %zu models, %zu agents\n", mode.c_str(),
              r->days.size(), r->total.tokens.total(), r->total.cost, r->by_project.size(), r->by_model.size(),
              r->by_agent.size());
  std::ifstream expected(dir / "expected-v2.txt");
  uint64_t tokens = 0, unpriced = 0;
  double cost = 0;
  expected >> tokens >> unpriced >> cost;
  if (r->total.tokens.total() != tokens || r->total.unpriced != unpriced || std::fabs(r->total.cost - cost) > 1e-9 * cost) {
    std::fprintf(stderr, "the report's totals (%" PRIu64 " tokens, %" PRIu64 " unpriced, $%.6f) differ from the "
                 "independent sum (%" PRIu64 " tokens, %" PRIu64 " unpriced, $%.6f)\n",
                 r->total.tokens.total(), r->total.unpriced, r->total.cost, tokens, unpriced, cost);
    return 1;
  }
  return 0;
}

struct Stored {
  std::map<std::string, std::pair<int64_t, std::string>> files;  // name -> mtime, bytes
};

Stored stored_reports(const fs::path& dir) {
  Stored s;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "data" / "reports", ec)) {
    struct stat st;
    ::stat(e.path().c_str(), &st);
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    s.files[e.path().filename()] = {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, bytes};
  }
  return s;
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
  fs::path dir = bench::ensure_corpus(corpus_dir(), kCorpusVersion, make_corpus);
  use_corpus_environment(dir);
  ensure_expected(dir);
  Files files = month_files(dir);
  std::printf("corpus: %d days, %zu Claude Code transcripts, %zu Codex sessions, %.1f MB\n", kDays, files.claude.size(),
              files.codex.size(), static_cast<double>(files.bytes) / 1e6);

  std::string exe = fs::read_symlink("/proc/self/exe").native();
  const fs::path reports = dir / "data" / "reports";
  const fs::path last = reports / (std::string(kEnd) + ".json");
  enum { kGetline, kCold, kColdOne, kWarm, kLastDay, kLoad29, kModes };
  const char* modes[] = {"getline", "cold", "cold-one-thread", "warm", "last-day", "load-29"};
  bench::Sample best[kModes];
  bool rewritten = false;
  const int rounds = 3;
  for (int r = 0; r < rounds; ++r) {
    for (int m = 0; m < kModes; ++m) {
      if (m == kCold || m == kColdOne) fs::remove_all(reports);
      Stored before;
      if (m == kWarm) {
        fs::remove(last);
        before = stored_reports(dir);
      }
      bench::Sample s = bench::run_self({exe, "--child", modes[m]}, "/dev/null", r == 0);
      if (!s.exited_ok) {
        std::fprintf(stderr, "pass %s failed\n", modes[m]);
        return 1;
      }
      if (m == kWarm) {
        Stored after = stored_reports(dir);
        for (const auto& [name, v] : before.files)
          if (after.files[name] != v) rewritten = true;
      }
      if (r == 0 || s.cpu_us < best[m].cpu_us) best[m].cpu_us = s.cpu_us, best[m].max_rss = s.max_rss;
      if (r == 0 || s.wall_us < best[m].wall_us) best[m].wall_us = s.wall_us;
    }
  }
  const double mb = static_cast<double>(files.bytes) / 1e6;
  const char* names[] = {"plain read, one thread (std::getline)", "cold 30-day report",
                         "cold 30-day report, one thread",       "warm 30-day report",
                         "last day's digest alone",              "loading 29 stored reports"};
  for (int m = 0; m < kModes; ++m)
    std::printf("%-40s %7.3f s wall %7.3f s CPU  %6.1f ms CPU per 100 MB  peak %6.1f MB\n", names[m],
                best[m].wall_us / 1e6, best[m].cpu_us / 1e6, best[m].cpu_us / 1e3 / mb * 100,
                static_cast<double>(best[m].max_rss) / 1e6);
  const double cold_ratio = best[kCold].wall_us / best[kGetline].wall_us;
  const double parts = best[kLastDay].wall_us + best[kLoad29].wall_us;
  const double warm_ratio = best[kWarm].wall_us / parts;
  const double cpu_ratio = best[kCold].cpu_us / best[kColdOne].cpu_us;
  std::printf("cold / plain read (wall): %.2f (goal <= 1.5)\n", cold_ratio);
  std::printf("cold parallel / one thread: wall %.2f, CPU %.2f (%zu threads)\n",
              best[kCold].wall_us / best[kColdOne].wall_us, cpu_ratio, parallel::thread_count());
  std::printf("warm / (last day's digest + 29 loads) (wall): %.2f (goal <= 1.2); stored reports rewritten: %s\n",
              warm_ratio, rewritten ? "YES" : "none");
  std::printf("totals match the independent sum of the transcripts\n");
  bool met = cold_ratio <= 1.5 && warm_ratio <= 1.2 && !rewritten && cpu_ratio <= 1.1;
  std::printf("%s\n", met ? "goal met" : "GOAL NOT MET");
  return 0;
}
