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
#include "shared/files.h"
#include "shared/time.h"

using namespace kelto;
using bench::median;
using bench::median_ms;
using bench::words;

namespace {

constexpr const char* kFirstDay = "2025-01-01";
constexpr int kDays = 365;
constexpr int kTurnsPerSession = 15;
const char* kProjects[] = {"web", "api", "tools"};

Usage usage_of(std::mt19937_64& rng) {
  Usage u;
  u.tokens = Tokens{rng() % 100000, rng() % 20000, rng() % 900000, rng() % 5000, 0};
  u.cost = static_cast<double>(rng() % 100000) / 997.0;
  u.by_model["claude-sonnet-4-5"] = ModelUsage{u.tokens, u.cost};
  u.by_hour.assign(24, 0.0);
  u.by_hour[rng() % 24] = u.cost;
  return u;
}

Report make_day(int d, std::mt19937_64& rng) {
  Report r;
  r.date = *add_days(kFirstDay, d);
  r.generated_at = 1735689600000ull + static_cast<uint64_t>(d) * 86400000ull;
  r.model = "sonnet";
  r.provider = Agent::claude;
  r.usage_checked = true;
  r.turn_files_read = true;
  r.usual_minutes = 240;
  r.digest.date = r.date;
  r.digest.start = r.generated_at - 86400000ull;
  r.digest.end = r.generated_at;
  r.digest.metrics.by_hour.assign(24, 3);
  r.digest.metrics.usage = usage_of(rng);
  r.digest.usage_counting = 1;
  r.summary = Summary{};
  r.summary->headline = words(rng, 12);
  int turn_no = 0;
  for (const char* name : kProjects) {
    ProjectDigest p;
    p.name = name;
    p.root = std::string("/home/dev/src/") + name;
    p.metrics.by_hour.assign(24, 1);
    p.metrics.usage = usage_of(rng);
    for (int s = 0; s < 3; ++s) {
      SessionDigest sd;
      sd.agent = s == 2 ? "codex" : "claude";
      sd.session = r.date + "-" + name + "-" + std::to_string(s);
      sd.cwd = p.root;
      sd.title = words(rng, 6);
      sd.usage = usage_of(rng);
      for (int t = 0; t < kTurnsPerSession; ++t) {
        Turn turn;
        turn.id = "t" + std::to_string(++turn_no);
        turn.start = r.digest.start + static_cast<uint64_t>(turn_no) * 60000;
        turn.end = turn.start + 50000;
        turn.active_ms = 30000 + rng() % 600000;
        turn.prompt = words(rng, 40);
        turn.reply = words(rng, 80);
        turn.tool_calls = 5 + rng() % 20;
        if (rng() % 4 == 0) turn.errors.push_back("Bash `make check`: exit 1 " + words(rng, 8));
        for (int f = 0; f < 4; ++f) turn.files.push_back(p.root + "/src/" + words(rng, 1) + std::to_string(f) + ".rs");
        turn.root = p.root;
        turn.tokens = Tokens{1000 + rng() % 5000, 2000, 50000, 3000, 0};
        turn.cost = static_cast<double>(rng() % 1000) / 997.0;
        turn.model = "claude-sonnet-4-5";
        sd.prompts.push_back(turn.prompt);
        sd.replies.push_back(*turn.reply);
        sd.commands.push_back("make check");
        for (const auto& f : turn.files) sd.files.insert(f);
        sd.turns.push_back(std::move(turn));
      }
      p.sessions.push_back(std::move(sd));
    }
    r.summary->projects.push_back(ProjectSummary{name, words(rng, 30), {words(rng, 8)}, {words(rng, 8)}, {}});
    r.digest.projects.push_back(std::move(p));
  }
  for (int b = 0; b < 3; ++b)
    r.summary->blockers.push_back(Blocker{words(rng, 6),
                                          kProjects[b],
                                          {"t1", "t2"},
                                          words(rng, 15),
                                          words(rng, 15),
                                          b % 2 == 0,
                                          words(rng, 15),
                                          "test_fail",
                                          12});
  return r;
}

}  // namespace

int main() {
  fs::path home = fs::path(KELTO_BENCH_SCRATCH) / "reports";
  fs::remove_all(home);
  ::setenv("KELTO_HOME", home.c_str(), 1);
  std::mt19937_64 rng(12);
  uint64_t bytes = 0;
  std::vector<fs::path> paths;
  for (int d = 0; d < kDays; ++d) {
    Report r = make_day(d, rng);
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
