#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "updater/updater.h"

namespace kelto::updater {

Status install_package(std::string_view archive, const fs::path& root_in) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(root_in, ec);
  if (ec || !fs::is_directory(root)) return err(fmt::format("설치된 폴더를 찾지 못했습니다: {}", root_in.string()));
  fs::path fresh = root.parent_path() / fmt::format(".{}.new-{}", root.filename().string(), getpid());
  fs::remove_all(fresh, ec);
  if (mkdir(fresh.c_str(), 0755) != 0) return err(fmt::format("{}: {}", fresh.string(), std::strerror(errno)));
  auto fail = [&](std::string msg) -> Status {
    std::error_code ignore;
    fs::remove_all(fresh, ignore);
    return err(std::move(msg));
  };
  if (auto r = unpack_tar_gz(archive, fresh); !r) return fail(r.error());
  struct stat st;
  fs::path exe = fresh / "kelto";
  if (lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return fail("패키지에 실행할 수 있는 kelto가 없습니다");
  struct stat old;
  if (stat(root.c_str(), &old) == 0) chmod(fresh.c_str(), old.st_mode & 07777);
  // One rename swaps the two folders: the installed one is whole at every
  // moment, old or new.
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0)
    return fail(fmt::format("새 버전으로 바꾸지 못했습니다: {}", std::strerror(errno)));
  fs::remove_all(fresh, ec);  // the old version now; a leftover does no harm
  return {};
}

}  // namespace kelto::updater
