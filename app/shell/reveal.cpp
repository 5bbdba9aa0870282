#include "shell/reveal.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace kelto::shell {

namespace {

std::string joined(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += '/';
    out += parts[i];
  }
  return out.empty() ? "/" : out;
}

}  // namespace

RevealTarget reveal_target(const std::string& absolute_path) {
  // The names of the path with "." and ".." worked out as written, not as
  // links lead: "/a/file/" and "/a/file/." name the file itself.
  std::vector<std::string_view> parts;
  std::string_view rest = absolute_path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // Down from the root, one name at a time, to the deepest folder that
  // exists: each step opens a name inside the folder already open, so a
  // long path costs its length once, not once per level.
  size_t found = 0;
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  while (dir >= 0 && found + 1 < parts.size()) {
    std::string name(parts[found]);
    int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) break;
    ::close(dir);
    dir = next;
    ++found;
  }
  if (dir >= 0) ::close(dir);
  return {joined(parts, parts.size()), joined(parts, found)};
}

}  // namespace kelto::shell
