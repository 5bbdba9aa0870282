// The usage report against the field's usage CLI (ccusage, native build,
// `daily --offline --json`) over the same generated Claude Code
// transcripts, and the usage report over a year of stored day reports.
//
// Corpora (made once into the build folder, Claude Code only):
//   - "spanning": every file has lines on every day of the span (long-lived
//     sessions), 7 days / 200 MB and 30 days / 800 MB;
//   - "one a day": each session lies within one day (the common case),
//     30 days / 200 MB;
//   - "source" and "dense": spanning, 7 days / 200 MB and 30 days / 800 MB,
//     whose tool results are 200 B, 2 KB or 20 KB, each written twice as
//     Claude Code does (in the message and in `toolUseResult`), of source
//     files (a line feed every line, quotes, tabs, backslashes) or of text
//     with something to escape every few characters;
//   - "tool-heavy source" and "tool-heavy dense": spanning, 5 projects,
//     7 days / 200 MB and 30 days / 800 MB, a day spent reading and editing
//     files: half the lines are tool results of 2 to 45 KB (median near
//     4.7 KB) written twice, carrying about 94 % of the bytes, the other
//     half assistant lines of about 1 KB (the shape is printed);
//   - "every-day source" and "every-day dense": the tool-heavy lines, 30
//     days / 800 MB, but each of the 400 sessions takes its work up again
//     every morning of the span (12,000 session-days, turns of 1 to 6
//     steps): what grows with the sessions of each day, not the bytes.
// For each: the report cold (no stored reports: every day made from the
// transcripts and stored) and warm (the earlier days stored, today made
// again), each pass in a fresh process, interleaved with a ccusage pass;
// ratios kelto / ccusage of wall, CPU (user + sys) and peak memory from the
// medians of the pairs. Both tools' token and cost totals are printed and
// must agree to the cent.
//
// ccusage is looked for at $KELTO_CCUSAGE, else in the build folder at
// ccusage/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage (put there
// by scripts/bench.sh with `npm install ccusage@20.0.14` when the registry
// answers); without it only kelto's figures are printed.
//
// The year: 365 stored day reports, the report of 365 days with today
// still to make, against the 7-day report over the same store.
//
// The day digest of the last day of each "source" and "dense" corpus, on
// one thread and on the pool, each in a fresh process, interleaved.
//
// Goals: cold and warm <= 1.0x ccusage in wall, CPU, system time and peak
// memory; the day digest's parallel CPU <= 1.2x its one-thread CPU and
// >= 600 MB per CPU-second; the 365-day report <= 100 ms and <= 40 MiB.
#include <sys/stat.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "digest/digest.h"
#include "parallel.h"
#include "reports/reports.h"
#include "report_corpus.h"
#include "shared/json.h"
#include "shared/process.h"
#include "shared/time.h"
#include "spawn.h"
#include "summary/summary_usage.h"
#include "transcript_corpus.h"

namespace fs = std::filesystem;
using namespace kelto;

namespace {

constexpr const char* kVersion = "ccusage corpus v1";
// The year's reports hold the window of their own date since v2.
constexpr const char* kYearVersion = "year of reports v2";
constexpr const char* kEnd = bench::kCorpusDate;
constexpr uint64_t kDayMs = 86400000;

using bench::ToolOutput;

struct Shape {
  const char* name;
  int days;
  uint64_t bytes;
  int files;
  bool spanning;
  int rounds;
  ToolOutput tool_output = ToolOutput::usual;
  bool tool_heavy = false;
  // Each session takes up its work again on every day of the span.
  bool every_day = false;
};

const Shape kShapes[] = {
    {"spanning-7d-200mb", 7, 200'000'000, 40, true, 5},
    {"spanning-30d-800mb", 30, 800'000'000, 160, true, 3},
    {"one-a-day-30d-200mb", 30, 200'000'000, 60, false, 5},
    {"source-7d-200mb", 7, 200'000'000, 40, true, 5, ToolOutput::source},
    {"source-30d-800mb", 30, 800'000'000, 160, true, 3, ToolOutput::source},
    {"dense-7d-200mb", 7, 200'000'000, 40, true, 5, ToolOutput::dense},
    {"dense-30d-800mb", 30, 800'000'000, 160, true, 3, ToolOutput::dense},
    {"tool-heavy-source-7d-200mb", 7, 200'000'000, 100, true, 7, ToolOutput::source, true},
    {"tool-heavy-source-30d-800mb", 30, 800'000'000, 400, true, 7, ToolOutput::source, true},
    {"tool-heavy-dense-7d-200mb", 7, 200'000'000, 100, true, 7, ToolOutput::dense, true},
    {"tool-heavy-dense-30d-800mb", 30, 800'000'000, 400, true, 7, ToolOutput::dense, true},
    {"every-day-source-30d-800mb", 30, 800'000'000, 400, true, 7, ToolOutput::source, true, true},
    {"every-day-dense-30d-800mb", 30, 800'000'000, 400, true, 7, ToolOutput::dense, true, true},
};

fs::path scratch() { return fs::path(KELTO_BENCH_SCRATCH) / "usage-ccusage"; }

std::string day_of(int days, int i) { return *add_days(kEnd, i - (days - 1)); }

uint64_t now_at_end() { return parse_local_day(kEnd, 0)->start + 20 * 3600000ull; }

using bench::date_file;

const Shape* g_shape = nullptr;

// What share of a corpus's lines and bytes the tool results are, their
// median line, and the mean assistant line.
std::string corpus_shape(const fs::path& dir) {
  uint64_t lines = 0, bytes = 0, results = 0, result_bytes = 0, assistants = 0, assistant_bytes = 0;
  std::vector<double> result_sizes;
  for (const auto& e : fs::recursive_directory_iterator(dir / "home" / ".claude" / "projects")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      bytes += line.size() + 1;
      if (line.find("\"toolUseResult\"") != std::string::npos) {
        ++results;
        result_bytes += line.size() + 1;
        result_sizes.push_back(static_cast<double>(line.size() + 1));
      } else if (line.find("\"type\":\"assistant\"") != std::string::npos) {
        ++assistants;
        assistant_bytes += line.size() + 1;
      }
    }
  }
  auto share = [](uint64_t part, uint64_t whole) {
    return 100.0 * static_cast<double>(part) / static_cast<double>(std::max<uint64_t>(1, whole));
  };
  return fmt::format("tool results {:.0f} % of the lines and {:.1f} % of the bytes, median {:.1f} KB; assistant "
                     "lines {:.0f} % of the lines, mean {:.2f} KB",
                     share(results, lines), share(result_bytes, bytes), bench::median(result_sizes) / 1e3,
                     share(assistants, lines),
                     static_cast<double>(assistant_bytes) / 1e3 / static_cast<double>(std::max<uint64_t>(1, assistants)));
}

void make_corpus(const fs::path& dir) {
  const Shape& sh = *g_shape;
  std::printf("generating %s into %s (once) ...\n", sh.name, dir.c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "codex");
  bench::Generator g(20260301 + static_cast<uint64_t>(sh.days));
  const std::vector<std::string> folders =
      sh.tool_heavy ? std::vector<std::string>{"/home/me/app", "/home/me/lib", "/home/me/web", "/home/me/api",
                                               "/home/me/docs"}
                    : std::vector<std::string>{"/home/me/app", "/home/me/lib", "/home/me/web", "/home/me/app/src"};
  auto budgets = bench::file_budgets(sh.files, sh.bytes, 7919);
  if (sh.every_day) {
    // Sessions of about one size (one to two times the smallest), so that
    // each writes about its share every day; a day takes one turn whatever
    // its share, which makes the files about a tenth longer: hence the 0.9.
    std::mt19937_64 rng(7919);
    std::vector<double> weights(static_cast<size_t>(sh.files));
    double total = 0;
    for (double& w : weights) total += w = std::uniform_real_distribution<double>(1, 2)(rng);
    for (size_t i = 0; i < weights.size(); ++i)
      budgets[i] = static_cast<uint64_t>(0.9 * static_cast<double>(sh.bytes) * weights[i] / total);
  }
  for (int i = 0; i < sh.files; ++i) {
    const std::string& cwd = folders[static_cast<size_t>(i) % folders.size()];
    std::string session = g.id("s");
    fs::path file =
        dir / "home" / ".claude" / "projects" / ("-p" + std::to_string(i % folders.size())) / (session + ".jsonl");
    fs::create_directories(file.parent_path());
    const uint64_t budget = budgets[static_cast<size_t>(i)];
    std::ofstream out(file, std::ios::binary);
    // A session of every day keeps its own count of each day's bytes.
    bench::SessionWriter w(g, out, cwd, session, static_cast<uint64_t>(g.pick(0, 3600)) * 1000,
                           sh.every_day ? 2 * budget : budget);
    w.set_stable_messages(true);
    w.set_tool_output(sh.tool_output);
    w.set_tool_heavy(sh.tool_heavy);
    std::string date = sh.spanning ? day_of(sh.days, 0) : day_of(sh.days, i % sh.days);
    w.set_date(date);
    w.header();
    if (sh.every_day) {
      // A turn or a few every day, started in the morning, of 1 to 6 steps.
      w.set_heavy_steps(1, 6);
      for (int k = 0; k < sh.days; ++k) {
        date = day_of(sh.days, k);
        w.set_date(date);
        w.set_clock(static_cast<uint64_t>(g.pick(7 * 3600, 11 * 3600)) * 1000);
        const uint64_t until = budget * static_cast<uint64_t>(k + 1) / static_cast<uint64_t>(sh.days);
        do w.turn();
        while (w.written() < until);
      }
    }
    int k = 0;
    while (!sh.every_day && !w.full()) {
      if (sh.spanning) {
        int want = static_cast<int>(std::min<uint64_t>(sh.days - 1, w.written() * sh.days / std::max<uint64_t>(1, budget)));
        if (want != k) {
          k = want;
          date = day_of(sh.days, k);
          w.set_date(date);
        }
      }
      w.turn();
    }
    out.close();
    date_file(file, date, w.clock() % kDayMs);
  }
  if (sh.tool_heavy) std::ofstream(dir / "shape.txt") << corpus_shape(dir) << "\n";
}

uint64_t corpus_bytes(const fs::path& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "home" / ".claude" / "projects"))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// ---------------------------------------------------------------------------
// Child passes.

// The usage report on a thread of its own, as the app runs it (a command
// worker, or the warm-up thread), never on the main thread, whose heap is
// the GUI's.
Result<UsageReport> report_on_a_thread(int days, std::optional<std::string_view> end, uint64_t now) {
  std::optional<Result<UsageReport>> made;
  std::thread([&] { made = aggregate_usage(static_cast<uint64_t>(days), end, 0, now); }).join();
  return std::move(*made);
}

int child_report(const fs::path& dir, int days, const fs::path& result) {
  auto r = report_on_a_thread(days, std::nullopt, now_at_end());
  if (!r) {
    std::fprintf(stderr, "usage report failed: %s\n", r.error().c_str());
    return 1;
  }
  (void)dir;
  std::ofstream(result) << r->total.tokens.total() << " " << fmt::format("{:.17g}", r->total.cost) << " "
                        << r->days.size() << "\n";
  return 0;
}

// The digest of the span's last day, on one thread or on the pool.
int child_digest(const fs::path& dir, bool one_thread) {
  if (one_thread) parallel::set_thread_limit(1);
  DigestSources sources;
  sources.claude_dirs = {dir / "home" / ".claude"};
  auto d = compute_day_digest(kEnd, 0, sources);
  return d && d->metrics.usage ? 0 : 1;
}

constexpr int kYearDays = 365;
constexpr const char* kYearFirst = "2026-01-01";

fs::path year_dir() { return scratch() / "year"; }

std::string year_today() { return *add_days(kYearFirst, kYearDays); }

void make_year(const fs::path& dir) {
  std::printf("writing a year of stored day reports into %s (once) ...\n", dir.c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "codex");
  ::setenv("KELTO_HOME", (dir / "data").c_str(), 1);
  std::mt19937_64 rng(365);
  for (int d = 0; d < kYearDays; ++d) {
    Report r = bench::corpus_day(kYearFirst, d, rng);
    // Made after its day ended, like every day the jobs keep.
    r.generated_at = parse_local_day(r.date, 0)->start + kDayMs + 3600000;
    if (!save_day_report(r)) {
      std::fprintf(stderr, "cannot save %s\n", r.date.c_str());
      std::exit(1);
    }
  }
}

// `stored_only`: the span ends on the last stored day, so nothing is made.
int child_year(int days, bool stored_only) {
  const uint64_t now = parse_local_day(year_today(), 0)->start + 3600000;
  const std::string last = *add_days(year_today(), -1);
  auto r = report_on_a_thread(days, stored_only ? std::optional<std::string_view>(last) : std::nullopt, now);
  if (!r) {
    std::fprintf(stderr, "usage report failed: %s\n", r.error().c_str());
    return 1;
  }
  return r->days.empty() ? 1 : 0;
}

// ---------------------------------------------------------------------------

struct Totals {
  uint64_t tokens = 0;
  double cost = 0;
  bool ok = false;
};

Totals read_kelto(const fs::path& result) {
  Totals t;
  std::ifstream in(result);
  size_t days = 0;
  t.ok = static_cast<bool>(in >> t.tokens >> t.cost >> days);
  return t;
}

Totals run_ccusage_totals(const std::string& exe) {
  Totals t;
  process::Options o;
  o.timeout = std::chrono::seconds(300);
  process::Output out = process::run({exe, "daily", "--offline", "--json"}, o);
  if (!out.success()) return t;
  auto j = json::Json::parse(out.out, nullptr, false);
  if (j.is_discarded() || !j.contains("totals")) return t;
  t.tokens = j["totals"].value("totalTokens", uint64_t{0});
  t.cost = j["totals"].value("totalCost", 0.0);
  t.ok = true;
  return t;
}

std::string find_ccusage() {
  if (const char* e = std::getenv("KELTO_CCUSAGE"); e && *e) return e;
  fs::path p = fs::path(KELTO_BENCH_SCRATCH).parent_path() / "ccusage" / "node_modules" / "@ccusage" /
               "ccusage-linux-x64" / "bin" / "ccusage";
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::string();
  // npm unpacks the native binary without its execute bit.
  fs::permissions(p, fs::perms::owner_exec, fs::perm_options::add, ec);
  return p.string();
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

struct Figures {
  std::vector<double> wall, cpu, rss, sys;
  void add(const bench::Sample& s) {
    wall.push_back(s.wall_us / 1e6);
    cpu.push_back(s.cpu_us / 1e6);
    rss.push_back(static_cast<double>(s.max_rss) / 1048576.0);
    sys.push_back(s.sys_us / 1e6);
  }
};

void print_figures(const char* name, const Figures& f) {
  std::printf("  %-34s wall %7.3f s  CPU %7.3f s (system %5.3f s)  peak %7.1f MiB\n", name, bench::median(f.wall),
              bench::median(f.cpu), bench::median(f.sys), bench::median(f.rss));
}

// Median of the pairs' ratios, each pair run back to back.
void print_ratios(const char* name, const Figures& a, const Figures& b) {
  std::vector<double> w, c, m, s;
  for (size_t i = 0; i < a.wall.size() && i < b.wall.size(); ++i) {
    w.push_back(a.wall[i] / b.wall[i]);
    c.push_back(a.cpu[i] / b.cpu[i]);
    m.push_back(a.rss[i] / b.rss[i]);
    s.push_back(a.sys[i] / std::max(b.sys[i], 1e-6));
  }
  const double rw = bench::median(w), rc = bench::median(c), rm = bench::median(m), rs = bench::median(s);
  std::printf("  %-34s wall %5.2fx  CPU %5.2fx  system %5.2fx  peak %5.2fx  (goal <= 1.0x each: %s)\n", name, rw,
              rc, rs, rm, rw <= 1.0 && rc <= 1.0 && rs <= 1.0 && rm <= 1.0 ? "met" : "NOT MET");
}

// The day digest of the corpus's last day: every file spans it, so each
// is read whole.
void print_digest(const std::string& exe, const fs::path& dir, int rounds) {
  const auto window = *parse_local_day(kEnd, 0);
  uint64_t bytes = 0;
  for (const auto& f : list_claude_transcripts({dir / "home" / ".claude"}, window.start)) bytes += fs::file_size(f);
  Figures one, pool;
  for (int r = 0; r < rounds; ++r) {
    bench::Sample s = bench::run_self({exe, "--child", "digest", dir.string(), "one-thread"}, "/dev/null");
    if (!s.exited_ok) std::exit(1);
    one.add(s);
    s = bench::run_self({exe, "--child", "digest", dir.string()}, "/dev/null");
    if (!s.exited_ok) std::exit(1);
    pool.add(s);
  }
  print_figures("day digest of the last day, one thread", one);
  print_figures("day digest of the last day, parallel", pool);
  const double ratio = bench::median(pool.cpu) / bench::median(one.cpu);
  const double speed = static_cast<double>(bytes) / 1e6 / bench::median(pool.cpu);
  std::printf("  day digest: parallel / one thread CPU %.2fx (goal <= 1.2x: %s), %.0f MB per CPU-second over %.1f MB "
              "(goal >= 600: %s)\n",
              ratio, ratio <= 1.2 ? "met" : "NOT MET", speed, static_cast<double>(bytes) / 1e6,
              speed >= 600 ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  // Runs as the app runs a heavy job: see shared/allocator.h.
  kelto::allocator::settle_at_start(argv);
  const kelto::allocator::HeavyJob heavy_job;
  if (argc > 3 && std::string(argv[1]) == "--child") {
    const std::string mode = argv[2];
    if (mode == "year") {
      bench::use_corpus_environment(year_dir());
      return child_year(std::atoi(argv[3]), argc > 4);
    }
    fs::path dir = argv[3];
    bench::use_corpus_environment(dir);
    ::setenv("TZ", "UTC", 1);
    // Every line parsed whole, as before the reader skimmed long lines:
    // the same binary's figures without the skim.
    if (const char* w = std::getenv("KELTO_BENCH_WHOLE_LINES"); w && *w) JsonlReader::skimming = false;
    if (mode == "digest") return child_digest(dir, argc > 4);
    return child_report(dir, std::atoi(argv[4]), argv[5]);
  }
  const std::string exe = fs::read_symlink("/proc/self/exe").native();
  const std::string ccusage = find_ccusage();
  if (ccusage.empty())
    std::printf("ccusage not found (scripts/bench.sh installs it into the build folder): kelto's figures only\n");

  // `--year`: only the year of stored reports; `--only NAME`: that corpus
  // (and the year).
  const bool year_only = argc > 1 && std::string(argv[1]) == "--year";
  const std::string only = argc > 2 && std::string(argv[1]) == "--only" ? argv[2] : "";
  for (const Shape& sh : kShapes) {
    if (year_only) break;
    if (!only.empty() && only != sh.name) continue;
    g_shape = &sh;
    fs::path dir = bench::ensure_corpus(scratch() / sh.name, kVersion, make_corpus);
    bench::use_corpus_environment(dir);
    ::setenv("TZ", "UTC", 1);
    const fs::path reports = dir / "data" / "reports";
    const fs::path result = dir / "result.txt";
    const uint64_t bytes = corpus_bytes(dir);
    std::printf("== %s: %d days, %d files, %.1f MB, load average %.2f\n", sh.name, sh.days, sh.files,
                static_cast<double>(bytes) / 1e6, load_average());
    if (sh.tool_heavy) {
      std::ifstream in(dir / "shape.txt");
      std::string shape;
      std::getline(in, shape);
      std::printf("  %s\n", shape.c_str());
    }
    std::fflush(stdout);
    const std::vector<std::string> kelto_argv{exe, "--child", "report", dir.string(), std::to_string(sh.days),
                                              result.string()};
    Figures cold, warm, cc_cold, cc_warm;
    for (int r = 0; r < sh.rounds; ++r) {
      fs::remove_all(reports);
      bench::Sample s = bench::run_self(kelto_argv, "/dev/null");
      if (!s.exited_ok) return 1;
      cold.add(s);
      if (!ccusage.empty()) cc_cold.add(bench::run_once({ccusage, "daily", "--offline", "--json"}, "/dev/null"));
      s = bench::run_self(kelto_argv, "/dev/null");
      if (!s.exited_ok) return 1;
      warm.add(s);
      if (!ccusage.empty()) cc_warm.add(bench::run_once({ccusage, "daily", "--offline", "--json"}, "/dev/null"));
    }
    print_figures("kelto, cold (no stored reports)", cold);
    print_figures("kelto, warm (earlier days stored)", warm);
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("  kelto cold: %.0f MB per CPU-second\n", mb / bench::median(cold.cpu));
    Totals k = read_kelto(result);
    std::printf("  kelto totals:   %" PRIu64 " tokens, $%.2f\n", k.tokens, k.cost);
    if (!ccusage.empty()) {
      Figures cc = cc_cold;
      for (size_t i = 0; i < cc_warm.wall.size(); ++i) {
        cc.wall.push_back(cc_warm.wall[i]);
        cc.cpu.push_back(cc_warm.cpu[i]);
        cc.rss.push_back(cc_warm.rss[i]);
        cc.sys.push_back(cc_warm.sys[i]);
      }
      print_figures("ccusage daily --offline --json", cc);
      Totals c = run_ccusage_totals(ccusage);
      std::printf("  ccusage totals: %" PRIu64 " tokens, $%.2f  (%s)\n", c.tokens, c.cost,
                  c.ok && c.tokens == k.tokens && std::fabs(c.cost - k.cost) < 0.005 ? "same" : "DIFFERENT");
      print_ratios("kelto cold / ccusage", cold, cc_cold);
      print_ratios("kelto warm / ccusage", warm, cc_warm);
    }
    if (sh.tool_output != ToolOutput::usual) print_digest(exe, dir, sh.rounds);
    std::fflush(stdout);
  }

  // A year of stored reports.
  fs::path ydir = bench::ensure_corpus(year_dir(), kYearVersion, make_year);
  bench::use_corpus_environment(ydir);
  std::printf("== a year of stored day reports, load average %.2f\n", load_average());
  Figures year, stored, week;
  for (int r = 0; r < 5; ++r) {
    bench::Sample s = bench::run_self({exe, "--child", "year", "365"}, "/dev/null");
    if (!s.exited_ok) return 1;
    year.add(s);
    s = bench::run_self({exe, "--child", "year", "365", "stored-only"}, "/dev/null");
    if (!s.exited_ok) return 1;
    stored.add(s);
    s = bench::run_self({exe, "--child", "year", "7"}, "/dev/null");
    if (!s.exited_ok) return 1;
    week.add(s);
  }
  print_figures("365-day report, today to make", year);
  print_figures("365 stored days, nothing to make", stored);
  print_figures("7-day report, today to make (baseline)", week);
  for (const auto& [name, f] : {std::pair<const char*, const Figures*>{"today to make", &year}, {"nothing to make", &stored}}) {
    const double w = bench::median(f->wall), m = bench::median(f->rss);
    std::printf("  365 days, %s: %.2fx the 7-day report's wall; goal <= 100 ms and <= 40 MiB: %s\n", name,
                w / bench::median(week.wall), w <= 0.1 && m <= 40 ? "met" : "NOT MET");
  }
  return 0;
}
