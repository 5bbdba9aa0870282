// A file's stamp as our caches keep it beside what they took from the file.
#pragma once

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

}  // namespace kelto::json
