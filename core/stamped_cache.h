// A cache file of stamped entries, kept in the data folder so that a new
// process need not read again what an earlier one took from its files:
//
//   {"version": "<what the entries were made by>",
//    "<list>": [{"<key>": ..., "stamp": [...], "taken": ..., <the entry's own>}, ...]}
//
// It is ours and only a cache: a file that is missing, does not parse or is
// of another version reads as empty (and is replaced by the next save); an
// entry that does not read is skipped and the others kept; an entry whose
// stamp had not settled when taken is never written. A key given twice keeps
// its last value. Read through simdjson where the entries have a reader for
// it, several times faster over a year of days.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_fast.h"
#include "shared/files.h"
#include "shared/json.h"
#include "shared/stamped.h"

namespace kelto {

// How a cache writes and reads its entries' own members. `read` fills the
// entry from its object and answers false for one it cannot take;
// `read_fast` (may be null) does the same from simdjson's view of it.
template <class Entry>
struct CacheEntries {
  std::string_view list;  // the member that holds the entries
  std::string_view key;   // each entry's key member (absent: "")
  bool (*read)(const json::Json& j, Entry& e) = nullptr;
  bool (*read_fast)(simdjson::dom::element j, Entry& e) = nullptr;
  void (*write)(const Entry& e, json::Json& j) = nullptr;
};

// Entry derives from StampTaken.
template <class Entry>
class StampedCacheFile {
 public:
  StampedCacheFile(std::string version, CacheEntries<Entry> entries)
      : version_(std::move(version)), entries_(entries) {}

  const std::string& version() const { return version_; }

  // The entries of the file at `path` by key (Map: a map of string to Entry).
  template <class Map>
  Map load(const std::filesystem::path& path) const {
    auto bytes = files::read_file(path);
    if (!bytes) return Map{};
    return read<Map>(*bytes);
  }

  template <class Map>
  Map read(const std::string& bytes) const {
    Map out;
    if (entries_.read_fast && read_fast(bytes, out)) return out;
    out.clear();
    auto parsed = json::parse_ordered(bytes);
    if (!parsed || !parsed->is_object()) return out;
    const json::Json* version = json::member(*parsed, "version");
    const json::Json* list = json::member(*parsed, entries_.list);
    if (!version || !version->is_string() || version->get<std::string>() != version_ || !list ||
        !list->is_array())
      return out;
    for (const json::Json& j : *list) {
      if (!j.is_object()) continue;
      Entry e;
      std::string key;
      const json::Json* stamp = json::member(j, "stamp");
      const json::Json* taken = json::member(j, "taken");
      auto s = stamp ? json::read_stamp(*stamp) : std::nullopt;
      auto t = taken ? json::as_i64(*taken) : std::nullopt;
      if (!s || !t || !json::read_text(j, entries_.key, key) || !entries_.read(j, e)) continue;
      e.stamp = *s;
      e.taken = *t;
      out.insert_or_assign(std::move(key), std::move(e));
    }
    return out;
  }

  // The file's text for `entries` (pairs of key and Entry, in their order),
  // less those whose stamp had not settled.
  template <class Range>
  std::string text(const Range& entries) const {
    json::Json list = json::Json::array();
    for (const auto& [key, e] : entries) {
      if (!e.settled()) continue;
      json::Json j = json::Json::object();
      j[std::string(entries_.key)] = key;
      j["stamp"] = json::write_stamp(e.stamp);
      j["taken"] = e.taken;
      entries_.write(e, j);
      list.push_back(std::move(j));
    }
    json::Json j = json::Json::object();
    j["version"] = version_;
    j[std::string(entries_.list)] = std::move(list);
    return json::dump_compact(j);
  }

 private:
  // Through simdjson; false when the text is not one this reader may take
  // (it does not parse, or some object holds a key twice): the values are
  // then those nlohmann sees, and the entry readers apply the same rules.
  template <class Map>
  bool read_fast(const std::string& bytes, Map& out) const {
    using simdjson::dom::element;
    thread_local simdjson::dom::parser parser;
    thread_local std::vector<std::string_view> keys;
    element root;
    if (parser.parse(bytes.data(), bytes.size(), true).get(root) || json::has_repeated_key(root, keys)) return false;
    element version, list;
    std::string_view v;
    simdjson::dom::array items;
    if (!root.is_object() || root.at_key("version").get(version) || version.get_string().get(v) || v != version_ ||
        root.at_key(entries_.list).get(list) || list.get_array().get(items))
      return true;
    for (element j : items) {
      if (!j.is_object()) continue;
      Entry e;
      std::string_view key;
      element k, stamp, taken;
      if (!j.at_key(entries_.key).get(k) && k.get_string().get(key)) continue;
      if (j.at_key("stamp").get(stamp) || j.at_key("taken").get(taken)) continue;
      auto s = fast_stamp(stamp);
      auto t = fast_i64(taken);
      if (!s || !t || !entries_.read_fast(j, e)) continue;
      e.stamp = *s;
      e.taken = *t;
      out.insert_or_assign(std::string(key), std::move(e));
    }
    return true;
  }

  // As json::as_i64: an integer that fits, never a fraction.
  static std::optional<int64_t> fast_i64(simdjson::dom::element e) {
    int64_t n;
    if (e.type() != simdjson::dom::element_type::INT64 || e.get_int64().get(n)) return std::nullopt;
    return n;
  }

  // As json::read_stamp.
  static std::optional<files::FileStamp> fast_stamp(simdjson::dom::element e) {
    simdjson::dom::array a;
    if (e.get_array().get(a) || a.size() != 7) return std::nullopt;
    std::optional<uint64_t> u[3];
    std::optional<int64_t> t[4];
    size_t i = 0;
    for (simdjson::dom::element x : a) {
      if (i < 3)
        u[i] = json::SimdView(x).u64();
      else
        t[i - 3] = fast_i64(x);
      ++i;
    }
    if (!u[0] || !u[1] || !u[2] || !t[0] || !t[1] || !t[2] || !t[3]) return std::nullopt;
    return files::FileStamp{*u[0], *u[1], *u[2], *t[0], *t[1], *t[2], *t[3]};
  }

  std::string version_;
  CacheEntries<Entry> entries_;
};

}  // namespace kelto
