// The listing of day reports over a generated year: 365 report files of
// about 300 KB each (three projects, about 135 requests a day with prompts,
// replies, files and usage, and a summary), written once per run into the
// build folder.
//
// Baseline: a plain read of the same files, each whole into memory, in the
// same run. Figures, medians of several passes:
//   - a cold listing (nothing kept from an earlier listing): goal within 2x
//     of the plain read;
//   - a repeated listing with no file changed: goal at least 10x cheaper
//     than the cold one, with the same answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "report_corpus.h"
#include "reports/reports.h"
#include "shared/allocator.h"
#include "shared/files.h"
#include "shared/time.h"

using namespace kelto;
using bench::median;
using bench::median_ms;

namespace {

constexpr const char* kFirstDay = "2025-01-01";
constexpr int kDays = 365;

}  // namespace

int main(int, char** argv) {
  // Runs as the app runs a heavy job: see shared/allocator.h.
  kelto::allocator::settle_at_start(argv);
  const kelto::allocator::HeavyJob heavy_job;
  fs::path home = fs::path(KELTO_BENCH_SCRATCH) / "reports";
  fs::remove_all(home);
  ::setenv("KELTO_HOME", home.c_str(), 1);
  std::mt19937_64 rng(12);
  uint64_t bytes = 0;
  std::vector<fs::path> paths;
  for (int d = 0; d < kDays; ++d) {
    Report r = bench::corpus_day(kFirstDay, d, rng);
    std::string text = serialize_report(r);
    bytes += text.size();
    if (!save_day_report(r)) {
      std::fprintf(stderr, "could not save the report of %s\n", r.date.c_str());
      return 1;
    }
    paths.push_back(*day_report_path(r.date));
  }
  std::printf("corpus: %d day reports, %.1f MB (%.0f KB each)\n", kDays, static_cast<double>(bytes) / 1e6,
              static_cast<double>(bytes) / kDays / 1e3);

  uint64_t read_bytes = 0;
  const double plain = median_ms(7, [&] {
    read_bytes = 0;
    for (const auto& p : paths) read_bytes += files::read_file(p).value().size();
  });

  size_t listed = 0;
  // Dropping the kept reports (freeing them) is not part of a listing.
  std::vector<double> colds;
  for (int i = 0; i < 5; ++i) {
    clear_report_cache();
    colds.push_back(median_ms(1, [&] { listed = list_day_reports().size(); }));
  }
  const double cold = median(colds);
  std::vector<ReportRef> first = list_day_reports();
  bool same = true;
  const double warm = median_ms(21, [&] {
    auto again = list_day_reports();
    same = same && again.size() == first.size() &&
           std::equal(again.begin(), again.end(), first.begin(),
                      [](const ReportRef& a, const ReportRef& b) { return a.get() == b.get(); });
  });
  // One file replaced: only that one is parsed again.
  Report changed = *first[100];
  changed.summary->headline = "바뀜";
  if (!save_day_report(changed)) return 1;
  const double one_changed = median_ms(1, [&] { listed = list_day_reports().size(); });

  // Where a cold listing's time goes: parsing one file's text on one thread.
  std::vector<std::string> texts;
  for (const auto& p : paths) texts.push_back(files::read_file(p).value());
  const double parse_all = median_ms(3, [&] {
    for (const auto& t : texts)
      if (!parse_report(t)) std::abort();
  });

  std::printf("baseline: plain read of %d files (%.1f MB)          %9.2f ms\n", kDays,
              static_cast<double>(read_bytes) / 1e6, plain);
  std::printf("list_day_reports, cold (%zu listed)                %9.2f ms  %.2fx the plain read  (goal <= 2x)\n",
              listed, cold, cold / plain);
  std::printf("list_day_reports, repeated, nothing changed        %9.2f ms  %.1fx cheaper than cold  (goal >= 10x)%s\n",
              warm, cold / warm, same ? "" : "  ANSWERS DIFFER");
  std::printf("list_day_reports, one file replaced                %9.2f ms  %.2fx the plain read\n", one_changed,
              one_changed / plain);
  std::printf("(parse_report of the %d texts on one thread           %9.2f ms, %.0f MB/s)\n", kDays, parse_all,
              static_cast<double>(bytes) / 1e3 / parse_all);
  return same ? 0 : 1;
}
