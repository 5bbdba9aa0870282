// The stand-ins behind coarse_stamps.h. They look only at the paths a test
// named, and pass every other call through to the C library's.

#include "coarse_stamps.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex g_mu;
std::map<std::string, int64_t>* g_paths = nullptr;  // path -> second; never freed
// Whether a test named a path: every other stat of the binary passes
// without the lock.
std::atomic<bool> g_any{false};

void coarsen(const std::string& path, struct stat* st) {
  if (!g_any.load(std::memory_order_acquire)) return;
  std::lock_guard l(g_mu);
  if (!g_paths) return;
  auto it = g_paths->find(path);
  if (it == g_paths->end()) return;
  st->st_ino = 4242;
  st->st_mtim = timespec{static_cast<time_t>(it->second), 0};
  st->st_ctim = timespec{static_cast<time_t>(it->second), 0};
}

// The path a name relative to a folder descriptor stands for.
std::string at_path(int dirfd, const char* name) {
  if (name[0] == '/' || dirfd == AT_FDCWD) return name;
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dirfd)).c_str(), buf, sizeof buf - 1);
  if (n <= 0) return name;
  return std::string(buf, static_cast<size_t>(n)) + "/" + name;
}

}  // namespace

extern "C" int stat(const char* path, struct stat* st) {
  static auto real = reinterpret_cast<int (*)(const char*, struct stat*)>(::dlsym(RTLD_NEXT, "stat"));
  int r = real(path, st);
  if (r == 0 && g_any.load(std::memory_order_acquire)) coarsen(path, st);
  return r;
}

extern "C" int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  static auto real = reinterpret_cast<int (*)(int, const char*, struct stat*, int)>(::dlsym(RTLD_NEXT, "fstatat"));
  int r = real(dirfd, path, st, flags);
  if (r == 0 && path[0] != '\0' && g_any.load(std::memory_order_acquire)) coarsen(at_path(dirfd, path), st);
  return r;
}

namespace kelto::test {

void coarse_stamp(const std::filesystem::path& path, int64_t second) {
  std::error_code ec;
  // Folders may be named through links; fstatat's names are resolved.
  std::filesystem::path canon = std::filesystem::weakly_canonical(path, ec);
  std::lock_guard l(g_mu);
  if (!g_paths) g_paths = new std::map<std::string, int64_t>;
  (*g_paths)[path.string()] = second;
  if (!ec) (*g_paths)[canon.string()] = second;
  g_any.store(true, std::memory_order_release);
}

void clear_coarse_stamps() {
  std::lock_guard l(g_mu);
  if (g_paths) g_paths->clear();
}

}  // namespace kelto::test
