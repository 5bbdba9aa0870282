// The history list through the command layer over a generated year: 365
// day reports (three projects, 27 requests and a summary each), 53 week
// reports and 547 open items, written once per run into the build folder.
//
// Baseline: a plain read of the same files, each whole into memory, in the
// same run. Figures, medians of several passes:
//   - `list_reports` cold (nothing kept from an earlier call, no kept
//     briefs file: every report is parsed);
//   - `list_reports` first in a new process (nothing kept in memory, the
//     briefs file beside the reports as an earlier listing left it);
//   - `list_reports` repeated with no file changed: goal at least 10x
//     cheaper than cold, with the same answer.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "commands/report_commands.h"
#include "report_corpus.h"
#include "reports/open_items.h"
#include "reports/report_briefs.h"
#include "reports/reports.h"
#include "shared/allocator.h"
#include "shared/files.h"
#include "shared/time.h"

using namespace kelto;
using bench::median;
using bench::median_ms;
using bench::words;

namespace {

constexpr const char* kFirstDay = "2025-01-06";  // a Monday
constexpr int kDays = 365;

}  // namespace

int main(int, char** argv) {
  // Runs as the app runs a heavy job: see shared/allocator.h.
  kelto::allocator::settle_at_start(argv);
  const kelto::allocator::HeavyJob heavy_job;
  fs::path home = fs::path(KELTO_BENCH_SCRATCH) / "list-reports";
  fs::remove_all(home);
  ::setenv("KELTO_HOME", home.c_str(), 1);
  std::mt19937_64 rng(7);
  std::vector<fs::path> paths;
  std::vector<OpenItem> items;
  for (int d = 0; d < kDays; ++d) {
    Report r = bench::corpus_day(kFirstDay, d, rng, 3);
    if (!save_day_report(r)) return 1;
    paths.push_back(*day_report_path(r.date));
    if (d % 7 == 0) {
      WeekReport w;
      w.week_start = r.date;
      w.generated_at = r.generated_at;
      w.summary = WeekSummary{};
      w.summary->headline = words(rng, 10);
      if (!save_week_report(w)) return 1;
      paths.push_back(*week_report_path(w.week_start));
    }
    for (int i = 0; i < 1 + d % 2; ++i) {
      OpenItem it;
      it.id = "o" + std::to_string(items.size() + 1);
      it.project = "web";
      it.text = words(rng, 6);
      it.kind = i == 0 ? OpenKind::issue : OpenKind::waiting;
      it.since = r.date;
      items.push_back(std::move(it));
    }
  }
  if (!write_open_items(items)) return 1;
  paths.push_back(home / "open.json");
  std::printf("corpus: %d day reports, %d week reports, %zu open items\n", kDays, (kDays + 6) / 7, items.size());

  // CPU time of the whole process (every thread): on a shared machine the
  // listing's threads may wait for a core, which its wall time shows and
  // its CPU time does not.
  auto cpu_ms = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
            static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
  };
  std::vector<double> plain_cpus;
  const double plain = median_ms(7, [&] {
    const double c0 = cpu_ms();
    for (const auto& p : paths)
      if (!files::read_file(p)) std::abort();
    plain_cpus.push_back(cpu_ms() - c0);
  });
  std::string first;
  std::vector<double> colds;
  std::vector<double> cold_cpus;
  std::vector<double> firsts;
  for (int i = 0; i < 5; ++i) {
    clear_report_cache();
    commands::clear_history_caches();
    fs::remove(report_brief_cache_path());
    const double c0 = cpu_ms();
    colds.push_back(median_ms(1, [&] { first = commands::dispatch("list_reports", commands::Json::object()).payload; }));
    cold_cpus.push_back(cpu_ms() - c0);
  }
  bool same_first = true;
  for (int i = 0; i < 5; ++i) {
    clear_report_cache();
    commands::clear_history_caches();
    firsts.push_back(median_ms(1, [&] {
      same_first = same_first && commands::dispatch("list_reports", commands::Json::object()).payload == first;
    }));
  }
  const double cold = median(colds);
  const double new_process = median(firsts);
  bool same = true;
  const double warm = median_ms(21, [&] {
    same = same && commands::dispatch("list_reports", commands::Json::object()).payload == first;
  });
  std::printf("baseline: plain read of the %zu files                 %9.2f ms\n", paths.size(), plain);
  std::printf("list_reports through dispatch, cold                 %9.2f ms  %.2fx the plain read\n", cold, cold / plain);
  std::printf("  CPU time: cold %.2f ms, plain read %.2f ms, %.2fx\n", median(cold_cpus), median(plain_cpus),
              median(cold_cpus) / median(plain_cpus));
  std::printf("list_reports through dispatch, new process, briefs kept %6.2f ms  %.2fx the plain read%s\n",
              new_process, new_process / plain, same_first ? "" : "  ANSWERS DIFFER");
  std::printf("list_reports through dispatch, repeated             %9.2f ms  %.1fx cheaper than cold  (goal >= 10x)%s\n",
              warm, cold / warm, same ? "" : "  ANSWERS DIFFER");
  return same && same_first ? 0 : 1;
}
