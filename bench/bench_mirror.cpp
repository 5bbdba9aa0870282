// The full note rewrite (mirror_all_reports) over a year of stored reports:
// 365 day reports, 52 week reports and 12 month reports, all with
// summaries. Baseline: writing the same note bytes into the same folder
// layout with plain open/write/close, in the same run. Also counts how
// often mirror.json is replaced per report (inotify on the data folder).
//
// Goal: within 5x the plain writes; mirror.json replaced at most twice per
// report.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "notes/writer.h"
#include "safe_write.h"
#include "shared/allocator.h"
#include "shared/files.h"
#include "shared/time.h"

namespace fs = std::filesystem;
using namespace kelto;

namespace {

using Clock = std::chrono::steady_clock;

fs::path scratch() { return fs::path(KELTO_BENCH_SCRATCH) / "mirror"; }

void put(const fs::path& p, const std::string& bytes) {
  auto s = write_atomic(p, bytes);
  if (!s) {
    std::fprintf(stderr, "write %s: %s\n", p.c_str(), s.error().c_str());
    std::exit(1);
  }
}

std::vector<std::string> words(int n, const char* what) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("{} {}: 로그인 흐름을 고치고 테스트를 정리했다", what, i + 1));
  return out;
}

// A working day: two projects, three sessions of eight requests each, a
// handful of commits, and a full summary.
Report day_report(const std::string& date, uint64_t n) {
  Report r;
  r.date = date;
  r.generated_at = 1735700000000 + n * 86400000;
  r.model = "sonnet";
  r.provider = Agent::claude;
  r.usual_minutes = 180;
  r.usage_checked = true;
  DayDigest& d = r.digest;
  d.date = date;
  for (int p = 0; p < 2; ++p) {
    ProjectDigest pd;
    pd.name = p ? "api" : "web";
    pd.root = "/home/u/" + pd.name;
    for (int s = 0; s < 3; ++s) {
      SessionDigest sd;
      sd.agent = "claude";
      sd.session = fmt::format("{}-{}-{}", date, p, s);
      sd.cwd = pd.root;
      for (int t = 0; t < 8; ++t) {
        Turn turn;
        turn.id = fmt::format("t{}", p * 24 + s * 8 + t + 1);
        turn.prompt = "이 테스트가 왜 실패하는지 찾아서 고쳐 줘. 로그를 먼저 보고 원인을 설명해";
        turn.reply = "원인은 픽스처 순서였습니다. 고치고 테스트를 다시 돌렸습니다.";
        turn.files = {pd.root + "/src/login.ts", pd.root + "/test/login.test.ts"};
        turn.tool_calls = 6;
        sd.prompts.push_back(turn.prompt);
        sd.turns.push_back(std::move(turn));
      }
      sd.commands = {"npm test", "git status", "git diff"};
      pd.sessions.push_back(std::move(sd));
    }
    for (int c = 0; c < 3; ++c) {
      Commit commit;
      commit.hash = fmt::format("{:07x}", n * 16 + p * 4 + c);
      commit.subject = "Fix login redirect after session expiry";
      commit.insertions = 40;
      commit.deletions = 12;
      commit.mine = true;
      pd.commits.push_back(commit);
    }
    pd.metrics.sessions = 3;
    pd.metrics.active_minutes = 95;
    pd.metrics.commits = 3;
    pd.metrics.my_commits = 3;
    d.projects.push_back(std::move(pd));
  }
  d.metrics.sessions = 6;
  d.metrics.prompts = 48;
  d.metrics.active_minutes = 190;
  d.metrics.commits = 6;
  d.metrics.my_commits = 6;
  d.metrics.usage = Usage{};
  d.metrics.usage->tokens = {120000, 40000, 3000000, 90000, 0};
  d.metrics.usage->cost = 12.34;
  Summary s;
  s.headline = "로그인 만료 버그를 고치고 API 테스트를 정리";
  for (const ProjectDigest& pd : d.projects)
    s.projects.push_back({pd.name, "로그인 흐름을 다시 짰다.", words(3, "끝"), words(2, "진행"), words(2, "다음")});
  s.time = {{"버그 수정", "web", {"t1", "t2"}, "재현에 오래 걸림", 120}, {"테스트", "api", {"t25"}, "", 70}};
  s.blockers = {{"테스트 실패", "web", {"t3"}, "npm test 3회 실패", "픽스처 순서", true, "픽스처를 먼저", "test_fail", 25}};
  s.visuals = {{"흐름", "flowchart LR\n  A --> B", "하루 흐름"}};
  s.analysis = {words(2, "특징"), words(1, "제안")};
  r.summary = std::move(s);
  return r;
}

std::vector<DayLine> day_lines(const std::string& first, int n) {
  std::vector<DayLine> out;
  for (int i = 0; i < n; ++i) {
    DayLine d;
    d.date = *add_days(first, i);
    d.minutes = 190;
    d.commits = 6;
    d.my_commits = 6;
    d.cost = 12.34;
    d.tokens = 3250000;
    d.headline = "로그인 만료 버그를 고치고 API 테스트를 정리";
    d.projects = {{"api", 95}, {"web", 95}};
    out.push_back(std::move(d));
  }
  return out;
}

WeekSummary period_summary() {
  WeekSummary s;
  s.headline = "로그인과 테스트를 정리한 기간";
  s.projects = {{"web", "로그인을 고쳤다.", words(3, "끝"), words(1, "진행"), words(2, "다음")},
                {"api", "테스트를 정리했다.", words(2, "끝"), {}, words(1, "다음")}};
  s.time = {{"버그 수정", "web", {"01-06:t1"}, "", 600}, {"테스트", "api", {"01-07:t2"}, "", 400}};
  s.analysis = {words(2, "특징"), words(2, "제안")};
  return s;
}

// The year 2025 as stored reports, made once (the files never change).
void make_reports(const fs::path& home) {
  fs::path dir = home / "reports";
  if (fs::exists(dir / "done")) return;
  fs::remove_all(dir);
  std::string day = "2025-01-01";
  for (uint64_t i = 0; i < 365; ++i, day = *add_days(day, 1))
    put(dir / (day + ".json"), serialize_report(day_report(day, i)));
  std::string monday = "2025-01-06";
  for (int w = 0; w < 52; ++w, monday = *add_days(monday, 7)) {
    WeekReport r;
    r.week_start = monday;
    r.generated_at = 1736000000000 + static_cast<uint64_t>(w) * 604800000;
    r.model = "sonnet";
    r.provider = Agent::claude;
    r.days = day_lines(monday, 7);
    r.summary = period_summary();
    put(dir / fmt::format("week-{}.json", monday), serialize_week_report(r));
  }
  for (int m = 1; m <= 12; ++m) {
    MonthReport r;
    r.month = fmt::format("2025-{:02}", m);
    r.generated_at = 1738000000000 + static_cast<uint64_t>(m) * 2600000000;
    r.model = "sonnet";
    r.provider = Agent::claude;
    r.days = day_lines(r.month + "-01", 28);
    r.summary = period_summary();
    put(dir / fmt::format("month-{}.json", r.month), serialize_month_report(r));
  }
  put(dir / "done", "");
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Replacements of mirror.json seen by inotify since `fd` was set up.
uint64_t drain_state_renames(int fd) {
  uint64_t n = 0;
  alignas(inotify_event) char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    for (char* p = buf; p < buf + got;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if ((e->mask & IN_MOVED_TO) && e->len && std::strcmp(e->name, "mirror.json") == 0) ++n;
      p += sizeof(inotify_event) + e->len;
    }
  }
  return n;
}

struct NoteFile {
  fs::path rel;
  std::string bytes;
};

std::vector<NoteFile> notes_below(const fs::path& dir) {
  std::vector<NoteFile> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back({fs::relative(e.path(), dir), *files::read_file(e.path())});
  return out;
}

void plain_writes(const fs::path& dir, const std::vector<NoteFile>& notes) {
  for (const NoteFile& n : notes) {
    fs::path p = dir / n.rel;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ENOENT) {
      fs::create_directories(p.parent_path());
      fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (fd < 0 || !files::write_all(fd, n.bytes)) std::exit(1);
    ::close(fd);
  }
}

}  // namespace

int main(int, char** argv) {
  // Runs as the app runs a heavy job: see shared/allocator.h.
  kelto::allocator::settle_at_start(argv);
  const kelto::allocator::HeavyJob heavy_job;
  fs::path home = scratch() / "home";
  fs::path vault = scratch() / "vault";
  ::setenv("KELTO_HOME", home.c_str(), 1);
  make_reports(home);
  fs::remove_all(vault);
  fs::remove_all(scratch() / "plain");
  fs::create_directories(vault);
  fs::remove(home / "mirror.json");
  Settings s;
  s.mirror_dir = (vault / "notes").string();
  put(home / "settings.json", serialize_settings(s));

  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // IN_CREATE too: the temporary file of each save sits between two
  // renames, so the kernel cannot merge them into one queued event.
  ::inotify_add_watch(watch, home.c_str(), IN_MOVED_TO | IN_CREATE);

  uint64_t total = 0, events = 0;
  double best_mirror = 1e9, best_plain = 1e9, first_mirror = 0;
  uint64_t renames = 0;
  std::vector<NoteFile> notes;
  constexpr int kPasses = 3;
  for (int pass = 0; pass < kPasses; ++pass) {
    // The first pass writes into an empty folder, the later ones rewrite.
    auto t0 = Clock::now();
    events = 0;
    mirror_all_reports([&](uint64_t, uint64_t t) {
      total = t;
      ++events;
    });
    double took = seconds_since(t0);
    best_mirror = std::min(best_mirror, took);
    if (pass == 0) {
      first_mirror = took;
      renames = drain_state_renames(watch);
      notes = notes_below(vault / "notes");
    }
    t0 = Clock::now();
    plain_writes(scratch() / "plain", notes);
    best_plain = std::min(best_plain, seconds_since(t0));
  }
  // The floor of any design that keeps a record file beside the notes and
  // replaces it once per note: the plain writes plus one write_atomic of a
  // file of mirror.json's final size per note. On a file system mounted
  // with online discard, freeing the replaced file's blocks waits on the
  // device, which dominates both this and the mirror.
  std::string record(fs::file_size(home / "mirror.json"), 'x');
  double best_floor = 1e9;
  for (int pass = 0; pass < kPasses; ++pass) {
    auto t0 = Clock::now();
    plain_writes(scratch() / "plain", notes);
    for (size_t i = 0; i < notes.size(); ++i) put(scratch() / "record.json", record);
    best_floor = std::min(best_floor, seconds_since(t0));
  }

  // A rewrite in which every note has changed (the costs shown, then not):
  // each recorded note is replaced where it stands.
  double best_changed = 1e9;
  for (int pass = 0; pass < kPasses; ++pass) {
    s.show_cost = pass % 2 == 1;
    put(home / "settings.json", serialize_settings(s));
    auto t0 = Clock::now();
    mirror_all_reports(nullptr);
    best_changed = std::min(best_changed, seconds_since(t0));
  }

  // The same run with no mirror folder set: listing and loading the
  // reports, no note rendered or written.
  put(home / "settings.json", serialize_settings(Settings{}));
  double best_load = 1e9;
  for (int pass = 0; pass < kPasses; ++pass) {
    auto t0 = Clock::now();
    mirror_all_reports(nullptr);
    best_load = std::min(best_load, seconds_since(t0));
  }
  MirrorState state = load_mirror_state();
  uint64_t bytes = 0;
  for (const NoteFile& n : notes) bytes += n.bytes.size();

  std::printf("reports %llu, progress events %llu, notes %zu (%.1f MB), last_error %s\n",
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(events), notes.size(),
              static_cast<double>(bytes) / 1e6, state.last_error ? state.last_error->c_str() : "none");
  std::printf("mirror_all_reports  best of %d: %8.1f ms (%.3f ms per report)\n", kPasses, best_mirror * 1e3,
              best_mirror * 1e3 / static_cast<double>(total ? total : 1));
  std::printf("  first pass (into an empty folder): %.1f ms\n", first_mirror * 1e3);
  std::printf("  of which listing and loading the reports: %.1f ms (best of %d, no mirror folder)\n", best_load * 1e3,
              kPasses);
  std::printf("  every note changed, replaced in place: %.1f ms (best of %d)\n", best_changed * 1e3, kPasses);
  std::printf("plain writes        best of %d: %8.1f ms\n", kPasses, best_plain * 1e3);
  std::printf("ratio mirror / plain: %.2fx (goal: within 5x)\n", best_mirror / best_plain);
  std::printf("plain writes + one record replacement per note, best of %d: %.1f ms; ratio mirror / that: %.2fx\n",
              kPasses, best_floor * 1e3, best_mirror / best_floor);
  std::printf("mirror.json replaced %llu times for %llu reports: %.2f per report (goal: at most 2)\n",
              static_cast<unsigned long long>(renames), static_cast<unsigned long long>(total),
              static_cast<double>(renames) / static_cast<double>(total ? total : 1));
  return 0;
}
