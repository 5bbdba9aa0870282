#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "updater/updater.h"

namespace kelto::updater {

namespace {

// A clean relative path: no empty, "." or ".." part, no leading "/", no
// control characters.
bool clean_path(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::string> read_small_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    ::close(fd);
    return err("보통 파일이 아닙니다");
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// Walks `root` without following links and names the first thing in it
// that the list does not account for: a file or link not listed, or a
// folder that holds no listed file.
std::optional<std::string> first_unlisted(const fs::path& root, const std::vector<std::string>& listed) {
  std::set<std::string> files(listed.begin(), listed.end());
  files.insert(std::string(FILE_LIST));
  std::set<std::string> folders;
  for (const auto& f : listed)
    for (size_t slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1))
      folders.insert(f.substr(0, slash));
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return root.string();
  for (; it != end; it.increment(ec)) {
    if (ec) return root.string();
    std::string rel = fs::path(it->path()).lexically_relative(root).string();
    std::error_code type_ec;
    bool folder = it->is_directory(type_ec) && !it->is_symlink(type_ec);
    if (folder ? !folders.count(rel) : !files.count(rel)) return rel;
  }
  if (ec) return root.string();
  return std::nullopt;
}

// The folder `path` (a clean relative path) below the open folder `dir`,
// opened one part at a time without following a link; -1 when a part is
// missing, not a folder or a link.
int open_folder_below(int dir, std::string_view path) {
  int at = ::dup(dir);
  while (at >= 0 && !path.empty()) {
    size_t slash = path.find('/');
    const std::string part(path.substr(0, slash));
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  return at;
}

// The first listed path whose folder part passes through something that
// is not a folder (a link, or a file): its removal, or a check made
// through it, would act on whatever the link leads to.
std::optional<std::string> first_through_link(const fs::path& root, const std::vector<std::string>& listed) {
  for (const auto& f : listed) {
    for (size_t slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1)) {
      struct stat st;
      if (::lstat((root / f.substr(0, slash)).c_str(), &st) != 0) break;  // missing: nothing below it either
      if (!S_ISDIR(st.st_mode)) return f;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> parse_file_list(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos || text.substr(0, nl) != FILE_LIST_HEADER)
    return err(fmt::format("첫 줄이 \"{}\"가 아닙니다", FILE_LIST_HEADER));
  text.remove_prefix(nl + 1);
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  while (!text.empty()) {
    nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    if (!clean_path(line) || line == FILE_LIST) return err(fmt::format("올바르지 않은 경로가 있습니다: {}", line));
    if (!seen.insert(line).second) return err(fmt::format("같은 경로가 두 번 있습니다: {}", line));
    out.emplace_back(line);
  }
  return out;
}

Result<std::vector<std::string>> own_install_files(const fs::path& root, std::string_view program) {
  struct stat st;
  if (lstat((root / FILE_LIST).c_str(), &st) != 0 && errno == ENOENT)
    return err(fmt::format("{} 폴더에는 kelto 패키지의 파일 목록({})이 없습니다", root.string(), FILE_LIST));
  auto text = read_small_file(root / FILE_LIST);
  if (!text) return err(fmt::format("{}을 읽지 못했습니다: {}", (root / FILE_LIST).string(), text.error()));
  auto files = parse_file_list(*text);
  if (!files) return err(fmt::format("{}을 읽지 못했습니다: {}", (root / FILE_LIST).string(), files.error()));
  if (std::find(files->begin(), files->end(), program) == files->end())
    return err(fmt::format("{}에 실행 중인 프로그램 {}이 없습니다", (root / FILE_LIST).string(), program));
  if (auto through = first_through_link(root, *files))
    return err(fmt::format("{}의 {}이 링크를 거쳐 갑니다", (root / FILE_LIST).string(), *through));
  if (auto extra = first_unlisted(root, *files))
    return err(fmt::format("{} 폴더에 kelto 패키지에 없는 것이 함께 있습니다: {}", root.string(), *extra));
  return files;
}

Result<std::vector<std::string>> package_files(const fs::path& top) {
  auto files = own_install_files(top, "kelto");
  if (!files) return err(fmt::format("패키지가 올바르지 않습니다: {}", files.error()));
  for (const auto& f : *files) {
    struct stat st;
    if (lstat((top / f).c_str(), &st) != 0)
      return err(fmt::format("패키지의 파일 목록에 있는 {}이 패키지에 없습니다", f));
  }
  struct stat st;
  if (lstat((top / "kelto").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return err("패키지에 실행할 수 있는 kelto가 없습니다");
  return files;
}

void remove_listed(const fs::path& root, const std::vector<std::string>& files) {
  // Every name is removed relative to folders opened without following
  // links: a link put in place of a folder of the list never leads the
  // removal out of the install.
  const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return;
  auto remove_at = [top](const std::string& path, int flags) {
    size_t slash = path.rfind('/');
    int dir = slash == std::string::npos ? ::dup(top) : open_folder_below(top, path.substr(0, slash));
    if (dir < 0) return;
    const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && bool(S_ISDIR(st.st_mode)) == (flags == AT_REMOVEDIR))
      ::unlinkat(dir, name, flags);
    ::close(dir);
  };
  std::set<std::string, std::greater<>> folders;
  for (const auto& f : files) {
    remove_at(f, 0);
    for (size_t slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1))
      folders.insert(f.substr(0, slash));
  }
  remove_at(std::string(FILE_LIST), 0);
  // In reverse order a folder comes after everything inside it; a folder
  // that still holds anything stays, and so does the root.
  for (const auto& d : folders) remove_at(d, AT_REMOVEDIR);
  ::close(top);
  ::rmdir(root.c_str());
}

}  // namespace kelto::updater
