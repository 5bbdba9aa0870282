#include "shell/reveal.h"

#include <filesystem>

namespace kelto::shell {

namespace fs = std::filesystem;

RevealTarget reveal_target(const std::string& absolute_path) {
  // "/a/file/" and "/a/file/." name the file itself; left as written their
  // parent would be the file.
  fs::path item = fs::path(absolute_path).lexically_normal();
  std::string text = item.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  item = text;
  fs::path folder = item.parent_path();
  std::error_code ec;
  while (folder.has_relative_path() && !fs::is_directory(folder, ec)) folder = folder.parent_path();
  if (folder.empty()) folder = "/";
  return {text, folder.string()};
}

}  // namespace kelto::shell
