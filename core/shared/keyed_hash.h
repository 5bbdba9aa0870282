// A hash for tables keyed by text from outside the app: ids, folders and
// names read from the agents' files and events. libstdc++'s std::hash of
// strings has one fixed seed, so texts that all share one value are cheap to
// compute, and a table of them costs time quadratic in their number. This
// one is SipHash-1-3 under a key drawn at random once per process: what
// collides in one process does not in the next, and nothing outside can
// tell which texts collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelto {

struct HashKey {
  uint64_t k0 = 0, k1 = 0;
};

// A fresh key from the kernel's random source (getrandom); should that
// fail, from the clock, the process id and addresses, which still differ
// from process to process.
HashKey random_hash_key();

// The key of this process, drawn on first use.
inline const HashKey& process_hash_key() {
  static const HashKey key = random_hash_key();
  return key;
}

namespace siphash_detail {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

}  // namespace siphash_detail

// SipHash with `C` rounds per word and `D` final rounds; SipHash-1-3 is what
// the tables use (the rounds Rust's and Python's tables use; 2-4 is the
// reference form).
template <int C, int D>
uint64_t siphash(std::string_view s, const HashKey& key) {
  siphash_detail::State st{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                           key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const char* p = s.data();
  const size_t n = s.size();
  const char* const end = p + (n & ~size_t{7});
  // Words are read little-endian, as the algorithm defines them.
  for (; p != end; p += 8) {
    uint64_t m;
    std::memcpy(&m, p, 8);
    st.v3 ^= m;
    for (int i = 0; i < C; ++i) st.round();
    st.v0 ^= m;
  }
  uint64_t b = static_cast<uint64_t>(n) << 56;
  for (size_t i = 0; i < (n & 7); ++i) b |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  st.v3 ^= b;
  for (int i = 0; i < C; ++i) st.round();
  st.v0 ^= b;
  st.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) st.round();
  return st.v0 ^ st.v1 ^ st.v2 ^ st.v3;
}

inline uint64_t keyed_hash(std::string_view s, const HashKey& key) { return siphash<1, 3>(s, key); }
inline uint64_t keyed_hash(std::string_view s) { return keyed_hash(s, process_hash_key()); }

// For unordered containers of strings or string views from outside. Not
// noexcept on purpose: libstdc++ then keeps each node's hash, where it
// would otherwise hash the nodes again as it walks a bucket.
struct KeyedHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return static_cast<size_t>(keyed_hash(s)); }
};

}  // namespace kelto
