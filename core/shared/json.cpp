#include "shared/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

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

// Builds an ordered value like nlohmann's own DOM parser, but refuses a key
// that the current object already holds: nlohmann would keep the last value
// silently, and our formats say a repeated key makes the record unreadable.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  explicit StrictSax(Json& root) : root_(root) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    Json* p = place(Json::object());
    if (!p) return false;
    stack_.push_back(p);
    return true;
  }
  bool key(string_t& k) override {
    Json& obj = *stack_.back();
    if (obj.contains(k)) {
      duplicate_ = k;
      return false;
    }
    pending_key_ = std::move(k);
    has_key_ = true;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Json* p = place(Json::array());
    if (!p) return false;
    stack_.push_back(p);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = readable(ex.what());
    return false;
  }

  std::string message() const {
    if (!duplicate_.empty()) return "duplicate key `" + duplicate_ + "`";
    if (!error_.empty()) return error_;
    return "invalid JSON";
  }
  bool saw_duplicate() const { return !duplicate_.empty(); }

 private:
  bool put(Json v) { return place(std::move(v)) != nullptr; }

  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    if (!has_key_) return nullptr;
    has_key_ = false;
    auto [it, inserted] = top.emplace(pending_key_, std::move(v));
    (void)inserted;
    return &it.value();
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string pending_key_;
  bool has_key_ = false;
  std::string duplicate_;
  std::string error_;
};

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

Result<Json> parse_strict(std::string_view text) {
  Json root;
  StrictSax sax(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return err(readable(e.what()));
  }
  if (!ok) return err(readable(sax.message()));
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

Result<Json> parse_ordered(std::string_view text) {
  return parse_ordered(text, nullptr);
}

Result<Json> parse_ordered(std::string_view text, const Json::parser_callback_t& keep) {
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

// True when none of the eight bytes needs a look: each is printable ASCII
// other than a quote or a backslash.
inline bool plain_word(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  const uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
  const uint64_t quote = (q - ones) & ~q & highs, backslash = (b - ones) & ~b & highs;
  return ((w & highs) | below_space | quote | backslash) == 0;
}

// The length of the valid UTF-8 sequence that starts with the byte at `i`
// (0x80 or above), or 0 when it is not one.
inline size_t utf8_length(const unsigned char* p, size_t i, size_t n) {
  const unsigned char c = p[i];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + need >= n) return 0;
  if (p[i + 1] < lo || p[i + 1] > hi) return 0;
  for (size_t k = 2; k <= need; ++k)
    if (p[i + k] < 0x80 || p[i + k] > 0xBF) return 0;
  return need + 1;
}

// nlohmann's writer decodes every byte of every text and hands it on one at
// a time; a report of a few megabytes took longer to write out than to
// build. This writer gives the very same bytes: runs of plain bytes are
// copied whole, numbers are formatted by nlohmann's own routines, and a text
// that is not valid UTF-8 is left to nlohmann, whose replacement of the bad
// bytes is the format.
void write_text(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t at = out.size();
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0, i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (plain_word(w)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const size_t len = utf8_length(p, i, n);
      if (len == 0) {
        // Not UTF-8: nlohmann's replacement of the bad bytes is the format.
        out.resize(at);
        out += Json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
      }
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s, run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    run = ++i;
  }
  out.append(s, run, n - run);
  out += '"';
}

void write_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float: {
      const double x = v.get<double>();
      if (!std::isfinite(x)) {
        out += "null";
        return;
      }
      char buf[64];
      char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, x);
      out.append(buf, end);
      return;
    }
    case Json::value_t::string:
      write_text(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& e : v.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_text(out, key);
        out += ':';
        write_value(out, e);
      }
      out += '}';
      return;
    }
    default:  // binary and discarded values: never in our records
      out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

std::string dump_compact(const Json& v) {
  std::string out;
  write_value(out, v);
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
