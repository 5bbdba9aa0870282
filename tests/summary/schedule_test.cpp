// When automatic reports are due, what their notifications say, and where a
// click on one leads.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "settings.h"
#include "support.h"
#include "shared/time.h"
#include "summary/schedule.h"

using namespace kelto;

namespace {

constexpr int64_t KST = 9 * 3600;

// The instant of a local wall-clock time at a UTC offset.
uint64_t local_ms(int64_t y, uint32_t mo, uint32_t d, int64_t h, int64_t mi, int64_t offset = 0) {
  // Builds the instant in milliseconds: the date's day count times 86,400,000, plus the wall-clock
  // minutes times 60,000, minus the offset in seconds times 1000. For example, 09:00 at KST gives
  // 540 × 60,000 = 32,400,000 ms, which the 32,400 s offset cancels, so the result is that date's
  // midnight UTC.
  return static_cast<uint64_t>(days_from_date(y, mo, d) * 86400000 + (h * 60 + mi) * 60000 - offset * 1000);
}

// Joins each period's key with single spaces and no leading space, so a case can compare the whole
// candidate list as one string such as "day:… week:… month:…".
std::string keys_of(const std::vector<ReportPeriod>& ps) {
  std::string out;
  for (const auto& p : ps) out += (out.empty() ? "" : " ") + period_key(p);
  return out;
}

}  // namespace

// Hour and minute are each read as one or more ASCII digits, with at most one leading plus and any
// number of leading zeros. The result is minutes since midnight, so "7:05" gives 7 × 60 + 5 = 425.
// An hour of 24 or more, a minute of 60 or more, surrounding spaces, a third field, a missing
// field and a value past 64 bits all give no time.
TEST(ScheduleTime, LooseReadingOfTheChosenTime) {
  struct Case {
    const char* text;
    std::optional<uint32_t> minutes;
  };
  const Case cases[] = {
      {"18:00", 1080},
      {"00:00", 0},
      {"23:59", 1439},
      {"7:05", 425},
      {"07:05", 425},
      {"7:5", 425},
      {"+7:05", 425},
      {"+7:+5", 425},
      {"0000000000000000000000007:00", 420},
      {"24:00", std::nullopt},
      {"7:60", std::nullopt},
      {"", std::nullopt},
      {" 7:00", std::nullopt},
      {"7:00 ", std::nullopt},
      {"7:00:00", std::nullopt},
      {"-1:00", std::nullopt},
      {"a:b", std::nullopt},
      {"+:00", std::nullopt},
      {"7:-", std::nullopt},
      {"++7:00", std::nullopt},
      {"7", std::nullopt},
      {"7:", std::nullopt},
      {":30", std::nullopt},
      {"18446744073709551616:00", std::nullopt},
      {"7:18446744073709551615", std::nullopt},
      {"７:00", std::nullopt},  // a full-width digit is no digit
  };
  // The streamed text names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(parse_schedule_time(c.text), c.minutes) << c.text;
}

// The settings check keeps its own, stricter form: what the scheduler
// still reads from a hand-edited file is refused before it is stored.
TEST(ScheduleTime, StricterThanTheSettingsCheck) {
  // The scheduler reads both of these, but the settings check refuses a one-digit hour or minute.
  for (const char* text : {"7:5", "7:05"}) {
    Settings s;
    s.auto_summary_at = text;
    EXPECT_FALSE(validate_settings(s).ok()) << text;
    EXPECT_TRUE(parse_schedule_time(text)) << text;
  }
  // A two-digit hour and minute pass both readers.
  Settings s;
  s.auto_summary_at = "07:05";
  EXPECT_TRUE(validate_settings(s).ok());
}

// Candidates come as day, week, month. The day is today once its local clock has reached the
// chosen time, otherwise yesterday. The week is the last Monday-started week whose following
// Monday has reached the time, and the month is the last month whose following first day has. So
// on Sunday 2026-03-01 at 08:00 the day is 02-28 and the month is 2026-01; at 09:00 they become
// 03-01 and 2026-02.
TEST(ScheduleCandidates, DayWeekAndMonthAroundTheChosenTime) {
  struct Case {
    const char* what;
    uint64_t now;
    int64_t offset;
    uint32_t at;
    const char* keys;
  };
  // Chosen times in minutes since midnight: 1080 and 540.
  const uint32_t six_pm = 18 * 60, nine_am = 9 * 60;
  const Case cases[] = {
      // Saturday 2026-03-07: before the time yesterday, at it today.
      {"sat 17:59", local_ms(2026, 3, 7, 17, 59), 0, six_pm, "day:2026-03-06 week:2026-02-23 month:2026-02"},
      {"sat 18:00", local_ms(2026, 3, 7, 18, 0), 0, six_pm, "day:2026-03-07 week:2026-02-23 month:2026-02"},
      // Monday 2026-03-09: last week becomes due at the time.
      {"mon 08:00", local_ms(2026, 3, 9, 8, 0), 0, nine_am, "day:2026-03-08 week:2026-02-23 month:2026-02"},
      {"mon 09:00", local_ms(2026, 3, 9, 9, 0), 0, nine_am, "day:2026-03-09 week:2026-03-02 month:2026-02"},
      // Sunday 2026-03-01: last month becomes due at the time.
      {"1st 08:00", local_ms(2026, 3, 1, 8, 0), 0, nine_am, "day:2026-02-28 week:2026-02-16 month:2026-01"},
      {"1st 09:00", local_ms(2026, 3, 1, 9, 0), 0, nine_am, "day:2026-03-01 week:2026-02-16 month:2026-02"},
      // New year's day, a Thursday.
      {"jan 1 08:00", local_ms(2026, 1, 1, 8, 0), 0, nine_am, "day:2025-12-31 week:2025-12-22 month:2025-11"},
      {"jan 1 09:30", local_ms(2026, 1, 1, 9, 30), 0, nine_am, "day:2026-01-01 week:2025-12-22 month:2025-12"},
      // Local days at UTC+9: 09:00 in Seoul is midnight UTC.
      {"kst 08:59", local_ms(2026, 3, 7, 8, 59, KST), KST, nine_am, "day:2026-03-06 week:2026-02-23 month:2026-02"},
      {"kst 09:00", local_ms(2026, 3, 7, 9, 0, KST), KST, nine_am, "day:2026-03-07 week:2026-02-23 month:2026-02"},
      // Midnight as the time: today is due from its first moment.
      {"midnight", local_ms(2026, 3, 7, 0, 0), 0, 0, "day:2026-03-07 week:2026-02-23 month:2026-02"},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_of(schedule_candidates(c.now, c.offset, c.at)), c.keys) << c.what;
}

// By the zone's rules: the chosen time is that clock reading of the date,
// also on a day whose midnight the clock skips (the day starts at 01:00)
// and on days the clock moves later in the day; a reading the clock jumps
// over is reached at the jump.
TEST(ScheduleCandidates, TheChosenTimeOfTheDateByTheZonesRules) {
  struct Case {
    const char* zone;
    const char* date;
    uint32_t at;
    const char* due;  // UTC
  };
  // In minutes since midnight, as local_time_of_day and schedule_candidates take it.
  const uint32_t nine_am = 9 * 60;
  const Case cases[] = {
      // Midnight skipped: the clock goes from 23:59:59 to 01:00.
      {"America/Santiago", "2026-09-06", nine_am, "2026-09-06T12:00:00Z"},
      {"Asia/Beirut", "2026-03-29", nine_am, "2026-03-29T06:00:00Z"},
      {"America/Havana", "2026-03-08", nine_am, "2026-03-08T13:00:00Z"},
      // A time in the skipped hour: at the skip, the day's first moment.
      {"America/Santiago", "2026-09-06", 30, "2026-09-06T04:00:00Z"},
      // The clock moving at 02:00 or 03:00: a time after it, in the hour it
      // skips, and in the hour it runs twice (the first time).
      {"Europe/Berlin", "2026-03-29", nine_am, "2026-03-29T07:00:00Z"},
      {"Europe/Berlin", "2026-03-29", 2 * 60 + 30, "2026-03-29T01:00:00Z"},
      {"Europe/Berlin", "2026-10-25", nine_am, "2026-10-25T08:00:00Z"},
      {"Europe/Berlin", "2026-10-25", 2 * 60 + 30, "2026-10-25T00:30:00Z"},
      {"Europe/Berlin", "2026-10-26", nine_am, "2026-10-26T08:00:00Z"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.zone) + " " + c.date + " " + std::to_string(c.at);
    // These cases need the system's zone database. Without it the case records a failure instead
    // of passing unchecked.
    if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + c.zone)) {
      ADD_FAILURE() << "zone data missing (tzdata): " << c.zone;
      continue;
    }
    // local_zone reads the zone from TZ, so the variable must be set before it is called. Its
    // result is what the calls below take as the zone.
    test::set_env("TZ", c.zone);
    const int64_t zone = local_zone();
    const uint64_t due = *parse_rfc3339_ms(c.due);
    // The due instant is the date's chosen clock reading under the zone's rules. In Berlin on
    // 2026-03-29 the reading 02:30 is skipped, so it is reached at the jump: 02:00 CET, which is
    // 01:00 UTC.
    EXPECT_EQ(local_time_of_day(c.date, c.at, zone), due) << what;
    // The first 14 characters are "day:" plus the 10-character date, so only the day key is
    // compared. At the due instant the day is the date itself.
    EXPECT_EQ(keys_of(schedule_candidates(due, zone, c.at)).substr(0, 14), std::string("day:") + c.date) << what;
    // One millisecond before the due instant, the day is still the previous date.
    EXPECT_EQ(keys_of(schedule_candidates(due - 1, zone, c.at)).substr(0, 14), "day:" + *add_days(c.date, -1))
        << what;
  }
}

// At 08:00 on 1970-01-01, before a 09:00 time, yesterday would fall in 1969, and the earlier week
// and month would too.
TEST(ScheduleCandidates, NothingBeforeTheEpoch) {
  // On 1970-01-01 before the time there is no yesterday, no earlier week
  // and no earlier month to make.
  auto ps = schedule_candidates(local_ms(1970, 1, 1, 8, 0), 0, 9 * 60);
  // Keys are zero-padded ISO dates, so string order is date order and every key must sort at or
  // after January 1970.
  for (const auto& p : ps) EXPECT_GE(p.key, std::string("1970-01")) << period_key(p);
  EXPECT_EQ(keys_of(ps).find("day:1969"), std::string::npos);
}

TEST(ScheduleCandidates, EachKindTakenOncePerRunInOrder) {
  // Candidates in the order schedule_candidates yields them.
  const std::vector<ReportPeriod> cs{{ReportKind::day, "2026-03-07"},
                                     {ReportKind::week, "2026-02-23"},
                                     {ReportKind::month, "2026-02"}};
  // Keys of the periods already tried in this run.
  std::set<std::string> attempted;
  // The unary plus applied to this capture-less lambda below turns it into a plain function
  // pointer.
  auto none = [](const ReportPeriod&) { return false; };
  std::vector<std::string> taken;
  while (auto p = take_next_due(cs, attempted, +none)) taken.push_back(period_key(*p));
  EXPECT_EQ(taken, (std::vector<std::string>{"day:2026-03-07", "week:2026-02-23", "month:2026-02"}));
  EXPECT_EQ(attempted.size(), 3u);

  // A day made by hand counts as done; the others go on.
  attempted.clear();
  // A done period is skipped without being recorded as attempted, as the next lines check.
  auto day_done = [](const ReportPeriod& p) { return p.kind == ReportKind::day; };
  auto p = take_next_due(cs, attempted, +day_done);
  ASSERT_TRUE(p);
  EXPECT_EQ(period_key(*p), "week:2026-02-23");
  EXPECT_FALSE(attempted.count("day:2026-03-07"));
}

// A day key that reads as a date, even loosely like "+3", is shown as month and day, with the
// today wording when the key equals today's string. Otherwise the yesterday wording is used, so
// "x" as today gives the yesterday form. A key that does not read as a full date, such as 2026-03,
// one with an extra field, or a day of 2^32, is shown raw. A week label ignores its key, and a
// month label drops the leading zero.
TEST(SummaryLabel, ShortNamesOfPeriods) {
  struct Case {
    ReportKind kind;
    const char* key;
    const char* today;
    const char* label;
  };
  const Case cases[] = {
      {ReportKind::day, "2026-03-07", "2026-03-07", "3월 7일 오늘 요약"},
      {ReportKind::day, "2026-03-07", "2026-03-08", "3월 7일 어제 요약"},
      {ReportKind::day, "2026-12-31", "2027-01-01", "12월 31일 어제 요약"},
      {ReportKind::day, "2026-+3-+07", "2026-03-07", "3월 7일 어제 요약"},
      {ReportKind::day, "2026-03", "2026-03", "2026-03 오늘 요약"},
      {ReportKind::day, "2026-03-07-1", "2026-03-07", "2026-03-07-1 어제 요약"},
      {ReportKind::day, "2026-03-4294967296", "x", "2026-03-4294967296 어제 요약"},
      {ReportKind::week, "2026-03-02", "2026-03-09", "지난주 요약"},
      {ReportKind::month, "2026-03", "2026-04-01", "3월 요약"},
      {ReportKind::month, "2026-12", "2027-01-01", "12월 요약"},
      {ReportKind::month, "2026-10", "2026-11-01", "10월 요약"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_label({c.kind, c.key}, c.today), c.label) << c.key;
}

// An error takes precedence over a headline: the fixed failure title is used, and the body is the
// label, followed by the first sentence of the usage-limit message after ": ". The other error
// shown gives the label alone.
TEST(SummaryNotification, OutcomeTexts) {
  const std::string label = "3월 7일 오늘 요약";
  auto limit = outcome_notification(label, "Claude Code 사용 한도에 걸렸습니다. 5시간 뒤에 다시 해 주세요", "x");
  ASSERT_TRUE(limit);
  EXPECT_EQ(*limit, (NotificationText{"요약을 만들지 못했어요", "3월 7일 오늘 요약: Claude Code 사용 한도에 걸렸습니다"}));

  // The second argument is the error and the third the headline.
  auto failed = outcome_notification(label, "claude를 찾을 수 없습니다", std::nullopt);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (NotificationText{"요약을 만들지 못했어요", label}));

  // On success the label becomes the title and the headline the body.
  auto made = outcome_notification("지난주 요약", std::nullopt, "세 프로젝트를 마감한 주");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (NotificationText{"지난주 요약", "세 프로젝트를 마감한 주"}));

  EXPECT_FALSE(outcome_notification(label, std::nullopt, std::nullopt));
}

// Compared as exact strings, so field order and the absence of spaces are part of what is tested.
TEST(SummaryEvents, PayloadsInTheirOrder) {
  EXPECT_EQ(serialize_auto_summary_done(true, 1234, ReportKind::day, "2026-03-07"),
            R"({"ok":true,"duration_ms":1234,"kind":"day","key":"2026-03-07"})");
  EXPECT_EQ(serialize_open_report_event(ReportKind::month, "2026-02"), R"({"kind":"month","key":"2026-02"})");
  EXPECT_EQ(serialize_notification_opened_event(ReportKind::week, "obsidian"), R"({"kind":"week","target":"obsidian"})");
  EXPECT_EQ(serialize_mirror_progress(3, 40), R"({"done":3,"total":40})");
}

// Gives the path relative to the folder, matching whole components only. Repeated or trailing
// slashes and "." are tolerated, while a ".." that climbs out, a sibling sharing a name prefix,
// and relative against absolute all give none. Equal paths give an empty rest.
TEST(PathBelow, WholeComponentsOnly) {
  struct Case {
    const char* folder;
    const char* path;
    std::optional<std::string> rest;
  };
  const Case cases[] = {
      {"/Users/u/Vault", "/Users/u/Vault/kelto/daily/x.md", "kelto/daily/x.md"},
      {"/Users/u/Vault", "/Users/u/Vault", ""},
      {"/Users/u/Vault/", "/Users/u/Vault//kelto/", "kelto"},
      {"/Users/u/./Vault", "/Users/u/Vault/a", "a"},
      {"/Users/u/Vault", "/Users/u/Vault2/a", std::nullopt},
      {"/Users/u/Vault", "/Users/u/Vau", std::nullopt},
      {"/Users/u/Vault", "/Users/u/Vault/../Other/a", std::nullopt},
      {"/Users/u/Vault", "Users/u/Vault/a", std::nullopt},
      {"Vault", "/Vault/a", std::nullopt},
      {"/", "/a/b", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_below(c.folder, c.path), c.rest) << c.folder << " | " << c.path;
}

TEST(NotificationClick, ObsidianOnlyWhenEveryPieceHolds) {
  // The first field is the vault id that the obsidian_vault setting names; the last is its folder
  // on disk.
  const std::vector<ObsidianVault> vaults{{"zzz", "Other", "/Users/u/Other"}, {"abc", "Vault", "/Users/u/Vault"}};
  Settings base;
  base.notify_open = "obsidian";
  base.obsidian_vault = "abc";
  base.mirror_dir = "/Users/u/Vault/kelto";
  base.mirror_daily = "daily";
  base.mirror_weekly = "weekly";
  // An empty monthly pattern puts month notes directly in the mirror folder.
  base.mirror_monthly = "";

  struct Case {
    const char* what;
    std::function<void(Settings&)> change;
    std::vector<ObsidianVault> listed;
    ReportKind kind;
    const char* key;
    std::optional<std::string> link;
  };
  auto same = [](Settings&) {};
  // A link needs the vault id URL-encoded and the note's path relative to the vault, with each
  // slash as %2F and no extension. A week note is named by its ISO week, so Monday 2026-03-02
  // gives 2026-W10.
  const Case cases[] = {
      {"day note", same, vaults, ReportKind::day, "2026-03-07", "obsidian://open?vault=abc&file=kelto%2Fdaily%2F2026-03-07"},
      {"week note by its ISO week", same, vaults, ReportKind::week, "2026-03-02",
       "obsidian://open?vault=abc&file=kelto%2Fweekly%2F2026-W10"},
      {"month note with no folder pattern", same, vaults, ReportKind::month, "2026-03",
       "obsidian://open?vault=abc&file=kelto%2F2026-03"},
      {"trailing slashes", [](Settings& s) { s.mirror_dir = "/Users/u/Vault/kelto/"; }, vaults, ReportKind::day,
       "2026-03-07", "obsidian://open?vault=abc&file=kelto%2Fdaily%2F2026-03-07"},
      {"mirror is the vault itself", [](Settings& s) { s.mirror_dir = "/Users/u/Vault"; }, vaults, ReportKind::day,
       "2026-03-07", "obsidian://open?vault=abc&file=daily%2F2026-03-07"},
      {"vault id with a space",
       [](Settings& s) { s.obsidian_vault = "my vault"; }, {{"my vault", "Vault", "/Users/u/Vault"}}, ReportKind::day,
       "2026-03-07", "obsidian://open?vault=my%20vault&file=kelto%2Fdaily%2F2026-03-07"},
      {"the app is chosen", [](Settings& s) { s.notify_open = "kelto"; }, vaults, ReportKind::day, "2026-03-07",
       std::nullopt},
      {"no vault connected", [](Settings& s) { s.obsidian_vault.reset(); }, vaults, ReportKind::day, "2026-03-07",
       std::nullopt},
      {"vault gone from Obsidian's list", same, {vaults[0]}, ReportKind::day, "2026-03-07", std::nullopt},
      {"no mirror folder", [](Settings& s) { s.mirror_dir.reset(); }, vaults, ReportKind::day, "2026-03-07",
       std::nullopt},
      {"mirror outside the vault", [](Settings& s) { s.mirror_dir = "/Users/u/Notes"; }, vaults, ReportKind::day,
       "2026-03-07", std::nullopt},
      {"a name that only starts like the vault", [](Settings& s) { s.mirror_dir = "/Users/u/Vault2/kelto"; }, vaults,
       ReportKind::day, "2026-03-07", std::nullopt},
      {"a folder that climbs out", [](Settings& s) { s.mirror_dir = "/Users/u/Vault/../Notes"; }, vaults,
       ReportKind::day, "2026-03-07", std::nullopt},
      {"a pattern that climbs out", [](Settings& s) { s.mirror_daily = "../../Notes"; }, vaults, ReportKind::day,
       "2026-03-07", std::nullopt},
      {"a week key that is no day", same, vaults, ReportKind::week, "2026-13-40", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the base, so one case's change never reaches the next.
    Settings s = base;
    c.change(s);
    EXPECT_EQ(decide_click(s, c.listed, c.kind, c.key).obsidian_link, c.link) << c.what;
  }
}
