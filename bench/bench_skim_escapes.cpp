// The escape check of the transcript skim (jsonl::plain_escapes), which
// reads every byte of every long string a report skips: over the strings of
// tool outputs dense with escapes (quotes, backslashes, line ends, tabs and
// terminal colours written \u001b, as Claude Code writes a build's output),
// and over source-like text with fewer escapes. About 1 MB of strings of
// tool-output sizes, read again and again: in the cache, as a long line is
// when the skim reads it right after stage 1.
//
// Baseline, in the same run: the check as it was before it carried \u
// digits across blocks as masks (kept below, per width), over the same
// strings, passes taken by turns. Goal: dense text at about twice the
// baseline's MB/s at the widest width the processor has; source text no
// slower. Both must pass the same strings (exit status 1 otherwise).
//
// Usage: bench_skim_escapes [passes]   (31 by default; medians printed)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <immintrin.h>

#include "digest/jsonl_escapes.h"
#include "spawn.h"
#include "transcript_corpus.h"

using namespace kelto;

namespace before {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool plain_unicode_escape(const char* p) {
  int cp = 0;
  for (int k = 1; k <= 4; ++k) {
    int h = hex_value(p[k]);
    if (h < 0) return false;
    cp = cp * 16 + h;
  }
  return cp < 0xD800 || cp > 0xDFFF;
}

struct Block {
  __m128i v[4];
  explicit Block(const char* p) {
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

uint64_t escaped_bits(uint64_t backslash, uint64_t& carry) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  backslash &= ~carry;
  const uint64_t follows = (backslash << 1) | carry;
  const uint64_t odd_starts = backslash & ~kEven & ~follows;
  uint64_t even_runs;
  carry = __builtin_add_overflow(odd_starts, backslash, &even_runs) ? 1 : 0;
  return (kEven ^ (even_runs << 1)) & follows;
}

__attribute__((target("avx512f,avx512bw"))) bool avx512(const char* begin, const char* end) {
#define KELTO_LANES4(...) __VA_ARGS__, __VA_ARGS__, __VA_ARGS__, __VA_ARGS__
  alignas(64) static constexpr char kLow[64] = {KELTO_LANES4(0, 0, 13, 0, 8, 8, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1)};
  alignas(64) static constexpr char kHigh[64] = {KELTO_LANES4(0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0)};
#undef KELTO_LANES4
  const __m512i by_low = _mm512_load_si512(kLow);
  const __m512i by_high = _mm512_load_si512(kHigh);
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  uint64_t carry = 0;
  for (const char* p = begin; p < end; p += 64) {
    const __m512i v = _mm512_loadu_si512(p);
    const size_t left = static_cast<size_t>(end - p);
    const uint64_t inside = left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
    const uint64_t backslash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')) & inside;
    if (!backslash && !carry) continue;
    const uint64_t escaped = escaped_bits(backslash, carry) & inside;
    const __m512i low = _mm512_shuffle_epi8(by_low, _mm512_and_si512(v, nibble));
    const __m512i high = _mm512_shuffle_epi8(by_high, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble));
    if (escaped & ~_mm512_test_epi8_mask(low, high)) return false;
    const uint64_t u = escaped & _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('u'));
    if (!u) continue;
    const __m512i lower = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
    const uint64_t digit = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8('0')), _mm512_set1_epi8(9));
    const uint64_t letter = _mm512_cmple_epu8_mask(_mm512_sub_epi8(lower, _mm512_set1_epi8('a')), _mm512_set1_epi8(5));
    const uint64_t eight_up =
        _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8('8')), _mm512_set1_epi8(1)) | letter;
    const uint64_t d = _mm512_cmpeq_epi8_mask(lower, _mm512_set1_epi8('d'));
    const uint64_t far = u & (uint64_t{0xF} << 60);
    const uint64_t near = u & ~far;
    if (((near << 1) | (near << 2) | (near << 3) | (near << 4)) & ~(digit | letter)) return false;
    if ((near << 1) & d & (eight_up >> 1)) return false;
    for (uint64_t f = far; f; f &= f - 1)
      if (!plain_unicode_escape(p + __builtin_ctzll(f))) return false;
  }
  return true;
}

bool sse2(const char* begin, const char* end) {
  uint64_t carry = 0;
  for (const char* p = begin; p < end; p += 64) {
    const Block b(p);
    const size_t left = static_cast<size_t>(end - p);
    const uint64_t inside = left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
    const uint64_t backslash = b.eq('\\') & inside;
    if (!backslash && !carry) continue;
    const uint64_t escaped = escaped_bits(backslash, carry) & inside;
    if (escaped & ~b.escapable()) return false;
    for (uint64_t u = escaped & b.eq('u'); u; u &= u - 1)
      if (!plain_unicode_escape(p + __builtin_ctzll(u))) return false;
  }
  return true;
}

}  // namespace before

namespace {

// Strings as JSON writes them, without their quotes, of the sizes of tool
// outputs, one after another in one buffer with a closing quote and 64
// readable bytes after each.
struct Strings {
  std::string buffer;
  std::vector<std::pair<size_t, size_t>> spans;  // from, to
  size_t bytes = 0;
};

Strings strings(bool dense, size_t total) {
  bench::Generator g(dense ? 7 : 8);
  Strings out;
  while (out.bytes < total) {
    const size_t n = g.result_size();
    const std::string quoted = json::dump_compact(json::Json(dense ? g.dense_text(n) : g.source_text(n)));
    const size_t from = out.buffer.size() + 1;
    out.buffer += quoted;
    out.buffer.append(64, ' ');
    out.spans.emplace_back(from, from + quoted.size() - 2);
    out.bytes += quoted.size() - 2;
  }
  return out;
}

// One pass of `check` over all the strings: seconds, and how many passed.
template <class F>
std::pair<double, size_t> pass(const Strings& s, F check) {
  size_t passed = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto [from, to] : s.spans) passed += check(s.buffer.data() + from, s.buffer.data() + to);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), passed};
}

// MB/s of the check before and now over all the strings, the medians of
// passes taken by turns (the machine is shared: a busy moment slows both);
// `same` tells whether both passed the same strings.
struct Figures {
  double before, now;
  bool same = true;
};

template <class F, class G>
Figures compare(const Strings& s, F before, G now, int passes) {
  std::vector<double> b, n;
  Figures out;
  for (int k = 0; k < passes; ++k) {
    const auto [tb, pb] = pass(s, before);
    const auto [tn, pn] = pass(s, now);
    b.push_back(static_cast<double>(s.bytes) / 1e6 / tb);
    n.push_back(static_cast<double>(s.bytes) / 1e6 / tn);
    out.same = out.same && pb == pn;
  }
  out.before = bench::median(b);
  out.now = bench::median(n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using jsonl::EscapeWidth;
  const int passes = argc > 1 ? std::atoi(argv[1]) : 31;
  int failed = 0;
  for (const bool dense : {true, false}) {
    const Strings s = strings(dense, 1u << 20);
    std::printf("%s: %zu strings, %.1f MB\n", dense ? "escape-dense tool output" : "source-like text", s.spans.size(),
                static_cast<double>(s.bytes) / 1e6);
    struct Width {
      const char* name;
      EscapeWidth width;
      bool (*old)(const char*, const char*);
    };
    // Without AVX-512 the check ran on SSE2 before, AVX2 or not.
    for (const Width& w : {Width{"avx512", EscapeWidth::avx512, before::avx512},
                           Width{"avx2", EscapeWidth::avx2, before::sse2}, Width{"sse2", EscapeWidth::sse2, before::sse2}}) {
      if (!jsonl::has_escape_width(w.width)) {
        std::printf("  %s: not on this processor\n", w.name);
        continue;
      }
      const Figures f = compare(
          s, w.old, [&](const char* b, const char* e) { return jsonl::plain_escapes(b, e, w.width); }, passes);
      std::printf("  %-7s before %8.0f MB/s, now %8.0f MB/s: %5.2fx\n", w.name, f.before, f.now, f.now / f.before);
      if (!f.same) {
        std::printf("  %s: the answers differ\n", w.name);
        ++failed;
      }
    }
  }
  return failed ? 1 : 0;
}
