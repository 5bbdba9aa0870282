#include "shared/json_out.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// True when none of the eight bytes needs a look: each is printable ASCII
// other than a quote or a backslash.
bool plain_word(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  const uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
  const uint64_t quote = (q - ones) & ~q & highs, backslash = (b - ones) & ~b & highs;
  return ((w & highs) | below_space | quote | backslash) == 0;
}

// The length of the valid UTF-8 sequence that starts with the byte at `i`
// (0x80 or above), or 0 when it is not one.
size_t utf8_length(const unsigned char* p, size_t i, size_t n) {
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

// The offset from `i` of the first byte at or after it that needs a look
// (a control character, a quote, a backslash or a byte of 0x80 and above),
// or n - i when there is none. A day report is a megabyte of such texts,
// most of them plain: sixteen bytes are looked at in one step.
size_t plain_run(const unsigned char* p, size_t i, size_t n) {
  const size_t from = i;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: bytes of 0x80 and above are below zero, so "below a space"
    // takes them along with the control characters.
    const __m128i low = _mm_cmplt_epi8(x, space);
    const __m128i look = _mm_or_si128(low, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(look));
    if (mask != 0) return i - from + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (!plain_word(w)) break;
  }
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i - from;
}

}  // namespace

// One pass: runs of bytes that need no escape, sixteen at a time where
// they are ASCII, are copied whole, and the UTF-8 is checked on the way.
void TextOut::put_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t at = out_.size();
  out_.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t copied = 0, i = 0;
  while (i < n) {
    i += plain_run(p, i, n);
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const size_t len = utf8_length(p, i, n);
      if (len == 0) {
        // Invalid UTF-8 is rare and its replacement rules are intricate:
        // nlohmann's writer writes it.
        out_.resize(at);
        out_.append(Json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return;
      }
      i += len;
      continue;
    }
    out_.append(s.substr(copied, i - copied));
    copied = ++i;
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\f': out_.append("\\f"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      default: {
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
  Open& top = stack_.back();
  if (top.value.is_object())
    top.members.emplace_back(std::move(key_), std::move(v));
  else
    top.value.push_back(std::move(v));
}

void TreeOut::close() {
  Open done = std::move(stack_.back());
  stack_.pop_back();
  if (done.value.is_object()) {
    done.value.get_ref<Json::object_t&>().reserve(done.members.size());
    // Through operator[], so a key written twice keeps one place, as before.
    for (auto& [k, v] : done.members) done.value[k] = std::move(v);
  }
  key_ = std::move(done.key);
  put(std::move(done.value));
}

}  // namespace kelto::json
