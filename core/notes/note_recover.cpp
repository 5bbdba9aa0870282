// What killed writes left of a note: leftovers judged by their bytes and
// recovered, a note placed and never recorded adopted.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "notes/note_recover.h"
#include "shared/files.h"

namespace kelto::mirror_detail {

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
  // An earlier build's leftover with a save of the user's takes the name
  // back only from the note a killed write meant to put there.
  files::Judge meant;
  if (intended) meant = [&](std::string_view b) { return files::content_hash(b) == *intended; };
  // Only the names that leftovers serve: a rewrite of many notes looks at
  // the folder's one listing once per note, not once per name.
  const std::vector<std::string> served = files::names_with_leftovers(dir, scan);
  for (const std::string& name : n.names)
    if (std::binary_search(served.begin(), served.end(), name))
      files::recover_leftovers(
          {dir, name}, [&](std::string_view b) { return ours(name, std::string(b)); }, scan, kMaxNoteBytes, meant);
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
