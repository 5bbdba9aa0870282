#include "shared/locks.h"

#include <map>
#include <memory>
#include <string>

namespace kelto {

std::mutex& keyed_mutex(std::string_view key) {
  static std::mutex guard;
  // Never erased: a reference handed out stays valid for the process.
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard<std::mutex> g(guard);
  auto it = locks.find(key);
  if (it == locks.end()) it = locks.emplace(std::string(key), std::make_unique<std::mutex>()).first;
  return *it->second;
}

}  // namespace kelto
