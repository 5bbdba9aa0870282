#include "shared/text.h"

#include <algorithm>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelto::text {

namespace {

// Answers the length of the valid sequence at s[i], or 0 with `bad` set to
// the length of the maximal invalid subpart (at least 1).
size_t valid_seq(std::string_view s, size_t i, char32_t* cp, size_t* bad) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t need;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= n) {
      *bad = k;
      return 0;
    }
    unsigned char b = p[i + k];
    unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      *bad = k;
      return 0;
    }
    v = (v << 6) | (b & 0x3F);
  }
  *cp = v;
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t bad;
    size_t len = valid_seq(s, i, &cp, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t bad = 0;
    size_t len = valid_seq(s, i, &cp, &bad);
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string escape_invalid_utf8(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + 8);
  auto escape = [&](unsigned char b) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  };
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t bad = 0;
    size_t len = valid_seq(s, i, &cp, &bad);
    if (len == 0) {
      for (size_t k = 0; k < bad; ++k) escape(static_cast<unsigned char>(s[i + k]));
      i += bad;
    } else if (s[i] == '%') {
      escape('%');
      i += 1;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::optional<std::string> unescape_invalid_utf8(std::string_view s) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (s.size() - i < 3) return std::nullopt;
    const int hi = digit(s[i + 1]), lo = digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

bool is_whitespace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  char32_t cp;
  size_t bad = 0;
  size_t l = valid_seq(s, i, &cp, &bad);
  if (l == 0) {
    *len = 1;
    return 0xFFFD;
  }
  *len = l;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t c = decode_at(s, i, &len);
    if (!is_whitespace(c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t len;
    char32_t c = decode_at(s, start, &len);
    if (start + len != end || !is_whitespace(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string collapse_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
        pending_space = !out.empty();
      } else {
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    size_t len;
    char32_t c = decode_at(s, i, &len);
    if (is_whitespace(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    size_t len;
    decode_at(s, i, &len);
    i += len;
    --n;
  }
  return s.substr(0, i);
}

std::string_view last_chars(std::string_view s, size_t n) {
  size_t total = char_count(s);
  if (total <= n) return s;
  size_t skip = total - n;
  return s.substr(first_chars(s, skip).size());
}

std::string clip_chars(std::string_view s, size_t limit) {
  std::string_view head = first_chars(s, limit);
  if (head.size() == s.size()) return std::string(s);
  std::string out(head);
  out.append("\xE2\x80\xA6");
  return out;
}

std::string collapsed_head(std::string_view s, size_t n, bool* more) {
  // Written through a pointer into room made once: the head takes no more
  // bytes than s (a run of white space becomes one space) and no more than
  // four a character, and a prompt or a reply is clipped for every turn of
  // the day. Room for the mark clip_text may add too.
  std::string out;
  out.resize((n < s.size() / 4 ? 4 * n + 1 : s.size()) + 3);
  char* const o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t size = s.size();
  size_t w = 0, chars = 0, i = 0;
  bool pending_space = false;
  *more = false;
  while (i < size) {
    const unsigned char b = p[i];
    size_t len = 1;
    if (b < 0x80) {
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
        pending_space = w != 0;
        ++i;
        continue;
      }
    } else if (is_whitespace(decode_at(s, i, &len))) {
      pending_space = w != 0;
      i += len;
      continue;
    }
    const size_t need = pending_space ? 2 : 1;
    if (chars + need > n) {
      // Whatever fits of a pending space is part of the head.
      if (pending_space && chars < n) o[w++] = ' ';
      *more = true;
      break;
    }
    if (pending_space) o[w++] = ' ';
    pending_space = false;
    chars += need;
    for (size_t k = 0; k < len; ++k) o[w++] = static_cast<char>(p[i + k]);
    i += len;
    // The printable ASCII after it, one character a byte and never white
    // space, goes over in one piece, as far as the limit lets it.
    size_t run = i;
    const size_t most = n - chars < size - i ? i + (n - chars) : size;
#if defined(__SSE2__)
    // Sixteen bytes at a time while they read as they are kept: ASCII at or
    // above a space, no two spaces side by side and none last (the byte
    // before is never one), so each space stands alone between words. A
    // reply is mostly such text, and a word ended the run here before.
    {
      const __m128i space = _mm_set1_epi8(' ');
      while (run + 16 <= most) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + run));
        // Signed: bytes of 0x80 and above are below a space too.
        if (_mm_movemask_epi8(_mm_cmplt_epi8(x, space)) != 0) break;
        const unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, space)));
        if ((spaces & (spaces >> 1)) != 0 || (spaces & 0x8000u) != 0) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + w), x);
        w += 16;
        run += 16;
      }
    }
#endif
    // Eight bytes at a time while all are printable ASCII (none at or below
    // 0x20, none at or above 0x80).
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    while (run + 8 <= most) {
      uint64_t word;
      __builtin_memcpy(&word, p + run, 8);
      if (((word & kHighs) | ((word - kOnes * 0x21) & ~word & kHighs)) != 0) break;
      __builtin_memcpy(o + w, &word, 8);
      w += 8;
      run += 8;
    }
    while (run < most && p[run] > 0x20 && p[run] < 0x80) o[w++] = static_cast<char>(p[run++]);
    chars += run - i;
    i = run;
    if (chars == n && i < size && p[i] > 0x20 && p[i] < 0x80) {
      *more = true;
      break;
    }
  }
  // A head much shorter than its room (a long text of ASCII) is kept in a
  // string of its own size: a day's records hold thousands of them.
  if (out.size() - w > 64) {
    std::string fit;
    fit.reserve(w + 3);
    fit.assign(o, w);
    return fit;
  }
  out.resize(w);
  return out;
}

std::string clip_text(std::string_view s, size_t limit) {
  // Stops at the limit: transcripts hand us tool outputs of megabytes to
  // clip to a line.
  bool more;
  std::string out = collapsed_head(s, limit, &more);
  if (more) out.append("\xE2\x80\xA6");
  return out;
}

std::string collapsed_tail(std::string_view s, size_t n) {
  // Walking backwards needs well-formed characters; anything else takes the
  // long way.
  if (!is_valid_utf8(s)) return std::string(last_chars(collapse_whitespace(s), n));
  std::vector<std::string_view> parts;  // characters, last first
  size_t chars = 0;
  bool pending_space = false;
  size_t end = s.size();
  while (end > 0 && chars < n) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    char32_t c = decode_at(s, start, &len);
    if (is_whitespace(c)) {
      pending_space = !parts.empty();
    } else {
      if (pending_space) {
        parts.push_back(" ");
        pending_space = false;
        if (++chars == n) break;
      }
      parts.push_back(s.substr(start, end - start));
      ++chars;
    }
    end = start;
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out.append(*it);
  return out;
}

std::optional<std::string_view> LineCursor::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  size_t j = text_.find('\n', pos_);
  std::string_view line;
  if (j == std::string_view::npos) {
    line = text_.substr(pos_);
    pos_ = text_.size();
  } else {
    line = text_.substr(pos_, j - pos_);
    pos_ = j + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

std::optional<std::string_view> next_nonempty_line(LineCursor& lines) {
  while (auto line = lines.next()) {
    std::string_view t = trim(*line);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

namespace {
char32_t lower_of(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    if (c >= 0x139 && c <= 0x148) return (c % 2 == 1) ? c + 1 : c;
    if (c >= 0x179 && c <= 0x17E) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}
}  // namespace

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b));
      ++i;
      continue;
    }
    size_t len;
    char32_t c = decode_at(s, i, &len);
    char32_t l = lower_of(c);
    if (l == c) {
      out.append(s.substr(i, len));
    } else {
      append_utf8(out, l);
    }
    i += len;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

namespace {
std::optional<uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(ch - '0'), &v))
      return std::nullopt;
  }
  return v;
}
}  // namespace

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return parse_digits(s);
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  auto v = parse_u64(s);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto v = parse_digits(s);
  if (!v) return std::nullopt;
  if (neg) {
    if (*v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - *v);
  }
  if (*v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*v);
}

}  // namespace kelto::text
