// What the page reads when a change of a file fails: which file, what
// happened and what to do, in Korean. The file routines answer the system's
// own text (files::describe_errno) with no path; the text the user reads is
// made here, where the file is known.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/result.h"

namespace kelto::files {

// What was being done: `make_folder` names the folder, the rest a file.
enum class FileOp { read, change, remove, make_folder };

// "<file> 파일을 바꾸지 못했습니다. <what happened>. <what to do>." for the
// system's error number `e`.
std::string file_failure_text(const std::filesystem::path& file, FileOp op, int e);

// The error number whose describe_errno text `message` is exactly; nothing
// for any other text (one of kelto's own, already worded for the user).
std::optional<int> errno_of_text(std::string_view message);

// `e` as the page reads it: a bare system text becomes file_failure_text; a
// text of kelto's own stays as it is. Error::in_place is kept.
Error explain_file_failure(const std::filesystem::path& file, FileOp op, Error e);
Status explain_file_failure(const std::filesystem::path& file, FileOp op, Status s);

}  // namespace kelto::files
