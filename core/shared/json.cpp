#include "shared/json.h"
#include "shared/json_depth.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "shared/json_out.h"
#include "shared/text.h"

namespace kelto::json {

namespace {

// nlohmann's messages quote the bytes it read last ("last read: '…'"),
// which may stop inside a character of a valid text. Such a cut character
// is left out; any other invalid byte (the text was not UTF-8) is replaced,
// so a message is always valid UTF-8 wherever it is stored or shown.
std::string readable(std::string_view what) {
  if (text::is_valid_utf8(what)) return std::string(what);
  std::string out;
  out.reserve(what.size() + 8);
  for (size_t i = 0; i < what.size();) {
    size_t len = 1;
    char32_t c = text::decode_at(what, i, &len);
    if (!(c == 0xFFFD && len == 1)) {
      out.append(what.substr(i, len));
      i += len;
      continue;
    }
    size_t j = i + 1;
    while (j < what.size()) {
      size_t l = 1;
      char32_t d = text::decode_at(what, j, &l);
      if (!(d == 0xFFFD && l == 1)) break;
      ++j;
    }
    unsigned char lead = static_cast<unsigned char>(what[i]);
    bool cut_at_quote = lead >= 0xC2 && lead <= 0xF4 && j < what.size() && what[j] == '\'';
    if (!cut_at_quote) out += "\xEF\xBF\xBD";
    i = j;
  }
  return out;
}

// What a reader does with a key that its object already holds.
enum class Repeated { refused, last_wins };

// An ordered object's members: a vector of pairs whose key is const.
using Members = Json::object_t::Container;

// A member of an object still being read: its key can still be moved.
using Pending = std::pair<std::string, Json>;

// A member's key by its hash, for finding repeated keys.
struct Hashed {
  uint64_t hash;
  size_t index;
};

// The part of a hash that members are sorted and grouped by: wide enough
// that two keys share it about once in 8 billion pairs.
uint64_t sorted_part(uint64_t hash) { return hash >> 31; }

// Sorts by sorted_part, in three stable passes of 11 bits for a big object
// (a pass whose digit all share is skipped); a small one is sorted by
// comparison.
void sort_by_hash(std::vector<Hashed>& v) {
  if (v.size() < 1024) {
    std::sort(v.begin(), v.end(), [](const Hashed& x, const Hashed& y) {
      return sorted_part(x.hash) != sorted_part(y.hash) ? sorted_part(x.hash) < sorted_part(y.hash) : x.index < y.index;
    });
    return;
  }
  constexpr int kBits = 11;
  constexpr size_t kDigits = size_t{1} << kBits;
  std::vector<Hashed> out(v.size());
  std::vector<size_t> start(kDigits + 1);
  for (int shift = 0; shift < 33; shift += kBits) {
    auto digit = [&](const Hashed& h) { return (sorted_part(h.hash) >> shift) & (kDigits - 1); };
    std::fill(start.begin(), start.end(), 0);
    for (const Hashed& h : v) ++start[digit(h) + 1];
    if (std::find(start.begin(), start.end(), v.size()) != start.end()) continue;
    for (size_t b = 0; b < kDigits; ++b) start[b + 1] += start[b];
    for (const Hashed& h : v) out[start[digit(h)]++] = h;
    v.swap(out);
  }
}

// The members of one object whose key an earlier member holds, each group
// of one key as the indices it was written at, in order. Hashes sorted in
// a few sequential passes: a lookup per key in a table of a big object's
// keys misses the cache at every key.
std::vector<std::vector<size_t>> repeated_keys(std::span<const Pending> members) {
  std::vector<Hashed> hashed(members.size());
  for (size_t i = 0; i < members.size(); ++i) hashed[i] = {std::hash<std::string_view>{}(members[i].first), i};
  sort_by_hash(hashed);
  std::vector<std::vector<size_t>> groups;
  auto key_of = [&](const Hashed& h) -> const std::string& { return members[h.index].first; };
  for (size_t a = 0; a < hashed.size();) {
    size_t b = a + 1;
    while (b < hashed.size() && sorted_part(hashed[b].hash) == sorted_part(hashed[a].hash)) ++b;
    if (b - a > 1) {
      // One hash: equal keys side by side, each key's first written first,
      // whatever number of different keys share it.
      std::sort(hashed.begin() + static_cast<std::ptrdiff_t>(a), hashed.begin() + static_cast<std::ptrdiff_t>(b),
                [&](const Hashed& x, const Hashed& y) {
                  int c = key_of(x).compare(key_of(y));
                  return c != 0 ? c < 0 : x.index < y.index;
                });
      for (size_t g = a; g < b;) {
        size_t e = g + 1;
        while (e < b && key_of(hashed[e]) == key_of(hashed[g])) ++e;
        if (e - g > 1) {
          groups.emplace_back();
          for (size_t i = g; i < e; ++i) groups.back().push_back(hashed[i].index);
        }
        g = e;
      }
    }
    a = b;
  }
  return groups;
}

// Builds an ordered value from nlohmann's reader in time linear in the text,
// whatever its shape. nlohmann's own tree builder inserts each key into an
// ordered object, a vector searched from the start, so an object of n
// members cost n²/2 key comparisons (270,000 short keys: minutes); and the
// vector's key is const, so each growth copies every member's whole tree.
// Here the members of the open objects wait on one stack of their own,
// where a key can still be moved, and an object is made when it closes,
// with room for exactly its members: nothing is copied, and a text of many
// small objects takes no more memory than the objects need. A key is looked
// for among the earlier ones as it is read while the object is small, and
// all at once when a bigger one closes. Nesting past `max_depth` stops the
// read before the tree grows deeper.
class TreeSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  TreeSax(Json& root, Repeated repeated, size_t max_depth) : root_(root), repeated_(repeated), max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(false); }
  bool key(string_t& k) {
    Open& o = open_.back();
    o.value_at = members_.size();
    if (members_.size() - o.first < kScanned) {
      for (size_t i = o.first; i < members_.size(); ++i) {
        if (members_[i].first != k) continue;
        if (repeated_ == Repeated::refused) {
          duplicate_ = std::move(k);
          repeated_key_ = true;
          return false;
        }
        // The last value, in the place of the first (nlohmann's own rule).
        o.value_at = i;
        return true;
      }
    }
    members_.emplace_back(std::move(k), Json());
    return true;
  }
  bool end_object() {
    const size_t first = open_.back().first;
    std::span<Pending> m(members_.data() + first, members_.size() - first);
    std::vector<char> dropped;
    size_t kept = m.size();
    if (m.size() > kScanned) {
      auto groups = repeated_keys(m);
      if (!groups.empty() && repeated_ == Repeated::refused) {
        // The key repeated first in the text, as a reader that stops there
        // would name it.
        auto at = std::min_element(groups.begin(), groups.end(),
                                   [](const auto& x, const auto& y) { return x[1] < y[1]; });
        duplicate_ = m[(*at)[0]].first;
        repeated_key_ = true;
        return false;
      }
      if (!groups.empty()) {
        dropped.assign(m.size(), 0);
        for (const auto& g : groups) {
          m[g.front()].second = std::move(m[g.back()].second);
          for (size_t i = 1; i < g.size(); ++i) dropped[g[i]] = 1;
          kept -= g.size() - 1;
        }
      }
    }
    Json v = Json::object();
    Members& out = v.get_ref<Json::object_t&>();
    out.reserve(kept);
    for (size_t i = 0; i < m.size(); ++i)
      if (dropped.empty() || !dropped[i]) out.emplace_back(std::move(m[i].first), std::move(m[i].second));
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end());
    open_.pop_back();
    return put(std::move(v));
  }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() {
    Json v = std::move(open_.back().array);
    open_.pop_back();
    return put(std::move(v));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  // nlohmann's own description of a syntax fault, empty for a repeated key
  // and for nesting too deep.
  const std::string& error() const { return error_; }
  // The key given twice (which may be ""), when that stopped the read.
  const std::string* duplicate() const { return repeated_key_ ? &duplicate_ : nullptr; }
  // Whether nesting past the bound stopped the read.
  bool too_deep() const { return too_deep_; }

 private:
  // Up to this many members a key is looked for among the earlier ones as
  // it comes; past it, when the object closes.
  static constexpr size_t kScanned = 8;

  struct Open {
    bool is_array;
    size_t first;         // an object's first member on the stack
    size_t value_at = 0;  // the member the next value is for
    Json array;           // an array's elements
  };

  bool open(bool is_array) {
    if (open_.size() >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(Open{is_array, members_.size(), 0, is_array ? Json::array() : Json()});
    return true;
  }

  bool put(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Open& o = open_.back();
    if (o.is_array)
      o.array.get_ref<Json::array_t&>().push_back(std::move(v));
    else
      members_[o.value_at].second = std::move(v);
    return true;
  }

  Json& root_;
  Repeated repeated_;
  size_t max_depth_;
  std::vector<Open> open_;
  std::vector<Pending> members_;  // the open objects' members, innermost last
  std::string duplicate_;
  bool repeated_key_ = false;
  bool too_deep_ = false;
  std::string error_;
};

// Where nesting first passes `max_depth` in a text the reader refused for
// it: read that far, the text was valid JSON, so brackets inside strings
// are the only ones to pass over.
std::string too_deep_message(std::string_view text, size_t max_depth) {
  size_t depth = 0, line = 1, column = 1;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i, ++column) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
        ++column;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '\n') {
      ++line;
      column = 0;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string(kTooDeep) + std::to_string(max_depth) + " levels at line " + std::to_string(line) + " column " +
         std::to_string(column);
}

// nlohmann's reader takes a NUL byte for the end of the input (for C
// strings), so "{}" followed by NUL and anything parses. A value it accepted
// from a text that holds a NUL therefore ended at that NUL, with bytes still
// to come: that is trailing text, an error like any other stray byte. (A NUL
// inside a string, or where a value should start, it refuses by itself.)
std::optional<std::string> nul_after_value(std::string_view text) {
  size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "syntax error while parsing value - unexpected NUL byte; expected end of input at line " +
         std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

bool is_too_deep(std::string_view error) { return error.starts_with(kTooDeep); }

Result<Json> parse_strict(std::string_view text) { return parse_strict(text, kMaxDepth); }

Result<Json> parse_strict(std::string_view text, size_t max_depth) {
  Json root;
  TreeSax sax(root, Repeated::refused, max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return err(readable(e.what()));
  }
  if (!ok) {
    if (sax.too_deep()) return err(too_deep_message(text, max_depth));
    if (const std::string* key = sax.duplicate()) return err(readable("duplicate key `" + *key + "`"));
    return err(readable(sax.error().empty() ? "invalid JSON" : sax.error()));
  }
  if (auto nul = nul_after_value(text)) return err(std::move(*nul));
  return root;
}

namespace {

// nlohmann words a fault as "[json.exception.parse_error.101] parse error at
// line 3, column 7: syntax error while parsing ..."; keep the description and
// put the position after it.
std::string positioned_message(const std::string& what) {
  static constexpr std::string_view kAt = " at line ";
  size_t at = what.find(kAt);
  size_t colon = at == std::string::npos ? std::string::npos : what.find(": ", at);
  if (colon == std::string::npos) return what;
  std::string_view pos = std::string_view(what).substr(at + kAt.size(), colon - at - kAt.size());
  size_t comma = pos.find(", column ");
  if (comma == std::string_view::npos) return what;
  std::string out = what.substr(colon + 2);
  out += " at line ";
  out += pos.substr(0, comma);
  out += " column ";
  out += pos.substr(comma + 9);
  return out;
}

}  // namespace

std::string plain_parse_error(const std::string& error) { return positioned_message(error); }

Result<Json> parse_ordered(std::string_view text) { return parse_ordered(text, kMaxDepth); }

Result<Json> parse_ordered(std::string_view text, size_t max_depth) {
  Json root;
  TreeSax sax(root, Repeated::last_wins, max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    return err(readable(positioned_message(e.what())));
  }
  if (!ok) {
    if (sax.too_deep()) return err(too_deep_message(text, max_depth));
    return err(readable(positioned_message(sax.error())));
  }
  if (auto nul = nul_after_value(text)) return err(std::move(*nul));
  return root;
}

// nlohmann's own tree builder, whose cost grows with the square of an
// object's kept members: fit for a `keep` that keeps a known few.
Result<Json> parse_ordered(std::string_view text, const Json::parser_callback_t& keep) {
  if (!keep) return parse_ordered(text);
  Json v;
  try {
    v = Json::parse(text.begin(), text.end(), keep);
  } catch (const nlohmann::json::exception& e) {
    return err(readable(positioned_message(e.what())));
  }
  if (auto nul = nul_after_value(text)) return err(std::move(*nul));
  return v;
}

Json object_with_room(size_t members) {
  Json o = Json::object();
  o.get_ref<Json::object_t&>().reserve(members);
  return o;
}

namespace {

void put_value(TextOut& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out.value(nullptr);
      return;
    case Json::value_t::boolean:
      out.value(v.get<bool>());
      return;
    case Json::value_t::number_integer:
      out.value(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out.value(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out.value(v.get<double>());
      return;
    case Json::value_t::string:
      out.value(std::string_view(v.get_ref<const std::string&>()));
      return;
    case Json::value_t::array:
      out.begin_array();
      for (const Json& e : v.get_ref<const Json::array_t&>()) put_value(out, e);
      out.end_array();
      return;
    case Json::value_t::object:
      out.begin_object();
      for (const auto& [key, e] : v.get_ref<const Json::object_t&>()) {
        out.key(key);
        put_value(out, e);
      }
      out.end_object();
      return;
    default:  // binary and discarded values: never in our records
      out.json_text(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

}  // namespace

// nlohmann's writer decodes every byte of every text and hands it on one at
// a time; TextOut gives the very same bytes at a fraction of the cost.
std::string dump_compact(const Json& v) {
  std::string out;
  TextOut text(out);
  put_value(text, v);
  return out;
}

std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

std::optional<uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<uint32_t> as_u32(const Json& v) {
  auto u = as_u64(v);
  if (!u || *u > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(*u);
}

std::optional<int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<double> as_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

const std::string* as_string(const Json& v) { return v.is_string() ? v.get_ptr<const std::string*>() : nullptr; }

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

namespace {

std::optional<std::string> text_of(const Json& v) {
  if (const std::string* s = as_string(v)) return *s;
  return std::nullopt;
}

}  // namespace

bool read_text(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (!v) return true;
  const std::string* s = as_string(*v);
  if (!s) return false;
  out = *s;
  return true;
}

bool read_bool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool read_opt_text(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  return read_opt(obj, key, out, text_of);
}

bool read_opt_number(const Json& obj, std::string_view key, std::optional<double>& out) {
  return read_opt(obj, key, out, as_number);
}

bool read_opt_u64(const Json& obj, std::string_view key, std::optional<uint64_t>& out) {
  return read_opt(obj, key, out, as_u64);
}

}  // namespace kelto::json
