#include "digest/jsonl_index.h"

#include <array>
#include <cstring>

#include <simdjson.h>

#include "digest/jsonl_escapes.h"
#include "digest/simd_blocks.h"

namespace kelto::jsonl {

std::atomic<StringScan> string_scan{StringScan::widest};

namespace {

// What a byte outside the strings of a line may be, from one table.
enum : uint8_t { kOther = 0, kSpace = 1, kOp = 2, kAtom = 4 };
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t[c] = kSpace;
  for (unsigned char c : {'{', '}', '[', ']', ':', ','}) t[c] = kOp;
  // What a number or a literal may be made of; which of them form one is
  // the skim's to check.
  for (unsigned c = '0'; c <= '9'; ++c) t[c] = kAtom;
  for (unsigned c = 'a'; c <= 'z'; ++c) t[c] = kAtom;
  for (unsigned c = 'A'; c <= 'Z'; ++c) t[c] = kAtom;
  for (unsigned char c : {'-', '+', '.'}) t[c] = kAtom;
  return t;
}();
uint8_t class_of(char c) { return kClass[static_cast<unsigned char>(c)]; }

// The end of a string found at `close`: its escapes checked (`width`) when
// it holds a backslash, its UTF-8 when it holds bytes past ASCII.
const char* checked(const char* begin, const char* close, bool backslash, bool high, EscapeWidth width,
                    bool widest) {
  if (backslash && !(widest ? plain_escapes(begin, close) : plain_escapes(begin, close, width))) return nullptr;
  if (high && !simdjson::validate_utf8(begin, static_cast<size_t>(close - begin))) return nullptr;
  return close;
}

// The closing quote of the string whose contents start at `p`, when the
// string is one the DOM parser takes; null otherwise. A byte at a time: the
// reference the wide ways are tested against.
const char* scan_bytes(const char* p, const char* end) {
  const char* const begin = p;
  bool backslash = false, high = false;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return checked(begin, p, backslash, high, EscapeWidth::scalar, false);
    if (c < 0x20) return nullptr;
    if (c == '\\') {
      // What it escapes is checked with the rest; here only that it is
      // not the string's end.
      backslash = true;
      if (end - p < 2 || static_cast<unsigned char>(p[1]) < 0x20) return nullptr;
      high |= static_cast<unsigned char>(p[1]) >= 0x80;
      p += 2;
      continue;
    }
    high |= c >= 0x80;
    ++p;
  }
  return nullptr;
}

#if defined(__SSE2__)

// The bits of a block of 64 bytes before its first set bit of `quote`
// (all of `inside` when there is none).
uint64_t before_first(uint64_t quote, uint64_t inside) { return quote ? (quote & (0 - quote)) - 1 : inside; }

const char* scan_sse2(const char* p, const char* end, EscapeWidth width, bool widest) {
  const char* const begin = p;
  {
    // As scan_avx512 does for most strings.
    const Sse2Block b(p);
    const uint64_t inside = inside_mask(p, end);
    const uint64_t quote = b.eq('"') & inside;
    if (quote && !((b.eq('\\') | b.control() | b.high()) & before_first(quote, inside)))
      return p + __builtin_ctzll(quote);
  }
  uint64_t carry = 0, backslashes = 0, high = 0;
  for (; p < end; p += 64) {
    const Sse2Block b(p);
    const uint64_t inside = inside_mask(p, end);
    const uint64_t backslash = b.eq('\\') & inside;
    const uint64_t escaped = backslash | carry ? escaped_bits(backslash, carry) & inside : 0;
    const uint64_t quote = b.eq('"') & inside & ~escaped;
    const uint64_t upto = before_first(quote, inside);
    if (b.control() & upto) return nullptr;
    high |= b.high() & upto;
    backslashes |= backslash & upto;
    if (quote)
      return checked(begin, p + __builtin_ctzll(quote), backslashes != 0, high != 0, width, widest);
  }
  return nullptr;
}

#endif

#if defined(__x86_64__)
#define KELTO_SCAN_AVX512 1
// The walk of scan_sse2 with one instruction for each 64 bytes where the
// processor has AVX-512.
KELTO_AVX512 const char* scan_avx512(const char* p, const char* end) {
  const __m512i backslash_v = held(_mm512_set1_epi8('\\'));
  const __m512i quote_v = held(_mm512_set1_epi8('"'));
  const __m512i space_v = held(_mm512_set1_epi8(0x20));
  const char* const begin = p;
  {
    // Most strings (keys, ids, times) close within 64 bytes with nothing
    // to check on the way: answered from one look, without the carries.
    const __m512i v = _mm512_loadu_si512(p);
    const uint64_t inside = inside_mask(p, end);
    const uint64_t quote = in_gpr(_mm512_cmpeq_epi8_mask(v, quote_v)) & inside;
    const uint64_t other = in_gpr(_mm512_cmpeq_epi8_mask(v, backslash_v)) | in_gpr(_mm512_cmplt_epu8_mask(v, space_v)) |
                           in_gpr(_mm512_movepi8_mask(v));
    if (quote && !(other & before_first(quote, inside))) return p + __builtin_ctzll(quote);
  }
  uint64_t carry = 0, backslashes = 0, high = 0;
  for (; p < end; p += 64) {
    const __m512i v = _mm512_loadu_si512(p);
    const uint64_t inside = inside_mask(p, end);
    const uint64_t backslash = in_gpr(_mm512_cmpeq_epi8_mask(v, backslash_v)) & inside;
    const uint64_t escaped = backslash | carry ? escaped_bits(backslash, carry) & inside : 0;
    const uint64_t quote = in_gpr(_mm512_cmpeq_epi8_mask(v, quote_v)) & inside & ~escaped;
    const uint64_t upto = before_first(quote, inside);
    if (in_gpr(_mm512_cmplt_epu8_mask(v, space_v)) & upto) return nullptr;
    high |= in_gpr(_mm512_movepi8_mask(v)) & upto;
    backslashes |= backslash & upto;
    if (quote)
      return checked(begin, p + __builtin_ctzll(quote), backslashes != 0, high != 0, EscapeWidth::avx512, true);
  }
  return nullptr;
}
#endif

const char* scan_string(const char* p, const char* end) {
  const StringScan way = string_scan.load(std::memory_order_relaxed);
#if defined(KELTO_SCAN_AVX512)
  static const bool wide = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  if (way == StringScan::widest && wide) return scan_avx512(p, end);
#endif
#if defined(__SSE2__)
  if (way != StringScan::bytes) return scan_sse2(p, end, EscapeWidth::sse2, way == StringScan::widest);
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
    const uint8_t kind = class_of(c);
    if (kind == kSpace) {
      ++i;
      continue;
    }
    structurals.push_back(static_cast<uint32_t>(i));
    if (kind == kOp) {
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
      if (kind != kAtom) return false;
      end = i + 1;
      while (end < n && class_of(s[end]) == kAtom) ++end;
    }
    // Values are parted by structure: anything else right after one is
    // for the parser to refuse.
    if (end < n && !(class_of(s[end]) & (kSpace | kOp))) return false;
    i = end;
  }
  return true;
}

}  // namespace kelto::jsonl
