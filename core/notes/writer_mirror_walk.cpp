// The walk below the mirror folder that never leaves it, and the note write
// at its end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "notes/writer_mirror_parts.h"
#include "shared/files.h"

namespace kelto::mirror_detail {

namespace {

bool is_link_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The temporary name of a note: its extension becomes "md.kelto-tmp".
std::string temp_name_for(const std::string& name) {
  return fs::path(name).replace_extension("md.kelto-tmp").string();
}

// Whether `name` in `dir` is a regular file (not through a link) whose
// bytes are exactly `text`.
bool holds_exactly(int dir, const std::string& name, std::string_view text) {
  Fd in(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!in.ok() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != text.size())
    return false;
  std::string have(text.size() + 1, '\0');
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), have.data() + got, have.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == have.size()) break;
  }
  return got == text.size() && std::string_view(have.data(), got) == text;
}

}  // namespace

// ---------------------------------------------------------------------------
// The walk below the mirror folder. Every step opens the next folder
// relative to the one before with O_NOFOLLOW, so a symbolic link planted
// anywhere on the way (or swapped in after a check) stops the write instead
// of redirecting it.

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The plain components of a note path, or nothing when it starts at the
// root, starts with ".", holds ".." or names nothing.
std::optional<std::vector<std::string>> note_components(std::string_view note_path) {
  if (note_path.empty() || note_path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  bool leading = true;
  size_t i = 0;
  while (i <= note_path.size()) {
    size_t end = note_path.find('/', i);
    if (end == std::string_view::npos) end = note_path.size();
    std::string_view c = note_path.substr(i, end - i);
    i = end + 1;
    if (c.empty()) continue;
    if (c == "..") return std::nullopt;
    if (c == ".") {
      if (leading) return std::nullopt;
      continue;
    }
    if (c.find('\0') != std::string_view::npos) return std::nullopt;
    leading = false;
    parts.emplace_back(c);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Opens the folder that holds the note. With `create`, missing folders are
// made on the way; without, the walk stops quietly at the first one.
WalkResult walk_to_note_folder(const fs::path& folder, const std::vector<std::string>& parts, bool create) {
  WalkResult w;
  w.dir = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!w.dir.ok()) {
    w.fault = WalkFault::error;
    w.error = errno_text(errno);
    return w;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i];
    Fd next(::openat(w.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok() && errno == ENOENT) {
      if (!create) {
        w.incomplete = true;
        return w;
      }
      if (::mkdirat(w.dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        w.fault = WalkFault::error;
        w.error = errno_text(errno);
        return w;
      }
      next = Fd(::openat(w.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.ok()) {
      int e = errno;
      w.fault = is_link_at(w.dir.get(), name) ? WalkFault::link : WalkFault::error;
      w.error = errno_text(e);
      return w;
    }
    w.dir = std::move(next);
  }
  if (is_link_at(w.dir.get(), parts.back())) w.fault = WalkFault::link;
  return w;
}

// Writes the note through its temporary file and one rename inside the
// folder that holds it. Answers the error text, or nothing.
std::optional<std::string> put_note(const fs::path& folder, const std::vector<std::string>& parts,
                                    std::string_view note_path, std::string_view text) {
  WalkResult w = walk_to_note_folder(folder, parts, true);
  if (w.fault == WalkFault::link) return fmt::format(fmt::runtime(kThroughLink), note_path);
  if (w.fault == WalkFault::error) return w.error;
  int dir = w.dir.get();
  const std::string& name = parts.back();
  // A note that already holds exactly these bytes is left as it is: a full
  // rewrite after a small change then touches only the notes that changed,
  // and tools that watch the folder see no change where there is none.
  if (holds_exactly(dir, name, text)) return std::nullopt;
  std::string tmp = temp_name_for(name);
  // A temporary file left by a crash (or planted as a link) is in the way
  // of the exclusive create; it goes, and removing a link removes only the
  // link.
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd out(::openat(dir, tmp.c_str(), kCreate, 0666));
  if (!out.ok() && errno == EEXIST) {
    if (::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) return errno_text(errno);
    out = Fd(::openat(dir, tmp.c_str(), kCreate, 0666));
  }
  if (!out.ok()) return errno_text(errno);
  Status s = files::finish_save_at(dir, out.release(), tmp.c_str(), name.c_str(), text, dir);
  if (!s) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return s.error();
  }
  return std::nullopt;
}

}  // namespace kelto::mirror_detail
