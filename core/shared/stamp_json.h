// A file's stamp as our caches keep it beside what they took from the file,
// and when they may trust it.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "shared/files.h"
#include "shared/json.h"

namespace kelto::json {

// [dev, ino, size, mtime s, mtime ns, ctime s, ctime ns].
inline Json write_stamp(const files::FileStamp& s) {
  return Json::array({s.dev, s.ino, s.size, s.mtime_s, s.mtime_ns, s.ctime_s, s.ctime_ns});
}

// Nothing for any other shape.
inline std::optional<files::FileStamp> read_stamp(const Json& v) {
  if (!v.is_array() || v.size() != 7) return std::nullopt;
  std::optional<uint64_t> u[3];
  std::optional<int64_t> t[4];
  for (size_t i = 0; i < 3; ++i) u[i] = as_u64(v[i]);
  for (size_t i = 0; i < 4; ++i) t[i] = as_i64(v[3 + i]);
  if (!u[0] || !u[1] || !u[2] || !t[0] || !t[1] || !t[2] || !t[3]) return std::nullopt;
  return files::FileStamp{*u[0], *u[1], *u[2], *t[0], *t[1], *t[2], *t[3]};
}

// The moment a stamp is taken, on the clock file times are set from (ns
// since the epoch). Taken before the stamp.
inline int64_t stamp_moment() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Whether a cache may answer for a file by this stamp, taken at `moment`:
// only when both file times are clearly older than the moment (git's rule
// for its "racy" index entries). A file written again within one tick of
// the file system's clock (a second where times are kept in seconds, a few
// ms elsewhere) keeps its times; a save through a rename reuses the freed
// inode at once, so a third save of the same size in that tick repeats the
// first one's stamp with other bytes. An entry that is not settled is read
// again next time, and kept once it is.
inline bool stamp_settled(const files::FileStamp& s, int64_t moment) {
  // Whole seconds on both times: a file system that keeps seconds, or two
  // (FAT); otherwise twice the kernel's coarsest clock tick (10 ms).
  const int64_t tick = s.mtime_ns == 0 && s.ctime_ns == 0 ? 2'000'000'000 : 20'000'000;
  constexpr int64_t kBillion = 1'000'000'000;
  // Times beyond a few centuries either way are never settled.
  constexpr int64_t kLimit = int64_t{1} << 33;
  if (s.mtime_s >= kLimit || s.ctime_s >= kLimit || s.mtime_s <= -kLimit || s.ctime_s <= -kLimit) return false;
  const int64_t newest = std::max(s.mtime_s * kBillion + s.mtime_ns, s.ctime_s * kBillion + s.ctime_ns);
  return newest < moment - tick;
}

}  // namespace kelto::json
