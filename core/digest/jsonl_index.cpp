#include "digest/jsonl_index.h"

#include <cstring>

#include <simdjson.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelto::jsonl {

std::atomic<StringScan> string_scan{StringScan::widest};

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_op(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ','; }
// What a number or a literal may be made of; which of them form one is the
// skim's to check.
bool is_atom(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `u` of a \u escape at `p`: four hex digits that do not name a surrogate.
bool plain_unicode_escape(const char* p) {
  int cp = 0;
  for (int k = 1; k <= 4; ++k) {
    int h = hex_value(p[k]);
    if (h < 0) return false;
    cp = cp * 16 + h;
  }
  return cp < 0xD800 || cp > 0xDFFF;
}

bool escapable(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case 'u':
      return true;
    default:
      return false;
  }
}

// The closing quote of the string whose contents start at `p`, when the
// string is one the DOM parser takes; null otherwise. A byte at a time: the
// reference the wide ways are tested against.
const char* scan_bytes(const char* p, const char* end) {
  const char* const begin = p;
  bool high = false;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return !high || simdjson::validate_utf8(begin, static_cast<size_t>(p - begin)) ? p : nullptr;
    if (c < 0x20) return nullptr;
    if (c == '\\') {
      if (end - p < 2 || !escapable(p[1]) || (p[1] == 'u' && !plain_unicode_escape(p + 1))) return nullptr;
      p += 2;
      continue;
    }
    high |= c >= 0x80;
    ++p;
  }
  return nullptr;
}

#if defined(__SSE2__)

// The characters of a 64-byte block that a backslash escapes, from its
// backslashes; `carry` tells whether the block's first character is escaped
// and is set for the next block. A run of backslashes escapes every second
// character from its start.
uint64_t escaped_bits(uint64_t backslash, uint64_t& carry) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  backslash &= ~carry;
  const uint64_t follows = (backslash << 1) | carry;
  const uint64_t odd_starts = backslash & ~kEven & ~follows;
  uint64_t even_runs;
  carry = __builtin_add_overflow(odd_starts, backslash, &even_runs) ? 1 : 0;
  return (kEven ^ (even_runs << 1)) & follows;
}

// The bits of a block of 64 bytes before its first set bit of `quote`
// (all of `inside` when there is none).
uint64_t before_first(uint64_t quote, uint64_t inside) { return quote ? (quote & (0 - quote)) - 1 : inside; }

struct Sse2Block {
  __m128i v[4];
  explicit Sse2Block(const char* p) {
    for (int k = 0; k < 4; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
  }
  static uint64_t bits(const __m128i (&m)[4]) {
    uint64_t out = 0;
    for (int k = 0; k < 4; ++k) out |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m[k])) & 0xFFFFu) << (16 * k);
    return out;
  }
  uint64_t eq(char c) const {
    const __m128i x = _mm_set1_epi8(c);
    __m128i m[4];
    for (int k = 0; k < 4; ++k) m[k] = _mm_cmpeq_epi8(v[k], x);
    return bits(m);
  }
  // Bytes below 0x20.
  uint64_t control() const {
    const __m128i x = _mm_set1_epi8(0x1F);
    __m128i m[4];
    for (int k = 0; k < 4; ++k) m[k] = _mm_cmpeq_epi8(_mm_max_epu8(v[k], x), x);
    return bits(m);
  }
  // Bytes past ASCII.
  uint64_t high() const { return bits(v); }
  // The characters a backslash may escape.
  uint64_t escapable() const {
    static constexpr char kSet[] = {'"', '\\', '/', 'b', 'f', 'n', 'r', 't', 'u'};
    __m128i m[4];
    for (int k = 0; k < 4; ++k) {
      __m128i any = _mm_setzero_si128();
      for (char c : kSet) any = _mm_or_si128(any, _mm_cmpeq_epi8(v[k], _mm_set1_epi8(c)));
      m[k] = any;
    }
    return bits(m);
  }
};

const char* scan_sse2(const char* p, const char* end) {
  const char* const begin = p;
  uint64_t carry = 0;
  bool high = false;
  for (; p < end; p += 64) {
    const Sse2Block b(p);
    const size_t left = static_cast<size_t>(end - p);
    const uint64_t inside = left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
    const uint64_t backslash = b.eq('\\') & inside;
    const uint64_t escaped = backslash | carry ? escaped_bits(backslash, carry) & inside : 0;
    const uint64_t quote = b.eq('"') & inside & ~escaped;
    const uint64_t upto = before_first(quote, inside);
    if (b.control() & upto) return nullptr;
    high |= (b.high() & upto) != 0;
    if (const uint64_t e = escaped & upto) {
      if (e & ~b.escapable()) return nullptr;
      for (uint64_t u = e & b.eq('u'); u; u &= u - 1)
        if (!plain_unicode_escape(p + __builtin_ctzll(u))) return nullptr;
    }
    if (quote) {
      const char* close = p + __builtin_ctzll(quote);
      return !high || simdjson::validate_utf8(begin, static_cast<size_t>(close - begin)) ? close : nullptr;
    }
  }
  return nullptr;
}

#endif

#if defined(__x86_64__)
#define KELTO_SCAN_AVX512 1
// The same 64 bytes to an instruction where the processor has AVX-512:
// escaped characters classed by their nibbles, and the four hex digits of
// every \u escape checked at once (those whose digits run into the next
// block one by one).
__attribute__((target("avx512f,avx512bw"))) const char* scan_avx512(const char* p, const char* end) {
  // Bit per high nibble (2, 5, 6, 7) of the escapable characters
  // " / \ b f n r t u, indexed by the low nibble and by the high one.
  // Each table four times over, one per 128-bit lane the shuffle looks up
  // in (g++ 12's broadcast intrinsic warns of an uninitialised value, which
  // -Werror turns into a failed build).
#define KELTO_LANES4(...) __VA_ARGS__, __VA_ARGS__, __VA_ARGS__, __VA_ARGS__
  alignas(64) static constexpr char kLow[64] = {KELTO_LANES4(0, 0, 13, 0, 8, 8, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1)};
  alignas(64) static constexpr char kHigh[64] = {KELTO_LANES4(0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0)};
#undef KELTO_LANES4
  const __m512i by_low = _mm512_load_si512(kLow);
  const __m512i by_high = _mm512_load_si512(kHigh);
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const char* const begin = p;
  uint64_t carry = 0;
  uint64_t high = 0;
  for (; p < end; p += 64) {
    const __m512i v = _mm512_loadu_si512(p);
    const size_t left = static_cast<size_t>(end - p);
    const uint64_t inside = left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
    const uint64_t backslash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')) & inside;
    const uint64_t escaped = backslash | carry ? escaped_bits(backslash, carry) & inside : 0;
    const uint64_t quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) & inside & ~escaped;
    const uint64_t upto = before_first(quote, inside);
    if (_mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(0x20)) & upto) return nullptr;
    high |= _mm512_movepi8_mask(v) & upto;
    if (const uint64_t e = escaped & upto) {
      const __m512i low = _mm512_shuffle_epi8(by_low, _mm512_and_si512(v, nibble));
      const __m512i hi = _mm512_shuffle_epi8(by_high, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble));
      if (e & ~_mm512_test_epi8_mask(low, hi)) return nullptr;
      if (const uint64_t u = e & _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('u'))) {
        const __m512i lower = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
        const uint64_t digit = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8('0')), _mm512_set1_epi8(9));
        const uint64_t letter =
            _mm512_cmple_epu8_mask(_mm512_sub_epi8(lower, _mm512_set1_epi8('a')), _mm512_set1_epi8(5));
        const uint64_t eight_up =
            _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8('8')), _mm512_set1_epi8(1)) | letter;
        const uint64_t d = _mm512_cmpeq_epi8_mask(lower, _mm512_set1_epi8('d'));
        const uint64_t far = u & (uint64_t{0xF} << 60);
        const uint64_t near = u & ~far;
        if (((near << 1) | (near << 2) | (near << 3) | (near << 4)) & ~(digit | letter)) return nullptr;
        // D800 to DFFF: a surrogate.
        if ((near << 1) & d & (eight_up >> 1)) return nullptr;
        for (uint64_t f = far; f; f &= f - 1)
          if (!plain_unicode_escape(p + __builtin_ctzll(f))) return nullptr;
      }
    }
    if (quote) {
      const char* close = p + __builtin_ctzll(quote);
      return !high || simdjson::validate_utf8(begin, static_cast<size_t>(close - begin)) ? close : nullptr;
    }
  }
  return nullptr;
}
#endif

const char* scan_string(const char* p, const char* end) {
  const StringScan way = string_scan.load(std::memory_order_relaxed);
#if defined(KELTO_SCAN_AVX512)
  static const bool wide = __builtin_cpu_supports("avx512bw");
  if (way == StringScan::widest && wide) return scan_avx512(p, end);
#endif
#if defined(__SSE2__)
  if (way != StringScan::bytes) return scan_sse2(p, end);
#endif
  return scan_bytes(p, end);
}

// Strings at least this long are remembered for a repeat.
constexpr size_t kLongString = 512;

}  // namespace

bool index_line(std::string_view line, std::vector<uint32_t>& structurals) {
  structurals.clear();
  const char* const s = line.data();
  const size_t n = line.size();
  if (n > UINT32_MAX) return false;
  struct Seen {
    const char* body = nullptr;
    size_t size = 0;
  };
  Seen seen[4];
  size_t seen_next = 0;
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    structurals.push_back(static_cast<uint32_t>(i));
    if (is_op(c)) {
      ++i;
      continue;
    }
    size_t end;
    if (c == '"') {
      const char* body = s + i + 1;
      const size_t room = n - i - 1;
      const char* close = nullptr;
      // The same bytes after an opening quote close at the same place: no
      // quote before it is unescaped, whatever came before the string.
      for (const Seen& r : seen)
        if (r.size && r.size < room && body[r.size] == '"' && std::memcmp(body, r.body, r.size) == 0) {
          close = body + r.size;
          break;
        }
      if (!close) {
        close = scan_string(body, s + n);
        if (!close) return false;
        if (const auto size = static_cast<size_t>(close - body); size >= kLongString)
          seen[seen_next++ % std::size(seen)] = {body, size};
      }
      end = static_cast<size_t>(close - s) + 1;
    } else {
      if (!is_atom(c)) return false;
      end = i + 1;
      while (end < n && is_atom(s[end])) ++end;
    }
    // Values are parted by structure: anything else right after one is
    // for the parser to refuse.
    if (end < n && !is_space(s[end]) && !is_op(s[end])) return false;
    i = end;
  }
  return true;
}

}  // namespace kelto::jsonl
