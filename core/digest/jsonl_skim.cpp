#include "digest/jsonl_skim.h"

#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelto::jsonl {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

[[maybe_unused]] bool escaped_char_ok(char c) {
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

// JSON's whitespace, and what may end a number or a literal for certain.
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool ends_atom(char c) { return c == ',' || c == '}' || c == ']' || is_space(c); }

#if defined(__SSE2__)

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

#endif

#if defined(__x86_64__)
#define KELTO_SKIM_AVX512 1
// The same check 64 bytes to an instruction where the processor has
// AVX-512: escaped characters classed by their nibbles, and the four hex
// digits of every \u escape checked at once (those whose digits run into
// the next block one by one).
__attribute__((target("avx512f,avx512bw"))) bool plain_escapes_avx512(const char* begin, const char* end) {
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
    // D800 to DFFF: a surrogate.
    if ((near << 1) & d & (eight_up >> 1)) return false;
    for (uint64_t f = far; f; f &= f - 1)
      if (!plain_unicode_escape(p + __builtin_ctzll(f))) return false;
  }
  return true;
}
#endif

}  // namespace

bool plain_escapes(const char* begin, const char* end) {
#if defined(KELTO_SKIM_AVX512)
  static const bool wide = __builtin_cpu_supports("avx512bw");
  if (wide) return plain_escapes_avx512(begin, end);
#endif
#if defined(__SSE2__)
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
#else
  for (const char* p = begin; p < end;) {
    p = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (!p) break;
    if (!escaped_char_ok(p[1])) return false;
    if (p[1] == 'u' && !plain_unicode_escape(p + 1)) return false;
    p += 2;
  }
  return true;
#endif
}

namespace {

// Nesting deeper than this is left to the parser (whose limit is 1024).
constexpr uint32_t kMaxDepth = 128;

class Skim {
 public:
  Skim(std::string_view line, std::span<const uint32_t> structurals, std::string& out)
      : s_(line.data()), len_(line.size()), idx_(structurals.data()), n_(static_cast<uint32_t>(structurals.size())),
        out_(out) {}

  bool whole_line(const Shape& shape) {
    out_.clear();
    if (n_ == 0 || s_[idx_[0]] != '{') return false;
    return value(shape) && i_ == n_;
  }

 private:
  // The character of the current structural, or NUL past the last.
  char token() const { return i_ < n_ ? s_[idx_[i_]] : '\0'; }

  // The string whose quote is the current structural: its closing quote
  // is the last quote before the next structural (only whitespace may
  // come between them, or stage 1 would have marked what does).
  bool string(size_t& close) {
    const size_t open = idx_[i_];
    size_t q = i_ + 1 < n_ ? idx_[i_ + 1] : len_;
    while (q > open + 1 && is_space(s_[q - 1])) --q;
    if (q < open + 2 || s_[q - 1] != '"') return false;
    close = q - 1;
    if (!checked_before(open + 1, close) && !plain_escapes(s_ + open + 1, s_ + close)) return false;
    ++i_;
    return true;
  }

  // Claude Code writes a tool's output twice on one line (in the message
  // and in `toolUseResult`), most often as the same bytes: a long string
  // equal to one whose escapes were checked already needs only the
  // comparison, which reads its bytes several times faster than the check.
  bool checked_before(size_t from, size_t to) {
    const size_t n = to - from;
    if (n < kLongString) return false;
    for (const Checked& c : checked_)
      if (c.n == n && std::memcmp(s_ + c.from, s_ + from, n) == 0) return true;
    // Remembered before it is checked: a string that fails ends the skim.
    checked_[checked_next_++ % std::size(checked_)] = {from, n};
    return false;
  }

  // A number of a form whose value is certainly within what the parser
  // takes: at most 18 integer digits (any 64-bit integer), and a fraction
  // and exponent that keep a double far from overflow and underflow.
  bool number(size_t p, size_t& end) const {
    if (s_[p] == '-') ++p;
    if (s_[p] == '0') {
      ++p;
    } else if (s_[p] >= '1' && s_[p] <= '9') {
      const size_t from = p;
      while (is_digit(s_[p])) ++p;
      if (p - from > 18) return false;
    } else {
      return false;
    }
    if (s_[p] == '.') {
      const size_t from = ++p;
      while (is_digit(s_[p])) ++p;
      if (p == from || p - from > 30) return false;
    }
    if (s_[p] == 'e' || s_[p] == 'E') {
      ++p;
      if (s_[p] == '+' || s_[p] == '-') ++p;
      const size_t from = p;
      int e = 0;
      while (is_digit(s_[p]) && p - from < 4) e = e * 10 + (s_[p++] - '0');
      if (p == from || is_digit(s_[p]) || e > 250) return false;
    }
    if (!ends_atom(s_[p])) return false;
    end = p;
    return true;
  }

  bool literal(size_t p, std::string_view word, size_t& end) const {
    if (std::memcmp(s_ + p, word.data(), word.size()) != 0 || !ends_atom(s_[p + word.size()])) return false;
    end = p + word.size();
    return true;
  }

  // A string, number or literal at the current structural.
  bool scalar(size_t& end) {
    const size_t p = idx_[i_];
    bool ok;
    switch (s_[p]) {
      case '"': {
        size_t close;
        if (!string(close)) return false;
        end = close + 1;
        return true;
      }
      case 't':
        ok = literal(p, "true", end);
        break;
      case 'f':
        ok = literal(p, "false", end);
        break;
      case 'n':
        ok = literal(p, "null", end);
        break;
      default:
        ok = number(p, end);
        break;
    }
    if (ok) ++i_;
    return ok;
  }

  // An object's key and its colon; a key with an escape is left to the
  // parser (it compares keys unescaped).
  bool key(std::string_view& name, size_t& from) {
    if (token() != '"') return false;
    from = idx_[i_];
    size_t close;
    if (!string(close)) return false;
    name = std::string_view(s_ + from + 1, close - from - 1);
    if (name.find('\\') != std::string_view::npos) return false;
    if (token() != ':') return false;
    ++i_;
    return true;
  }

  // Checks the value at the current structural and moves past it; `end`
  // is where its text ends.
  bool skip(size_t& end) {
    char open[kMaxDepth];
    uint32_t depth = 0;
    std::string_view name;
    size_t from;
    for (;;) {
      if (i_ >= n_) return false;
      const char c = s_[idx_[i_]];
      if (c == '{' || c == '[') {
        if (depth_ + depth >= kMaxDepth) return false;
        ++i_;
        const char close = c == '{' ? '}' : ']';
        if (token() == close) {
          end = idx_[i_++] + 1;
        } else {
          open[depth++] = c;
          if (c == '{' && !key(name, from)) return false;
          continue;
        }
      } else if (!scalar(end)) {
        return false;
      }
      // After a value: a comma, or the end of one or more containers.
      for (;;) {
        if (depth == 0) return true;
        const char t = token();
        if (t == ',') {
          ++i_;
          if (open[depth - 1] == '{' && !key(name, from)) return false;
          break;
        }
        if (t != (open[depth - 1] == '{' ? '}' : ']')) return false;
        end = idx_[i_++] + 1;
        --depth;
      }
    }
  }

  bool value(const Shape& shape) {
    const char c = token();
    if (shape.kind == Shape::Kind::object && c == '{') return object(shape);
    if (shape.kind == Shape::Kind::array && c == '[') return array(shape);
    if (i_ >= n_) return false;
    const size_t from = idx_[i_];
    size_t end;
    if (!skip(end)) return false;
    out_.append(s_ + from, end - from);
    return true;
  }

  bool object(const Shape& shape) {
    if (++depth_ >= kMaxDepth) return false;
    ++i_;
    out_.push_back('{');
    bool first = true;
    bool flag = false;
    const size_t held_from = held_.size();
    if (token() == '}') {
      ++i_;
    } else {
      for (;;) {
        std::string_view name;
        size_t key_from;
        if (!key(name, key_from)) return false;
        const Member* m = nullptr;
        for (const Member& x : shape.members)
          if (x.key == name) {
            m = &x;
            break;
          }
        if (i_ >= n_) return false;
        const size_t value_from = idx_[i_];
        if (!shape.flag.empty() && name == shape.flag && s_[value_from] == 't') flag = true;
        if (!m || m->if_flag) {
          size_t end;
          if (!skip(end)) return false;
          if (m) held_.push_back({key_from, end});
        } else {
          if (!first) out_.push_back(',');
          first = false;
          out_.append(s_ + key_from, value_from - key_from);
          if (!value(*m->shape)) return false;
        }
        const char t = token();
        if (t == ',') {
          ++i_;
          continue;
        }
        if (t != '}') return false;
        ++i_;
        break;
      }
    }
    if (flag) {
      for (size_t k = held_from; k < held_.size(); ++k) {
        if (!first) out_.push_back(',');
        first = false;
        out_.append(s_ + held_[k].from, held_[k].end - held_[k].from);
      }
    }
    held_.resize(held_from);
    out_.push_back('}');
    --depth_;
    return true;
  }

  bool array(const Shape& shape) {
    if (++depth_ >= kMaxDepth) return false;
    ++i_;
    out_.push_back('[');
    if (token() == ']') {
      ++i_;
    } else {
      for (bool first = true;; first = false) {
        if (!first) out_.push_back(',');
        if (!value(shape.elements ? *shape.elements : kWhole)) return false;
        const char t = token();
        if (t == ',') {
          ++i_;
          continue;
        }
        if (t != ']') return false;
        ++i_;
        break;
      }
    }
    out_.push_back(']');
    --depth_;
    return true;
  }

  // A member kept under its object's flag: its text from the key on.
  struct Held {
    size_t from, end;
  };
  // Strings at least this long are remembered for checked_before.
  static constexpr size_t kLongString = 512;
  struct Checked {
    size_t from = 0, n = 0;
  };
  Checked checked_[4];
  size_t checked_next_ = 0;

  const char* s_;
  size_t len_;
  const uint32_t* idx_;
  uint32_t n_;
  uint32_t i_ = 0;
  uint32_t depth_ = 0;
  std::string& out_;
  std::vector<Held> held_;
};

}  // namespace

bool keep_members(std::string_view line, std::span<const uint32_t> structurals, const Shape& shape, std::string& out) {
  return Skim(line, structurals, out).whole_line(shape);
}

}  // namespace kelto::jsonl
