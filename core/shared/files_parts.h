// What the file routines' sources share among themselves; not for callers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "shared/result.h"

namespace kelto::files::detail {

// The error of the errno at hand.
Error errno_error();

// Reads from `fd` until its end or `limit` bytes, appending to `out`.
Status read_fd(int fd, std::string& out, uint64_t limit);

// A flush's result (0 or -1 with errno) as a save's: a file system that
// cannot flush a folder at all (EINVAL) is no failure; any other failure is
// unflushed_error (the file is in place).
Status flushed(int result);

// Whether the process `pid` may be the writer of a file last written at
// `written` (seconds): it lives and started before that.
bool may_be_writing(pid_t pid, int64_t written);

}  // namespace kelto::files::detail
