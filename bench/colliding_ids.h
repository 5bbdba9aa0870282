// Texts that libstdc++'s std::hash of strings maps to one value: what a
// transcript written to slow the app down would use for its ids. That hash
// (std::_Hash_bytes, MurmurHash2-like, fixed seed 0xc70f6907) runs each
// 8-byte word w through a bijection f and folds it in as
// h = (h ^ f(w)) * M; so for any first words, a last word chosen as
// f⁻¹((T * M⁻¹) ^ h) brings every text of one length to the same state T,
// and to the same hash. Only last words that are ASCII without NUL are kept,
// so each text is valid UTF-8 and can stand in a JSON string.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kelto::bench {

namespace collide {

inline constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
inline constexpr uint64_t kSeed = 0xc70f6907ULL;

inline uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

// The inverse of an odd number modulo 2^64 (Newton's iteration).
inline uint64_t inverse(uint64_t a) {
  uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

inline uint64_t mix(uint64_t w) { return shift_mix(w * kMul) * kMul; }
// shift_mix by 47 undoes itself.
inline uint64_t unmix(uint64_t y) { return shift_mix(y * inverse(kMul)) * inverse(kMul); }

inline uint64_t word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

}  // namespace collide

// `count` distinct texts of `prefix` (8 bytes) followed by 16 more bytes,
// all of which std::hash<std::string_view> maps to one value. `seed` picks
// which.
inline std::vector<std::string> colliding_ids(const std::string& prefix, size_t count, uint64_t seed = 1) {
  using namespace collide;
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const size_t len = 24;
  std::vector<std::string> out;
  if (prefix.size() != 8) return out;
  std::mt19937_64 rng(seed);
  const uint64_t h0 = kSeed ^ (len * kMul);
  const uint64_t h1 = (h0 ^ mix(word(prefix.data()))) * kMul;
  const uint64_t target = rng();
  const uint64_t want = target * inverse(kMul);
  out.reserve(count);
  std::string text = prefix + std::string(16, 'x');
  while (out.size() < count) {
    for (size_t i = 8; i < 16; ++i) text[i] = kLetters[rng() % (sizeof kLetters - 1)];
    const uint64_t h2 = (h1 ^ mix(word(text.data() + 8))) * kMul;
    const uint64_t last = unmix(want ^ h2);
    bool ascii = true;
    for (int b = 0; b < 8; ++b) {
      const unsigned char c = static_cast<unsigned char>(last >> (8 * b));
      if (c == 0 || c >= 0x80) ascii = false;
    }
    if (!ascii) continue;
    std::memcpy(text.data() + 16, &last, 8);
    out.push_back(text);
  }
  return out;
}

// Ids of the same shape that share nothing: the baseline.
inline std::vector<std::string> random_ids(const std::string& prefix, size_t count, uint64_t seed = 1) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    std::string text = prefix;
    for (size_t i = 0; i < 16; ++i) text.push_back(kLetters[rng() % (sizeof kLetters - 1)]);
    out.push_back(std::move(text));
  }
  return out;
}

// A JSON string of `s` (quotes included), control characters escaped.
inline std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kelto::bench
