// What crashed writes left of a note: temporary files judged by their
// bytes, a user's save put back, a note placed and never recorded adopted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "notes/note_place.h"
#include "notes/note_recover.h"
#include "shared/files.h"
#include "shared/user_file_change.h"
#include "shared/text.h"

namespace kelto::mirror_detail {

namespace {

bool is_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::optional<Leftover> parse_leftover(std::string_view file) {
  bool only_ours = text::ends_with(file, kNewSuffix);
  if (!only_ours && !text::ends_with(file, kMovedSuffix)) return std::nullopt;
  if (file.empty() || file.front() != '.') return std::nullopt;
  std::string_view mid = file.substr(1, file.size() - 1 - (only_ours ? kNewSuffix.size() : kMovedSuffix.size()));
  size_t dot = mid.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view name = mid.substr(0, dot), hex = mid.substr(dot + 1);
  // 16 random digits, or (written by an earlier version) a content hash
  // before them, which nothing trusts: what a leftover is, its bytes say.
  if (!is_plain_name(name) || !is_hex(hex) || (hex.size() != 16 && hex.size() != 32)) return std::nullopt;
  return Leftover{std::string(file), std::string(name), only_ours};
}

std::vector<Leftover> list_leftovers(int dir) {
  std::vector<Leftover> out;
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') continue;
    if (auto l = parse_leftover(e->d_name)) out.push_back(std::move(*l));
  }
  ::closedir(d);
  return out;
}

namespace {

// Whether the bytes of a temporary file, open as `fd`, are no save of the
// user's: none at all (a write killed before its bytes went in), the note's
// own bytes, a second name of the file at the note's name, or the same
// bytes as that file. Its name says nothing: a file of another program may
// have it.
bool leftover_removable(int dir, const Leftover& l, int fd, std::string_view bytes, const KeltoBytes& ours) {
  if (bytes.empty() || ours(l.name, std::string(bytes)) || is_same_file(dir, l.name, fd)) return true;
  return read_regular(dir, l.name) == std::optional<std::string>(bytes);
}

}  // namespace

bool is_stranded(int dir, const Leftover& l, const KeltoBytes& ours) {
  struct stat st;
  Fd held = open_regular(dir, l.file, st);
  if (!held.ok()) return false;
  auto bytes = read_open(held.get());
  return bytes && !leftover_removable(dir, l, held.get(), *bytes, ours);
}

void settle_leftovers(int dir, const std::vector<Leftover>& all, const std::vector<std::string>& names,
                      const KeltoBytes& ours, const std::string* intended) {
  for (const Leftover& l : all) {
    if (std::find(names.begin(), names.end(), l.name) == names.end()) continue;
    // A link or folder at such a name is nobody's leftover of ours; a file
    // is held open while it is judged, and removed only while nobody else
    // may still write into it.
    struct stat st;
    Fd held = open_regular(dir, l.file, st);
    if (!held.ok()) continue;
    auto bytes = read_open(held.get());
    if (!bytes) continue;
    auto removable = [&](std::string_view b) { return leftover_removable(dir, l, held.get(), b, ours); };
    if (removable(*bytes)) {
      (void)remove_judged(dir, l.file, held.get(), removable);
      continue;
    }
    // A save of the user's that the write had moved out of the name: back
    // to the name while it is free, or in place of the note the write put
    // there; otherwise it stays, and the settings tell of it. A file at the
    // name of the note's bytes alone never held anything moved out.
    if (l.only_ours) continue;
    struct stat at;
    if (::fstatat(dir, l.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
      (void)files::take_free_name(dir, l.file, l.name);
      continue;
    }
    if (!intended) continue;
    files::Incoming in{held.get(), l.file, *bytes};
    (void)files::exchange_judged(
        dir, l.name, in, [&](std::string_view b) { return files::content_hash(b) == *intended; },
        [&] { return unused_moved_name(dir, l.name); }, kMaxNoteBytes);
  }
}

std::optional<std::string> find_intended(int dir, const std::vector<std::string>& names, size_t known,
                                         std::string_view intended, size_t from) {
  for (size_t i = from; i < names.size(); ++i) {
    struct stat st;
    if (::fstatat(dir, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The names beside are taken in order: past the first free one the
      // write never went.
      if (i >= known) break;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    auto bytes = read_regular(dir, names[i]);
    if (bytes && files::content_hash(*bytes) == intended) return names[i];
  }
  return std::nullopt;
}

std::optional<std::string> recover(int dir, NoteNames& n, const KeltoBytes& ours,
                                   const std::optional<std::string>& intended, std::string_view text,
                                   LeftoverScan* scan) {
  // What a write cut short by a crash left of this note is finished first.
  std::vector<Leftover> listed_here;
  const std::vector<Leftover>* listed = &listed_here;
  struct stat folder_st;
  if (scan && ::fstat(dir, &folder_st) == 0) {
    auto [it, fresh] = scan->by_folder.try_emplace({folder_st.st_dev, folder_st.st_ino});
    if (fresh) it->second = list_leftovers(dir);
    listed = &it->second;
  } else {
    listed_here = list_leftovers(dir);
  }
  if (!listed->empty()) settle_leftovers(dir, *listed, n.names, ours, intended ? &*intended : nullptr);
  // A note a write placed and could not record before it ended: kelto's,
  // where it stands; a note found beside is where the note is now.
  if (!intended) return std::nullopt;
  // The note being written is the one intended: where it stands at a name
  // of its own, it is the same note there.
  const size_t from = *intended == files::content_hash(text) ? n.known : 0;
  auto found = find_intended(dir, n.names, n.known, *intended, from);
  if (!found) return std::nullopt;
  if (auto at = std::find(n.names.begin(), n.names.end(), *found); at - n.names.begin() >= static_cast<long>(n.known)) {
    n.names.erase(at);
    n.names.insert(n.names.begin(), *found);
    ++n.known;
  }
  return n.path_of(*found);
}

}  // namespace kelto::mirror_detail
