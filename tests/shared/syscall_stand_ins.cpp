/*
 * Defines the hooks and the openat, linkat, unlinkat, fchmod, fsetxattr and remove functions that
 * this test binary exports in place of the C library's, reaching the real ones through
 * dlsym(RTLD_NEXT). Each wrapper first reports to on_call, may then run a test's hook or refuse
 * the call, and otherwise forwards it unchanged. A thread-local flag marks code running inside a
 * hook, so a hook's own file calls go straight through without re-entering any hook. reset clears
 * every hook and flag between tests.
 */
#include "shared/syscall_stand_ins.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "shared/files.h"
#include "shared/swap_parts.h"

namespace kelto::test::syscalls {

std::function<int(int, const char*, const char*, unsigned)> before_rename;
std::function<int(const char*, const char*, int)> before_link;
std::function<void(int, const char*, int)> after_create;
std::function<void(const char*)> before_unlink;
std::function<void(const char*, int, const char*, int)> on_call;
bool no_tmpfile = false;

void reset() {
  before_rename = nullptr;
  before_link = nullptr;
  after_create = nullptr;
  before_unlink = nullptr;
  on_call = nullptr;
  no_tmpfile = false;
  // What the stand-ins made the mirror learn of the file system goes too.
  files::forget_refused_exchanges();
}

// Builds on plain_rename_with_links, then refuses every link with EPERM.
void plain_rename_only() {
  plain_rename_with_links();
  before_link = [](const char*, const char*, int) { return EPERM; };
}

void plain_rename_with_links() {
  // Any flag, as renameat2 gets, fails with EINVAL; a plain renameat (flags 0) gets 0 and goes on.
  before_rename = [](int, const char*, const char*, unsigned flags) { return flags ? EINVAL : 0; };
  no_tmpfile = true;
}

}  // namespace kelto::test::syscalls

namespace {

using namespace kelto::test;

// A stand-in's own calls (an editor's save inside a hook) pass straight
// through.
thread_local bool t_inside = false;

// The default member initializer runs before the constructor body, so was keeps the previous value
// and the destructor restores it, which keeps nested hooks correct.
struct Inside {
  bool was = t_inside;
  Inside() { t_inside = true; }
  ~Inside() { t_inside = was; }
};

template <class F>
F real_call(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int stood_in_openat(int dir, const char* path, int flags, mode_t mode) {
  using Real = int (*)(int, const char*, int, ...);
  static Real real = real_call<Real>("openat");
  syscalls::run_on_call("openat", dir, path, flags);
  // O_TMPFILE includes the O_DIRECTORY bits, so the whole mask is compared; a plain O_DIRECTORY
  // open would otherwise match. Calls made inside a hook are not refused.
  if (syscalls::no_tmpfile && !t_inside && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int fd = real(dir, path, flags, mode);
  // Runs after any successful open with O_CREAT, even when the file already existed; a file made
  // with O_TMPFILE has no name, so "." is passed. errno is kept across the hook.
  if (fd >= 0 && (flags & (O_CREAT | O_TMPFILE)) && syscalls::after_create && !t_inside) {
    Inside in;
    int saved = errno;
    syscalls::after_create(dir, (flags & O_TMPFILE) == O_TMPFILE ? "." : path, flags);
    errno = saved;
  }
  return fd;
}

mode_t mode_arg(int flags, va_list ap) {
  // open reads a mode only with O_CREAT or O_TMPFILE; mode_t is promoted to int through the
  // variadic arguments, so it is read as int.
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return stood_in_openat(dir, path, flags, mode);
}

// The same call under its large-file name.
extern "C" int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

extern "C" int linkat(int olddir, const char* from, int newdir, const char* to, int flags) {
  static auto real = real_call<int (*)(int, const char*, int, const char*, int)>("linkat");
  // Reports the new directory and new name, as the header describes for a link.
  syscalls::run_on_call("linkat", newdir, to, 0);
  if (syscalls::before_link && !t_inside) {
    Inside in;
    if (int e = syscalls::before_link(from, to, flags)) {
      errno = e;
      return -1;
    }
  }
  return real(olddir, from, newdir, to, flags);
}

extern "C" int unlinkat(int dir, const char* path, int flags) {
  static auto real = real_call<int (*)(int, const char*, int)>("unlinkat");
  // before_unlink cannot refuse; the real unlink always follows it.
  syscalls::run_on_call("unlinkat", dir, path, 0);
  if (syscalls::before_unlink && !t_inside) {
    Inside in;
    syscalls::before_unlink(path);
  }
  return real(dir, path, flags);
}

// The calls that keep a file's identity (the stat a writer makes is stood
// in for in coarse_stamps.cpp, for its own test): steps of a writer as much
// as those that change a folder.
extern "C" int fchmod(int fd, mode_t mode) {
  static auto real = real_call<int (*)(int, mode_t)>("fchmod");
  // Calls on a descriptor report the fd where the folder goes and an empty path.
  syscalls::run_on_call("fchmod", fd, "", 0);
  return real(fd, mode);
}

extern "C" int fsetxattr(int fd, const char* key, const void* value, size_t size, int flags) {
  static auto real = real_call<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  syscalls::run_on_call("fsetxattr", fd, "", 0);
  return real(fd, key, value, size, flags);
}

// remove, which std::filesystem::remove calls; unlink and rename are stood
// in for in tests/app/startup_move_test.cpp.
extern "C" int remove(const char* path) {
  static auto real = real_call<int (*)(const char*)>("remove");
  // remove takes a path relative to the working directory, so it reports AT_FDCWD.
  syscalls::run_on_call("remove", AT_FDCWD, path, 0);
  return real(path);
}

namespace kelto::test::syscalls {

void run_on_call(const char* call, int dir, const char* path, int flags) {
  // Skipped inside a hook, so a hook's own calls do not report again; errno is saved so the hook
  // cannot change what the caller later sees.
  if (!on_call || t_inside) return;
  Inside in;
  int saved = errno;
  on_call(call, dir, path, flags);
  errno = saved;
}

int run_before_rename(int dir, const char* from, const char* to, unsigned flags) {
  // The call is reported as "renameat2" when flags are nonzero, else "renameat", with the new
  // name; with no hook set, or inside one, it answers 0.
  run_on_call(flags ? "renameat2" : "renameat", dir, to, 0);
  if (!before_rename || t_inside) return 0;
  Inside in;
  return before_rename(dir, from, to, flags);
}

}  // namespace kelto::test::syscalls
