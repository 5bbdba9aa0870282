// The weekly and monthly jobs over stored day reports: one month of busy
// days (31 reports of about 300 KB, written once per run into the build
// folder), every day already stored so no digest is built, and a fake
// Claude Code that answers at once. Each job runs in its `refresh` form, so
// the agent runs every pass.
//
// Baseline, in the same run: loading and parsing the reports the job reads
// (each day report of the period once, and the week reports). Goal: each
// job within 3x of its baseline. The fake agent's own run (a shell script
// started by the runner) is measured alone too, beside the same script
// started bare, so what the runner adds shows apart from the agent's own
// start; and the week once more in its records-only form, which runs no
// agent: a process start can cost more than loading a week of reports.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "report_corpus.h"
#include "agent_scripts.h"
#include "reports/runner.h"
#include "shared/allocator.h"
#include "summary/summary.h"

using namespace kelto;
using bench::median_ms;

namespace {

constexpr const char* kFirstDay = "2025-01-01";
constexpr int kDays = 31;

}  // namespace

int main(int, char** argv) {
  // Runs as the app runs a heavy job: see shared/allocator.h.
  kelto::allocator::settle_at_start(argv);
  const kelto::allocator::HeavyJob heavy_job;
  const fs::path root = bench::agent_bench_root("summary");
  ::setenv("CODEX_HOME", (root / "codex").c_str(), 1);
  const std::string answer =
      R"({"type":"result","is_error":false,"result":"{\"headline\":\"h\",\"time\":[],\"blockers\":[],\"visuals\":[],\"projects\":[]}"})";
  bench::write_script(root / "claude", "cat > /dev/null\nprintf '%s' '" + answer + "'\n");

  std::mt19937_64 rng(15);
  std::vector<std::string> dates;
  for (int d = 0; d < kDays; ++d) {
    Report r = bench::corpus_day(kFirstDay, d, rng);
    r.digest.metrics.my_commits = 0;
    for (ProjectDigest& p : r.digest.projects) p.metrics.my_commits = 0;
    if (!save_day_report(r)) {
      std::fprintf(stderr, "could not save the report of %s\n", r.date.c_str());
      return 1;
    }
    dates.push_back(r.date);
  }
  const SummaryAgent agent{Agent::claude, "sonnet"};
  // One pass first: the days of the neighbouring months get their records
  // and every week its report, as on a machine in use.
  auto first = summarize_month(DayReportRequest{"2025-01", agent, true, false}, 0);
  if (!first || !first->summary) {
    std::fprintf(stderr, "the month job failed: %s\n", first ? "no summary" : first.error().c_str());
    return 1;
  }

  const std::vector<std::string> week_days(dates.begin() + 12, dates.begin() + 19);  // Monday 2025-01-13
  const std::vector<std::string> mondays = {"2024-12-30", "2025-01-06", "2025-01-13", "2025-01-20", "2025-01-27"};
  size_t loaded = 0;
  const double week_load = median_ms(9, [&] {
    for (const auto& d : week_days) loaded += load_day_report(d).has_value();
    loaded += load_week_report("2025-01-13").has_value();
  });
  const double week_job = median_ms(9, [&] {
    auto r = summarize_week(DayReportRequest{"2025-01-15", agent, true, false}, 0);
    if (!r || r->days.size() != 7) std::abort();
  });
  const double week_records = median_ms(9, [&] {
    auto r = summarize_week(DayReportRequest{"2025-01-15", agent, false, true}, 0);
    if (!r || r->days.size() != 7) std::abort();
  });
  const double month_load = median_ms(5, [&] {
    for (const auto& d : dates) loaded += load_day_report(d).has_value();
    for (const auto& m : mondays) loaded += load_week_report(m).has_value();
    loaded += load_month_report("2025-01").has_value();
  });
  const double month_job = median_ms(5, [&] {
    auto r = summarize_month(DayReportRequest{"2025-01-20", agent, true, false}, 0);
    if (!r || r->days.size() != kDays) std::abort();
  });
  const double month_records = median_ms(5, [&] {
    auto r = summarize_month(DayReportRequest{"2025-01-20", agent, false, true}, 0);
    if (!r || r->days.size() != kDays) std::abort();
  });
  const double agent_alone = median_ms(9, [&] {
    if (!ask_agent(agent, weekly_instructions(), "x")) std::abort();
  });
  // The same script started bare (posix_spawn, its input from a file, its
  // output to /dev/null, wait4), interleaved with runs through the runner:
  // what the runner adds to the agent's own start, and the script's CPU.
  const fs::path input = root / "input.txt";
  {
    std::FILE* f = std::fopen(input.c_str(), "w");
    std::fputs("x", f);
    std::fclose(f);
  }
  std::vector<double> runner_ms, bare_ms, bare_cpu_ms;
  for (int i = 0; i < 15; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!ask_agent(agent, weekly_instructions(), "x")) std::abort();
    runner_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    bench::Sample b = bench::run_once({(root / "claude").string()}, input.string());
    if (!b.exited_ok) std::abort();
    bare_ms.push_back(b.wall_us / 1000);
    bare_cpu_ms.push_back(b.cpu_us / 1000);
  }

  std::printf("corpus: %d stored day reports of one month; fake agent alone %.1f ms a run\n", kDays, agent_alone);
  std::printf("fake agent through the runner %.1f ms, started bare %.1f ms (its own CPU %.1f ms): the runner adds %.1f ms\n",
              bench::median(runner_ms), bench::median(bare_ms), bench::median(bare_cpu_ms),
              bench::median(runner_ms) - bench::median(bare_ms));
  auto line = [&](const char* name, double job, double load) {
    std::printf("%-32s %8.1f ms   loading its reports %8.1f ms   ratio %.2fx (goal <= 3x)\n", name, job, load,
                job / load);
  };
  line("week job", week_job, week_load);
  line("week job, records only", week_records, week_load);
  line("month job", month_job, month_load);
  line("month job, records only", month_records, month_load);
  return loaded > 0 ? 0 : 1;
}
