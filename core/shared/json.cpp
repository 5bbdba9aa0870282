#include "shared/json.h"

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
