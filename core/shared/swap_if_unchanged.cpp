// The judged swap: a file of the user's (an agent's settings, a note) is
// replaced only while it holds what its writer read, and what comes out is
// removed only once it is known to be that and no writer holds it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/fd.h"
#include "shared/files.h"
#include "shared/files_parts.h"
#include "shared/swap_parts.h"
#include "shared/time.h"

namespace kelto::files {

using detail::errno_error;

namespace {

bool is_empty(std::string_view b) { return b.empty(); }

// A file took the name while it stood free for a moment: the file moved
// out of the name to `at` is never dropped for one that holds nothing (an
// editor that creates the name anew when it finds none, and writes nothing
// into it): that one goes, nobody writing into it, and the moved-out file
// takes its place. Where the newcomer is a finished save (bytes in it,
// nobody writing), it is the newest, and the moved-out file goes as any
// older save does: only as it was seen, and unwritten.
// Otherwise it stays beside, to be told.
std::optional<std::string> settle_taken(int dir, const std::string& name, const std::string& at, uint64_t max) {
  Held n = hold(dir, name, max);
  if (n.bytes && n.bytes->empty()) {
    if (remove_if_unwritten(dir, name, n.fd.get(), is_empty, 0) == Removal::removed &&
        take_free_name(dir, at, name) == 0)
      return std::nullopt;
    return at;
  }
  Held out = hold(dir, at, max);
  auto as_seen = [&](std::string_view b) { return out.bytes && b == *out.bytes; };
  if (n.bytes && !may_be_written(n.fd.get()) && out.bytes &&
      remove_if_unwritten(dir, at, out.fd.get(), as_seen, max) == Removal::removed)
    return std::nullopt;
  return at;
}

// A save of the user's, held as `put` at `at`, came out of the name where
// `in` stands now: it goes back. What comes out then must be `in` as
// written, with nobody in it, to go; anything else came to the name while
// `in` stood there (written into it, or saved over it) and is newer: it goes
// back in its turn, and the one before it is expected out, to go only as it
// was seen and unwritten. What cannot be judged stays beside, told.
Exchanged put_back(int dir, const std::string& name, std::string at, Held put, Incoming& in, const AsideName& aside,
                   uint64_t max) {
  Exchanged r;
  std::optional<std::string> expect_bytes(std::string(in.bytes));
  for (int turn = 0; turn < 8; ++turn) {
    auto m = move_in(dir, at, name, aside);
    if (!m) {
      r.stranded.push_back(at);
      return r;
    }
    if (m->how == Moved::taken) {
      if (!m->out.empty()) {
        Held came = hold(dir, m->out, max);
        auto as_expected = [&](std::string_view b) { return expect_bytes && b == *expect_bytes; };
        if (remove_if_unwritten(dir, m->out, came.fd.get(), as_expected, max) != Removal::removed)
          r.stranded.push_back(m->out);
      }
      if (auto s = settle_taken(dir, name, at, max)) r.stranded.push_back(*s);
      return r;
    }
    if (m->how == Moved::name_free) return r;
    at = m->out;
    Held came = hold(dir, at, max);
    auto as_expected = [&](std::string_view b) { return expect_bytes && b == *expect_bytes; };
    // By its bytes: where the folder has neither a rename that keeps a name
    // nor a link, the file that took the name is a copy.
    if (remove_if_unwritten(dir, at, came.fd.get(), as_expected, max) == Removal::removed) return r;
    expect_bytes = std::move(put.bytes);
    put = std::move(came);
  }
  r.stranded.push_back(at);
  return r;
}

Status flush(int dir, int file, Flush how) {
  switch (how) {
    case Flush::none:
    case Flush::file:
      return {};
    case Flush::folder: {
      if (dir != AT_FDCWD) return detail::flushed(::fsync(dir));
      Fd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (here.ok()) return detail::flushed(::fsync(here.get()));
      return detail::flushed(::syncfs(file));
    }
    case Flush::file_system:
      return detail::flushed(::syncfs(file));
  }
  return {};
}

Result<Swapped> done(int dir, int file, Flush how) {
  if (auto f = flush(dir, file, how); !f) return Error{f.error(), true};
  return Swapped::done;
}

// What a file of the user's is beside its bytes and mode, given to the file
// that replaces it: its owner where this process may give it, and its
// extended attributes (a POSIX ACL among them: a reader granted by one
// keeps it). What cannot be given (a security label of another kind) is let
// be.
void keep_identity(int dir, const std::string& name, const struct stat& st, int to) {
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)::fchown(to, st.st_uid, st.st_gid);
  Fd from(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!from.ok()) return;
  ssize_t n = ::flistxattr(from.get(), nullptr, 0);
  if (n <= 0) return;
  std::string names(static_cast<size_t>(n), '\0');
  n = ::flistxattr(from.get(), names.data(), names.size());
  if (n <= 0) return;
  names.resize(static_cast<size_t>(n));
  std::string value;
  for (size_t at = 0; at < names.size();) {
    const char* key = names.c_str() + at;
    at += std::strlen(key) + 1;
    ssize_t v = ::fgetxattr(from.get(), key, nullptr, 0);
    if (v < 0) continue;
    value.resize(static_cast<size_t>(v));
    v = ::fgetxattr(from.get(), key, value.data(), value.size());
    if (v >= 0) (void)::fsetxattr(to, key, value.data(), static_cast<size_t>(v), 0);
  }
}

// Where the name is free: the bytes in a file with no name at all until it
// is linked at the name, only while the name is free (O_TMPFILE). A crash
// leaves nothing behind, and a tool that watches the folder (a notes app)
// sees only the file appear. None where the file system has no such files
// or cannot link them: a named file then.
std::optional<Result<Swapped>> put_nameless(int dir, const std::string& name, std::string_view bytes, mode_t mode,
                                            Flush how) {
  Fd w(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (!w.ok()) return std::nullopt;
  Status s = write_all(w.get(), bytes);
  if (s && how != Flush::none && ::fsync(w.get()) != 0) s = errno_error();
  if (!s) return Result<Swapped>(Error{s.error()});
  // The /proc link needs no privilege; AT_EMPTY_PATH works where /proc is
  // missing and the process may.
  const std::string self = "/proc/self/fd/" + std::to_string(w.get());
  int e = ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  if (e != 0 && e != EEXIST) e = ::linkat(w.get(), "", dir, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
  if (e == EEXIST) return Result<Swapped>(Swapped::changed);
  if (e != 0) return std::nullopt;
  return done(dir, w.get(), how);
}

}  // namespace

std::function<bool(std::string_view)> hashes_to(const std::string& hash) {
  return [&hash](std::string_view b) { return content_hash(b) == hash; };
}

Result<Exchanged> exchange_judged(int dir, const std::string& name, Incoming& in,
                                  const std::function<bool(std::string_view)>& replaceable, const AsideName& aside,
                                  uint64_t max_bytes) {
  Exchanged r;
  // Just before the exchange, the name must still hold what may be
  // replaced: a file made from an older read is never shown at the name.
  {
    Held now = hold(dir, name, max_bytes);
    if (!now.fd.ok() || !now.bytes || !replaceable(*now.bytes)) return r;
  }
  auto m = move_in(dir, in.at, name, aside, &replaceable);
  if (!m) return Error{m.error()};
  if (m->how == Moved::back) return r;
  if (m->how == Moved::name_free) {
    in.at.clear();
    r.placed = true;
    return r;
  }
  if (m->how == Moved::taken) {
    if (!m->out.empty())
      if (auto s = settle_taken(dir, name, m->out, max_bytes)) r.stranded.push_back(*s);
    return r;
  }
  in.at.clear();
  // What the exchange moved out is what the name held at that instant: it
  // goes only while it may be replaced and nobody writes into it.
  Held out = hold(dir, m->out, max_bytes);
  if (out.bytes && replaceable(*out.bytes) &&
      remove_if_unwritten(dir, m->out, out.fd.get(), replaceable, max_bytes) == Removal::removed) {
    r.placed = true;
    struct stat gone;
    if (::fstat(out.fd.get(), &gone) == 0) r.replaced_mode = static_cast<mode_t>(gone.st_mode & 07777);
    return r;
  }
  return put_back(dir, name, m->out, std::move(out), in, aside, max_bytes);
}

Result<Swapped> swap_if_unchanged(int dir, const std::string& name, std::string_view bytes,
                                  const std::optional<std::string>& read_hash, const SwapOptions& options) {
  const std::string made = content_hash(bytes);
  const std::string read = read_hash ? *read_hash : std::string(kNoFile);
  struct stat st;
  const bool exists = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return errno_error();
  // The name was free and is taken now, or the other way: the read is old.
  if (exists != read_hash.has_value()) return Swapped::changed;
  const mode_t mode = exists ? static_cast<mode_t>(st.st_mode & 07777) : options.new_mode;
  if (!read_hash)
    if (auto placed = put_nameless(dir, name, bytes, mode, options.flush)) return std::move(*placed);
  const uint64_t ms = now_ms();
  std::string tmp;
  Fd w;
  for (unsigned n = 0; n < 16 && !w.ok(); ++n) {
    tmp = side_name(name, Side::swap, {.ms = ms, .pid = ::getpid(), .n = n * 100, .read = read, .made = made});
    w.reset(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!w.ok() && errno != EEXIST) return errno_error();
  }
  if (!w.ok()) return Error{describe_errno(EEXIST)};
  std::vector<std::string> used{tmp};
  use_name(tmp);
  struct Release {
    std::vector<std::string>& names;
    ~Release() {
      for (const auto& n : names) release_name(n);
    }
  } release{used};
  Status s;
  if (exists && ::fchmod(w.get(), mode) != 0) s = errno_error();
  if (s && exists) keep_identity(dir, name, st, w.get());
  if (s) s = write_all(w.get(), bytes);
  // The data first, then the name.
  if (s && options.flush != Flush::none && ::fsync(w.get()) != 0) s = errno_error();
  Fd ours(s ? ::openat(dir, tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (s && !ours.ok()) s = errno_error();
  if (s && ::close(w.release()) != 0) s = errno_error();
  if (!s) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return Error{s.error()};
  }
  if (!read_hash) {
    const int e = take_free_name(dir, tmp, name);
    if (e == 0) return done(dir, ours.get(), options.flush);
    ::unlinkat(dir, tmp.c_str(), 0);
    if (e == EEXIST) return Swapped::changed;
    return Error{describe_errno(e)};
  }
  Incoming in{ours.get(), tmp, bytes};
  unsigned next = 0;
  AsideName aside = [&]() -> std::string {
    for (int tries = 0; tries < 64; ++tries) {
      std::string a = side_name(name, Side::swap, {.ms = ms, .pid = ::getpid(), .n = ++next, .read = read, .made = made});
      struct stat a_st;
      if (::fstatat(dir, a.c_str(), &a_st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        used.push_back(a);
        use_name(a);
        return a;
      }
    }
    return {};
  };
  auto r = exchange_judged(dir, name, in, hashes_to(read), aside);
  // Ours, where it was never placed, goes: nobody else knows its name.
  if (!in.at.empty() && is_same_file(dir, in.at, ours.get())) ::unlinkat(dir, in.at.c_str(), 0);
  if (!r) return Error{r.error()};
  if (options.stranded) *options.stranded = r->stranded;
  if (r->placed && r->replaced_mode && *r->replaced_mode != mode) (void)::fchmod(ours.get(), *r->replaced_mode);
  if (r->placed) return done(dir, ours.get(), options.flush);
  return Swapped::changed;
}

// The folder that holds the file `path` names (links followed), opened to
// reach its names; `flush` says how a save there reaches the disk.
Result<Fd> folder_of(const fs::path& target, Flush* flush) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.ok()) return folder;
  // A folder the user may write and enter but not list (-wx): its names
  // are still reached through it, and its file system is flushed.
  if (errno != EACCES && errno != EPERM) return errno_error();
  folder.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return errno_error();
  if (flush) *flush = Flush::file_system;
  return folder;
}

}  // namespace kelto::files
