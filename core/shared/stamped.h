// Something kept from a file (a parse, a figure) together with the stamp of
// the file it was read from, and the one rule by which it may still answer
// for that file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "shared/files.h"
#include "shared/stamp_json.h"

namespace kelto {

// The stamp of what `path` names when that is a regular file (a link is
// followed); nothing for a missing file, a folder or a pipe.
inline std::optional<files::FileStamp> regular_file_stamp(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return files::stamp_of(st);
}

// The stamp a kept value was read under and the moment that stamp was taken
// (json::stamp_moment, taken before the stamp, the stamp before the read: a
// file replaced in between is kept under the older stamp and read again).
struct StampTaken {
  files::FileStamp stamp;
  int64_t taken = 0;

  // Whether the stamp had settled when taken (json::stamp_settled): only
  // then can a later save not repeat it.
  bool settled() const { return json::stamp_settled(stamp, taken); }
  // Whether what was kept still answers for the file, which now has `now`.
  bool still_holds(const files::FileStamp& now) const { return stamp == now && settled(); }
  bool still_holds(const std::optional<files::FileStamp>& now) const { return now && still_holds(*now); }
};

template <class T>
struct Stamped : StampTaken {
  T value{};
};

}  // namespace kelto
