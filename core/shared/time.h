// Instants are milliseconds since the epoch; calendar days are proleptic
// Gregorian day counts. "Local" is a zone: a fixed UTC offset in seconds,
// or kZoneRules, the system's time zone by its rules for each date.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelto {

uint64_t now_ms();
std::string ms_to_date(uint64_t ms);
int64_t days_from_date(int64_t year, uint32_t month, uint32_t day);
// The (year, month, day) of a day number.
void civil_from_days(int64_t days, int64_t* year, uint32_t* month, uint32_t* day);

// The system's time zone (TZ, else /etc/localtime) by its own rules, where
// a zone is asked for. Each local day then runs from that date's local
// midnight to the next date's, whatever the offset at the moment of the
// call: across a clock change or a move between zones adjacent days meet
// exactly, so no hour is counted on two days or on none.
inline constexpr int64_t kZoneRules = INT64_MIN;
// The zone every job of the app uses: kZoneRules, with the system's zone
// read again, so a change of zone is seen by the next call.
int64_t local_zone();
// Seconds east of UTC at instant `ms` in `zone` (a fixed offset is itself).
int64_t offset_at(uint64_t ms, int64_t zone);
// The local date of instant `ms` in `zone`; 1970-01-01 when the local time
// lies before the epoch.
std::string local_date(uint64_t ms, int64_t zone);

struct DayWindow {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const DayWindow&) const = default;
};
std::optional<DayWindow> parse_local_day(std::string_view text, int64_t offset_seconds);
// The moment `date`'s clock in `zone` first shows `minutes` after midnight
// or later: by the zone's rules for that date, so on a day that starts at
// 01:00 (its midnight skipped) 09:00 is still 09:00, and a time that a
// clock change skips is reached at the change.
std::optional<uint64_t> local_time_of_day(std::string_view date, uint32_t minutes, int64_t zone);
std::optional<std::string> add_days(std::string_view date, int64_t n);
std::optional<std::string> week_start(std::string_view date, int64_t offset_seconds);
std::optional<uint64_t> parse_rfc3339_ms(std::string_view text);

// Runs `date +%z` (with a short time limit); 0 when that fails.
int64_t local_utc_offset();
// The offset of a `date +%z` output text.
int64_t parse_utc_offset(std::string_view output);

// Local today: the local date of now.
std::string local_today(int64_t offset_seconds);

// Walks the fields of a "-"-split text.
class FieldCursor {
 public:
  explicit FieldCursor(std::string_view text, size_t skip = 0) : text_(text), skip_(skip) {}
  // The next field, or nullopt when none is left. The last possible field
  // (the third of a date) keeps any further "-" when `max_fields` is set.
  std::optional<std::string_view> next_field();
  void set_max_fields(size_t n) { max_fields_ = n; }
  size_t owed_skip() const { return skip_; }
  void clear_skip() { skip_ = 0; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool done_ = false;
  size_t taken_ = 0;
  size_t max_fields_ = 0;  // 0: unlimited
  size_t skip_ = 0;
};

std::optional<int64_t> next_date_field(FieldCursor& cursor);
std::optional<uint32_t> next_time_field(FieldCursor& cursor);

std::string format_date_label(std::string_view text);

}  // namespace kelto
