// The blocker analytics over a generated year: 365 day reports of three
// projects (about 100 requests a day, with prompts, replies, files, failed
// commands and blockers), made in memory and written as report text.
//
// Baseline: parsing the 365 report texts once (parse_report), which every
// caller does before the analytics (the listing of stored reports).
// Figures, medians of several passes, as ratios to that baseline:
//   - collect_project_stats over all 365 reports;
//   - build_project_health over all 365 reports (the last 60 days count);
//   - measure_effect for 50 applied suggestions over the same reports.
//
// Goal: each at most 0.2x of the parse.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "report_corpus.h"
#include "reports/reports.h"
#include "shared/allocator.h"
#include "shared/time.h"
#include "summary/health.h"

using namespace kelto;
using bench::median_ms;

namespace {

constexpr const char* kFirstDay = "2025-07-01";
constexpr int kDays = 365;
using bench::kCorpusKinds;
using bench::kCorpusProjects;

}  // namespace

int main(int, char** argv) {
  // Runs as the app runs a heavy job: see shared/allocator.h.
  kelto::allocator::settle_at_start(argv);
  const kelto::allocator::HeavyJob heavy_job;
  std::mt19937_64 rng(16);
  std::vector<std::string> texts;
  uint64_t bytes = 0;
  for (int d = 0; d < kDays; ++d) {
    texts.push_back(serialize_report(bench::corpus_day(kFirstDay, d, rng, 11)));
    bytes += texts.back().size();
  }
  std::printf("corpus: %d day reports, %.1f MB of report text\n", kDays, static_cast<double>(bytes) / 1e6);

  std::vector<Report> reports;
  const double parse = median_ms(5, [&] {
    std::vector<Report> parsed;
    parsed.reserve(texts.size());
    for (const std::string& t : texts) parsed.push_back(std::move(parse_report(t).value()));
    reports = std::move(parsed);
  });
  std::vector<const Report*> refs;
  for (const Report& r : reports) refs.push_back(&r);
  const std::string today = reports.back().date;

  size_t roots = 0;
  const double stats = median_ms(9, [&] { roots = collect_project_stats(refs).size(); });
  size_t checks = 0;
  const double health = median_ms(9, [&] {
    checks = 0;
    for (const ProjectHealth& h : build_project_health(refs, {}, today, 0)) checks += h.checks.size();
  });

  // 50 applied suggestions: every project and "common", kinds and
  // commands, applied over the last 100 days.
  struct Applied {
    std::string scope, target, applied_on;
  };
  std::vector<Applied> applied;
  for (int i = 0; i < 50; ++i) {
    std::string scope = i % 4 == 3 ? "common" : std::string("/home/dev/src/") + kCorpusProjects[i % 3];
    std::string target = i % 2 ? std::string("kind:") + kCorpusKinds[i % 6] : "command:npm test";
    applied.push_back({scope, target, *add_days(today, -(i * 2))});
  }
  uint64_t measured = 0;
  const double effects = median_ms(5, [&] {
    measured = 0;
    for (const Applied& a : applied)
      measured += measure_effect(refs, a.scope, a.target, a.applied_on, today, 0).after.items;
  });

  std::printf("baseline: parse_report of all %d reports                 %9.2f ms\n", kDays, parse);
  std::printf("collect_project_stats, %d reports (%zu roots)            %9.2f ms  %.3fx  (goal <= 0.2x)\n", kDays,
              roots, stats, stats / parse);
  std::printf("build_project_health, %d reports (%zu checks)             %9.2f ms  %.3fx  (goal <= 0.2x)\n", kDays,
              checks, health, health / parse);
  std::printf("measure_effect x 50 applied suggestions (%llu items after) %9.2f ms  %.3fx  (goal <= 0.2x)\n",
              static_cast<unsigned long long>(measured), effects, effects / parse);
  return 0;
}
