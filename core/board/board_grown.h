// Transcripts and rollouts grow all turn long, by a few lines between two
// looks of the board: what was read of them is kept, and only the lines
// appended since are read again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/files.h"

namespace kelto {

// How far a file was read: which file, and the end of its last whole line.
struct GrownMark {
  files::FileIdentity id;
  uint64_t end = 0;  // 0: nothing to go on from
  bool operator==(const GrownMark&) const = default;
};

// The mark after reading `bytes` from `offset` of the file `id`: at the end
// of their last whole line.
GrownMark mark_after(const files::FileIdentity& id, uint64_t offset, std::string_view bytes);

struct Grown {
  std::string lines;  // whole lines, each ending in a line feed
  GrownMark mark;
};

// The whole lines the file holds beyond `mark`. Nothing when the file is
// another one by now, shorter than the mark, or grew by more than
// `max_bytes`: it is then to be read as if new.
std::optional<Grown> read_grown(const std::filesystem::path& path, const GrownMark& mark, uint64_t max_bytes);

}  // namespace kelto
