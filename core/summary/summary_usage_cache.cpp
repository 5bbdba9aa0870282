// The usage report's sums of stored days, kept beside the reports so that a
// report over a year of stored days reads one small file, not 365 reports.

#include <sys/stat.h>

#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "digest/digest_read.h"
#include "digest/usage.h"
#include "json_fast.h"
#include "shared/files.h"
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

json::Json write_entry(const std::string& date, const UsageDayEntry& e) {
  json::Json j = json::Json::object();
  j["date"] = date;
  j["start"] = e.start;
  j["end"] = e.end;
  j["stamp"] = json::write_stamp(e.stamp);
  j["taken"] = e.taken;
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
  const json::Json* taken = json::member(j, "taken");
  const json::Json* start = json::member(j, "start");
  const json::Json* end = json::member(j, "end");
  const json::Json* minutes = json::member(j, "active_minutes");
  const json::Json* usage = json::member(j, "usage");
  if (!json::read_text(j, "date", date) || !json::read_bool(j, "has_projects", e.sums.has_projects) || !stamp ||
      !taken || !start || !end || !minutes || !usage)
    return std::nullopt;
  auto from = json::as_u64(*start);
  auto to = json::as_u64(*end);
  auto m = json::as_u64(*minutes);
  auto t = json::as_i64(*taken);
  if (!from || !to || !m || !t) return std::nullopt;
  e.taken = *t;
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

// The same reading through simdjson, several times faster over a year of
// days. Only for a text that simdjson parses with no key given twice in any
// object: the values are then those nlohmann sees, and the record readers
// apply the same rules to both.
namespace fast {

using simdjson::dom::element;

std::optional<uint64_t> u64(element e) { return json::SimdView(e).u64(); }

// As json::as_i64: an integer that fits, never a fraction.
std::optional<int64_t> i64(element e) {
  int64_t n;
  if (e.type() != simdjson::dom::element_type::INT64 || e.get_int64().get(n)) return std::nullopt;
  return n;
}

std::optional<element> member(element o, std::string_view key) {
  element m;
  if (o.at_key(key).get(m)) return std::nullopt;
  return m;
}

std::optional<Usage> usage(element e) {
  auto u = json::read_record<Usage>(json::SimdView(e), digest_read::usage_from<json::SimdView>);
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

std::optional<files::FileStamp> stamp(element e) {
  simdjson::dom::array a;
  if (e.get_array().get(a) || a.size() != 7) return std::nullopt;
  std::optional<uint64_t> u[3];
  std::optional<int64_t> t[4];
  size_t i = 0;
  for (element x : a) {
    if (i < 3)
      u[i] = u64(x);
    else
      t[i - 3] = i64(x);
    ++i;
  }
  if (!u[0] || !u[1] || !u[2] || !t[0] || !t[1] || !t[2] || !t[3]) return std::nullopt;
  return files::FileStamp{*u[0], *u[1], *u[2], *t[0], *t[1], *t[2], *t[3]};
}

// As read_entry: a text or a flag that is absent keeps its default.
std::optional<std::pair<std::string, UsageDayEntry>> read_entry(element j) {
  if (!j.is_object()) return std::nullopt;
  UsageDayEntry e;
  std::string date;
  if (auto d = member(j, "date")) {
    std::string_view text;
    if (d->get_string().get(text)) return std::nullopt;
    date = std::string(text);
  }
  if (auto b = member(j, "has_projects")) {
    if (b->get_bool().get(e.sums.has_projects)) return std::nullopt;
  }
  auto kept_stamp = member(j, "stamp");
  auto taken = member(j, "taken");
  auto start = member(j, "start");
  auto end = member(j, "end");
  auto minutes = member(j, "active_minutes");
  auto day = member(j, "usage");
  if (!kept_stamp || !taken || !start || !end || !minutes || !day) return std::nullopt;
  auto from = u64(*start);
  auto to = u64(*end);
  auto m = u64(*minutes);
  auto st = stamp(*kept_stamp);
  auto t = i64(*taken);
  if (!from || !to || !m || !st || !t) return std::nullopt;
  e.taken = *t;
  e.start = *from;
  e.end = *to;
  e.sums.active_minutes = *m;
  e.stamp = *st;
  if (!day->is_null()) {
    auto u = usage(*day);
    if (!u) return std::nullopt;
    e.sums.usage = std::move(*u);
  }
  if (!read_rows(member(j, "projects"), e.sums.projects) || !read_rows(member(j, "agents"), e.sums.agents) ||
      !read_rows(member(j, "scratch"), e.sums.scratch))
    return std::nullopt;
  return std::make_pair(std::move(date), std::move(e));
}

// None when the text is not one this reader may take.
std::optional<UsageDayCache> read(const std::string& bytes) {
  thread_local simdjson::dom::parser parser;
  thread_local std::vector<std::string_view> keys;
  element root;
  if (parser.parse(bytes.data(), bytes.size(), true).get(root) || json::has_repeated_key(root, keys))
    return std::nullopt;
  UsageDayCache out;
  auto version = member(root, "version");
  auto days = member(root, "days");
  std::string_view v;
  simdjson::dom::array list;
  if (!version || version->get_string().get(v) || v != cache_version() || !days || days->get_array().get(list))
    return out;
  for (element d : list)
    if (auto e = read_entry(d)) out.insert_or_assign(std::move(e->first), std::move(e->second));
  return out;
}

}  // namespace fast

UsageDayCache read_cache_file() {
  UsageDayCache out;
  auto bytes = files::read_file(usage_day_cache_path());
  if (!bytes) return out;
  if (auto fast_read = fast::read(*bytes)) return std::move(*fast_read);
  auto parsed = json::parse_ordered(*bytes);
  if (!parsed) return out;
  const json::Json& j = *parsed;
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
    // Entries of report files that are gone would only grow the file; one
    // whose stamp had not settled is never trusted.
    auto path = day_report_path(date);
    struct stat st;
    if (!path || ::stat(path->c_str(), &st) != 0 || !json::stamp_settled(e.stamp, e.taken)) continue;
    days.push_back(write_entry(date, e));
  }
  json::Json j = json::Json::object();
  j["version"] = cache_version();
  j["days"] = std::move(days);
  // A cache that cannot be written only costs the next report its speed,
  // and one a power cut tore reads as empty and is written anew: it is not
  // flushed to the disk (its two waits were the last of a cold report's).
  // Through replace_file all the same: a link stays a link, and a file
  // keeps its permissions.
  (void)files::replace_file(usage_day_cache_path(), json::dump_compact(j), 0666, {}, nullptr, files::Sync::none);
}

}  // namespace kelto
