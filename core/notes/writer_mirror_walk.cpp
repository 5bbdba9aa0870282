// The walk below the mirror folder that never leaves it, and the note write
// at its end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "notes/writer_mirror_parts.h"
#include "shared/files.h"
#include "shared/text.h"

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

// A note is a few kilobytes; a bigger file at a note's name is not one of
// ours, whatever its bytes.
constexpr uint64_t kMaxNoteBytes = 64ull << 20;
// "name (kelto).md" up to "name (kelto 100).md".
constexpr uint64_t kBesideNames = 100;

// What a name in the note's folder holds for this note.
enum class Slot {
  free,   // nothing: the note may take it
  same,   // exactly the note's bytes already: nothing to write
  ours,   // the recorded path, still holding the bytes recorded for it
  taken,  // anything else: the user's file, our note edited, a link
};

// Reads a regular file whole, through no link; nothing when it is not one
// or is larger than a note can be.
std::optional<std::string> read_regular(int dir, const std::string& name) {
  Fd in(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!in.ok() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxNoteBytes)
    return std::nullopt;
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaxNoteBytes) return std::nullopt;
  }
}

// `recorded`: the hash mirror.json keeps for this path in this folder.
Slot look_at(int dir, const std::string& name, std::string_view text, const std::string* recorded) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Slot::free : Slot::taken;
  if (!S_ISREG(st.st_mode)) return Slot::taken;
  // A file the record does not name is only ever ours when it holds
  // exactly the note: then writing it would change nothing. A record
  // without a matching hash (an older or hand-edited state) is judged the
  // same way.
  if (!recorded && static_cast<uint64_t>(st.st_size) != text.size()) return Slot::taken;
  auto bytes = read_regular(dir, name);
  if (!bytes) return Slot::taken;
  if (*bytes == text) return Slot::same;
  if (recorded && note_content_hash(*bytes) == *recorded) return Slot::ours;
  return Slot::taken;
}

// "2025-03-12 (kelto).md", "2025-03-12 (kelto 2).md", ...
std::string beside_name(const std::string& name, uint64_t n) {
  std::string_view stem = name, ext;
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = std::string_view(name).substr(0, dot);
    ext = std::string_view(name).substr(dot);
  }
  return n < 2 ? fmt::format("{} (kelto){}", stem, ext) : fmt::format("{} (kelto {}){}", stem, n, ext);
}

// A plain file name of the note's own folder, as a hand-edited state might
// not give.
bool is_plain_name(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

// The note's bytes in a temporary file of the folder, on the disk before
// any name points at them.
std::optional<std::string> write_temp(int dir, const std::string& tmp, std::string_view text) {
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
  Status s = files::write_all(out.get(), text);
  if (s && ::fsync(out.get()) != 0) s = err(errno_text(errno));
  if (s && ::close(out.release()) != 0) s = err(errno_text(errno));
  if (!s) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return s.error();
  }
  return std::nullopt;
}

// Gives `tmp` the name `name` only while nothing has it: 0, or the errno.
int rename_no_replace(int dir, const std::string& tmp, const std::string& name) {
  if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link is refused just as surely
  // when the name is taken.
  if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) == 0) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return 0;
  }
  return errno;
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
  return w;
}

Result<Placement> put_note(const fs::path& folder, const std::vector<std::string>& parts, std::string_view note_path,
                           std::string_view text, const std::map<std::string, std::string>* recorded,
                           const std::string* beside) {
  WalkResult w = walk_to_note_folder(folder, parts, true);
  if (w.fault == WalkFault::link) return err(fmt::format(fmt::runtime(kThroughLink), note_path));
  if (w.fault == WalkFault::error) return Error{w.error};
  int dir = w.dir.get();
  const std::string& name = parts.back();
  // The note's path as recorded, and its folder's part, which the names
  // beside it share.
  std::string_view own = note_path;
  while (!own.empty() && own.back() == '/') own.remove_suffix(1);
  size_t slash = own.rfind('/');
  std::string prefix(slash == std::string_view::npos ? std::string_view() : own.substr(0, slash + 1));
  auto path_of = [&](const std::string& n) { return n == name ? std::string(note_path) : prefix + n; };
  auto hash_of = [&](const std::string& path) -> const std::string* {
    if (!recorded) return nullptr;
    auto it = recorded->find(path);
    return it == recorded->end() ? nullptr : &it->second;
  };

  // Where an earlier write put the note instead comes first, then its own
  // name, then the free names beside it.
  std::vector<std::string> names;
  if (beside && text::starts_with(*beside, prefix) && is_plain_name(std::string_view(*beside).substr(prefix.size())) &&
      beside->substr(prefix.size()) != name)
    names.push_back(beside->substr(prefix.size()));
  names.push_back(name);
  const size_t known = names.size();
  for (uint64_t n = 1; n <= kBesideNames; ++n) names.push_back(beside_name(name, n));

  std::vector<std::optional<Slot>> slots(names.size());
  auto slot = [&](size_t i) {
    if (!slots[i]) slots[i] = look_at(dir, names[i], text, hash_of(path_of(names[i])));
    return *slots[i];
  };
  Placement placed;
  // A place that already holds the note wins over a free one, so a note
  // whose own name came free again does not leave a copy beside.
  std::optional<size_t> pick;
  for (size_t i = 0; i < known; ++i) {
    Slot here = slot(i);
    if (!pick && (here == Slot::same || here == Slot::ours)) pick = i;
    // A recorded note the user has changed, or replaced, is theirs now.
    if (here == Slot::taken && hash_of(path_of(names[i]))) placed.disowned.push_back(path_of(names[i]));
  }

  std::string tmp = temp_name_for(name);
  bool tmp_written = false;
  for (size_t i = pick ? *pick : 0; i < names.size(); ++i) {
    Slot here = slot(i);
    if (here == Slot::taken) {
      if (i >= known && hash_of(path_of(names[i]))) placed.disowned.push_back(path_of(names[i]));
      continue;
    }
    placed.path = path_of(names[i]);
    // A note that already holds exactly these bytes is left as it is: a
    // full rewrite after a small change then touches only the notes that
    // changed, and tools that watch the folder see no change where there
    // is none.
    if (here == Slot::same) return placed;
    if (!tmp_written) {
      if (auto fault = write_temp(dir, tmp, text)) return err(std::move(*fault));
      tmp_written = true;
    }
    if (here == Slot::ours) {
      if (::renameat(dir, tmp.c_str(), dir, names[i].c_str()) != 0) {
        int e = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        return err(errno_text(e));
      }
    } else if (int e = rename_no_replace(dir, tmp, names[i]); e == EEXIST) {
      continue;  // taken since the look: the next name
    } else if (e != 0) {
      ::unlinkat(dir, tmp.c_str(), 0);
      return err(errno_text(e));
    }
    // Some file systems cannot flush a folder (EINVAL); the note is in
    // place either way, and is recorded, but a save that may not survive a
    // power cut says so.
    if (::fsync(dir) != 0 && errno != EINVAL) placed.error = errno_text(errno);
    return placed;
  }
  if (tmp_written) ::unlinkat(dir, tmp.c_str(), 0);
  return err(fmt::format(fmt::runtime(kNoFreeName), note_path));
}

}  // namespace kelto::mirror_detail
