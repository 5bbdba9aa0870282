// Files seen as a file system that keeps whole seconds shows them when one
// is saved several times within a second and a save through a rename gets
// the inode the save before it freed: stat and fstatat (stand-ins in this
// test binary) answer the same inode and both times at one fixed second,
// whatever is written there. The size stays the file's own.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kelto::test {

// From now on `path` (absolute) stats with a fixed inode and its
// modification and change times at `second` (no nanoseconds).
void coarse_stamp(const std::filesystem::path& path, int64_t second);
void clear_coarse_stamps();

}  // namespace kelto::test
