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
#include "shared/time.h"
#include "summary/health.h"

using namespace kelto;
using bench::median_ms;
using bench::words;

namespace {

constexpr const char* kFirstDay = "2025-07-01";
constexpr int kDays = 365;
const char* kProjects[] = {"web", "api", "tools"};
const char* kKinds[] = {"test_fail", "env", "slow", "misread", "", "review_loop"};
const char* kCommands[] = {"npm test -- --watch", "cargo test -p core", "pnpm --filter web lint src", "make check",
                           "python -m pytest -q tests"};

Report make_day(int d, std::mt19937_64& rng) {
  Report r;
  r.date = *add_days(kFirstDay, d);
  r.generated_at = 1751328000000ull + static_cast<uint64_t>(d) * 86400000ull;
  r.model = "sonnet";
  r.provider = Agent::claude;
  r.turn_files_read = true;
  r.usage_checked = true;
  r.digest.date = r.date;
  r.summary = Summary{};
  r.summary->headline = words(rng, 12);
  int turn_no = 0;
  for (const char* name : kProjects) {
    ProjectDigest p;
    p.name = name;
    p.root = std::string("/home/dev/src/") + name;
    p.metrics.active_minutes = 100;
    for (int s = 0; s < 3; ++s) {
      SessionDigest sd;
      sd.agent = s == 2 ? "codex" : "claude";
      sd.session = r.date + "-" + name + "-" + std::to_string(s);
      sd.cwd = p.root;
      sd.title = words(rng, 6);
      for (int t = 0; t < 11; ++t) {
        Turn turn;
        turn.id = "t" + std::to_string(++turn_no);
        turn.start = r.generated_at + static_cast<uint64_t>(turn_no) * 60000;
        turn.end = turn.start + 50000;
        turn.active_ms = 30000 + rng() % 600000;
        turn.prompt = words(rng, 40);
        turn.reply = words(rng, 80);
        turn.tool_calls = 5 + rng() % 20;
        turn.denials = rng() % 7 == 0 ? 1 : 0;
        turn.interrupted = rng() % 15 == 0;
        if (rng() % 4 == 0) {
          std::string cmd = kCommands[rng() % 5];
          turn.errors.push_back((sd.agent == "codex" ? "명령 `" : "Bash `") + cmd + "`: exit 1 " + words(rng, 8));
          turn.tool_errors = 1;
        }
        for (int f = 0; f < 4; ++f) turn.files.push_back(p.root + "/src/" + words(rng, 1) + std::to_string(f) + ".rs");
        turn.tokens = Tokens{1000 + rng() % 5000, 2000, 50000, 3000, 0};
        turn.cost = 0.12;
        turn.model = "claude-sonnet-4";
        sd.prompts.push_back(turn.prompt);
        sd.replies.push_back(*turn.reply);
        sd.commands.push_back(kCommands[rng() % 5]);
        sd.turns.push_back(std::move(turn));
      }
      p.sessions.push_back(std::move(sd));
    }
    r.digest.projects.push_back(std::move(p));
  }
  const int blockers = static_cast<int>(rng() % 4);
  for (int b = 0; b < blockers; ++b) {
    Blocker x;
    x.title = words(rng, 6);
    x.project = kProjects[rng() % 3];
    for (int k = 0; k < 3; ++k) x.turns.push_back("t" + std::to_string(1 + rng() % turn_no));
    x.signal = words(rng, 15);
    x.cause = words(rng, 15);
    x.fix = words(rng, 15);
    x.resolved = rng() % 2 == 0;
    x.kind = kKinds[rng() % 6];
    r.summary->blockers.push_back(std::move(x));
  }
  return r;
}

}  // namespace

int main() {
  std::mt19937_64 rng(16);
  std::vector<std::string> texts;
  uint64_t bytes = 0;
  for (int d = 0; d < kDays; ++d) {
    texts.push_back(serialize_report(make_day(d, rng)));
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
    std::string scope = i % 4 == 3 ? "common" : std::string("/home/dev/src/") + kProjects[i % 3];
    std::string target = i % 2 ? std::string("kind:") + kKinds[i % 6] : "command:npm test";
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
