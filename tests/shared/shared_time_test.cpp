/*
 * Checks the date helpers: UTC dates from milliseconds, day numbers whose out-of-range months and
 * days roll into neighbouring ones, local day windows, date arithmetic, RFC 3339 and offset-text
 * parsing, Korean date labels and a cursor over numeric fields. Zone tests set TZ, read the zone
 * with local_zone and pass it where other tests pass a fixed offset in seconds. They check that
 * each date follows the zone's rule for that date, so adjacent days meet exactly while a day can
 * last 23 or 25 hours.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "shared/time.h"
#include "support.h"

using namespace kelto;

// One hour in milliseconds.
constexpr uint64_t kH = 3600000;

TEST(Time, DatesAndDayNumbers) {
  EXPECT_EQ(ms_to_date(0), "1970-01-01");
  // The last millisecond of the first day is still 1970-01-01.
  EXPECT_EQ(ms_to_date(86400000 - 1), "1970-01-01");
  EXPECT_EQ(ms_to_date(86400000), "1970-01-02");
  EXPECT_EQ(ms_to_date(1709251200000), "2024-03-01");
  EXPECT_EQ(days_from_date(1970, 1, 1), 0);
  // Month 13 rolls into January of the next year, month 0 into December before, and day 0 and day
  // 30 of February 2024 into the neighbouring days.
  EXPECT_EQ(days_from_date(2024, 13, 1), days_from_date(2025, 1, 1));
  EXPECT_EQ(days_from_date(2024, 0, 1), days_from_date(2023, 12, 1));
  EXPECT_EQ(days_from_date(2024, 3, 0), days_from_date(2024, 2, 29));
  EXPECT_EQ(days_from_date(2024, 2, 30), days_from_date(2024, 3, 1));
}

TEST(Time, ParseLocalDay) {
  // UTC midnight of the date. At +9 hours, local midnight falls nine hours earlier in UTC, and the
  // window is 24 hours long.
  uint64_t utc_mid = static_cast<uint64_t>(days_from_date(2024, 3, 10)) * 86400000;
  auto w = parse_local_day("2024-03-10", 9 * 3600);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->start, utc_mid - 9 * kH);
  EXPECT_EQ(w->end, w->start + 24 * kH);
  // Local midnight of 1970-01-01 at +9 hours would come before the epoch, so there is no window.
  // At -5 hours the window runs from hour 5 to hour 29.
  EXPECT_FALSE(parse_local_day("1970-01-01", 9 * 3600));
  EXPECT_EQ(parse_local_day("1970-01-01", 0), (DayWindow{0, 86400000}));
  EXPECT_EQ(parse_local_day("1970-01-01", -5 * 3600), (DayWindow{5 * kH, 29 * kH}));
  // Separators are not checked, and anything after the ten-character date is ignored, so a full
  // timestamp gives the same day.
  EXPECT_TRUE(parse_local_day("2024x03y10", 0));
  EXPECT_EQ(parse_local_day("2024-03-10T12:00:00Z", 0), parse_local_day("2024-03-10", 0));
  // A one-digit month, a two-digit year, a missing day, a non-digit and empty text are rejected.
  for (const char* bad : {"2024-3-10", "24-03-10", "2024-03", "2024-0é-10", ""}) EXPECT_FALSE(parse_local_day(bad, 0)) << bad;
}

TEST(Time, AddDaysAndWeekStart) {
  // Crossing the 2024 leap day works in both directions.
  EXPECT_EQ(add_days("2024-02-28", 1), "2024-02-29");
  EXPECT_EQ(add_days("2024-03-01", -1), "2024-02-29");
  // Stepping before the epoch or unreadable text gives nothing.
  EXPECT_FALSE(add_days("1970-01-01", -1));
  EXPECT_FALSE(add_days("nope", 1));
  // 2024-03-10 goes six days back to 2024-03-04, and that date maps to itself. At the epoch the
  // result stops at 1970-01-01 with offset 0, but there is none at +9 hours.
  EXPECT_EQ(week_start("2024-03-10", 0), "2024-03-04");
  EXPECT_EQ(week_start("2024-03-04", 0), "2024-03-04");
  EXPECT_EQ(week_start("1970-01-01", 0), "1970-01-01");
  EXPECT_FALSE(week_start("1970-01-01", 9 * 3600));
}

TEST(Time, Rfc3339) {
  // A one-digit fraction means 500 ms, and +09:00 is subtracted to reach UTC.
  EXPECT_EQ(parse_rfc3339_ms("2024-01-15T10:20:30.5+09:00"), parse_rfc3339_ms("2024-01-15T01:20:30.500Z"));
  auto base = parse_rfc3339_ms("2024-01-15T10:20:30Z");
  ASSERT_TRUE(base);
  // Digits beyond milliseconds are cut off, not rounded: .123456 adds 123.
  EXPECT_EQ(parse_rfc3339_ms("2024-01-15T10:20:30.123456Z"), *base + 123);
  // An empty fraction and a lowercase z are accepted, and -01:30 adds 90 minutes.
  EXPECT_EQ(parse_rfc3339_ms("2024-01-15T10:20:30.Z"), *base);
  EXPECT_EQ(parse_rfc3339_ms("2024-01-15T10:20:30z"), *base);
  EXPECT_EQ(parse_rfc3339_ms("2024-01-15T10:20:30-01:30"), *base + 90 * 60000);
  // A missing zone, a lowercase t, a space separator, a time before the epoch and an unknown zone
  // letter are rejected.
  for (const char* bad : {"2024-01-15T10:20:30", "2024-01-15t10:20:30Z", "2024-01-15 10:20:30Z",
                          "1969-12-31T23:59:59Z", "2024-01-15T10:20:30X"})
    EXPECT_FALSE(parse_rfc3339_ms(bad)) << bad;
}

TEST(Time, UtcOffsetText) {
  // Reads a sign with four digits as hours and minutes, allowing a trailing newline; any other
  // shape gives 0.
  EXPECT_EQ(parse_utc_offset("+0900\n"), 9 * 3600);
  EXPECT_EQ(parse_utc_offset("-0430"), -(4 * 3600 + 30 * 60));
  EXPECT_EQ(parse_utc_offset("+0530"), 5 * 3600 + 30 * 60);
  EXPECT_EQ(parse_utc_offset("+09"), 0);
  EXPECT_EQ(parse_utc_offset(""), 0);
  EXPECT_EQ(parse_utc_offset("+xx00"), 0);
}

TEST(Time, LocalOffsetFollowsTz) {
  test::set_env("TZ", "Asia/Seoul");
  // Uses a POSIX rule with the same +9 hours where the named zone's data is not installed.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Seoul")) test::set_env("TZ", "KST-9");
  EXPECT_EQ(local_utc_offset(), 9 * 3600);
}

TEST(Time, LocalOffsetIsZeroWhenDateCannotStart) {
  // PATH is pointed at a folder with no programs, so the date program cannot start and the offset
  // falls back to 0.
  test::set_env("PATH", (test::scratch_dir() / "empty").string());
  EXPECT_EQ(local_utc_offset(), 0);
}

TEST(Time, DateLabelsAndFields) {
  // An out-of-range day is printed as written, and any text not exactly in YYYY-MM-DD shape is
  // returned unchanged.
  EXPECT_EQ(format_date_label("2024-01-05"), "2024년 1월 5일 (금)");
  EXPECT_EQ(format_date_label("2024-02-30"), "2024년 2월 30일 (금)");
  EXPECT_EQ(format_date_label("2024-01-05T10"), "2024-01-05T10");
  EXPECT_EQ(format_date_label("20240105"), "20240105");
  // Started at 1, the cursor skips the year and yields the month and then the day, then nothing.
  FieldCursor c("2024-03-09", 1);
  EXPECT_EQ(next_time_field(c), 3u);
  EXPECT_EQ(next_time_field(c), 9u);
  EXPECT_FALSE(next_time_field(c));
  // The empty field between the two dashes ends reading after the year.
  FieldCursor bad("2024--x");
  EXPECT_EQ(next_time_field(bad), 2024u);
  EXPECT_FALSE(next_time_field(bad));
}

namespace {

// Dereferences the parse result, so it is only for valid timestamps.
uint64_t utc(const char* text) { return *kelto::parse_rfc3339_ms(text); }

void use_berlin() {
  // The zone by name; its POSIX rule where the zone data is not installed.
  kelto::test::set_env("TZ", std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin") ? "Europe/Berlin"
                                                                                          : "CET-1CEST,M3.5.0,M10.5.0/3");
}

}  // namespace

// The zone's rules for each date, not the offset of the moment of the call:
// a day on which the clock moves is 23 or 25 hours long, and each day
// starts exactly where the one before ends.
TEST(Time, DaysOfTheZoneMeetAcrossClockChanges) {
  use_berlin();
  // The same zone value serves every date below, so each result comes from that date's own rule.
  const int64_t zone = local_zone();
  struct Case {
    const char* date;
    const char* start;
    const char* end;
  } cases[] = {
      {"2026-03-28", "2026-03-27T23:00:00Z", "2026-03-28T23:00:00Z"},
      {"2026-03-29", "2026-03-28T23:00:00Z", "2026-03-29T22:00:00Z"},  // 23 hours
      {"2026-03-30", "2026-03-29T22:00:00Z", "2026-03-30T22:00:00Z"},
      {"2026-10-24", "2026-10-23T22:00:00Z", "2026-10-24T22:00:00Z"},
      {"2026-10-25", "2026-10-24T22:00:00Z", "2026-10-25T23:00:00Z"},  // 25 hours
      {"2026-10-26", "2026-10-25T23:00:00Z", "2026-10-26T23:00:00Z"},
  };
  // Each window's first and last millisecond must both map back to its date.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    auto w = parse_local_day(c.date, zone);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->start, utc(c.start));
    EXPECT_EQ(w->end, utc(c.end));
    EXPECT_EQ(local_date(w->start, zone), c.date);
    EXPECT_EQ(local_date(w->end - 1, zone), c.date);
  }
  // Every day of the year meets the next.
  for (std::string d = "2026-01-01"; d < "2027-01-01"; d = *add_days(d, 1))
    ASSERT_EQ(parse_local_day(d, zone)->end, parse_local_day(*add_days(d, 1), zone)->start) << d;

  // 22:30 UTC on the 28th is 23:30 there: the 28th, and only the 28th.
  const uint64_t late = utc("2026-03-28T22:30:00Z");
  // At +1 hour, 22:30 UTC is 23:30 local, still on the 28th, before the 29th's window opens.
  EXPECT_EQ(local_date(late, zone), "2026-03-28");
  EXPECT_LT(late, parse_local_day("2026-03-29", zone)->start);
  // The offset is one hour before the change and two hours once it has happened.
  EXPECT_EQ(offset_at(late, zone), 3600);
  EXPECT_EQ(offset_at(utc("2026-03-29T01:00:00Z"), zone), 7200);
  EXPECT_EQ(local_today(zone), local_date(now_ms(), zone));
  // A fixed offset is still a plain 24-hour day.
  EXPECT_EQ(parse_local_day("2026-03-29", 3600)->end - parse_local_day("2026-03-29", 3600)->start, 86400000u);
  EXPECT_EQ(offset_at(late, 7200), 7200);
  EXPECT_EQ(local_date(late, 7200), "2026-03-29");
}

// A zone whose clock jumps over midnight: the day starts when the clock
// shows its date first.
TEST(Time, DayWhoseMidnightIsSkippedStartsAtItsFirstMoment) {
  // At the end of the first Sunday of September the clock goes from
  // 23:59:59 straight to 01:00 (as in Chile): -4 before, -3 after.
  test::set_env("TZ", "<-04>4<-03>,M9.1.0/24,M4.1.0/24");
  const int64_t zone = local_zone();
  auto w = parse_local_day("2026-09-07", zone);
  ASSERT_TRUE(w);
  // Midnight at -4 would be 04:00 UTC, and the clock shows 01:00 at -3 at that same instant, so
  // the day starts there. It ends at midnight at -3, 03:00 UTC, which makes it 23 hours long.
  EXPECT_EQ(w->start, utc("2026-09-07T04:00:00Z"));
  EXPECT_EQ(w->end, utc("2026-09-08T03:00:00Z"));
  EXPECT_EQ(local_date(w->start, zone), "2026-09-07");
  EXPECT_EQ(local_date(w->start - 1, zone), "2026-09-06");
  EXPECT_EQ(parse_local_day("2026-09-06", zone)->end, w->start);
}
