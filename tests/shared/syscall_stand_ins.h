// Stand-ins for system calls that this test binary puts in front of the C
// library's, so a test can act as another program at an exact moment (an
// editor that saves while a note is replaced) or as a file system that
// lacks a call (a FUSE mount with the plain rename only). They pass every
// call through unchanged while nothing is set. openat, linkat, unlinkat and
// remove are stood in for here; fsync, syncfs, open, renameat and renameat2
// in durable_save_test.cpp; rename and unlink in startup_move_test.cpp.
#pragma once

#include <functional>

namespace kelto::test::syscalls {

// Runs before a rename of either kind reaches the system (`flags` 0 for
// renameat); a nonzero answer is the errno the call then fails with.
extern std::function<int(int dir, const char* from, const char* to, unsigned flags)> before_rename;

// Runs before linkat; a nonzero answer is the errno the call fails with.
extern std::function<int(const char* from, const char* to, int flags)> before_link;

// Runs after openat created a file (O_CREAT or O_TMPFILE) in `dir`; `name`
// is "." for a file without a name.
extern std::function<void(int dir, const char* name, int flags)> after_create;

// Runs before unlinkat removes `name`.
extern std::function<void(const char* name)> before_unlink;

// Runs before every call that opens a file (any flags) or changes a folder:
// open, openat, linkat, unlinkat, unlink, remove, rename, renameat and
// renameat2, by name in `call`. `path` is as the caller gave it (relative
// to `dir` for the *at calls, AT_FDCWD for the others; the new name of a
// rename or link); `flags` are open's, else 0. Unlike the hooks above it
// sees every call, so a test can step through all of a writer's.
extern std::function<void(const char* call, int dir, const char* path, int flags)> on_call;

// on_call as the stand-ins elsewhere call it.
void run_on_call(const char* call, int dir, const char* path, int flags);

// openat with O_TMPFILE fails with EOPNOTSUPP, as on FUSE and others.
extern bool no_tmpfile;

// before_rename as the rename stand-ins call it: 0 to go on.
int run_before_rename(int dir, const char* from, const char* to, unsigned flags);

// Sets every stand-in above back to pass-through.
void reset();

// A folder as the plain-rename file systems behave: renameat2 with any flag
// answers EINVAL, linkat EPERM and O_TMPFILE EOPNOTSUPP.
void plain_rename_only();

// The same with hard links that work, as a FUSE pass-through (bindfs).
void plain_rename_with_links();

}  // namespace kelto::test::syscalls
