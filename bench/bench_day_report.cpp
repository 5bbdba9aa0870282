// The `day_report` command on a stored busy day: 2,025 requests in nine
// sessions (prompts, replies, files, usage), about 2 MB on disk, answered
// as the page asks when it steps to a day ("records": nothing made).
//
// Baseline: a plain read of the same file, in the same run. Figures, medians
// of warm calls: the whole command (arguments, the stored report loaded, its
// answer written) and its parts: loading the report and writing its text
// straight from the records; beside them the way through a tree: the tree,
// and its dump (ours and nlohmann's own writer, which give the same bytes).
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "commands/dispatch.h"
#include "report_corpus.h"
#include "reports/reports.h"
#include "shared/files.h"
#include "shared/json.h"

using namespace kelto;
using bench::median_ms;

int main() {
  fs::path home = fs::path(KELTO_BENCH_SCRATCH) / "day-report";
  fs::remove_all(home);
  ::setenv("KELTO_HOME", home.c_str(), 1);
  ::setenv("HOME", (home / "home").c_str(), 1);
  ::setenv("TZ", "UTC", 1);
  std::mt19937_64 rng(7);
  const Report stored = bench::corpus_day("2025-03-12", 0, rng, 225);
  if (auto s = save_day_report(stored); !s) {
    std::fprintf(stderr, "save: %s\n", s.error().c_str());
    return 1;
  }
  const fs::path file = *day_report_path(stored.date);
  const std::string args = R"({"date":"2025-03-12","mode":"records"})";
  const auto first = commands::dispatch_text("day_report", args);
  if (!first.ok) {
    std::fprintf(stderr, "day_report: %s\n", first.payload.c_str());
    return 1;
  }

  const int runs = 21;
  size_t sink = 0;
  double plain = median_ms(runs, [&] { auto t = files::read_file(file); sink += t ? t->size() : 0; });
  double load = median_ms(runs, [&] { sink += load_day_report(stored.date) ? 1 : 0; });
  const Report loaded = *load_day_report(stored.date);
  double tree = median_ms(runs, [&] { sink += write_report(loaded).size(); });
  const json::Json answer = write_report(loaded);
  double dump = median_ms(runs, [&] { sink += json::dump_compact(answer).size(); });
  double text = median_ms(runs, [&] { sink += serialize_report(loaded).size(); });
  double dump_theirs = median_ms(runs, [&] {
    sink += answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  });
  double whole = median_ms(runs, [&] { sink += commands::dispatch_text("day_report", args).payload.size(); });

  std::printf("day_report of a stored day of %zu requests, %.2f MB on disk, answer %.2f MB (median of %d)\n",
              stored.digest.projects.size() * 3 * 225, fs::file_size(file) / 1e6, first.payload.size() / 1e6, runs);
  std::printf("  plain read of the file   %8.2f ms\n", plain);
  std::printf("  load the stored report   %8.2f ms\n", load);
  std::printf("  the answer's tree        %8.2f ms\n", tree);
  std::printf("  dump to text             %8.2f ms  (nlohmann's own writer %.2f ms)\n", dump, dump_theirs);
  std::printf("  the answer's text straight from the records %8.2f ms (what the command does)\n", text);
  std::printf("  the whole command        %8.2f ms  (%.2fx the plain read)\n", whole, whole / plain);
  return sink == 0;
}
