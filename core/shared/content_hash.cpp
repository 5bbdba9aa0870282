// The stored hash of a note's or a file's bytes: FNV-1a, 64 bits. Stored in
// the mirror's records and in the names of swap leftovers: changing it
// disowns every note and every leftover.
#include <fmt/format.h>

#include "shared/fd.h"
#include "shared/files.h"
#include "shared/files_parts.h"
#include "shared/swap_parts.h"

namespace kelto::files {

std::string content_hash(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", h);
}

}  // namespace kelto::files
