// What "reveal" shows: the path as the file manager should select it, and
// the folder to open when no file manager answers.
#pragma once

#include <string>

namespace kelto::shell {

struct RevealTarget {
  // The absolute path, normalised: no ".", "..", doubled or trailing "/".
  std::string item;
  // The nearest folder that holds it and exists (at worst "/"). Never the
  // item itself, and never a file: a folder is all a fallback may open,
  // since opening a file would start whatever program handles it.
  std::string folder;
};

// `absolute_path` must start with "/". Time and memory grow with its length
// only, whatever the number of names in it.
RevealTarget reveal_target(const std::string& absolute_path);

}  // namespace kelto::shell
