// The usage report's sums of stored days, kept beside the reports so that a
// report over a year of stored days reads one small file, not 365 reports.

#include <sys/stat.h>

#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "digest/digest_members.h"
#include "digest/usage.h"
#include "json_fast.h"
#include "reports/reports.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/stamp_json.h"
#include "shared/stamped.h"
#include "stamped_cache.h"
#include "summary/summary_usage.h"
#include "summary/summary_usage_run.h"

namespace kelto {

namespace {

// Sums priced with another table are of no use: the stored reports are
// repriced when read, and their files rewritten.
const std::string& cache_version() {
  static const std::string v = [] {
    std::string rows;
    for (auto table : {exact_prices(), prefix_prices()}) {
      for (const PriceRow& p : table)
        rows += fmt::format("{}:{}:{}:{}:{}:{};", p.name, p.input, p.output, p.cache_read, p.cache_write_5m,
                            p.cache_write_1h);
      rows += '|';
    }
    // Version 2 kept sums whose report's stamp was not settled (see
    // json::stamp_settled); version 3 kept the sums of days whose hours an
    // earlier repricing emptied, which reading their reports now rebuilds;
    // version 4 kept those of days emptied because a request mixed models,
    // which now come back from their sessions: such a file is rebuilt. The
    // sums of days counted by an older usage rule are of no use either:
    // the stored day is counted again when read.
    return fmt::format("usage-days 5 {} {:016x} {}", kPricesAsOf, std::hash<std::string>{}(rows), kUsageCountingRule);
  }();
  return v;
}

// One process writes the file at a time.
std::mutex g_cache_mu;

json::Json write_rows(const std::vector<std::pair<std::string, Usage>>& rows) {
  json::Json a = json::Json::array();
  for (const auto& [name, u] : rows) a.push_back(json::Json::array({name, write_usage(u)}));
  return a;
}

bool read_rows(const json::Json* v, std::vector<std::pair<std::string, Usage>>& out) {
  if (!v || !v->is_array()) return false;
  for (const json::Json& row : *v) {
    if (!row.is_array() || row.size() != 2 || !row[0].is_string()) return false;
    auto u = read_usage(row[1]);
    if (!u) return false;
    out.emplace_back(row[0].get<std::string>(), std::move(*u));
  }
  return true;
}

void write_entry(const UsageDayEntry& e, json::Json& j) {
  j["start"] = e.start;
  j["end"] = e.end;
  j["has_projects"] = e.sums.has_projects;
  j["active_minutes"] = e.sums.active_minutes;
  j["usage"] = e.sums.usage ? write_usage(*e.sums.usage) : json::Json(nullptr);
  j["projects"] = write_rows(e.sums.projects);
  j["agents"] = write_rows(e.sums.agents);
  j["scratch"] = write_rows(e.sums.scratch);
}

bool read_entry(const json::Json& j, UsageDayEntry& e) {
  const json::Json* start = json::member(j, "start");
  const json::Json* end = json::member(j, "end");
  const json::Json* minutes = json::member(j, "active_minutes");
  const json::Json* usage = json::member(j, "usage");
  if (!json::read_bool(j, "has_projects", e.sums.has_projects) || !start || !end || !minutes || !usage) return false;
  auto from = json::as_u64(*start);
  auto to = json::as_u64(*end);
  auto m = json::as_u64(*minutes);
  if (!from || !to || !m) return false;
  e.start = *from;
  e.end = *to;
  e.sums.active_minutes = *m;
  if (!usage->is_null()) {
    auto day = read_usage(*usage);
    if (!day) return false;
    e.sums.usage = std::move(*day);
  }
  return read_rows(json::member(j, "projects"), e.sums.projects) && read_rows(json::member(j, "agents"), e.sums.agents) &&
         read_rows(json::member(j, "scratch"), e.sums.scratch);
}

// The same reading through simdjson.
namespace fast {

using simdjson::dom::element;

std::optional<uint64_t> u64(element e) { return json::SimdView(e).u64(); }

std::optional<element> member(element o, std::string_view key) {
  element m;
  if (o.at_key(key).get(m)) return std::nullopt;
  return m;
}

std::optional<Usage> usage(element e) {
  auto u = json::read_record<Usage>(json::SimdView(e), json::read_members<Usage, json::SimdView>);
  if (!u) return std::nullopt;
  return std::move(u).value();
}

bool read_rows(std::optional<element> v, std::vector<std::pair<std::string, Usage>>& out) {
  simdjson::dom::array rows;
  if (!v || v->get_array().get(rows)) return false;
  for (element row : rows) {
    simdjson::dom::array pair;
    std::string_view name;
    if (row.get_array().get(pair) || pair.size() != 2 || pair.at(0).get_string().get(name)) return false;
    auto u = usage(pair.at(1).value_unsafe());
    if (!u) return false;
    out.emplace_back(std::string(name), std::move(*u));
  }
  return true;
}

// As read_entry: a flag that is absent keeps its default.
bool read_entry(element j, UsageDayEntry& e) {
  if (auto b = member(j, "has_projects")) {
    if (b->get_bool().get(e.sums.has_projects)) return false;
  }
  auto start = member(j, "start");
  auto end = member(j, "end");
  auto minutes = member(j, "active_minutes");
  auto day = member(j, "usage");
  if (!start || !end || !minutes || !day) return false;
  auto from = u64(*start);
  auto to = u64(*end);
  auto m = u64(*minutes);
  if (!from || !to || !m) return false;
  e.start = *from;
  e.end = *to;
  e.sums.active_minutes = *m;
  if (!day->is_null()) {
    auto u = usage(*day);
    if (!u) return false;
    e.sums.usage = std::move(*u);
  }
  return read_rows(member(j, "projects"), e.sums.projects) && read_rows(member(j, "agents"), e.sums.agents) &&
         read_rows(member(j, "scratch"), e.sums.scratch);
}

}  // namespace fast

const StampedCacheFile<UsageDayEntry>& cache_file() {
  static const StampedCacheFile<UsageDayEntry> file(cache_version(), {"days", "date", read_entry, fast::read_entry, write_entry});
  return file;
}

}  // namespace

fs::path usage_day_cache_path() { return data_dir() / "usage-days.cache"; }

UsageDayCache load_usage_day_cache() { return cache_file().load<UsageDayCache>(usage_day_cache_path()); }

void store_usage_day_cache(const UsageDayCache& fresh) {
  std::lock_guard lock(g_cache_mu);
  UsageDayCache all = load_usage_day_cache();
  for (const auto& [date, e] : fresh) all.insert_or_assign(date, e);
  // Entries of report files that are gone would only grow the file.
  std::erase_if(all, [](const auto& entry) {
    auto path = day_report_path(entry.first);
    struct stat st;
    return !path || ::stat(path->c_str(), &st) != 0;
  });
  // A cache that cannot be written only costs the next report its speed,
  // and one a power cut tore reads as empty and is written anew: it is not
  // flushed to the disk (its two waits were the last of a cold report's).
  // Through replace_file all the same: a link stays a link, and a file
  // keeps its permissions.
  (void)files::replace_file(usage_day_cache_path(), cache_file().text(all), 0666, {}, nullptr, files::Sync::none);
}

namespace usage_run {

std::optional<files::FileStamp> day_file_stamp(const std::string& date) {
  auto path = day_report_path(date);
  if (!path) return std::nullopt;
  return regular_file_stamp(*path);
}

KeptDays::KeptDays(int64_t offset_seconds) : offset_seconds_(offset_seconds), kept_(load_usage_day_cache()) {}

// The window the day runs in now: across a clock change or a move to
// another zone an entry taken for another window is of no use.
std::optional<DayUsageSums> KeptDays::find(const std::string& date, const files::FileStamp& now) const {
  const std::optional<DayWindow> window = parse_local_day(date, offset_seconds_);
  auto it = kept_.find(date);
  if (!window || it == kept_.end() || !it->second.still_holds(now, *window)) return std::nullopt;
  return it->second.sums;
}

// The stamp of the file a day was written to as this report saved it: a
// file at the day's name with that very stamp is the one written (the same
// file, untouched since), so took() needs neither to read it back nor to
// write the records out once more. A day saved without a stamp has none.
void KeptDays::saved(const std::string& date, const std::optional<files::FileStamp>& written) {
  std::lock_guard l(mu_);
  if (written)
    saved_.insert_or_assign(date, *written);
  else
    saved_.erase(date);
}

// Kept only when the file holds exactly these records, unchanged since
// before the day was asked for (or since it was saved now): the same file
// then gives the same records again.
void KeptDays::took(const std::string& date, const std::optional<files::FileStamp>& before, const Report& made,
                    const DayUsageSums& sums) {
  const std::optional<DayWindow> window = parse_local_day(date, offset_seconds_);
  if (!window) return;
  const int64_t moment = json::stamp_moment();
  std::optional<files::FileStamp> after = day_file_stamp(date);
  if (!after || (before && !(*before == *after))) return;
  std::optional<files::FileStamp> saved;
  {
    std::lock_guard l(mu_);
    if (auto it = saved_.find(date); it != saved_.end()) {
      saved = it->second;
      saved_.erase(it);
    }
  }
  std::optional<size_t> hash;
  bool holds = false;
  if (saved) {
    holds = *saved == *after;
  } else {
    // Not saved now (the stored report was kept), or saved without a
    // stamp: the file is compared with the records themselves.
    auto bytes = files::read_file(*day_report_path(date));
    holds = bytes && *bytes == serialize_report(made) && day_file_stamp(date) == after;
    if (holds) hash = std::hash<std::string>{}(*bytes);
  }
  if (!holds) return;
  UsageDayEntry entry;
  entry.stamp = *after;
  entry.taken = moment;
  entry.start = window->start;
  entry.end = window->end;
  entry.sums = sums;
  std::lock_guard l(mu_);
  if (entry.settled())
    fresh_[date] = std::move(entry);
  else
    unsettled_[date] = Unsettled{std::move(entry), hash};
}

// Sums taken while their file's stamp was not settled (most often a file
// this report has just saved) are kept only once it is, if the file then
// still has the stamp they were taken with and, for a file this report did
// not write, still holds the bytes they were taken from.
void KeptDays::store() {
  std::lock_guard l(mu_);
  for (auto& [date, u] : unsettled_) {
    const int64_t moment = json::stamp_moment();
    std::optional<files::FileStamp> stamp = day_file_stamp(date);
    if (!stamp || !(*stamp == u.entry.stamp) || !json::stamp_settled(*stamp, moment)) continue;
    if (u.hash) {
      auto bytes = files::read_file(*day_report_path(date));
      if (!bytes || std::hash<std::string>{}(*bytes) != *u.hash || day_file_stamp(date) != stamp) continue;
    }
    u.entry.taken = moment;
    fresh_[date] = std::move(u.entry);
  }
  unsettled_.clear();
  if (!fresh_.empty()) store_usage_day_cache(fresh_);
}

}  // namespace usage_run

}  // namespace kelto
