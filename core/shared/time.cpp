#include "shared/time.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "shared/process.h"
#include "shared/text.h"

namespace kelto {

__extension__ typedef __int128 i128;

namespace {
constexpr int64_t kDayMs = 86400000;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }
}  // namespace

uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void civil_from_days(int64_t z, int64_t* year, uint32_t* month, uint32_t* day) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const uint64_t doe = static_cast<uint64_t>(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const uint64_t d = doy - (153 * mp + 2) / 5 + 1;
  const uint64_t m = mp < 10 ? mp + 3 : mp - 9;
  *year = y + (m <= 2 ? 1 : 0);
  *month = static_cast<uint32_t>(m);
  *day = static_cast<uint32_t>(d);
}

std::string ms_to_date(uint64_t ms) {
  int64_t y;
  uint32_t m, d;
  civil_from_days(static_cast<int64_t>(ms / kDayMs), &y, &m, &d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

int64_t days_from_date(int64_t year, uint32_t month, uint32_t day) {
  // Month and day are deliberately unchecked: month 13 is next January,
  // day 0 the last day of the previous month.
  int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t m = static_cast<int64_t>(month);
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<int64_t>(day) - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

namespace {

// A byte range of `text` read by `parse`; none when the range splits a
// character or runs past the end.
std::optional<std::string_view> field(std::string_view text, size_t from, size_t len) {
  if (from + len > text.size()) return std::nullopt;
  auto boundary = [&](size_t i) { return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80; };
  if (!boundary(from) || !boundary(from + len)) return std::nullopt;
  return text.substr(from, len);
}

}  // namespace

namespace {

// Instants (in seconds) outside this range are not given to the C library:
// its years are an int.
constexpr int64_t kZoneSecondsLimit = int64_t{1} << 45;

// The zone's offset and local day number at second `t`, from the C
// library's zone rules; UTC when it cannot tell.
struct LocalAt {
  int64_t offset = 0;
  int64_t day = 0;
};

LocalAt zone_local_at(int64_t t) {
  LocalAt out;
  struct tm tm{};
  time_t tt = static_cast<time_t>(t);
  if (t > -kZoneSecondsLimit && t < kZoneSecondsLimit && ::localtime_r(&tt, &tm)) out.offset = tm.tm_gmtoff;
  out.day = floor_div(t + out.offset, 86400);
  return out;
}

// The first second whose local date is day `d` or later: the day's local
// midnight, or the moment a clock change skipped it for.
int64_t zone_midnight(int64_t d) {
  const int64_t utc = d * 86400;
  const int64_t guess = utc - zone_local_at(utc - zone_local_at(utc).offset).offset;
  if (zone_local_at(guess).day >= d && zone_local_at(guess - 1).day < d) return guess;
  // No zone is more than a day from UTC: the answer lies in this span.
  int64_t lo = utc - 2 * 86400, hi = utc + 2 * 86400;  // local day of lo < d <= that of hi
  while (hi - lo > 1) {
    int64_t mid = lo + (hi - lo) / 2;
    (zone_local_at(mid).day >= d ? hi : lo) = mid;
  }
  return hi;
}

// Raised each time the zone is read again, so no thread keeps an offset of
// the zone before.
std::atomic<uint64_t> g_zone_generation{0};

// Offsets change on quarter hours: one lookup serves a quarter hour, which
// keeps the per-message callers (hour of use) off the C library's lock.
int64_t zone_offset_cached(uint64_t ms) {
  thread_local uint64_t slot = UINT64_MAX;
  thread_local int64_t offset = 0;
  thread_local uint64_t generation = 0;
  const uint64_t s = ms / 900000;
  const uint64_t g = g_zone_generation.load(std::memory_order_relaxed);
  if (s != slot || g != generation) {
    offset = zone_local_at(static_cast<int64_t>(s * 900)).offset;
    slot = s;
    generation = g;
  }
  return offset;
}

}  // namespace

int64_t local_zone() {
  ::tzset();
  g_zone_generation.fetch_add(1, std::memory_order_relaxed);
  return kZoneRules;
}

int64_t offset_at(uint64_t ms, int64_t zone) { return zone == kZoneRules ? zone_offset_cached(ms) : zone; }

std::string local_date(uint64_t ms, int64_t zone) {
  i128 t = static_cast<i128>(ms) + static_cast<i128>(offset_at(ms, zone)) * 1000;
  if (t < 0) t = 0;
  if (t > static_cast<i128>(UINT64_MAX)) t = UINT64_MAX;
  return ms_to_date(static_cast<uint64_t>(t));
}

std::optional<DayWindow> parse_local_day(std::string_view text, int64_t offset_seconds) {
  if (text.size() < 10) return std::nullopt;
  auto ys = field(text, 0, 4), ms = field(text, 5, 2), ds = field(text, 8, 2);
  if (!ys || !ms || !ds) return std::nullopt;
  auto y = text::parse_i64(*ys);
  auto m = text::parse_u32(*ms);
  auto d = text::parse_u32(*ds);
  if (!y || !m || !d) return std::nullopt;
  const i128 day = days_from_date(*y, *m, *d);
  i128 start, end;
  if (offset_seconds == kZoneRules) {
    if (day * 86400 <= -kZoneSecondsLimit || day * 86400 >= kZoneSecondsLimit) return std::nullopt;
    start = static_cast<i128>(zone_midnight(static_cast<int64_t>(day))) * 1000;
    end = static_cast<i128>(zone_midnight(static_cast<int64_t>(day) + 1)) * 1000;
  } else {
    start = day * kDayMs - static_cast<i128>(offset_seconds) * 1000;
    end = start + kDayMs;
  }
  if (start < 0) return std::nullopt;
  if (end > static_cast<i128>(UINT64_MAX)) return std::nullopt;
  return DayWindow{static_cast<uint64_t>(start), static_cast<uint64_t>(end)};
}

std::optional<uint64_t> local_time_of_day(std::string_view date, uint32_t minutes, int64_t zone) {
  auto w = parse_local_day(date, zone);
  if (!w) return std::nullopt;
  if (zone != kZoneRules) {
    const uint64_t after = uint64_t{minutes} * 60000;
    if (w->start > UINT64_MAX - after) return std::nullopt;
    return w->start + after;
  }
  // The wanted clock reading in local seconds: the day's first second need
  // not show 00:00.
  int64_t t = static_cast<int64_t>(w->start / 1000);
  const int64_t target = floor_div(t + zone_local_at(t).offset, 86400) * 86400 + int64_t{minutes} * 60;
  // Each round moves on to the next change of offset before the time;
  // a day has at most a couple.
  for (int round = 0; round < 8; ++round) {
    const int64_t offset = zone_local_at(t).offset;
    if (t + offset >= target) break;
    const int64_t at = target - offset;
    if (zone_local_at(at).offset == offset) return static_cast<uint64_t>(at) * 1000;
    int64_t lo = t, hi = at;  // lo at `offset`, hi past a change
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (zone_local_at(mid).offset == offset ? lo : hi) = mid;
    }
    t = hi;
  }
  return static_cast<uint64_t>(t) * 1000;
}

std::optional<std::string> add_days(std::string_view date, int64_t n) {
  auto w = parse_local_day(date, 0);
  if (!w) return std::nullopt;
  i128 t = static_cast<i128>(w->start) + static_cast<i128>(n) * kDayMs;
  if (t < 0 || t > static_cast<i128>(UINT64_MAX)) return std::nullopt;
  return ms_to_date(static_cast<uint64_t>(t));
}

std::optional<std::string> week_start(std::string_view date, int64_t offset_seconds) {
  if (!parse_local_day(date, offset_seconds)) return std::nullopt;
  auto w0 = parse_local_day(date, 0);
  int64_t d;
  if (w0) {
    d = static_cast<int64_t>(w0->start / kDayMs);
  } else {
    // The date's own midnight lies before the epoch while the local one
    // does not (a negative offset); recompute the day number directly.
    auto y = text::parse_i64(date.substr(0, 4));
    auto m = text::parse_u32(date.substr(5, 2));
    auto dd = text::parse_u32(date.substr(8, 2));
    d = days_from_date(*y, *m, *dd);
  }
  int64_t index = floor_mod(d + 3, 7);
  int64_t start = (d - index) * kDayMs;
  return ms_to_date(start < 0 ? 0 : static_cast<uint64_t>(start));
}

std::optional<uint64_t> parse_rfc3339_ms(std::string_view s) {
  if (s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto num = [&](size_t from, size_t len) -> std::optional<int64_t> {
    auto f = field(s, from, len);
    if (!f) return std::nullopt;
    return text::parse_i64(*f);
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  size_t i = 19;
  int64_t millis = 0;
  if (s[i] == '.') {
    ++i;
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    std::string frac(s.substr(i, std::min<size_t>(j - i, 3)));
    while (frac.size() < 3) frac.push_back('0');
    millis = (frac[0] - '0') * 100 + (frac[1] - '0') * 10 + (frac[2] - '0');
    i = j;
  }
  if (i >= s.size()) return std::nullopt;
  int64_t offset = 0;
  char z = s[i];
  if (z == 'Z' || z == 'z') {
    offset = 0;
  } else if (z == '+' || z == '-') {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om) return std::nullopt;
    offset = *oh * 3600 + *om * 60;
    if (z == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // Fields are not range-checked; days_from_date takes month/day unsigned,
  // so a negative one cannot be a real timestamp.
  if (*mo < 0 || *d < 0 || *mo > UINT32_MAX || *d > UINT32_MAX) return std::nullopt;
  i128 days = days_from_date(*y, static_cast<uint32_t>(*mo), static_cast<uint32_t>(*d));
  i128 secs = days * 86400 + static_cast<i128>(*h) * 3600 + static_cast<i128>(*mi) * 60 + *se - offset;
  i128 total = secs * 1000 + millis;
  if (total < 0 || total > static_cast<i128>(UINT64_MAX)) return std::nullopt;
  return static_cast<uint64_t>(total);
}

int64_t parse_utc_offset(std::string_view output) {
  std::string decoded = text::lossy_utf8(output);
  std::string_view t = text::trim(decoded);
  bool negative = !t.empty() && t[0] == '-';
  while (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t.size() < 4) return 0;
  auto hs = field(t, 0, 2), ms = field(t, 2, 2);
  if (!hs || !ms) return 0;
  auto h = text::parse_u64(*hs), m = text::parse_u64(*ms);
  if (!h || !m) return 0;
  int64_t off = static_cast<int64_t>(*h) * 3600 + static_cast<int64_t>(*m) * 60;
  return negative ? -off : off;
}

namespace {

int64_t run_date_offset() {
  process::Options opts;
  opts.timeout = std::chrono::milliseconds(2000);
  auto out = process::run({"date", "+%z"}, opts);
  if (!out.started || out.timed_out) return 0;
  return parse_utc_offset(out.out);
}

}  // namespace

int64_t local_utc_offset() {
  // Starting `date` costs a process start, about 20 ms, and several callers
  // ask for every command; the offset moves only when the zone or its
  // daylight time does, so one answer serves for a minute (or until TZ
  // changes).
  static std::mutex m;
  static std::optional<std::chrono::steady_clock::time_point> at;
  static std::string tz;
  static int64_t offset = 0;
  const char* env = std::getenv("TZ");
  std::string tz_now = env ? std::string("=") + env : std::string();
  auto now = std::chrono::steady_clock::now();
  std::lock_guard l(m);
  if (!at || now - *at >= std::chrono::minutes(1) || tz_now != tz) {
    offset = run_date_offset();
    at = now;
    tz = std::move(tz_now);
  }
  return offset;
}

std::string local_today(int64_t offset_seconds) { return local_date(now_ms(), offset_seconds); }

std::optional<std::string_view> FieldCursor::next_field() {
  if (done_) return std::nullopt;
  ++taken_;
  if (max_fields_ != 0 && taken_ >= max_fields_) {
    done_ = true;
    return text_.substr(pos_);
  }
  size_t j = text_.find('-', pos_);
  if (j == std::string_view::npos) {
    done_ = true;
    return text_.substr(pos_);
  }
  std::string_view f = text_.substr(pos_, j - pos_);
  pos_ = j + 1;
  return f;
}

std::optional<int64_t> next_date_field(FieldCursor& cursor) {
  auto f = cursor.next_field();
  if (!f) return std::nullopt;
  return text::parse_i64(*f);
}

std::optional<uint32_t> next_time_field(FieldCursor& cursor) {
  for (size_t k = cursor.owed_skip(); k > 0; --k)
    if (!cursor.next_field()) {
      cursor.clear_skip();
      return std::nullopt;
    }
  cursor.clear_skip();
  auto f = cursor.next_field();
  if (!f) return std::nullopt;
  return text::parse_u32(*f);
}

std::string format_date_label(std::string_view text) {
  FieldCursor c(text);
  c.set_max_fields(3);
  auto y = next_date_field(c), m = next_date_field(c), d = next_date_field(c);
  if (!y || !m || !d) return std::string(text);
  static const char* kDays[] = {"일", "월", "화", "수", "목", "금", "토"};
  // Out-of-range month and day follow days_from_date's arithmetic.
  int64_t days = days_from_date(*y, static_cast<uint32_t>(*m), static_cast<uint32_t>(*d));
  return fmt::format("{}년 {}월 {}일 ({})", *y, *m, *d, kDays[floor_mod(days + 4, 7)]);
}

}  // namespace kelto
