#pragma once
// One escape of a JSON string, read the same way by kelto-hook's scanner of
// the agents' hook input and by the splice that keeps the user's bytes in
// the agents' settings: no nlohmann here, the hook program stays small.

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/text.h"

namespace kelto::json {

namespace escape_detail {
inline bool hex4(std::string_view in, size_t& at, uint32_t& v) {
  if (in.size() - at < 4) return false;
  uint32_t r = 0;
  for (size_t i = 0; i < 4; ++i) {
    const char c = in[at + i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      return false;
    r = r * 16 + d;
  }
  at += 4;
  v = r;
  return true;
}
}  // namespace escape_detail

// `at` just past a backslash inside a string of `in`: moves past the escape
// and appends its character to `out` when not null. False for an escape
// JSON does not have, a lone surrogate included.
inline bool decode_escape(std::string_view in, size_t& at, std::string* out) {
  if (at >= in.size()) return false;
  const char e = in[at++];
  char plain;
  switch (e) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      uint32_t cp = 0;
      if (!escape_detail::hex4(in, at, cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t lo = 0;
        if (in.size() - at < 2 || in[at] != '\\' || in[at + 1] != 'u') return false;
        at += 2;
        if (!escape_detail::hex4(in, at, lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      if (out) text::append_utf8(*out, static_cast<char32_t>(cp));
      return true;
    }
    default:
      return false;
  }
  if (out) out->push_back(plain);
  return true;
}

}  // namespace kelto::json
