// Bit masks of 64-byte blocks of text, one bit a byte, for the checks of
// JSON strings (jsonl_escapes.cpp, jsonl_index.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelto::jsonl {

// The bits of the block at `p` that lie before `end`.
inline uint64_t inside_mask(const char* p, const char* end) {
  const size_t left = static_cast<size_t>(end - p);
  return left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
}

// The bytes of a 64-byte block that a backslash escapes, from its
// backslashes; `carry` tells whether the block's first byte is escaped and
// is set for the next block. A run of backslashes escapes every second byte
// from its start. The subtraction borrows through each run from the byte
// after it, so that against the odd bits it marks the escaping backslashes
// and the bytes they escape (the way simdjson's stage 1 finds them); an
// escaped backslash may be left out, as it needs no check. The next block's
// carry comes out of a short chain of single operations: each block waits
// on the one before for little more than that.
inline uint64_t escaped_bits(uint64_t backslash, uint64_t& carry) {
  constexpr uint64_t kOdd = 0xAAAAAAAAAAAAAAAAULL;
  const uint64_t may_escape = backslash & ~carry;
  const uint64_t escapes_and_escaped = ((may_escape << 1 | kOdd) - may_escape) ^ kOdd;
  const uint64_t escaped = escapes_and_escaped ^ (backslash | carry);
  carry = (escapes_and_escaped & backslash) >> 63;
  return escaped;
}

#if defined(__SSE2__)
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
  // The bytes from `from` to `from` + `span` (unsigned, with no unsigned
  // comparison in SSE2: x is within when min(x, span) is x).
  uint64_t within(char from, char span, bool either_case = false) const {
    __m128i m[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i x = either_case ? _mm_or_si128(v[k], _mm_set1_epi8(0x20)) : v[k];
      const __m128i off = _mm_sub_epi8(x, _mm_set1_epi8(from));
      m[k] = _mm_cmpeq_epi8(_mm_min_epu8(off, _mm_set1_epi8(span)), off);
    }
    return bits(m);
  }
  // Bytes below 0x20, which no JSON string holds unescaped.
  uint64_t control() const { return within(0, 0x1F); }
  // Bytes past ASCII.
  uint64_t high() const { return bits(v); }
};
#endif

#if defined(__x86_64__)
// BMI's andn and flag-free shifts along with AVX-512: without them g++
// does the mask logic in mask registers, moving each mask there and back
// on the port the vector code is short of.
#define KELTO_AVX512 __attribute__((target("avx512f,avx512bw,bmi,bmi2")))

// A vector constant kept in a register: g++ otherwise makes it again in
// every block from a general register, on the same port.
KELTO_AVX512 inline __m512i held(__m512i v) {
  asm("" : "+v"(v));
  return v;
}

// A mask in a general register: g++ otherwise folds the AND that follows
// into a masked compare, whose mask must first move into a mask register,
// again on that port.
KELTO_AVX512 inline uint64_t in_gpr(__mmask64 m) {
  uint64_t x = _cvtmask64_u64(m);
  asm("" : "+r"(x));
  return x;
}
#endif

}  // namespace kelto::jsonl
