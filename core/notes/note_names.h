// The names a note may take in its folder. Not for use outside core/notes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::mirror_detail {

// The names a note may take in its folder: where an earlier write put it
// instead, its own, then "NAME (kelto).md", "NAME (kelto 2).md", ...; the
// first `known` of them are its own or where it stands already, the rest
// are taken in order only while free.
struct NoteNames {
  std::string note;    // its path below the mirror folder
  std::string own;     // its own file name
  std::string prefix;  // its folder's part of the path, which the names beside share
  std::vector<std::string> names;
  size_t known = 0;
  std::string path_of(const std::string& n) const { return n == own ? note : prefix + n; }
};
// `beside`: where an earlier write put the note instead of its own path,
// if anywhere; a place is_beside_place allows.
NoteNames note_names(std::string_view note_path, const std::string& name, const std::string* beside);

// Whether a write takes `placed`, where mirror.json says an earlier write
// put the note at `note_path` instead: a plain name in the note's own
// folder, other than its own and of no temporary file's form. Whatever
// else a record says (a hand-edited file), the note is not there.
bool is_beside_place(std::string_view note_path, std::string_view placed);

}  // namespace kelto::mirror_detail
