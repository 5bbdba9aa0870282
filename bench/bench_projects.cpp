// The projects screen's three commands over a stored year: 365 generated day
// reports ending today in a data folder of the benchmark's own, open items
// and 12 suggestions of which 8 are applied (so `suggestions` measures their
// effects over the reports too).
//
// The screen asks `projects`, `projects_health` and `suggestions` at the
// same moment; here they run on three threads through the command layer, as
// the worker pool runs them. Figures, medians of several passes:
//   - baseline: one listing of the stored reports with nothing kept, which
//     reads and parses every file once (on several threads);
//   - cold: the three commands together with nothing kept;
//   - warm: the three together again with nothing changed;
//   - one report rewritten by our own writer, then the three together.
//
// Goal: warm at most 1.5x the baseline; cold near one parse, not three.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.h"
#include "report_corpus.h"
#include "reports/open_items.h"
#include "reports/reports.h"
#include "safe_write.h"
#include "shared/allocator.h"
#include "shared/time.h"
#include "summary/suggestions.h"

namespace fs = std::filesystem;
using namespace kelto;
using bench::median_ms;

namespace {

constexpr int kDays = 365;

// The three commands on three threads; fails loudly when one is refused.
void projects_screen() {
  const char* names[] = {"projects", "projects_health", "suggestions"};
  std::vector<std::thread> threads;
  for (const char* name : names)
    threads.emplace_back([name] {
      auto a = commands::dispatch(name, commands::Json::object());
      if (!a.ok) {
        std::fprintf(stderr, "%s refused: %s\n", name, a.payload.c_str());
        std::exit(1);
      }
    });
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int, char** argv) {
  // Runs as the app runs a heavy job: see shared/allocator.h.
  kelto::allocator::settle_at_start(argv);
  const kelto::allocator::HeavyJob heavy_job;
  fs::path dir = fs::path(KELTO_BENCH_SCRATCH) / "projects";
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("KELTO_HOME", (dir / "data").c_str(), 1);
  ::setenv("TZ", "UTC", 1);

  const std::string today = local_today(0);
  const std::string first = *add_days(today, -(kDays - 1));
  std::mt19937_64 rng(23);
  uint64_t bytes = 0;
  Report last;
  for (int d = 0; d < kDays; ++d) {
    Report r = bench::corpus_day(first, d, rng, 11);
    bytes += serialize_report(r).size();
    if (!save_day_report(r)) return 1;
    if (d == kDays - 1) last = r;
  }
  std::vector<OpenItem> items;
  for (int i = 1; i <= 40; ++i)
    items.push_back({"o" + std::to_string(i), bench::kCorpusProjects[i % 3], bench::words(rng, 6),
                     i % 2 ? OpenKind::issue : OpenKind::waiting, *add_days(today, -i), std::nullopt, std::nullopt});
  if (!write_open_items(items)) return 1;
  std::vector<Suggestion> suggestions;
  for (int i = 1; i <= 12; ++i) {
    Suggestion s;
    s.id = "s" + std::to_string(i);
    s.created = *add_days(today, -40 - i);
    s.scope = i % 4 == 0 ? "common" : std::string("/home/dev/src/") + bench::kCorpusProjects[i % 3];
    s.title = bench::words(rng, 5);
    s.why = bench::words(rng, 10);
    s.action = "claude_md";
    s.text = bench::words(rng, 12);
    s.target = i % 2 ? std::string("kind:") + bench::kCorpusKinds[i % 6] : "command:npm test -- --watch";
    s.evidence = {s.created};
    s.status = i <= 8 ? SuggestionStatus::applied : SuggestionStatus::new_;
    if (i <= 8) s.applied_on = *add_days(today, -3 * i);
    suggestions.push_back(std::move(s));
  }
  if (!write_atomic(suggestions_path(), *serialize_suggestions(suggestions))) return 1;
  std::printf("corpus: %d day reports, %.1f MB of report text, 40 open items, 12 suggestions (8 applied)\n", kDays,
              static_cast<double>(bytes) / 1e6);

  size_t listed = 0;
  const double parse = median_ms(5, [&] {
    clear_report_cache();
    listed = list_day_reports().size();
  });
  const double cold = median_ms(5, [&] {
    clear_report_cache();
    projects_screen();
  });
  projects_screen();
  const double warm = median_ms(11, [&] { projects_screen(); });
  const double rewritten = median_ms(5, [&] {
    last.generated_at += 1;
    if (!save_day_report(last)) std::exit(1);
    projects_screen();
  });

  std::printf("baseline: one listing with nothing kept (%zu reports parsed)   %9.2f ms\n", listed, parse);
  std::printf("projects + projects_health + suggestions, cold               %9.2f ms  %.3fx\n", cold, cold / parse);
  std::printf("projects + projects_health + suggestions, warm               %9.2f ms  %.3fx  (goal <= 1.5x)\n", warm,
              warm / parse);
  std::printf("the same after one report rewritten by our writer            %9.2f ms  %.3fx\n", rewritten,
              rewritten / parse);
  return 0;
}
