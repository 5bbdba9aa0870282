// The usage report's sums of stored days, kept beside the reports so that a
// report over a year of stored days reads one small file, not 365 reports.

#include <sys/stat.h>

#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "digest/usage.h"
#include "safe_write.h"
#include "shared/paths.h"
#include "shared/stamp_json.h"
#include "summary/summary_usage.h"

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
    return fmt::format("usage-days 2 {} {:016x}", kPricesAsOf, std::hash<std::string>{}(rows));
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

json::Json write_entry(const std::string& date, const UsageDayEntry& e) {
  json::Json j = json::Json::object();
  j["date"] = date;
  j["start"] = e.start;
  j["end"] = e.end;
  j["stamp"] = json::write_stamp(e.stamp);
  j["has_projects"] = e.sums.has_projects;
  j["active_minutes"] = e.sums.active_minutes;
  j["usage"] = e.sums.usage ? write_usage(*e.sums.usage) : json::Json(nullptr);
  j["projects"] = write_rows(e.sums.projects);
  j["agents"] = write_rows(e.sums.agents);
  j["scratch"] = write_rows(e.sums.scratch);
  return j;
}

std::optional<std::pair<std::string, UsageDayEntry>> read_entry(const json::Json& j) {
  if (!j.is_object()) return std::nullopt;
  UsageDayEntry e;
  std::string date;
  const json::Json* stamp = json::member(j, "stamp");
  const json::Json* start = json::member(j, "start");
  const json::Json* end = json::member(j, "end");
  const json::Json* minutes = json::member(j, "active_minutes");
  const json::Json* usage = json::member(j, "usage");
  if (!json::read_text(j, "date", date) || !json::read_bool(j, "has_projects", e.sums.has_projects) || !stamp ||
      !start || !end || !minutes || !usage)
    return std::nullopt;
  auto from = json::as_u64(*start);
  auto to = json::as_u64(*end);
  auto m = json::as_u64(*minutes);
  if (!from || !to || !m) return std::nullopt;
  e.start = *from;
  e.end = *to;
  e.sums.active_minutes = *m;
  auto kept_stamp = json::read_stamp(*stamp);
  if (!kept_stamp) return std::nullopt;
  e.stamp = *kept_stamp;
  if (!usage->is_null()) {
    auto day = read_usage(*usage);
    if (!day) return std::nullopt;
    e.sums.usage = std::move(*day);
  }
  if (!read_rows(json::member(j, "projects"), e.sums.projects) || !read_rows(json::member(j, "agents"), e.sums.agents) ||
      !read_rows(json::member(j, "scratch"), e.sums.scratch))
    return std::nullopt;
  return std::make_pair(std::move(date), std::move(e));
}

UsageDayCache read_cache_file() {
  UsageDayCache out;
  auto bytes = files::read_file(usage_day_cache_path());
  if (!bytes) return out;
  json::Json j = json::Json::parse(*bytes, nullptr, false);
  const json::Json* version = j.is_object() ? json::member(j, "version") : nullptr;
  const json::Json* days = j.is_object() ? json::member(j, "days") : nullptr;
  if (!version || !version->is_string() || version->get<std::string>() != cache_version() || !days ||
      !days->is_array())
    return out;
  for (const json::Json& d : *days)
    if (auto e = read_entry(d)) out.insert_or_assign(std::move(e->first), std::move(e->second));
  return out;
}

}  // namespace

fs::path usage_day_cache_path() { return data_dir() / "usage-days.cache"; }

UsageDayCache load_usage_day_cache() { return read_cache_file(); }

void store_usage_day_cache(const UsageDayCache& fresh) {
  std::lock_guard lock(g_cache_mu);
  UsageDayCache all = read_cache_file();
  for (const auto& [date, e] : fresh) all.insert_or_assign(date, e);
  json::Json days = json::Json::array();
  for (const auto& [date, e] : all) {
    // Entries of report files that are gone would only grow the file.
    auto path = day_report_path(date);
    struct stat st;
    if (!path || ::stat(path->c_str(), &st) != 0) continue;
    days.push_back(write_entry(date, e));
  }
  json::Json j = json::Json::object();
  j["version"] = cache_version();
  j["days"] = std::move(days);
  // A cache that cannot be written only costs the next report its speed.
  (void)write_atomic(usage_day_cache_path(), json::dump_compact(j));
}

}  // namespace kelto
