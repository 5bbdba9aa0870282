#include "shared/json_out.h"

#include <charconv>
#include <cmath>

#include "shared/text.h"

namespace kelto::json {

void TextOut::value(double d) {
  separate();
  if (!std::isfinite(d)) {
    out_.append("null");
    return;
  }
  // nlohmann's own shortest round-trip form, so the bytes are the ones its
  // dump writes ("1.0", "-0.0", "1e+300").
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, static_cast<size_t>(end - buf));
}

void TextOut::put_integer(long long n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void TextOut::put_integer(unsigned long long n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void TextOut::put_string(std::string_view s) {
  // Invalid UTF-8 is rare and its replacement rules are intricate: the
  // writer of the tree form writes it.
  if (!text::is_valid_utf8(s)) {
    out_.append(dump_compact(Json(std::string(s))));
    return;
  }
  out_.push_back('"');
  size_t copied = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(s.substr(copied, i - copied));
    copied = i + 1;
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\f': out_.append("\\f"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(esc, sizeof esc);
      }
    }
  }
  out_.append(s.substr(copied));
  out_.push_back('"');
}

void TreeOut::put(Json v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Json& top = stack_.back().value;
  if (top.is_object())
    top[key_] = std::move(v);
  else
    top.push_back(std::move(v));
}

void TreeOut::close() {
  Open done = std::move(stack_.back());
  stack_.pop_back();
  key_ = std::move(done.key);
  put(std::move(done.value));
}

}  // namespace kelto::json
