#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "shared/side_names.h"
#include "updater/updater.h"

namespace kelto::updater {

Status install_package(std::string_view archive, const fs::path& root_in, std::string_view program) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(root_in, ec);
  if (ec || !fs::is_directory(root)) return err(fmt::format("설치된 폴더를 찾지 못했습니다: {}", root_in.string()));
  // Only kelto's own folder is exchanged: anywhere else (a bin folder shared
  // with other programs, a build folder) the swap would take the user's
  // files with it.
  if (auto own = own_install_files(root, program); !own) return Error{own.error()};

  // A fresh name beside the installed folder; nothing already there is
  // touched.
  std::string pattern =
      (root.parent_path() / files::side_name(root.filename().native(), files::Side::update_new, {.tag = "XXXXXX"}))
          .string();
  if (!mkdtemp(pattern.data())) return err(fmt::format("{}: {}", root.parent_path().string(), std::strerror(errno)));
  fs::path fresh = pattern;
  auto fail = [&](std::string msg) -> Status {
    std::error_code ignore;
    fs::remove_all(fresh, ignore);  // only what the package put there
    return err(std::move(msg));
  };
  if (auto r = unpack_tar_gz(archive, fresh); !r) return fail(r.error());

  // The package is one folder, which lists its own files.
  std::vector<fs::path> tops;
  for (const auto& e : fs::directory_iterator(fresh, ec)) tops.push_back(e.path());
  struct stat st;
  if (ec || tops.size() != 1 || lstat(tops[0].c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("패키지는 폴더 하나를 담고 있어야 합니다");
  fs::path top = tops[0];
  if (auto files = package_files(top); !files) return fail(files.error());
  if (stat(root.c_str(), &st) == 0) chmod(top.c_str(), st.st_mode & 07777);

  // Looked at again just before the exchange: whatever came into the
  // folder meanwhile must not leave with the old version.
  auto old_files = own_install_files(root, program);
  if (!old_files) return fail(old_files.error());
  // One rename swaps the two folders: the installed one is whole at every
  // moment, old or new.
  if (renameat2(AT_FDCWD, top.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0)
    return fail(fmt::format("새 버전으로 바꾸지 못했습니다: {}", std::strerror(errno)));
  // The old version now: only the files its list names go; anything else
  // stays where it is, in a folder of its own.
  remove_listed(top, *old_files);
  ::rmdir(fresh.c_str());
  return {};
}

}  // namespace kelto::updater
