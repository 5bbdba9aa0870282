#include "shell/startup.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "agents/install.h"
#include "shared/files.h"
#include "shared/user_file_change.h"
#include "shared/paths.h"
#include "shared/side_names.h"
#include "shared/text.h"

namespace kelto::shell {

namespace fs = std::filesystem;

namespace {

// A folder's entries made durable: its own flush after theirs.
bool sync_path(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// An exclusive lock on a file of the event log, as the hook program takes
// it for each line it appends: while it is held, no line is half written.
// The wait is bounded like the hook's, so a stuck holder never holds up the
// start.
void lock_like_the_hook(int fd) {
  for (int tries = 0; tries < 1000; ++tries) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR)) return;
    ::usleep(1000);
  }
}

// One regular file, bytes, mode and times, flushed before it counts. With
// `copied`, the file is one of the event log: copied under the hook's lock,
// so it ends where a whole line ended, and the number of bytes taken is
// told, for the lines that come after it.
bool copy_file_synced(const fs::path& from, const fs::path& to, const struct stat& st, uint64_t* copied = nullptr) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  if (copied) lock_like_the_hook(in);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  bool ok = out >= 0;
  uint64_t total = 0;
  char buf[1 << 16];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    total += static_cast<uint64_t>(n);
    ok = files::write_all(out, std::string_view(buf, static_cast<size_t>(n))).ok();
  }
  ::close(in);  // the lock goes with it
  if (ok) {
    // The umask may have taken bits off at creation.
    ok = ::fchmod(out, st.st_mode & 07777) == 0;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out, times);
    ok = ok && ::fsync(out) == 0;
  }
  if (out >= 0) ok = ::close(out) == 0 && ok;
  if (copied) *copied = total;
  return ok;
}

// How far each file of the event log was copied, by name.
using Copied = std::map<std::string, uint64_t>;

// The whole tree below `from` into the new folder `to`: folders, files and
// links as links; anything else (a socket, a pipe) is nobody's data. Every
// file and folder is on the disk when this answers true. The files of
// `events` at the top are copied as copy_file_synced says, into `events`.
bool copy_tree_synced(const fs::path& from, const fs::path& to, Copied* events = nullptr, bool top = true) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::mkdir(to.c_str(), 0700) != 0) return false;
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& src = it->path();
    fs::path dst = to / src.filename();
    struct stat est;
    if (::lstat(src.c_str(), &est) != 0) return false;
    if (S_ISDIR(est.st_mode)) {
      Copied* inner = top && src.filename() == "events" ? events : nullptr;
      if (!copy_tree_synced(src, dst, inner, false)) return false;
    } else if (S_ISREG(est.st_mode)) {
      uint64_t n = 0;
      if (!copy_file_synced(src, dst, est, !top && events ? &n : nullptr)) return false;
      if (!top && events) (*events)[src.filename().string()] = n;
    } else if (S_ISLNK(est.st_mode)) {
      fs::path target = fs::read_symlink(src, ec);
      if (ec) return false;
      fs::create_symlink(target, dst, ec);
      if (ec) return false;
    }
  }
  if (ec) return false;
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return false;
  return sync_path(to, O_DIRECTORY);
}

// The record of a move under way, in the folder that is becoming ours: one
// line "<bytes> <name>" for each file of the event log the copy took, with
// how much of it. Its presence in ours says the move is not finished.
constexpr char kMoveRecord[] = ".kelto-move";

bool write_move_record(const fs::path& folder, const Copied& copied) {
  std::string text;
  for (const auto& [name, n] : copied) text += fmt::format("{} {}\n", n, name);
  return files::replace_file(folder / kMoveRecord, text, 0600).ok();
}

Copied read_move_record(const fs::path& folder) {
  Copied out;
  auto text = files::read_file(folder / kMoveRecord);
  if (!text) return out;
  text::LineCursor lines(*text);
  while (auto line = lines.next()) {
    size_t space = line->find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view name = line->substr(space + 1);
    uint64_t n = 0;
    std::string_view digits = line->substr(0, space);
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      else n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ok && is_plain_name(name)) out[std::string(name)] = n;
  }
  return out;
}

// The lines a file of the former event log got after the copy took its
// first `copied` bytes (all of them when the file is shorter: one a hook
// made anew after the folder was set aside), appended to the same file of
// ours, each once: a line ours already holds (carried by a start that was
// cut short, or copied) is not carried again. Answers false when lines
// that are not in ours could not be put there.
bool carry_event_lines(const fs::path& former_file, const fs::path& our_file, uint64_t copied) {
  int fd = ::open(former_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  lock_like_the_hook(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) == copied) {
    ::close(fd);
    return true;
  }
  std::string rest;
  char buf[1 << 16];
  uint64_t at = static_cast<uint64_t>(st.st_size) > copied ? copied : 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.append(buf, static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  ::close(fd);
  if (rest.empty()) return true;
  if (rest.back() != '\n') rest.push_back('\n');
  auto read = files::read_file(our_file);
  const std::string ours = read ? std::move(*read) : std::string();
  std::unordered_set<std::string_view> have;
  for (size_t from = 0, nl; (nl = ours.find('\n', from)) != std::string::npos; from = nl + 1)
    have.insert(std::string_view(ours).substr(from, nl + 1 - from));
  std::string carry;
  for (size_t from = 0, nl; (nl = rest.find('\n', from)) != std::string::npos; from = nl + 1) {
    std::string_view line = std::string_view(rest).substr(from, nl + 1 - from);
    if (line != "\n" && !have.count(line)) carry.append(line);
  }
  if (carry.empty()) return true;
  std::error_code ec;
  fs::create_directories(our_file.parent_path(), ec);
  if (!files::append_line(our_file, carry, 0666)) return false;
  int out = ::open(our_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (out >= 0) {
    (void)::fsync(out);
    ::close(out);
  }
  return true;
}

// Whether a hook still holds a file of the event log in `events` open for
// writing: one whose write stalled past the wait for its lock writes its
// line later, into whatever file it opened.
bool hook_still_writing(const fs::path& events) {
  std::error_code ec;
  for (fs::directory_iterator it(events, ec), end; !ec && it != end; it.increment(ec)) {
    int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const bool writing = files::writer_of(fd) == files::Writer::writing;
    ::close(fd);
    if (writing) return true;
  }
  return false;
}

// The lines of the event log of the former folder set aside that ours
// lacks, carried over before it is removed: a hook started before the
// swap may still write into it after a carry, even make it anew. While a
// hook is still in the middle of a line there, the folder stays for the
// next start, which carries what it wrote.
void carry_and_remove(const fs::path& ours, const fs::path& moved, const Copied& copied) {
  struct stat st;
  if (::lstat(moved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  auto carry = [&] {
    bool carried = true;
    std::error_code ec;
    for (fs::directory_iterator it(moved / "events", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      auto c = copied.find(name);
      carried = carry_event_lines(it->path(), ours / "events" / name, c == copied.end() ? 0 : c->second) && carried;
    }
    return carried;
  };
  // Lines that found no place in ours stay where they are.
  if (!carry() || hook_still_writing(moved / "events")) return;
  // What a writer finished between the carry and the look above: carried
  // too (a line ours has is not carried twice). No hook opens a file here
  // any more: the former name leads to ours.
  if (!carry()) return;
  std::error_code ec;
  fs::remove_all(moved, ec);
}

// `from` (a folder) takes the name `to`, and `from` becomes a link whose
// text is `link_text`, without a moment in which `from` names nothing (an
// agent's hook command that names a file in it would do nothing then).
// Where the file system can exchange two names, the link is made at `to`
// first and the two names swapped in one step; elsewhere the link is made
// under the name `spare` and renamed over `from` right after the folder's
// rename, with nothing between them. Answers 0, or the errno of the
// folder's rename (nothing changed then).
int move_leaving_link(const fs::path& from, const fs::path& to, const fs::path& link_text, const fs::path& spare) {
  if (::symlink(link_text.c_str(), to.c_str()) == 0) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return 0;
    const int why = errno;
    ::unlink(to.c_str());
    if (why != EINVAL && why != ENOSYS && why != EOPNOTSUPP) return why;
  }
  ::unlink(spare.c_str());
  const bool linked = ::symlink(link_text.c_str(), spare.c_str()) == 0;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int why = errno;
    if (linked) ::unlink(spare.c_str());
    return why;
  }
  if (!linked || ::rename(spare.c_str(), from.c_str()) != 0) (void)::symlink(link_text.c_str(), from.c_str());
  return 0;
}

// What a start cut short inside move_leaving_link left: the link at our
// name that names itself (made for the exchange), and the one under the
// spare name, which takes the former name when that is missing.
void settle_half_made_links(const fs::path& ours, const fs::path& former, const fs::path& spare) {
  struct stat st;
  std::error_code ec;
  if (::lstat(ours.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && fs::read_symlink(ours, ec) == fs::absolute(ours, ec))
    ::unlink(ours.c_str());
  if (::lstat(spare.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
  if (::lstat(former.c_str(), &st) != 0 && errno == ENOENT && ::rename(spare.c_str(), former.c_str()) == 0) {
    (void)sync_path(former.parent_path(), O_DIRECTORY);
    return;
  }
  ::unlink(spare.c_str());
}

// The former folder's name made a link to ours, and the real former folder
// set aside as `moved`, in one step where the file system can: an agent
// that read its settings before they were rewritten (or from a file that
// could not be rewritten) still starts the copy in ours through it, and a
// hook under way writes either into the folder set aside (carried over
// below) or through the link. Answers whether a folder was set aside now.
bool former_becomes_link(const fs::path& ours, const fs::path& former, const fs::path& moved) {
  std::error_code ec;
  const fs::path target = fs::absolute(ours, ec);
  struct stat st;
  if (::lstat(moved.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(moved.c_str());  // made, not swapped in
  if (::lstat(former.c_str(), &st) != 0) {
    if (errno == ENOENT && ::symlink(target.c_str(), former.c_str()) == 0) (void)sync_path(former.parent_path(), O_DIRECTORY);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  if (::lstat(moved.c_str(), &st) == 0) return false;  // one set aside already, still to be carried over
  if (move_leaving_link(former, moved, target, former_link_spare_path(former)) != 0) return false;
  (void)sync_path(former.parent_path(), O_DIRECTORY);
  return true;
}

// The second half of a move, also at the start after one cut short: ours
// holds the record. The agents' commands name the copy in ours, the former
// name leads to ours, the lines the former event log got since the copy
// are in ours, and only then the record and the former folder go.
void finish_move(const fs::path& ours, const fs::path& former, const fs::path& moved) {
  const Copied copied = read_move_record(ours);
  const auto swapped_at = std::chrono::steady_clock::now();
  const bool swapped = former_becomes_link(ours, former, moved);
  for (const std::string& problem : repoint_own_commands(former / "bin" / "kelto-hook", ours / "bin" / "kelto-hook"))
    std::fprintf(stderr, "kelto: %s\n", problem.c_str());
  // A hook that opened a file of the former event log just before the swap
  // writes its line now.
  if (swapped) std::this_thread::sleep_until(swapped_at + std::chrono::milliseconds(250));
  // The record goes last: a start cut short before carries again (what ours
  // has already is not carried twice).
  carry_and_remove(ours, moved, copied);
  ::unlink((ours / kMoveRecord).c_str());
  (void)sync_path(ours, O_DIRECTORY);
}

// The former copy of the hook program writes into its own folder while the
// folder is copied, not into ours before ours is there.
void mark_former_hook_copy(const fs::path& former) {
  std::error_code ec;
  if (fs::is_regular_file(former / "bin" / "kelto-hook", ec) && !fs::exists(former / "bin" / HOOK_HOME_MARK, ec))
    (void)files::replace_file(former / "bin" / HOOK_HOME_MARK, "kelto-hook here writes into the folder above this one.\n", 0644);
}

}  // namespace

fs::path moving_copy_path(const fs::path& ours) {
  return ours.parent_path() / files::side_name(ours.filename().native(), files::Side::data_moving);
}
fs::path moved_former_path(const fs::path& former) {
  return former.parent_path() / files::side_name(former.filename().native(), files::Side::data_moved);
}
fs::path former_link_spare_path(const fs::path& former) {
  return former.parent_path() / files::side_name(former.filename().native(), files::Side::data_link);
}

void move_former_data_folder() {
  std::string ignored;
  if (env_get("KELTO_HOME", &ignored)) return;
  fs::path home = home_dir();
  if (home.empty()) return;
  // Into the folder the data-folder rule names now, so the app and the hook
  // program meet there: a folder at the former place of our own name would
  // be chosen first, and then nothing moves.
  fs::path ours = data_dir(), former = home / "Library/Application Support/wrenfold";
  const fs::path copy = moving_copy_path(ours), moved = moved_former_path(former);
  std::error_code ec;
  // A copy that never became ours (made again below from the former
  // folder, which is still whole).
  fs::remove_all(copy, ec);
  settle_half_made_links(ours, former, former_link_spare_path(former));
  struct stat st;
  if (::lstat(ours.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::lstat((ours / kMoveRecord).c_str(), &st) == 0) {
    finish_move(ours, former, moved);
    return;
  }
  // The former folder set aside after everything was carried over, or
  // made anew by a late hook: what it holds still is carried first.
  if (::lstat(ours.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) carry_and_remove(ours, moved, {});
  bool ours_there = fs::symlink_status(ours, ec).type() != fs::file_type::not_found && !ec;
  if (ours_there) return;
  ec.clear();
  if (::lstat(former.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  fs::create_directories(ours.parent_path(), ec);
  mark_former_hook_copy(former);
  // The record goes with the folder in the rename: ours never is there
  // without it until the move is finished. The former name leads to ours
  // from the same step on.
  const bool recorded = write_move_record(former, {});
  const int why = move_leaving_link(former, ours, fs::absolute(ours, ec), former_link_spare_path(former));
  if (why == 0) {
    (void)sync_path(ours.parent_path(), O_DIRECTORY);
    (void)sync_path(former.parent_path(), O_DIRECTORY);
    // A former folder we may not write in: recorded once it is ours.
    if (!recorded) (void)write_move_record(ours, {});
    finish_move(ours, former, moved);
    return;
  }
  if (recorded) ::unlink((former / kMoveRecord).c_str());
  // Another file system ($XDG_DATA_HOME, or a linked ~/.local, on its own
  // disk): copied beside ours under a name the data-folder rule never
  // names, and only a whole copy, on the disk, takes our name. The former
  // folder stays until then.
  if (why != EXDEV) return;
  Copied events;
  if (!copy_tree_synced(former, copy, &events) || !write_move_record(copy, events) ||
      ::rename(copy.c_str(), ours.c_str()) != 0 || !sync_path(ours.parent_path(), O_DIRECTORY)) {
    fs::remove_all(copy, ec);
    // A copy that cannot be made (a full disk): the former folder is kept
    // in use through a link by our name, rather than the app starting
    // empty beside it and never looking at it again.
    if (::symlink(former.c_str(), ours.c_str()) == 0) (void)sync_path(ours.parent_path(), O_DIRECTORY);
    return;
  }
  finish_move(ours, former, moved);
}

std::string instance_key(const fs::path& data_folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(data_folder, ec);
  if (ec) abs = data_folder;
  // The folder itself, not the way to it: reached through a symbolic link
  // it is still the one folder, and two instances would write the same
  // reports.
  fs::path real = fs::weakly_canonical(abs, ec);
  if (!ec) abs = real;
  uint64_t h = 1469598103934665603ull;
  std::string text = abs.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string("kelto-") + buf;
}

namespace {

// A folder only this user can enter: a real folder (not a link), ours, with
// no permission for group or others. Created (0700) when `create` and
// missing.
bool private_folder(const fs::path& dir, bool create) {
  if (dir.empty() || !dir.is_absolute()) return false;
  if (create) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
  }
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

Result<fs::path> private_runtime_folder() {
  std::string runtime, tmp, cache;
  if (env_get("XDG_RUNTIME_DIR", &runtime) && private_folder(runtime, false)) return fs::path(runtime);
  // The shared temporary folder only through a folder of our own: a name
  // anyone can predict is checked to be ours, and passed over when not.
  if (!env_get("TMPDIR", &tmp) || tmp.empty() || tmp.front() != '/') tmp = "/tmp";
  fs::path in_tmp = fs::path(tmp) / ("kelto-" + std::to_string(::getuid()));
  if (private_folder(in_tmp, true)) return in_tmp;
  if (!env_get("XDG_CACHE_HOME", &cache) || cache.empty() || cache.front() != '/') cache = (home_dir() / ".cache").string();
  fs::path in_cache = fs::path(cache) / "kelto-run";
  if (private_folder(in_cache, true)) return in_cache;
  return err(fmt::format("실행 잠금을 둘 개인 폴더가 없습니다: {}와 {}가 이 사용자만의 폴더가 아닙니다", in_tmp.string(),
                         in_cache.string()));
}

}  // namespace kelto::shell
