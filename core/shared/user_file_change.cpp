#include "shared/user_file_change.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "shared/fd.h"
#include "shared/file_failure.h"
#include "shared/files.h"
#include "shared/files_parts.h"
#include "shared/text.h"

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

// The file goes only while it holds `expected` and nobody writes into it:
// false, with nothing removed, when another program saved it.
Result<bool> remove_if_unchanged(const fs::path& target, const std::string& expected) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return detail::errno_error();
  const std::string name = target.filename().native();
  Fd held(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!held.ok()) return errno == ENOENT ? Result<bool>(false) : detail::errno_error();
  return remove_if_unwritten(folder.get(), name, held.get(), [&](std::string_view b) { return b == expected; }) ==
         Removal::removed;
}

}  // namespace

Status check_replaceable(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const std::string file = text::lossy_utf8(path.string());
  if (st.st_nlink > 1)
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

Result<UserFileAnswer> UserFileChange::run(const UserFileEdit& edit) const {
  const fs::path target = follow_links(path);
  // Once, before the first read: a save of the user's that a killed change
  // moved out goes back, so the change is made on top of it.
  (void)recover_swaps_at(target, SwapLook::change);
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  for (int t = 0; t < tries; ++t) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto got = read ? read(target, std::max(left, kLeastWait)) : read_now(target, std::max(left, kLeastWait));
    if (!got) return explain_file_failure(path, FileOp::read, Error{got.error()});
    auto next = edit(*got);
    if (!next) return Error{next.error(), next.in_place()};
    auto w = put(*got, *next);
    if (!w) return explain_file_failure(path, FileOp::change, Error{w.error(), w.in_place()});
    if (*w) return **w;
  }
  return UserFileAnswer::kept_changing;
}

Result<std::optional<UserFileAnswer>> UserFileChange::put(const UserFileRead& read, const UserFileNew& next) const {
  using Put = std::optional<UserFileAnswer>;
  const fs::path target = follow_links(path);
  if (next.remove) {
    if (!read) return Put(UserFileAnswer::unchanged);
    if (auto mine = check_replaceable(target); !mine) return Error{mine.error()};
    auto r = remove_if_unchanged(target, *read);
    if (!r) return Error{r.error()};
    return *r ? Put(UserFileAnswer::changed) : Put();
  }
  if (!next.bytes || (read && *read == *next.bytes)) return Put(UserFileAnswer::unchanged);
  if (auto linked = check_replaceable(target); !linked) return Error{linked.error()};
  if (!read)
    if (auto d = create_dirs(target.parent_path()); !d)
      return explain_file_failure(target.parent_path(), FileOp::make_folder, Error{d.error()});
  if (read && back_up) {
    auto b = back_up(target);
    if (!b) return Error{b.error()};
    if (!*b) return Put();
  }
  auto w = replace_file_judged(target, *next.bytes, read, new_mode);
  if (!w) return Error{w.error(), w.in_place()};
  if (settle_backup) settle_backup(*w);
  return *w ? Put(UserFileAnswer::changed) : Put();
}

}  // namespace kelto::files
