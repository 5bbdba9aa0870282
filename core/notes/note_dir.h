// Files below the mirror folder, reached and named only relative to the
// folder that holds them, through no link. Not for use outside core/notes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/fd.h"
#include "shared/files.h"
#include "shared/user_file_change.h"

namespace kelto::mirror_detail {

namespace fs = std::filesystem;

inline constexpr std::string_view kOutsidePath = "폴더 밖을 가리키는 경로라 쓰지 않았습니다: {}";
inline constexpr std::string_view kThroughLink = "폴더 밖을 가리키는 링크가 있어 쓰지 않았습니다: {}";

std::string errno_text(int e);
std::string path_text(const fs::path& p);

using files::Fd;

// A note is a few kilobytes; a bigger file at a note's name is not one of
// ours, whatever its bytes.
inline constexpr uint64_t kMaxNoteBytes = 64ull << 20;

// The rest of an open regular file, or nothing past a note's size.
std::optional<std::string> read_open(int fd);
// Opens a regular file for reading, through no link; `st` is its metadata.
Fd open_regular(int dir, const std::string& name, struct stat& st);
// Reads a regular file whole, through no link; nothing when it is not one
// or is larger than a note can be.
std::optional<std::string> read_regular(int dir, const std::string& name);
// A plain file name of the note's own folder, as a hand-edited state might
// not give.
bool is_plain_name(std::string_view n);


// The plain components of a note path, or nothing when it starts at the
// root, starts with ".", holds ".." or names nothing.
std::optional<std::vector<std::string>> note_components(std::string_view note_path);

enum class WalkFault { none, link, error };
struct WalkResult {
  Fd dir;
  WalkFault fault = WalkFault::none;
  std::string error;
  bool incomplete = false;  // a folder on the way does not exist yet
};

// Opens the folder that holds the note. With `create`, missing folders are
// made on the way; without, the walk stops quietly at the first one.
WalkResult walk_to_note_folder(const fs::path& folder, const std::vector<std::string>& parts, bool create);

// Temporary files of a note's write, beside the note in its folder: the
// change's own (".kelto-swap.tmp"), and an earlier build's
// (".NAME.<random>.kelto-tmp", ".NAME.<random>.kelto-new"), which the
// change's recovery still judges by their bytes.
inline constexpr std::string_view kSwapSuffix = ".kelto-swap.tmp";
inline constexpr std::string_view kMovedSuffix = ".kelto-tmp";
inline constexpr std::string_view kNewSuffix = ".kelto-new";

// Whether a name has the form of a temporary file of a note's write, of
// this version or an older one (".NAME.<hex>.kelto-tmp", "NAME.md.kelto-tmp"):
// no note is placed at such a name or known by it, whatever mirror.json
// says, since what stands there is judged as a leftover.
bool is_temporary_form(std::string_view name);

}  // namespace kelto::mirror_detail
