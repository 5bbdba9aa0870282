#include "shared/keyed_hash.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kelto {

HashKey random_hash_key() {
  HashKey key;
  unsigned char bytes[16];
  size_t got = 0;
  // Never waits: early in boot, before the kernel's pool is ready, the
  // fallback below serves.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got == sizeof bytes) {
    std::memcpy(&key.k0, bytes, 8);
    std::memcpy(&key.k1, bytes + 8, 8);
    return key;
  }
  const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const uint64_t wall = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  int on_stack = 0;
  HashKey mix{now ^ (static_cast<uint64_t>(::getpid()) << 32), wall ^ reinterpret_cast<uintptr_t>(&on_stack)};
  // Spread through the hash itself, so that close inputs give unrelated keys.
  const std::string_view seed(reinterpret_cast<const char*>(&mix), sizeof mix);
  key.k0 = siphash<2, 4>(seed, HashKey{0x0123456789abcdefULL, reinterpret_cast<uintptr_t>(&random_hash_key)});
  key.k1 = siphash<2, 4>(seed, HashKey{key.k0, 0xfedcba9876543210ULL});
  return key;
}

}  // namespace kelto
