#include "shared/user_file_change.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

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
    auto read = read_now(target, std::max(left, kLeastWait));
    if (!read) return Error{read.error()};
    auto bytes = edit(*read);
    if (!bytes) return Error{bytes.error(), bytes.in_place()};
    if (!*bytes || (*read && **read == **bytes)) return UserFileAnswer::unchanged;
    if (auto linked = check_replaceable(target); !linked) return Error{linked.error()};
    if (!*read)
      if (auto d = create_dirs(target.parent_path()); !d) return Error{d.error()};
    auto w = replace_file_judged(target, **bytes, *read, new_mode);
    if (!w) return Error{w.error(), w.in_place()};
    if (*w) return UserFileAnswer::changed;
  }
  return UserFileAnswer::kept_changing;
}

}  // namespace kelto::files
