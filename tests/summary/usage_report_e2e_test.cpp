// The whole usage report over a data folder: stored day reports reused,
// missing days made from the agents' transcripts (and stored), costs as the
// price table gives them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "digest/usage.h"
#include "git_support.h"
#include "parallel.h"
#include "reports/reports.h"
#include "shared/files.h"
#include "shared/text.h"
#include "summary/summary_jobs.h"
#include "summary/summary_usage.h"
#include "summary_world.h"
#include "flush_faults.h"
#include "transcripts.h"

using namespace kelto;

namespace {

namespace fs = std::filesystem;
using json::Json;
using test::at;
using test::counts;
using test::Transcript;
using CodexSession = test::CodexSession;

// A home with one Claude Code transcript and one Codex session on
// 2025-03-10 (UTC 02:00 to 02:10), and a stored report of 2025-03-09 with
// $1.50 of use.
struct Home {
  fs::path dir;

  explicit Home(const fs::path& d) : dir(d) {
    test::isolate_git(dir / "home");
    test::set_env("CODEX_HOME", (dir / "codex").string());
    test::set_env("KELTO_HOME", (dir / "data").string());
    fs::create_directories(dir / "work" / "app");

    Transcript t;
    t.cwd = (dir / "work" / "app").string();
    t.prompt(at("02:00:00"), "fix it");
    t.assistant(at("02:00:10"), Json::array({{{"type", "text"}, {"text", "done"}}}), "msg_1",
                "claude-sonnet-4-5-20250929",
                {{"input_tokens", 1000},
                 {"output_tokens", 200},
                 {"cache_read_input_tokens", 5000},
                 {"cache_creation_input_tokens", 100},
                 {"cache_creation", {{"ephemeral_5m_input_tokens", 100}, {"ephemeral_1h_input_tokens", 0}}}},
                "end_turn");
    t.write(dir / "home" / ".claude" / "projects" / "-work-app" / "s1.jsonl");

    CodexSession c;
    c.meta(at("02:05:00"), (dir / "work" / "app").string());
    c.context(at("02:05:01"), "gpt-5");
    c.prompt(at("02:05:02"), "and this");
    c.tokens(at("02:06:00"), counts(3000, 1000, 100));
    c.done(at("02:10:00"), "ok");
    c.write(dir / "codex" / "sessions" / "2025" / "03" / "10");
  }
};

Report stored_day(const std::string& date) {
  Report r;
  r.date = date;
  r.generated_at = 1;
  r.usage_checked = true;
  r.turn_files_read = true;
  r.digest.date = date;
  r.digest.usage_counting = kUsageCountingRule;
  Usage u;
  u.tokens.output = 100000;
  u.cost = *model_cost("claude-opus-4-1", u.tokens);
  u.by_model["claude-opus-4-1"] = ModelUsage{u.tokens, u.cost};
  r.digest.metrics.usage = u;
  r.digest.scratch_usage["claude"] = u;
  r.digest.agent_usage["claude"] = u;
  return r;
}

}  // namespace

TEST(UsageReportFiles, StoredDaysAndDaysMadeFromTranscripts) {
  for (int64_t offset : {0, 32400}) {
    SCOPED_TRACE(offset);
    fs::path dir = fs::canonical(test::scratch_dir()) / std::to_string(offset);
    Home home(dir);
    Report past = stored_day("2025-03-09");
    fs::create_directories(reports_dir());
    test::write_file(reports_dir() / "2025-03-09.json", serialize_report(past));

    auto r = aggregate_usage(3, "2025-03-10", offset);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->end, "2025-03-10");
    // 02:00 UTC is 11:00 at +09:00: the same day either way. A day made
    // from no transcripts has its use known: none.
    ASSERT_EQ(r->days.size(), 3u);
    EXPECT_EQ(r->days[0].date, "2025-03-08");
    EXPECT_EQ(r->days[0].usage.tokens.total(), 0u);
    EXPECT_EQ(r->days[1].date, "2025-03-09");
    EXPECT_EQ(r->days[2].date, "2025-03-10");
    EXPECT_TRUE(r->unknown_days.empty());

    // By hand: sonnet 4.5 at $3 / $15 / $0.30 / $3.75 per million input,
    // output, cache read and 5-minute cache write; gpt-5 at $1.25 / $10 /
    // $0.125 with cached input taken out of the input.
    const double claude = (1000 * 3 + 200 * 15 + 5000 * 0.3 + 100 * 3.75) / 1e6;
    const double codex = (2000 * 1.25 + 1000 * 0.125 + 100 * 10) / 1e6;
    const double opus = 100000 * 75 / 1e6;
    EXPECT_NEAR(r->days[2].usage.cost, claude + codex, 1e-12);
    EXPECT_EQ(r->days[2].usage.tokens.total(), 6300u + 3100u);
    EXPECT_NEAR(r->total.cost, claude + codex + opus, 1e-12);
    EXPECT_TRUE(r->total.by_hour.empty());

    ASSERT_EQ(r->by_project.size(), 2u);
    EXPECT_EQ(r->by_project[0].name, "임시 폴더");
    EXPECT_EQ(r->by_project[1].name, "app");
    EXPECT_EQ(r->by_project[1].series_tokens, (std::vector<uint64_t>{0, 0, 9400}));
    ASSERT_EQ(r->by_agent.size(), 2u);
    EXPECT_EQ(r->by_agent[0].name, "Claude Code");
    EXPECT_NEAR(r->by_agent[0].usage.cost, opus + claude, 1e-12);
    EXPECT_NEAR(r->by_agent[1].usage.cost, codex, 1e-12);
    std::vector<std::string> models;
    for (const auto& g : r->by_model) models.push_back(g.name);
    EXPECT_EQ(models, (std::vector<std::string>{"opus 4.1", "sonnet 4.5", "gpt-5"}));

    // The days that had no report are stored now.
    EXPECT_TRUE(load_day_report("2025-03-10"));
    EXPECT_TRUE(load_day_report("2025-03-08"));
    auto again = aggregate_usage(3, "2025-03-10", offset);
    ASSERT_TRUE(again);
    EXPECT_EQ(json::dump_compact(write_usage_report(*again)), json::dump_compact(write_usage_report(*r)));
  }
}

// Days saved in place whose folder flush failed (a full or failing disk)
// count as stored: the report is made from them and says that they may not
// survive a power cut, instead of failing whole.
TEST(UsageReportFiles, DaysInPlaceWhoseFlushFailedStillMakeTheReport) {
  fs::path dir = fs::canonical(test::scratch_dir());
  Home home(dir);
  fs::create_directories(reports_dir());
  const std::string plain = [] {
    auto r = aggregate_usage(3, "2025-03-10", 0);
    EXPECT_TRUE(r) << r.error();
    return r ? json::dump_compact(write_usage_report(*r)) : std::string();
  }();
  EXPECT_EQ(json::parse_ordered(plain)->at("save_warning"), nullptr);
  fs::remove_all(reports_dir());
  fs::create_directories(reports_dir());
  clear_report_cache();
  Result<UsageReport> r = err("not run");
  {
    test::FolderFlushesFail flushes(reports_dir(), EIO);
    r = aggregate_usage(3, "2025-03-10", 0);
  }
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->save_warning);
  EXPECT_EQ(*r->save_warning, "저장했지만 디스크에 다 기록되었는지 확인하지 못해, 전원이 나가면 잃을 수 있습니다: " +
                                  files::describe_errno(EIO));
  for (const char* date : {"2025-03-08", "2025-03-09", "2025-03-10"}) EXPECT_TRUE(load_day_report(date)) << date;
  UsageReport same = *r;
  same.save_warning.reset();
  EXPECT_EQ(json::dump_compact(write_usage_report(same)), plain);
}

TEST(UsageReportFiles, TodayFromAnEmptyHome) {
  fs::path dir = fs::canonical(test::scratch_dir());
  test::isolate_git(dir / "home");
  test::set_env("CODEX_HOME", (dir / "codex").string());
  test::set_env("KELTO_HOME", (dir / "data").string());
  auto r = aggregate_usage(0, std::nullopt, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->end, local_today(0));
  ASSERT_EQ(r->days.size(), 1u);
  EXPECT_EQ(r->days[0].usage, Usage{});
  EXPECT_TRUE(r->by_project.empty());
  EXPECT_TRUE(r->unknown_days.empty());
  EXPECT_EQ(r->monthly_budget, std::nullopt);
  auto bad = aggregate_usage(7, "1999", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "date");
}

namespace {

// The report as the command answers it, without the kept sums: the cache
// file removed first.
std::string report_without_cache(uint64_t days, std::string_view end, int64_t offset) {
  fs::remove(usage_day_cache_path());
  auto r = aggregate_usage(days, end, offset);
  EXPECT_TRUE(r) << r.error();
  return r ? json::dump_compact(write_usage_report(*r)) : std::string();
}

std::string report_of(uint64_t days, std::string_view end, int64_t offset) {
  auto r = aggregate_usage(days, end, offset);
  EXPECT_TRUE(r) << r.error();
  return r ? json::dump_compact(write_usage_report(*r)) : std::string();
}

// Whether the cache holds sums for the day's report file as it is now.
bool kept_for(const std::string& date) {
  UsageDayCache kept = load_usage_day_cache();
  auto it = kept.find(date);
  struct stat st;
  return it != kept.end() && ::stat((reports_dir() / (date + ".json")).c_str(), &st) == 0 &&
         it->second.stamp == files::stamp_of(st);
}

}  // namespace

TEST(UsageReportFiles, KeptSumsOfStoredDaysEqualTheReportsAndFollowTheirFiles) {
  fs::path dir = fs::canonical(test::scratch_dir());
  Home home(dir);
  Report past = stored_day("2025-03-09");
  past.generated_at = 1741564800000;  // 2025-03-10 00:00 UTC: after its day
  past.digest.metrics.my_commits = 0;   // current: reused as it is
  fs::create_directories(reports_dir());
  const fs::path file = reports_dir() / "2025-03-09.json";
  test::write_file(file, serialize_report(past));

  // The first report stores the missing days; once the files' stamps have
  // settled, the next keeps every day's sums.
  const std::string first = report_of(4, "2025-03-10", 0);
  test::settle_files(reports_dir());
  EXPECT_EQ(report_of(4, "2025-03-10", 0), first);
  for (const char* date : {"2025-03-07", "2025-03-08", "2025-03-09", "2025-03-10"}) EXPECT_TRUE(kept_for(date)) << date;
  // The reports' bytes are those of a report made without the cache.
  std::map<std::string, std::string> bytes;
  for (const auto& e : fs::directory_iterator(reports_dir())) bytes[e.path().filename()] = *files::read_file(e.path());
  EXPECT_EQ(report_of(4, "2025-03-10", 0), first);
  EXPECT_EQ(report_without_cache(4, "2025-03-10", 0), first);
  for (const auto& [name, b] : bytes) EXPECT_EQ(*files::read_file(reports_dir() / name), b) << name;

  // The kept sums are what is used: an entry whose stamp still matches
  // answers for its day.
  {
    UsageDayCache tampered = load_usage_day_cache();
    const uint64_t others = aggregate_usage(4, "2025-03-10", 0)->active_minutes - tampered.at("2025-03-09").sums.active_minutes;
    tampered.at("2025-03-09").sums.active_minutes = 777;
    store_usage_day_cache(tampered);
    auto r = aggregate_usage(4, "2025-03-10", 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->active_minutes, others + 777);
  }

  // A report file changed by hand shows at once, as without the cache.
  {
    Report changed = past;
    changed.digest.metrics.usage->tokens.output = 200000;
    changed.digest.metrics.usage->cost *= 2;
    changed.digest.metrics.usage->by_model["claude-opus-4-1"] =
        ModelUsage{changed.digest.metrics.usage->tokens, changed.digest.metrics.usage->cost};
    test::write_file(file, serialize_report(changed));
    const std::string now = report_of(4, "2025-03-10", 0);
    EXPECT_NE(now, first);
    EXPECT_EQ(now, report_without_cache(4, "2025-03-10", 0));
  }

  // A file whose bytes are not ours as we write them (pretty printed by
  // hand) is read as before and never kept; another UTC offset, a damaged
  // or missing cache all answer as without the cache.
  test::write_file(file, json::dump_pretty(write_report(past)));
  const std::string pretty = report_of(4, "2025-03-10", 0);
  EXPECT_FALSE(kept_for("2025-03-09"));
  EXPECT_EQ(pretty, report_without_cache(4, "2025-03-10", 0));
  EXPECT_EQ(pretty, first);
  report_of(4, "2025-03-10", 0);
  const std::string east = report_of(4, "2025-03-10", 32400);
  EXPECT_EQ(east, report_without_cache(4, "2025-03-10", 32400));
  // The east report rebuilt the stored days for its windows; the first
  // report back at offset 0 rebuilds them again (so keeps nothing), the
  // next keeps them over the damaged cache.
  test::write_file(usage_day_cache_path(), "{\"version\": \"usage-days 3\", \"days\": [tru");
  EXPECT_EQ(report_of(4, "2025-03-10", 0), first);
  test::settle_files(reports_dir());
  EXPECT_EQ(report_of(4, "2025-03-10", 0), first);
  EXPECT_FALSE(load_usage_day_cache().empty());

  // Entries of report files that are gone are dropped.
  fs::remove(reports_dir() / "2025-03-07.json");
  report_of(4, "2025-03-10", 0);
  test::settle_files(reports_dir());
  report_of(4, "2025-03-10", 0);
  EXPECT_TRUE(kept_for("2025-03-07"));  // made again, kept again
  fs::remove(reports_dir() / "2025-03-07.json");
  store_usage_day_cache({});
  EXPECT_FALSE(load_usage_day_cache().count("2025-03-07"));
}

// The kept sums read back as they were written, and a text that another
// JSON reader would take differently (a key given twice, numbers at the
// edges, white space) reads as nlohmann reads it.
TEST(UsageReportFiles, KeptSumsReadTheSameWhateverTheirText) {
  fs::path dir = fs::canonical(test::scratch_dir());
  test::set_env("KELTO_HOME", (dir / "data").string());
  fs::create_directories(reports_dir());
  for (const char* date : {"2025-03-08", "2025-03-09"}) test::write_file(reports_dir() / (std::string(date) + ".json"), "{}");
  auto usage = [](uint64_t n, double cost) {
    Usage u;
    u.tokens = Tokens{n, n + 1, n + 2, n + 3, n + 4};
    u.cost = cost;
    u.unpriced = 1;
    u.by_model["claude-sonnet-4-5"] = ModelUsage{u.tokens, cost};
    u.by_model["gpt-5"] = ModelUsage{Tokens{1, 0, 0, 0, 0}, std::nullopt};
    u.by_hour.assign(24, 0.0);
    u.by_hour[3] = cost;
    return u;
  };
  UsageDayCache cache;
  UsageDayEntry a;
  a.start = 1741392000000;
  a.end = 1741478400000;
  a.stamp = files::FileStamp{66306, 18446744073709551615ull, 5120, -1, 999999999, 1741478400, 0};
  a.taken = 1741478400500000000;  // half a second after its file last changed
  a.sums.has_projects = true;
  a.sums.active_minutes = 95;
  a.sums.usage = usage(1000, 1.2345678901234567);
  a.sums.projects = {{"앱", usage(10, 0.1)}, {"web", usage(20, 0.30000000000000004)}};
  a.sums.agents = {{"claude", usage(30, 0.5)}};
  a.sums.scratch = {{"codex", usage(40, 1e-9)}};
  cache["2025-03-08"] = a;
  UsageDayEntry b;
  b.start = 1741478400000;
  b.end = 1741564800000;
  b.stamp = files::FileStamp{1, 2, 3, 4, 5, 6, 7};
  b.taken = 7000000000;
  cache["2025-03-09"] = b;  // a day with no use

  auto same = [](const UsageDayCache& got, const UsageDayCache& want) {
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [date, e] : want) {
      ASSERT_TRUE(got.count(date)) << date;
      const UsageDayEntry& g = got.at(date);
      EXPECT_EQ(g.start, e.start) << date;
      EXPECT_EQ(g.end, e.end) << date;
      EXPECT_TRUE(g.stamp == e.stamp) << date;
      EXPECT_EQ(g.taken, e.taken) << date;
      EXPECT_TRUE(g.sums == e.sums) << date;
    }
  };
  store_usage_day_cache(cache);
  same(load_usage_day_cache(), cache);

  const std::string text = test::read_file(usage_day_cache_path());
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    test::write_file(usage_day_cache_path(), t);
    return load_usage_day_cache();
  };
  UsageDayCache want = cache;
  // A key given twice counts by its last value, as nlohmann keeps it.
  want["2025-03-08"].sums.active_minutes = 7;
  same(with("\"active_minutes\":95", "\"active_minutes\":95,\"active_minutes\":7"), want);
  // A negative zero is a count of zero; a number too big for any integer
  // in a member nobody reads changes nothing.
  want = cache;
  want["2025-03-08"].sums.active_minutes = 0;
  same(with("\"active_minutes\":95", "\"active_minutes\":-0"), want);
  same(with("\"active_minutes\":95", "\"other\":184467440737095516160,\"active_minutes\":95"), cache);
  // A fraction is never a count; the entry is dropped.
  want = cache;
  want.erase("2025-03-08");
  same(with("\"active_minutes\":95", "\"active_minutes\":95.0"), want);
  // White space anywhere.
  test::write_file(usage_day_cache_path(), json::dump_pretty(json::parse_strict(text).value()));
  same(load_usage_day_cache(), cache);
}

// The usual minutes a made day stores come from the days stored before it.
// Made side by side, a day could be made before an earlier one was stored;
// the figures must be those of making the days in order, oldest first. The
// first day's digest is held back until every other day's is built, so a
// day made before the first is stored shows up.
TEST(UsageReportFiles, UsualMinutesAsIfTheDaysWereMadeInOrder) {
  test::SummaryWorld w;
  std::vector<std::string> dates;
  for (int i = 0; i < 12; ++i) dates.push_back(*add_days("2025-03-01", i));
  // 30 minutes on the first day, 5 on each other.
  w.work_on(dates[0], {"09:00", "09:05", "09:10", "09:15", "09:20", "09:25"}, "s0");
  for (int i = 1; i < 12; ++i) w.work_on(dates[i], {"09:00"}, "s" + std::to_string(i));
  const uint64_t now = *parse_rfc3339_ms("2025-03-20T12:00:00Z");
  auto usuals = [&] {
    std::vector<std::optional<uint64_t>> out;
    for (const std::string& d : dates) {
      auto r = load_day_report(d);
      EXPECT_TRUE(r) << d;
      out.push_back(r ? r->usual_minutes : std::nullopt);
    }
    return out;
  };

  parallel::set_thread_limit(1);
  ASSERT_TRUE(aggregate_usage(12, dates.back(), 0, now));
  const auto in_order = usuals();
  std::vector<std::optional<uint64_t>> expected(3, std::nullopt);
  for (uint64_t k = 3; k < 12; ++k) expected.push_back((30 + 5 * (k - 1)) / k);
  EXPECT_EQ(in_order, expected);

  fs::remove_all(reports_dir());
  clear_report_cache();
  parallel::set_thread_limit(0);
  std::mutex m;
  std::condition_variable cv;
  size_t others = 0;
  if (parallel::thread_count() > 1) {
    summary_jobs::set_pause_point([&](std::string_view point) {
      if (!text::starts_with(point, "day-digest ")) return;
      std::unique_lock l(m);
      if (point.substr(11) != dates[0]) {
        ++others;
        cv.notify_all();
        return;
      }
      // A bound only against a hang: the others always come.
      EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return others >= 11; }));
    });
  }
  ASSERT_TRUE(aggregate_usage(12, dates.back(), 0, now));
  summary_jobs::set_pause_point(nullptr);
  EXPECT_EQ(usuals(), in_order);

  // The days are made side by side: the first day's save starts only
  // after the fourth day, which needs it among its three days before, has
  // taken its usual figures (and waits for the earlier saves to end). They
  // count it all the same.
  fs::remove_all(reports_dir());
  clear_report_cache();
  bool fourth_made = false;
  if (parallel::thread_count() > 1) {
    summary_jobs::set_pause_point([&](std::string_view point) {
      std::unique_lock l(m);
      if (point == "day-save " + dates[3] || point == "day-save-wait " + dates[3]) {
        fourth_made = true;
        cv.notify_all();
      } else if (point == "day-save " + dates[0]) {
        // A bound only against a hang: the fourth day always comes.
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return fourth_made; }));
      }
    });
  }
  ASSERT_TRUE(aggregate_usage(12, dates.back(), 0, now));
  summary_jobs::set_pause_point(nullptr);
  EXPECT_EQ(usuals(), in_order);

  // Days stored before the report's span and days stored within it: each
  // made day counts them as well as the days made before it in the call.
  for (int i : {5, 6, 8, 9, 10, 11}) fs::remove(reports_dir() / (dates[i] + ".json"));
  clear_report_cache();
  ASSERT_TRUE(aggregate_usage(8, dates.back(), 0, now));
  EXPECT_EQ(usuals(), in_order);
  for (int i = 4; i < 12; ++i) fs::remove(reports_dir() / (dates[i] + ".json"));
  clear_report_cache();
  ASSERT_TRUE(aggregate_usage(8, dates.back(), 0, now));
  EXPECT_EQ(usuals(), in_order);
}

namespace {

// The zone by name; its POSIX rule where the zone data is not installed.
void use_zone(const char* name, const char* rule) {
  test::set_env("TZ", fs::exists(fs::path("/usr/share/zoneinfo") / name) ? name : rule);
}

}  // namespace

// A request at 22:30 UTC next to a clock change in Berlin. Days stored by a
// call made at the other side of the change were cut at another offset:
// the request sat in two days' records (spring) or in none (autumn). Each
// day is now its own local midnight to the next; a day stored with another
// window has its records made again once, and the usage report counts the
// request on exactly one day.
TEST(UsageReportFiles, ClockChangeCountsEachRequestOnOneDay) {
  use_zone("Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3");
  const int64_t zone = local_zone();
  struct Case {
    const char* name;
    std::string request_day;                               // UTC day of the 22:30 request
    std::vector<std::pair<std::string, int64_t>> stored;   // days stored earlier, at a fixed offset
    std::string counted_on;                                // the one local day that holds it
    std::string end;
  } cases[] = {
      {"spring", "2026-03-28", {{"2026-03-28", 3600}, {"2026-03-29", 7200}}, "2026-03-28", "2026-03-30"},
      {"autumn", "2026-10-24", {{"2026-10-24", 7200}, {"2026-10-25", 3600}}, "2026-10-25", "2026-10-26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SummaryWorld w;
    w.work_on(c.request_day, {"22:30"}, "late");
    // Each request books 8 tokens (a tool call and the answer).
    for (const std::string& day : {c.request_day, *add_days(c.request_day, 1)}) {
      auto digest = build_day_digest(day, zone);
      ASSERT_TRUE(digest);
      EXPECT_EQ(digest->metrics.prompts, day == c.counted_on ? 1u : 0u) << day;
    }
    for (const auto& [day, offset] : c.stored) {
      auto r = summarize_day(test::day_request(day, false, true), offset);
      ASSERT_TRUE(r) << r.error();
    }

    const uint64_t now = *parse_rfc3339_ms("2026-12-01T12:00:00Z");
    auto r = aggregate_usage(4, c.end, zone, now);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->total.tokens.total(), 8u);
    for (const UsageDay& d : r->days) EXPECT_EQ(d.usage.tokens.total(), d.date == c.counted_on ? 8u : 0u) << d.date;
    // Rebuilt once: the stored days now hold the zone's windows.
    for (const auto& [day, offset] : c.stored) {
      auto stored = load_day_report(day);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->digest.start, parse_local_day(day, zone)->start) << day;
      EXPECT_EQ(stored->digest.end, parse_local_day(day, zone)->end) << day;
    }

    // Asked again (the files' stamps settled), the days' sums are kept; then
    // the computer moves to
    // Tokyo, where the request (07:30 there) lies on the next day. The sums
    // kept for Berlin's windows must not answer for Tokyo's.
    test::settle_files(reports_dir());
    ASSERT_TRUE(aggregate_usage(4, c.end, zone, now));
    ASSERT_EQ(load_usage_day_cache().count(c.counted_on), 1u);
    use_zone("Asia/Tokyo", "JST-9");
    const int64_t tokyo = local_zone();
    const std::string tokyo_day = *add_days(c.request_day, 1);
    auto moved = aggregate_usage(4, c.end, tokyo, now);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->total.tokens.total(), 8u);
    for (const UsageDay& d : moved->days)
      EXPECT_EQ(d.usage.tokens.total(), d.date == tokyo_day ? 8u : 0u) << d.date;
    use_zone("Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3");
    local_zone();
  }
}

// A day stored at another offset whose transcripts the agent has deleted
// since: its records cannot be made again for the zone's window, and are
// kept as they are rather than lost.
TEST(UsageReportFiles, DayStoredInAnotherWindowKeepsItsRecordsWhenTheTranscriptsAreGone) {
  use_zone("Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3");
  const int64_t zone = local_zone();
  test::SummaryWorld w;
  w.work_on("2026-03-28", {"12:00"}, "noon");
  auto made = summarize_day(test::day_request("2026-03-28", false, true), 7200);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->digest.metrics.prompts, 1u);
  const std::string before = test::read_file(w.report_path("2026-03-28"));
  fs::remove(w.home / ".claude" / "projects" / "-work-shop" / "noon.jsonl");

  const uint64_t now = *parse_rfc3339_ms("2026-12-01T12:00:00Z");
  for (int i = 0; i < 2; ++i) {
    auto r = aggregate_usage(2, "2026-03-29", zone, now);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->total.tokens.total(), 8u);
    EXPECT_EQ(test::read_file(w.report_path("2026-03-28")), before);
  }
}

namespace {

// The usual minutes each of `dates` stores.
std::vector<std::optional<uint64_t>> usual_minutes_of(const std::vector<std::string>& dates) {
  std::vector<std::optional<uint64_t>> out;
  for (const std::string& d : dates) {
    auto r = load_day_report(d);
    EXPECT_TRUE(r) << d;
    out.push_back(r ? r->usual_minutes : std::nullopt);
  }
  return out;
}

// Six requests five minutes apart make 30 minutes of work; three, 15; one, 5.
std::vector<std::string> requests(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("09:{:02}", 5 * i));
  return out;
}

}  // namespace

// 24 days stored in UTC, 16 of 30 minutes and then 8 of 15; the computer
// moves to Berlin, and the last 8 days, all stored, are made again for
// Berlin's windows. No day of that run is made from nothing, yet each made
// day counts the 14 stored days before it, the 16 before the run among them.
TEST(UsageReportFiles, StoredDaysMadeAgainCountTheDaysBeforeTheirRun) {
  test::SummaryWorld w;
  std::vector<std::string> dates;
  for (int i = 0; i < 24; ++i) dates.push_back(*add_days("2025-01-06", i));
  for (int i = 0; i < 24; ++i) w.work_on(dates[i], requests(i < 16 ? 6 : 3), "s" + std::to_string(i));
  const uint64_t now = *parse_rfc3339_ms("2025-03-01T12:00:00Z");
  ASSERT_TRUE(aggregate_usage(24, dates.back(), 0, now));
  EXPECT_EQ(load_day_report(dates[0])->digest.metrics.active_minutes, 30u);
  EXPECT_EQ(load_day_report(dates[23])->digest.metrics.active_minutes, 15u);

  use_zone("Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3");
  const int64_t zone = local_zone();
  auto r = aggregate_usage(8, dates.back(), zone, now);
  ASSERT_TRUE(r) << r.error();
  const std::vector<std::string> run(dates.begin() + 16, dates.end());
  for (const std::string& d : run) EXPECT_EQ(load_day_report(d)->digest.start, parse_local_day(d, zone)->start) << d;
  EXPECT_EQ(usual_minutes_of(run), (std::vector<std::optional<uint64_t>>{30, 28, 27, 26, 25, 24, 23, 22}));
}

// The save of a long day fails (a folder stands where its file goes) while
// the days after it are being made: they are saved with usual minutes that
// count only the days that were stored.
TEST(UsageReportFiles, DaysAfterOneThatFailedToSaveCountOnlyStoredDays) {
  test::SummaryWorld w;
  std::vector<std::string> dates;
  for (int i = 0; i < 8; ++i) dates.push_back(*add_days("2025-03-01", i));
  for (int i = 0; i < 8; ++i) w.work_on(dates[i], requests(i == 3 ? 12 : 1), "s" + std::to_string(i));
  fs::create_directories(reports_dir() / (dates[3] + ".json"));
  const uint64_t now = *parse_rfc3339_ms("2025-03-20T12:00:00Z");

  // The failing day's save waits until the days after it have taken their
  // usual figures and are about to save, or wait for it.
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> later;
  const size_t want = std::min<size_t>(4, parallel::thread_count() - 1);
  summary_jobs::set_pause_point([&](std::string_view point) {
    std::unique_lock l(m);
    for (const char* prefix : {"day-save ", "day-save-wait "}) {
      if (!text::starts_with(point, prefix)) continue;
      const std::string date(point.substr(std::string_view(prefix).size()));
      if (date > dates[3]) {
        later.insert(date);
        cv.notify_all();
      } else if (date == dates[3] && std::string_view(prefix) == "day-save ") {
        // A bound only against a hang: the later days always come.
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return later.size() >= want; }));
      }
    }
  });
  auto r = aggregate_usage(8, dates.back(), 0, now);
  summary_jobs::set_pause_point(nullptr);
  ASSERT_FALSE(r);
  EXPECT_FALSE(load_day_report(dates[3]));
  // Days left unmade after the failure are made by the next report.
  for (int i : {4, 5, 6, 7}) {
    if (!fs::exists(reports_dir() / (dates[i] + ".json"))) {
      ASSERT_TRUE(aggregate_usage(1, dates[i], 0, now));
    }
  }
  EXPECT_EQ(usual_minutes_of({dates[4], dates[5], dates[6], dates[7]}),
            (std::vector<std::optional<uint64_t>>{5, 5, 5, 5}));
}

// The days a report makes and saves are kept once their files' stamps have
// settled, by the stamp each save took of its own file: no second report
// and no read of the files back. The last day's save waits here until the
// others' files have settled, so the report ends with them settled.
TEST(UsageReportFiles, DaysTheReportSavedAreKeptByTheirOwnStamp) {
  if (parallel::thread_count() < 2) GTEST_SKIP() << "the days are made side by side";
  test::SummaryWorld w;
  std::vector<std::string> dates;
  for (int i = 0; i < 4; ++i) dates.push_back(*add_days("2025-03-01", i));
  for (int i = 0; i < 4; ++i) w.work_on(dates[i], requests(2), "s" + std::to_string(i));
  const uint64_t now = *parse_rfc3339_ms("2025-03-20T12:00:00Z");
  auto settled = [&](const std::string& date) {
    struct stat st;
    return ::stat((reports_dir() / (date + ".json")).c_str(), &st) == 0 &&
           json::stamp_settled(files::stamp_of(st), json::stamp_moment());
  };
  summary_jobs::set_pause_point([&](std::string_view point) {
    if (point != "day-save " + dates[3]) return;
    // A bound only against a hang: the other days are saved beside it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(settled(dates[0]) && settled(dates[1]) && settled(dates[2])) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  auto r = aggregate_usage(4, dates.back(), 0, now);
  summary_jobs::set_pause_point(nullptr);
  ASSERT_TRUE(r) << r.error();
  const UsageDayCache kept = load_usage_day_cache();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(kept_for(dates[i])) << dates[i];
    ASSERT_TRUE(kept.count(dates[i])) << dates[i];
    auto stored = load_day_report(dates[i]);
    ASSERT_TRUE(stored && stored->digest.metrics.usage);
    EXPECT_EQ(kept.at(dates[i]).sums.usage->tokens.total(), stored->digest.metrics.usage->tokens.total());
    EXPECT_EQ(kept.at(dates[i]).sums.usage->tokens.total(), r->days[i].usage.tokens.total());
  }
}

// A day stored with 1,000 output tokens and kept; saved again with 9,000
// within the same tick of the file system's clock, its file gets the stamp
// the kept sums were taken with. Sums whose stamp had not settled when
// taken are never trusted: the report reads the file again, and keeps its
// sums only once its stamp has settled.
TEST(UsageReportFiles, KeptSumsOfAStampThatMayRepeatAreNotTrusted) {
  fs::path dir = fs::canonical(test::scratch_dir());
  Home home(dir);
  auto day = [](uint64_t output) {
    Report r = stored_day("2025-03-09");
    r.generated_at = 1741564800000;  // after its day
    r.digest.metrics.my_commits = 0;
    Usage& u = *r.digest.metrics.usage;
    u.tokens.output = output;
    u.cost = *model_cost("claude-opus-4-1", u.tokens);
    u.by_model["claude-opus-4-1"] = ModelUsage{u.tokens, u.cost};
    r.digest.agent_usage["claude"] = r.digest.scratch_usage["claude"] = u;
    return r;
  };
  fs::create_directories(reports_dir());
  const fs::path file = reports_dir() / "2025-03-09.json";
  test::write_file(file, serialize_report(day(1000)));
  test::settle_files(reports_dir());
  auto tokens = [] {
    auto r = aggregate_usage(1, "2025-03-09", 0);
    EXPECT_TRUE(r) << r.error();
    return r && !r->days.empty() ? r->days[0].usage.tokens.output : 0;
  };
  ASSERT_EQ(tokens(), 1000u);
  ASSERT_TRUE(kept_for("2025-03-09"));

  // The kept entry, as it would have been taken from the first bytes had
  // they been read in the tick of the second save: the stamp of the file
  // as it is now, taken at that tick.
  test::write_file(file, serialize_report(day(9000)));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  auto j = json::parse_strict(test::read_file(usage_day_cache_path()));
  ASSERT_TRUE(j.ok());
  for (json::Json& e : (*j)["days"])
    if (e["date"] == "2025-03-09") {
      e["stamp"] = json::write_stamp(files::stamp_of(st));
      e["taken"] = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
    }
  test::write_file(usage_day_cache_path(), json::dump_compact(*j));
  ASSERT_TRUE(kept_for("2025-03-09"));
  EXPECT_EQ(tokens(), 9000u);
  test::settle_files(reports_dir());
  EXPECT_EQ(tokens(), 9000u);
  EXPECT_TRUE(kept_for("2025-03-09"));
  EXPECT_EQ(load_usage_day_cache().at("2025-03-09").sums.usage->tokens.output, 9000u);
}

// A session that ended before midnight while its subagent ran on: the
// subagent's tokens after midnight count on the next day, in its total, its
// project's row and its agent's row, though the session wrote nothing of its
// own that day; and they stay there once the days are stored.
TEST(UsageReportFiles, SubagentTokensAfterTheSessionsLastRequestCountOnTheirDay) {
  fs::path dir = fs::canonical(test::scratch_dir());
  test::isolate_git(dir / "home");
  test::set_env("CODEX_HOME", (dir / "codex").string());
  test::set_env("KELTO_HOME", (dir / "data").string());
  const fs::path app = dir / "work" / "app";
  fs::create_directories(app);
  const fs::path projects = dir / "home" / ".claude" / "projects" / "-work-app";
  Transcript t;
  t.cwd = app.string();
  t.prompt(at("23:40:00", "2025-03-09"), "check everything");
  t.assistant(at("23:41:00", "2025-03-09"), Json::array(), "msg_own", "claude-sonnet-4-5",
              {{"input_tokens", 2005}, {"output_tokens", 0}});
  t.write(projects / "s1.jsonl");
  Transcript sub;
  sub.cwd = app.string();
  sub.assistant(at("23:59:00", "2025-03-09"), Json::array(), "msg_sub1", "claude-haiku-4-5",
                {{"input_tokens", 0}, {"output_tokens", 4}});
  sub.assistant(at("00:30:00"), Json::array(), "msg_sub2", "claude-haiku-4-5",
                {{"input_tokens", 2009}, {"output_tokens", 0}});
  sub.write(projects / "s1" / "subagents" / "agent-a1.jsonl");

  const uint64_t now = *parse_rfc3339_ms("2025-03-12T12:00:00Z");
  std::string first;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "made from the transcripts" : "from the stored days");
    auto r = aggregate_usage(2, "2025-03-10", 0, now);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->days.size(), 2u);
    EXPECT_EQ(r->days[0].usage.tokens.total(), 2009u);
    EXPECT_EQ(r->days[1].date, "2025-03-10");
    EXPECT_EQ(r->days[1].usage.tokens.total(), 2009u);
    EXPECT_EQ(r->days[1].minutes, 0u);
    EXPECT_EQ(r->total.tokens.total(), 4018u);
    ASSERT_EQ(r->by_project.size(), 1u);
    EXPECT_EQ(r->by_project[0].name, "app");
    EXPECT_EQ(r->by_project[0].series_tokens, (std::vector<uint64_t>{2009, 2009}));
    ASSERT_EQ(r->by_agent.size(), 1u);
    EXPECT_EQ(r->by_agent[0].series_tokens, (std::vector<uint64_t>{2009, 2009}));
    EXPECT_TRUE(r->unknown_days.empty());
    if (pass == 0) {
      first = json::dump_compact(write_usage_report(*r));
      EXPECT_TRUE(load_day_report("2025-03-10"));
    } else {
      EXPECT_EQ(json::dump_compact(write_usage_report(*r)), first);
    }
  }
}

// A home with the work trees `app` and `web` and Claude Code's projects
// folder, for the subagent cases below.
struct TwoWorkTrees {
  fs::path dir = fs::canonical(test::scratch_dir());
  fs::path app = dir / "work" / "app", web = dir / "work" / "web";
  fs::path projects = dir / "home" / ".claude" / "projects";
  TwoWorkTrees() {
    test::isolate_git(dir / "home");
    test::set_env("CODEX_HOME", (dir / "codex").string());
    test::set_env("KELTO_HOME", (dir / "data").string());
    fs::create_directories(app);
    fs::create_directories(web);
  }
};

// The same when Claude Code left the session's transcript at its last line
// before midnight (the session was killed while its subagent ran on), and
// for a subagent folder whose session's transcript is gone: each day counts
// the tokens spent on it, made from the transcripts and from stored days.
TEST(UsageReportFiles, SubagentTokensCountOnTheirDayWhenTheSessionsFileIsOldOrGone) {
  const TwoWorkTrees home;
  const fs::path &app = home.app, &web = home.web, &projects = home.projects;
  using test::input_tokens;
  using test::write_left_at;
  Transcript t;
  t.cwd = app.string();
  t.prompt(at("23:40:00", "2025-03-09"), "check everything");
  t.assistant(at("23:41:00", "2025-03-09"), Json::array(), "msg_own", "claude-sonnet-4-5", input_tokens(2005));
  write_left_at(t, projects / "-work-app" / "s1.jsonl", at("23:41:00", "2025-03-09"));
  Transcript sub;
  sub.cwd = app.string();
  sub.assistant(at("00:30:00"), Json::array(), "msg_sub1", "claude-haiku-4-5", input_tokens(2009));
  sub.assistant(at("08:00:00", "2025-03-11"), Json::array(), "msg_sub2", "claude-haiku-4-5", input_tokens(7));
  write_left_at(sub, projects / "-work-app" / "s1" / "subagents" / "agent-a1.jsonl", at("08:00:00", "2025-03-11"));
  Transcript lost;
  lost.cwd = web.string();
  lost.assistant(at("10:00:00", "2025-03-11"), Json::array(), "msg_lost", "claude-haiku-4-5", input_tokens(40));
  write_left_at(lost, projects / "-work-web" / "s2" / "subagents" / "agent-b1.jsonl", at("10:00:00", "2025-03-11"));

  const uint64_t now = *parse_rfc3339_ms("2025-03-12T12:00:00Z");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "made from the transcripts" : "from the stored days");
    auto r = aggregate_usage(3, "2025-03-11", 0, now);
    ASSERT_TRUE(r) << r.error();
    std::vector<std::pair<std::string, uint64_t>> days;
    for (const UsageDay& d : r->days) days.emplace_back(d.date, d.usage.tokens.total());
    EXPECT_EQ(days, (std::vector<std::pair<std::string, uint64_t>>{
                        {"2025-03-09", 2005}, {"2025-03-10", 2009}, {"2025-03-11", 47}}));
    std::map<std::string, std::vector<uint64_t>> rows;
    for (const UsageGroup& g : r->by_project) rows[g.name] = g.series_tokens;
    EXPECT_EQ(rows, (std::map<std::string, std::vector<uint64_t>>{{"app", {2005, 2009, 7}}, {"web", {0, 0, 40}}}));
    ASSERT_EQ(r->by_agent.size(), 1u);
    EXPECT_EQ(r->by_agent[0].series_tokens, (std::vector<uint64_t>{2005, 2009, 47}));
  }
}

// Days stored while a session was found by its own file only are counted
// again by the next usage report, once: the tokens of a subagent that ran
// on past its session's last line and of one whose session's transcript is
// gone reach the day, its agent and its projects, and a later report reads
// the stored day as it was saved.
TEST(UsageReportFiles, DaysStoredBeforeSubagentsWereFoundAreCountedAgainOnce) {
  const TwoWorkTrees home;
  const fs::path &app = home.app, &web = home.web, &projects = home.projects;
  Transcript own;
  own.cwd = app.string();
  own.prompt(at("09:00:00"), "fix it");
  own.assistant(at("09:01:00"), Json::array(), "msg_own", "claude-sonnet-4-5", test::input_tokens(1000));
  test::write_left_at(own, projects / "-work-app" / "s1.jsonl", at("09:01:00"));
  Transcript killed;
  killed.cwd = app.string();
  killed.prompt(at("23:40:00", "2025-03-09"), "check everything");
  killed.assistant(at("23:41:00", "2025-03-09"), Json::array(), "msg_k", "claude-sonnet-4-5", test::input_tokens(5));
  test::write_left_at(killed, projects / "-work-app" / "s2.jsonl", at("23:41:00", "2025-03-09"));

  const uint64_t now = *parse_rfc3339_ms("2025-03-12T12:00:00Z");
  struct Figures {
    std::vector<std::pair<std::string, uint64_t>> days;
    std::map<std::string, std::vector<uint64_t>> projects, agents;
  };
  auto report = [&] {
    Figures f;
    auto r = aggregate_usage(2, "2025-03-10", 0, now);
    EXPECT_TRUE(r) << r.error();
    if (!r) return f;
    for (const UsageDay& d : r->days) f.days.emplace_back(d.date, d.usage.tokens.total());
    for (const UsageGroup& g : r->by_project) f.projects[g.name] = g.series_tokens;
    for (const UsageGroup& g : r->by_agent) f.agents[g.name] = g.series_tokens;
    return f;
  };
  Figures first = report();
  ASSERT_EQ(first.days, (std::vector<std::pair<std::string, uint64_t>>{{"2025-03-09", 5}, {"2025-03-10", 1000}}));
  // Stored by the older rule, with what it found; then the subagents' files.
  for (const char* date : {"2025-03-09", "2025-03-10"}) {
    auto stored = load_day_report(date);
    ASSERT_TRUE(stored);
    stored->digest.usage_counting = 1;
    ASSERT_TRUE(save_day_report(*stored).ok());
  }
  Transcript sub;
  sub.cwd = app.string();
  sub.assistant(at("00:30:00"), Json::array(), "msg_sub1", "claude-haiku-4-5", test::input_tokens(2009));
  test::write_left_at(sub, projects / "-work-app" / "s2" / "subagents" / "agent-a1.jsonl", at("00:30:00"));
  Transcript lost;
  lost.cwd = web.string();
  lost.assistant(at("10:00:00"), Json::array(), "msg_lost", "claude-haiku-4-5", test::input_tokens(40));
  test::write_left_at(lost, projects / "-work-web" / "s3" / "subagents" / "agent-b1.jsonl", at("10:00:00"));

  const Figures recounted{{{"2025-03-09", 5}, {"2025-03-10", 3049}},
                          {{"app", {5, 3009}}, {"web", {0, 40}}},
                          {{"Claude Code", {5, 3049}}}};
  auto expect_recounted = [&](const Figures& f) {
    EXPECT_EQ(f.days, recounted.days);
    EXPECT_EQ(f.projects, recounted.projects);
    EXPECT_EQ(f.agents, recounted.agents);
  };
  expect_recounted(report());
  const fs::path file = reports_dir() / "2025-03-10.json";
  const std::string saved = test::read_file(file);
  EXPECT_EQ(load_day_report("2025-03-10")->digest.usage_counting, kUsageCountingRule);

  // A line the subagent writes now would show in a recount: the stored day
  // is read as it was saved, not counted again.
  sub.assistant(at("00:40:00"), Json::array(), "msg_sub2", "claude-haiku-4-5", test::input_tokens(70000));
  test::write_left_at(sub, projects / "-work-app" / "s2" / "subagents" / "agent-a1.jsonl", at("00:40:00"));
  fs::remove(usage_day_cache_path());
  expect_recounted(report());
  EXPECT_EQ(test::read_file(file), saved);
}
