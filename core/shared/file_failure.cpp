/*
 * Turns a system error number, or the system's own text for one, into a Korean sentence naming the
 * file, what went wrong and what to do. file_failure_text builds it: a head naming the file and
 * the operation, then a note when a pipe, socket or device stands at the path, else the kKnown row
 * for the number, else the system's own text for it. errno_of_text maps a message back to its
 * number by comparing it with describe_errno's text, so explain_file_failure rewrites only bare
 * system texts and leaves kelto's own wording as it is.
 */
#include "shared/file_failure.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "shared/files.h"
#include "shared/text.h"

namespace kelto::files {

namespace {

struct Known {
  int e;
  std::string_view happened;
  std::string_view to_do;
};

// The numbers a file change meets on a desktop; anything else is named by
// the system's own text.
constexpr Known kKnown[] = {
    {EACCES, "이 파일이나 그 폴더에 접근할 권한이 없습니다", "폴더와 파일의 권한과 주인을 확인한 뒤 다시 해 주세요"},
    {EPERM, "이 파일이나 그 폴더를 바꾸는 것이 허용되지 않습니다",
     "파일에 잠금(chattr +i 같은)이나 권한 제한이 걸려 있는지 확인해 주세요"},
    {EROFS, "읽기 전용으로 연결된 디스크에 있습니다", "쓸 수 있게 다시 연결한 뒤 다시 해 주세요"},
    {EISDIR, "파일이 있어야 할 자리에 폴더가 있습니다", "그 폴더를 다른 곳으로 옮긴 뒤 다시 해 주세요"},
    {ENOTDIR, "경로 중간에 폴더가 아닌 파일이 있습니다", "폴더 자리에 있는 파일을 다른 곳으로 옮긴 뒤 다시 해 주세요"},
    {ENOENT, "도중에 파일이나 그 폴더가 없어졌습니다", "다른 프로그램이 지우거나 옮겼는지 확인한 뒤 다시 해 주세요"},
    {ENOSPC, "디스크에 남은 공간이 없습니다", "공간을 비운 뒤 다시 해 주세요"},
    {EDQUOT, "디스크 사용 한도를 넘었습니다", "공간을 비운 뒤 다시 해 주세요"},
    {ELOOP, "심볼릭 링크가 너무 여러 번 이어집니다", "링크가 서로를 가리키고 있지 않은지 확인해 주세요"},
    {ENAMETOOLONG, "경로가 너무 깁니다", "더 짧은 경로의 폴더를 써 주세요"},
    {EILSEQ, "UTF-8 텍스트로 읽을 수 없는 파일입니다", "파일을 UTF-8 텍스트로 저장한 뒤 다시 해 주세요"},
    {EWOULDBLOCK, "다른 프로그램이 이 파일을 쓰고 있습니다", "잠시 뒤에 다시 해 주세요"},
    {EEXIST, "같은 이름의 파일이 이미 있습니다", "그 파일을 다른 곳으로 옮긴 뒤 다시 해 주세요"},
    {EBUSY, "이 자리에 다른 파일이나 디스크가 따로 연결(마운트)되어 있어 이름을 바꿀 수 없습니다",
     "연결을 풀거나(umount) 연결된 원래 파일을 직접 고쳐 주세요"},
    {EIO, "디스크를 읽고 쓰는 중 오류가 났습니다", "디스크 상태를 확인한 뒤 다시 해 주세요"},
    {EMFILE, "열린 파일이 너무 많습니다", "다른 프로그램을 몇 개 닫은 뒤 다시 해 주세요"},
    {ENFILE, "열린 파일이 너무 많습니다", "다른 프로그램을 몇 개 닫은 뒤 다시 해 주세요"},
    {EFBIG, "파일이 너무 큽니다", "파일 크기를 확인해 주세요"},
};

std::string_view what_failed(FileOp op) {
  switch (op) {
    case FileOp::read: return "파일을 읽지";
    case FileOp::remove: return "파일을 지우지";
    case FileOp::make_folder: return "폴더를 만들지";
    // change breaks to the shared return below, which is also what a value outside the enum gets.
    case FileOp::change: break;
  }
  return "파일을 바꾸지";
}

}  // namespace

// What stands at `file` when it is no regular file kelto can read or
// replace (a named pipe, a socket, a device); nothing otherwise.
std::optional<std::string_view> odd_kind(const std::filesystem::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  if (S_ISFIFO(st.st_mode)) return "이름 있는 파이프(FIFO)";
  if (S_ISSOCK(st.st_mode)) return "소켓";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "장치 파일";
  return std::nullopt;
}

std::string file_failure_text(const std::filesystem::path& file, FileOp op, int e) {
  std::string head = fmt::format("{} {} 못했습니다.", text::lossy_utf8(file.native()), what_failed(op));
  // For make_folder the path names a folder, so the check for a pipe, socket or device runs only
  // for file operations; when it finds one, that kind is told instead of the error number.
  if (op != FileOp::make_folder)
    if (auto kind = odd_kind(file))
      return fmt::format("{} 일반 파일이 아니라 {}입니다. 그 자리의 {}을(를) 다른 곳으로 옮기거나 지운 뒤 다시 해 주세요.",
                         head, *kind, *kind);
  for (const Known& k : kKnown)
    if (k.e == e) return fmt::format("{} {}. {}.", head, k.happened, k.to_do);
  return fmt::format("{} 시스템 오류가 났습니다({}). 잠시 뒤에 다시 해 주세요.", head, describe_errno(e));
}

std::optional<int> errno_of_text(std::string_view message) {
  if (message.empty()) return std::nullopt;
  // The comparison is exact: a message with anything added, such as a path, matches no number and
  // stays as it is.
  for (const Known& k : kKnown)
    if (message == describe_errno(k.e)) return k.e;
  // The rest of the numbers a system call can answer.
  for (int e = 1; e < 134; ++e)
    if (message == describe_errno(e)) return e;
  return std::nullopt;
}

Error explain_file_failure(const std::filesystem::path& file, FileOp op, Error e) {
  if (auto n = errno_of_text(e.message)) e.message = file_failure_text(file, op, *n);
  return e;
}

Status explain_file_failure(const std::filesystem::path& file, FileOp op, Status s) {
  if (s) return s;
  // The failed Status is rebuilt as an Error with its in_place flag, so the Error overload does
  // the rewriting.
  return explain_file_failure(file, op, Error{s.error(), s.in_place()});
}

}  // namespace kelto::files
