// The escape check of JSON strings, at the widest the processor has: see
// jsonl_escapes.h.

#include "digest/jsonl_escapes.h"

#include <cstring>
#include <initializer_list>

#include "digest/simd_blocks.h"

namespace kelto::jsonl {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `u` of a \u escape at `p`: four hex digits that do not name a surrogate.
// The parser pairs surrogates by rules of its own; such a line is left to it.
bool plain_unicode_escape(const char* p) {
  int cp = 0;
  for (int k = 1; k <= 4; ++k) {
    int h = hex_value(p[k]);
    if (h < 0) return false;
    cp = cp * 16 + h;
  }
  return cp < 0xD800 || cp > 0xDFFF;
}

bool escaped_char_ok(char c) {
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


// The check a byte at a time. A backslash as the last byte escapes nothing
// inside the string (it would escape the quote that ends it, so no scan
// ends a string there), as in the checks by blocks.
bool plain_escapes_scalar(const char* begin, const char* end) {
  for (const char* p = begin; p < end;) {
    p = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (!p || p + 1 == end) break;
    if (!escaped_char_ok(p[1])) return false;
    if (p[1] == 'u' && !plain_unicode_escape(p + 1)) return false;
    p += 2;
  }
  return true;
}

#if defined(__SSE2__)

// The check of a string 64 bytes at a time from masks of each block's bytes
// (bit i for byte i), whatever vector unit made them. What runs from one
// block into the next is carried as bits, so that no escape near a block's
// end is looked at byte by byte and no branch depends on the text: a run of
// backslashes, and the digits of a \u escape in the block's last four
// bytes (all the digits are checked as masks shifted from the u's onto the
// bytes after them).
class EscapeBlocks {
 public:
  // Whether a block without a backslash needs no look.
  bool idle() const { return !carry_ && !digits_waiting(); }
  // Whether digits of the block before's \u escapes run into this block.
  bool digits_waiting() const { return digits_in_ != 0; }

  // The block's escaped bytes, from its backslashes within the string.
  uint64_t escaped(uint64_t backslash) { return escaped_bits(backslash, carry_); }

  // Whether the block's \u escapes (`u`: its escaped u's), and the block
  // before's, have four hex digits (`hex`) where they fall in this block,
  // and name no surrogate: a first digit d (`d`) and a second one from 8
  // to f (`high`).
  bool unicode(uint64_t u, uint64_t hex, uint64_t d, uint64_t high) {
    // The four bytes after each u as one product, u * 0b11110, its high
    // half the bytes that fall in the next block: a sum of the four shifts
    // in one multiplication. The sum is their union where no u lies among
    // another's digits; where one does, the lowest such u's bit stays set
    // (nothing below it carries into it), and a u is no hex digit, so the
    // answer is no either way.
    __extension__ using u128 = unsigned __int128;
    const u128 after_u = static_cast<u128>(u) * 0x1E;
    const uint64_t digits = static_cast<uint64_t>(after_u) | digits_in_;
    const uint64_t first_d = (u << 1 | u_out_) & d;
    const uint64_t surrogate = (first_d << 1 | first_d_out_) & high;
    digits_in_ = static_cast<uint64_t>(after_u >> 64);
    u_out_ = u >> 63;
    first_d_out_ = first_d >> 63;
    return !((digits & ~hex) | surrogate);
  }

  // The check of a block with a backslash or something carried into it,
  // from the masks of its bytes: the ones a backslash may escape
  // (`escapable`), the u's (`u_byte`), and those unicode() reads.
  bool block(uint64_t backslash, uint64_t inside, uint64_t escapable, uint64_t u_byte, uint64_t hex, uint64_t d,
             uint64_t high) {
    const uint64_t escaped = this->escaped(backslash) & inside;
    if (escaped & ~escapable) return false;
    return unicode(escaped & u_byte, hex, d, high);
  }

  // After the last block (`next` is where the next one would start): the
  // digits of its \u escapes that run past it, past the string's end, read
  // as the bytes stand (the string's closing quote is no digit).
  bool tail(const char* next) {
    if (!digits_waiting()) return true;
    uint64_t hex = 0, d = 0, high = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(next[k]);
      hex |= uint64_t{h >= 0} << k;
      d |= uint64_t{h == 0xD} << k;
      high |= uint64_t{h >= 8} << k;
    }
    return unicode(0, hex, d, high);
  }

 private:
  // What the block before leaves to this one. A block passed over as idle
  // leaves them all zero.
  uint64_t carry_ = 0;        // the first byte is escaped
  uint64_t digits_in_ = 0;    // the first bytes that are digits of a \u before
  uint64_t u_out_ = 0;        // the block before ends in a \u
  uint64_t first_d_out_ = 0;  // the block before ends in a first digit d
};

// A string's blocks through `width`'s check of one block: whole blocks
// first, with no bits past the string's end to clear. Each width's own
// function flattens it and the width's block into itself: g++ inlines a
// function compiled for AVX-512 or AVX2 only into one compiled for them.
template <class Width>
bool by_blocks(const char* begin, const char* end, const Width& width) {
  EscapeBlocks blocks;
  const char* p = begin;
  for (; end - p > 64; p += 64)
    if (!width.block(blocks, p, ~uint64_t{0})) return false;
  if (p < end) {
    if (!width.block(blocks, p, inside_mask(p, end))) return false;
    p += 64;
  }
  return blocks.tail(p);
}

struct Sse2Escapes {
  bool block(EscapeBlocks& blocks, const char* p, uint64_t inside) const {
    const Sse2Block b(p);
    const uint64_t backslash = b.eq('\\') & inside;
    if (!backslash && blocks.idle()) return true;
    const uint64_t escaped = blocks.escaped(backslash) & inside;
    if (escaped & ~b.escapable()) return false;
    // The digit masks cost more than the rest here: made only for a block
    // with digits to check.
    const uint64_t u = escaped & b.eq('u');
    if (!u && !blocks.digits_waiting()) return true;
    const uint64_t letter = b.within('a', 5, true);
    return blocks.unicode(u, b.within('0', 9) | letter, b.within('d', 0, true), b.within('8', 1) | letter);
  }
};

__attribute__((flatten)) bool plain_escapes_sse2(const char* begin, const char* end) {
  return by_blocks(begin, end, Sse2Escapes{});
}

// What the check needs to know of a byte below 0x80, as bits: each bit a
// set of characters that is every pairing of some high nibbles with some
// low nibbles, so that a lookup by each nibble, ANDed, gives the bits.
namespace byte_class {
constexpr uint8_t kEscapable = 0x0F;  // " /, \, b f n, r t u: one bit each by high nibble
constexpr uint8_t kEightNine = 0x10;
constexpr uint8_t kDigit = 0x20;
constexpr uint8_t kLetter = 0x40;  // a-f A-F
constexpr uint8_t kD = 0x80;       // d D: the top bit, read by a sign-bit move
constexpr uint8_t kHex = kDigit | kLetter;
constexpr uint8_t kHigh = kEightNine | kLetter;  // 8-9 a-f A-F

constexpr uint8_t of(unsigned c) {
  const unsigned lower = c | 0x20;
  uint8_t bits = 0;
  if (c == '"' || c == '/') bits |= 0x01;
  if (c == '\\') bits |= 0x02;
  if (c == 'b' || c == 'f' || c == 'n') bits |= 0x04;
  if (c == 'r' || c == 't' || c == 'u') bits |= 0x08;
  if (c == '8' || c == '9') bits |= kEightNine;
  if (c >= '0' && c <= '9') bits |= kDigit;
  if (c < 0x80 && lower >= 'a' && lower <= 'f') bits |= kLetter;
  if (c < 0x80 && lower == 'd') bits |= kD;
  return bits;
}

// The two lookup tables, each 16 bytes four times over (a 512-bit shuffle
// looks up within each 128-bit lane; g++ 12's broadcast intrinsic warns of
// an uninitialised value, which -Werror turns into a failed build).
struct Tables {
  alignas(64) uint8_t by_low[64];
  alignas(64) uint8_t by_high[64];
};

constexpr Tables tables() {
  Tables t{};
  for (unsigned c = 0; c < 0x80; ++c)
    for (unsigned lane = 0; lane < 64; lane += 16) {
      t.by_low[lane + (c & 0xF)] |= of(c);
      t.by_high[lane + (c >> 4)] |= of(c);
    }
  return t;
}

constexpr Tables kTables = tables();

// The tables give every byte's bits exactly (bytes from 0x80 have none).
constexpr bool tables_exact() {
  for (unsigned c = 0; c < 0x100; ++c)
    if ((kTables.by_low[c & 0xF] & kTables.by_high[c >> 4]) != of(c)) return false;
  return true;
}
static_assert(tables_exact());
}  // namespace byte_class

#endif

#if defined(__x86_64__)
// The same check 64 bytes to an instruction where the processor has
// AVX-512, with no branch a block save the one that passes over blocks
// without a backslash: every mask the check reads comes from one pair of
// nibble lookups, tested bit by bit.
class Avx512Escapes {
 public:
  KELTO_AVX512 Avx512Escapes()
      : by_low_(held(_mm512_load_si512(byte_class::kTables.by_low))),
        by_high_(held(_mm512_load_si512(byte_class::kTables.by_high))),
        nibble_(held(_mm512_set1_epi8(0x0F))),
        backslash_(held(_mm512_set1_epi8('\\'))),
        u_(held(_mm512_set1_epi8('u'))),
        escapable_(held(_mm512_set1_epi8(byte_class::kEscapable))),
        hex_(held(_mm512_set1_epi8(byte_class::kHex))),
        high_(held(_mm512_set1_epi8(byte_class::kHigh))) {}

  // The block at `p`, of whose bytes those in `inside` are the string's.
  KELTO_AVX512 bool block(EscapeBlocks& blocks, const char* p, uint64_t inside) const {
    const __m512i v = _mm512_loadu_si512(p);
    const uint64_t backslash = in_gpr(_mm512_cmpeq_epi8_mask(v, backslash_)) & inside;
    if (!backslash && blocks.idle()) return true;
    const __m512i classes = _mm512_and_si512(_mm512_shuffle_epi8(by_low_, _mm512_and_si512(v, nibble_)),
                                             _mm512_shuffle_epi8(by_high_, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble_)));
    // d is the top bit, taken by a sign-bit move, off the port the
    // compares share.
    return blocks.block(backslash, inside, in_gpr(_mm512_test_epi8_mask(classes, escapable_)),
                        in_gpr(_mm512_cmpeq_epi8_mask(v, u_)), in_gpr(_mm512_test_epi8_mask(classes, hex_)),
                        in_gpr(_mm512_movepi8_mask(classes)), in_gpr(_mm512_test_epi8_mask(classes, high_)));
  }

 private:
  __m512i by_low_, by_high_, nibble_, backslash_, u_, escapable_, hex_, high_;
};

KELTO_AVX512 __attribute__((flatten)) bool plain_escapes_avx512(const char* begin, const char* end) {
  return by_blocks(begin, end, Avx512Escapes());
}

#define KELTO_AVX2 __attribute__((target("avx2,bmi,bmi2")))

// The 64-bit mask of a block from the byte masks of its two halves.
KELTO_AVX2 inline uint64_t mask_of(__m256i low_half, __m256i high_half) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(low_half)) |
         uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(high_half))} << 32;
}

// The same check 32 bytes to an instruction where the processor has AVX2
// but not AVX-512 (most machines without it do): the same lookups, a
// block's masks put together from its two halves.
class Avx2Escapes {
 public:
  KELTO_AVX2 Avx2Escapes()
      : by_low_(_mm256_load_si256(reinterpret_cast<const __m256i*>(byte_class::kTables.by_low))),
        by_high_(_mm256_load_si256(reinterpret_cast<const __m256i*>(byte_class::kTables.by_high))),
        nibble_(_mm256_set1_epi8(0x0F)),
        backslash_(_mm256_set1_epi8('\\')),
        u_(_mm256_set1_epi8('u')),
        escapable_(_mm256_set1_epi8(byte_class::kEscapable)),
        hex_(_mm256_set1_epi8(byte_class::kHex)),
        high_(_mm256_set1_epi8(byte_class::kHigh)) {}

  KELTO_AVX2 bool block(EscapeBlocks& blocks, const char* p, uint64_t inside) const {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const uint64_t backslash = mask_of(_mm256_cmpeq_epi8(v0, backslash_), _mm256_cmpeq_epi8(v1, backslash_)) & inside;
    if (!backslash && blocks.idle()) return true;
    const __m256i c0 = classes(v0), c1 = classes(v1);
    // d is the top bit, which the byte mask takes as it is.
    return blocks.block(backslash, inside, has(c0, c1, escapable_),
                        mask_of(_mm256_cmpeq_epi8(v0, u_), _mm256_cmpeq_epi8(v1, u_)), has(c0, c1, hex_),
                        mask_of(c0, c1), has(c0, c1, high_));
  }

 private:
  KELTO_AVX2 __m256i classes(__m256i v) const {
    return _mm256_and_si256(_mm256_shuffle_epi8(by_low_, _mm256_and_si256(v, nibble_)),
                            _mm256_shuffle_epi8(by_high_, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble_)));
  }

  // The bytes with any of `bits`.
  KELTO_AVX2 static uint64_t has(__m256i c0, __m256i c1, __m256i bits) {
    const __m256i none = _mm256_setzero_si256();
    return ~mask_of(_mm256_cmpeq_epi8(_mm256_and_si256(c0, bits), none),
                    _mm256_cmpeq_epi8(_mm256_and_si256(c1, bits), none));
  }

  __m256i by_low_, by_high_, nibble_, backslash_, u_, escapable_, hex_, high_;
};

KELTO_AVX2 __attribute__((flatten)) bool plain_escapes_avx2(const char* begin, const char* end) {
  return by_blocks(begin, end, Avx2Escapes());
}
#undef KELTO_AVX2
#endif

using Check = bool (*)(const char* begin, const char* end);

// The check at `width`, or null where the processor has no such width.
Check check_at(EscapeWidth width) {
  switch (width) {
#if defined(__x86_64__)
    case EscapeWidth::avx512:
      return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")
                 ? plain_escapes_avx512
                 : nullptr;
    case EscapeWidth::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")
                 ? plain_escapes_avx2
                 : nullptr;
#endif
#if defined(__SSE2__)
    case EscapeWidth::sse2:
      return plain_escapes_sse2;
#endif
    case EscapeWidth::scalar:
      return plain_escapes_scalar;
    default:
      return nullptr;
  }
}

}  // namespace

bool has_escape_width(EscapeWidth width) { return check_at(width) != nullptr; }

bool plain_escapes(const char* begin, const char* end, EscapeWidth width) { return check_at(width)(begin, end); }

bool plain_escapes(const char* begin, const char* end) {
  static const Check widest = [] {
    for (EscapeWidth w : {EscapeWidth::avx512, EscapeWidth::avx2, EscapeWidth::sse2})
      if (Check c = check_at(w)) return c;
    return check_at(EscapeWidth::scalar);
  }();
  return widest(begin, end);
}

}  // namespace kelto::jsonl
