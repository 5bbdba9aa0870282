#include "shared/user_file_change.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "shared/fd.h"
#include "shared/file_failure.h"
#include "shared/files.h"
#include "shared/files_parts.h"
#include "shared/swap_parts.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto::files {

namespace {

// What each try still waits once the whole wait is spent: a rename save on
// FUSE shows the name missing for a moment.
constexpr std::chrono::milliseconds kLeastWait{50};

Result<UserFileRead> read_now(const fs::path& path, std::chrono::milliseconds wait) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return UserFileRead{};
    return detail::errno_error();
  }
  auto r = read_settled(path, wait);
  if (r) return UserFileRead{std::move(*r)};
  if (r.error() == describe_errno(ENOENT)) return UserFileRead{};
  return Error{r.error()};
}

// A desktop entry is a few hundred bytes: a larger side file is never one
// of kelto's to judge.
constexpr uint64_t kMaxKeptBytes = 1 << 20;

// Where a change's file is: its folder open, its name there, and how a
// change of the folder's names reaches the disk.
struct Where {
  Fd owned;
  int dir = -1;
  std::string name;
  Flush flush = Flush::folder;
};

Result<Where> where_of(const UserFileChange& c) {
  Where w;
  if (c.at) {
    w.dir = c.at->dir;
    w.name = c.at->name;
    return w;
  }
  const fs::path target = c.target();
  auto folder = folder_of(target, &w.flush);
  if (!folder) return Error{folder.error()};
  w.owned = std::move(*folder);
  w.dir = w.owned.get();
  w.name = target.filename().native();
  return w;
}

dev_t folder_dev(int dir) {
  struct stat st;
  return ::fstat(dir, &st) == 0 ? st.st_dev : 0;
}

// Moves whatever stands at the name (no link followed) whole to a side
// name nothing has: the first free "<name>.bak-<ms>" from now on, taken
// without replacing anything (a program that put a file at such a name
// since keeps it). False, with nothing moved, when the name is empty now.
Result<bool> keep_aside(const Where& at) {
  const std::string& name = at.name;
  uint64_t ms = now_ms();
  for (int tries = 0; tries < 10000; ++tries, ++ms) {
    const int e = take_free_name(at.dir, name, side_name(name, Side::kept, {.ms = ms}));
    if (e == 0) return true;
    if (e == ENOENT) return false;
    if (e != EEXIST) return Error{describe_errno(e)};
  }
  return Error{describe_errno(EEXIST)};
}

// Flushes the folder `dir` after a change of its names, as `how` says
// (`file`: a descriptor on that file system).
Status flush_names(int dir, int file, Flush how) {
  if (how == Flush::folder) return detail::flushed(::fsync(dir));
  if (how == Flush::file_system) return detail::flushed(::syncfs(file));
  return {};
}

// Puts `bytes` at the name (no link followed) and keeps whatever stands
// there whole at a free side name: the new file is written at that side
// name first and the two names exchanged, so the name is never missing or
// empty for a reader, and what came off it is where it is kept. Where the
// folder cannot exchange names (a FUSE home), what stands there moves to a
// side name of its own first and the new file takes the name only while
// it is free. False, with nothing of the try left, when another file took
// the name meanwhile.
Result<bool> put_keeping_aside(const Where& at, std::string_view bytes, mode_t mode) {
  const Flush flush = at.flush;
  const int dir = at.dir;
  const std::string& name = at.name;
  std::string side;
  Fd w;
  uint64_t ms = now_ms();
  for (int tries = 0; tries < 10000 && !w.ok(); ++tries, ++ms) {
    side = side_name(name, Side::kept, {.ms = ms});
    w.reset(::openat(dir, side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!w.ok() && errno != EEXIST) return detail::errno_error();
  }
  if (!w.ok()) return Error{describe_errno(EEXIST)};
  Fd ours(::openat(dir, side.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  Status s = ours.ok() ? write_all(w.get(), bytes) : Status(detail::errno_error());
  if (s && ::fsync(w.get()) != 0) s = detail::errno_error();
  if (::close(w.release()) != 0 && s) s = detail::errno_error();
  // Our file goes wherever it was left unplaced: only while that name is
  // still ours.
  auto drop = [&] {
    if (ours.ok() && is_same_file(dir, side, ours.get())) ::unlinkat(dir, side.c_str(), 0);
  };
  if (!s) {
    drop();
    return Error{s.error()};
  }
  auto placed_at_free_name = [&]() -> Result<bool> {
    const int t = take_free_name(dir, side, name);
    if (t == 0) {
      if (auto f = flush_names(dir, ours.get(), flush); !f) return Error{f.error(), true};
      return true;
    }
    drop();
    if (t == EEXIST) return false;
    return Error{describe_errno(t)};
  };
  if (!exchange_refused(folder_dev(dir))) {
    if (::renameat2(dir, side.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) {
      if (auto f = flush_names(dir, ours.get(), flush); !f) return Error{f.error(), true};
      return true;
    }
    const int e = errno;
    if (e == ENOENT) return placed_at_free_name();
    if (!rename_unsupported(e)) {
      drop();
      return Error{describe_errno(e)};
    }
    remember_exchange_refused(folder_dev(dir));
  }
  auto kept = keep_aside(at);
  if (!kept) {
    drop();
    return Error{kept.error()};
  }
  return placed_at_free_name();
}

// The file at the name goes only while it holds `expected` and nobody
// writes into it: false, with nothing removed, when another program saved
// it. It is first taken off the name whole, to a free side name, and what
// was taken is judged there: a save that took the name in the moment
// before goes back to it (or, the name taken again, stays at the side name
// it was taken to, told as kept).
Result<bool> remove_if_unchanged(const Where& at, const std::string& expected) {
  const int dir = at.dir;
  const std::string& name = at.name;
  auto as_read = [&](std::string_view b) { return b == expected; };
  Held held = hold(dir, name, expected.size());
  if (!held.fd.ok()) return errno == ENOENT ? Result<bool>(false) : detail::errno_error();
  if (!held.regular || !held.bytes || *held.bytes != expected || may_be_written(held.fd.get())) return false;
  std::string side;
  uint64_t ms = now_ms();
  int e = EEXIST;
  for (int tries = 0; tries < 10000 && e == EEXIST; ++tries, ++ms) {
    side = side_name(name, Side::kept, {.ms = ms});
    e = take_free_name(dir, name, side);
  }
  if (e == ENOENT) return false;
  if (e != 0) return Error{describe_errno(e)};
  if (is_same_file(dir, side, held.fd.get()) &&
      remove_if_unwritten(dir, side, held.fd.get(), as_read, expected.size()) == Removal::removed)
    return true;
  // Not the file judged, or written into since: the user's, back to its
  // name while it is free.
  (void)take_free_name(dir, side, name);
  return false;
}

// A file of another kind at the name (a link, a pipe); nothing where the
// name is free or holds a regular file.
Result<std::optional<mode_t>> odd_file_at(const Where& at) {
  struct stat st;
  if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<mode_t>();
    return detail::errno_error();
  }
  if (S_ISREG(st.st_mode)) return std::optional<mode_t>();
  return std::optional<mode_t>(st.st_mode);
}

// The hard-link count of the file at the name, looked at afresh through
// a descriptor of its own: a file system that caches what a name's stat
// answers (bindfs) may tell of a second name a save made for a moment.
nlink_t links_now(const Where& at) {
  Fd fd(::openat(at.dir, at.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return 1;
  return st.st_nlink;
}

}  // namespace

std::string_view what_file(UserFileWriter writer) {
  switch (writer) {
    case UserFileWriter::claude_hooks:
    case UserFileWriter::user_statusline: return "Claude Code 설정 파일";
    case UserFileWriter::codex_hooks: return "Codex 훅 파일";
    case UserFileWriter::project_statusline: return "프로젝트 설정 파일";
    case UserFileWriter::project_exclude: return "git 제외 목록(info/exclude)";
    case UserFileWriter::notes: return "노트";
    case UserFileWriter::launcher: return "앱 메뉴 실행기";
    case UserFileWriter::autostart: return "로그인 항목";
  }
  return "파일";
}

namespace {

// check_replaceable for the file at the name (`path` names it to the user).
Status check_replaceable_at(const Where& at, const fs::path& path) {
  struct stat st;
  if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return {};
  const std::string file = text::lossy_utf8(path.string());
  if (st.st_nlink > 1 && links_now(at) > 1) {
    // A save of another program may show a second name for a moment (a
    // link made before the rename that drops it): looked at once more.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (links_now(at) <= 1) return {};
  }
  if (st.st_nlink > 1 && links_now(at) > 1)
    return err(fmt::format(
        "{}: 다른 이름과 하드 링크로 이어진 파일이어서 손대지 않았습니다. kelto가 바꾸면 두 이름이 서로 다른 파일로 "
        "갈라집니다. 하드 링크 대신 심볼릭 링크로 두거나 링크를 푼 뒤 다시 해 주세요.",
        file));
  // Another user's file (root's, where `sudo claude` saved it): the new
  // file kelto would put at the name is the user's own, so the owner would
  // change without a word.
  if (const uid_t me = ::geteuid(); me != 0 && st.st_uid != me) {
    auto name_of = [](uid_t uid) {
      const passwd* pw = ::getpwuid(uid);
      return pw && pw->pw_name ? std::string(pw->pw_name) : std::to_string(uid);
    };
    return err(fmt::format(
        "{}: 다른 사용자({})의 파일이어서 손대지 않았습니다. sudo로 실행한 프로그램이 저장하면 이렇게 됩니다. kelto가 "
        "바꾸면 파일의 주인이 바뀌므로, 'sudo chown {} {}'로 주인을 되돌린 뒤 다시 해 주세요.",
        file, name_of(st.st_uid), name_of(me), file));
  }
  if ((st.st_mode & S_IWUSR) == 0)
    return err(fmt::format(
        "{}: 읽기 전용 파일이어서 손대지 않았습니다. kelto가 바꾸게 하려면 쓰기 권한을 준 뒤(chmod u+w) 다시 해 "
        "주세요.",
        file));
  return {};
}

}  // namespace

Status check_replaceable(const fs::path& path) {
  const fs::path target = follow_links(path);
  auto folder = folder_of(target, nullptr);
  if (!folder) return {};
  Where at;
  at.dir = folder->get();
  at.name = target.filename().native();
  return check_replaceable_at(at, target);
}

Status give_back_kept(const fs::path& path) {
  auto kept = side_files(path, Side::kept);
  if (kept.empty()) return {};
  auto folder = folder_of(path, nullptr);
  if (!folder) return explain_file_failure(path, FileOp::change, Error{folder.error()});
  const int e = take_free_name(folder->get(), kept.front().filename().native(), path.filename().native());
  if (e == 0 || e == EEXIST || e == ENOENT) return {};
  return err(file_failure_text(path, FileOp::change, e));
}

Status drop_kept(const fs::path& side, std::string_view bytes) {
  auto folder = folder_of(side, nullptr);
  if (!folder) return {};
  const std::string name = side.filename().native();
  Held h = hold(folder->get(), name, bytes.size());
  if (h.regular && h.bytes && *h.bytes == bytes)
    (void)remove_if_unwritten(folder->get(), name, h.fd.get(), [&](std::string_view b) { return b == bytes; },
                              bytes.size());
  return {};
}

fs::path UserFileChange::target() const { return keep == KeepReplaced::aside ? path : follow_links(path); }

Result<UserFileAnswer> UserFileChange::run(const UserFileEdit& edit) const {
  // A folder not made yet holds nothing to recover or keep aside.
  auto where = where_of(*this);
  if (where) {
    // Once, before the first read: a save of the user's that a killed
    // change moved out goes back, so the change is made on top of it.
    recover_leftovers({where->dir, where->name}, replaceable, leftovers, max_bytes);
    // A side file that holds bytes kelto may replace is no file of the
    // user's kept aside (only what `replaceable` refuses goes aside): it
    // is the new file of a try killed before its exchange.
    if (keep == KeepReplaced::aside && replaceable && !at)
      for (const fs::path& side : side_files(target(), Side::kept)) {
        const std::string name = side.filename().native();
        Held h = hold(where->dir, name, kMaxKeptBytes);
        if (h.regular && h.bytes && replaceable(*h.bytes))
          (void)remove_if_unwritten(where->dir, name, h.fd.get(), replaceable, kMaxKeptBytes);
      }
  }
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  // At least `tries`, and then on while the wait lasts: a program that saves
  // the file every few milliseconds (Claude Code allowing permissions one
  // after another) wins a try now and then on a loaded machine, where a try
  // waits longer for the disk, but leaves room between its saves.
  for (int t = 0; t < kMostChangeTries && (t < tries || std::chrono::steady_clock::now() < deadline); ++t) {
    if (at_name_itself() && where) {
      const Where& w = *where;
      // A link or any other file that is not a regular one is the user's,
      // whatever it names: it goes aside whole, or the change is refused,
      // and the name is read again.
      auto odd = odd_file_at(w);
      if (!odd) return explain_file_failure(path, FileOp::read, Error{odd.error()});
      if (*odd) {
        if (keep != KeepReplaced::aside) return UserFileAnswer::refused;
        auto probe = edit(std::nullopt);
        if (!probe) return Error{probe.error(), probe.in_place()};
        // A link that names nothing is no file to remove.
        struct stat named;
        if (probe->remove)
          return S_ISLNK(**odd) && ::fstatat(w.dir, w.name.c_str(), &named, 0) != 0 ? UserFileAnswer::unchanged
                                                                                       : UserFileAnswer::refused;
        if (!probe->bytes) return UserFileAnswer::unchanged;
        if (S_ISDIR(**odd)) return explain_file_failure(path, FileOp::change, Error{describe_errno(EISDIR)});
        auto put = put_keeping_aside(w, *probe->bytes, new_mode);
        if (!put) return explain_file_failure(path, FileOp::change, Error{put.error(), put.in_place()});
        if (*put) return UserFileAnswer::changed;
        continue;
      }
    }
    Result<UserFileRead> got = UserFileRead{};
    if (at) {
      // Read where it stands, through no link.
      Held h = hold(at->dir, at->name, max_bytes);
      if (!h.fd.ok()) {
        if (errno != ENOENT) return explain_file_failure(path, FileOp::read, detail::errno_error());
      } else if (!h.regular) {
        continue;  // a file of another kind took the name since the look
      } else if (!h.bytes) {
        return UserFileAnswer::refused;  // larger than any file kelto writes
      } else {
        got = UserFileRead{std::move(*h.bytes)};
      }
    } else {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      got = read ? read(target(), std::max(left, kLeastWait)) : read_now(target(), std::max(left, kLeastWait));
    }
    if (!got) return explain_file_failure(path, FileOp::read, Error{got.error()});
    if (*got && (*got)->size() > max_bytes) return UserFileAnswer::refused;
    auto next = edit(*got);
    if (!next) return Error{next.error(), next.in_place()};
    auto put = this->put(*got, *next);
    if (!put) return explain_file_failure(path, FileOp::change, Error{put.error(), put.in_place()});
    if (*put) return **put;
  }
  return UserFileAnswer::kept_changing;
}

Result<std::optional<UserFileAnswer>> UserFileChange::put(const UserFileRead& read, const UserFileNew& next) const {
  using Put = std::optional<UserFileAnswer>;
  const fs::path target = at ? path : this->target();
  const bool users = read && replaceable && !replaceable(*read);
  if (next.remove && !read) return Put(UserFileAnswer::unchanged);
  if (!next.remove && (!next.bytes || (read && *read == *next.bytes))) return Put(UserFileAnswer::unchanged);
  if (users && (next.remove || keep != KeepReplaced::aside)) return Put(UserFileAnswer::refused);
  const UserFileRead& replaced = read;
  if (!replaced && !at)
    if (auto d = create_dirs(target.parent_path()); !d)
      return explain_file_failure(target.parent_path(), FileOp::make_folder, Error{d.error()});
  auto where = where_of(*this);
  if (!where) return Error{where.error()};
  const Where& w = *where;
  if (users) {
    auto put = put_keeping_aside(w, *next.bytes, new_mode);
    if (!put) return Error{put.error(), put.in_place()};
    return *put ? Put(UserFileAnswer::changed) : Put();
  }
  if (auto mine = check_replaceable_at(w, target); !mine) return Error{mine.error()};
  if (next.remove) {
    auto r = remove_if_unchanged(w, *read);
    if (!r) return Error{r.error()};
    return *r ? Put(UserFileAnswer::changed) : Put();
  }
  if (replaced && keep == KeepReplaced::copy && back_up) {
    auto b = back_up(target);
    if (!b) return Error{b.error()};
    if (!*b) return Put();
  }
  SwapOptions o;
  o.new_mode = new_mode;
  o.flush = w.flush;
  std::vector<std::string> stranded;
  o.stranded = &stranded;
  auto swapped = swap_if_unchanged(w.dir, w.name, *next.bytes,
                                   replaced ? std::optional<std::string>(content_hash(*replaced)) : std::nullopt, o);
  const Result<bool> put = swapped ? Result<bool>(*swapped == Swapped::done)
                                   : Result<bool>(Error{swapped.error(), swapped.in_place()});
  // A failed try keeps no copy of its own; one whose bytes are in place
  // (only their flush failed) keeps it as a change that stands.
  if (keep == KeepReplaced::copy && settle_backup) settle_backup(put ? *put : put.in_place());
  // A save of the user's that landed while the file was replaced and could
  // not go back to the name stays beside it: the change says where.
  if (!stranded.empty())
    return err(fmt::format("{} {}: 바꾸는 사이 저장된 내용을 제자리로 돌려놓지 못해 같은 폴더의 {}에 두었습니다. 그 "
                           "파일의 내용을 확인한 뒤 옮기거나 지워 주세요.",
                           what_file(writer), text::lossy_utf8(path.native()), stranded.front()));
  if (!put) return Error{put.error(), put.in_place()};
  return *put ? Put(UserFileAnswer::changed) : Put();
}

bool UserFileChange::held_open() const {
  auto w = where_of(*this);
  if (!w) return false;
  Fd fd(::openat(w->dir, w->name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  return fd.ok() && may_be_written(fd.get());
}

std::string kept_changing_text(UserFileWriter writer, const fs::path& path, bool held_open) {
  const std::string file = text::lossy_utf8(path.native());
  if (held_open)
    return fmt::format(
        "{} {}: 다른 프로그램이 이 파일을 쓰려고 열어 둔 채로 있어 아무것도 바꾸지 않았습니다. 그 프로그램이 저장을 "
        "마치거나 파일을 닫은 뒤 다시 해 주세요.",
        what_file(writer), file);
  return fmt::format(
      "{} {}: 바꾸는 동안 다른 프로그램이 계속 새로 저장하고 있어 아무것도 바꾸지 않았습니다. 그 프로그램이 저장을 "
      "마친 뒤 다시 해 주세요.",
      what_file(writer), file);
}

std::string UserFileChange::kept_changing_message() const { return kept_changing_text(writer, path, held_open()); }

}  // namespace kelto::files
