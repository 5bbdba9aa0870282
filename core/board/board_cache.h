// The board's process-wide caches of what it read of transcripts and
// rollouts, keyed by a file's path (or a session's id). An entry stays while
// a session of the board's days names it, the rule the cache of event logs
// keeps by day: none grows with the weeks the app runs, nor keeps what was
// read of a file whose session has left the board.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "shared/keyed_hash.h"

namespace kelto {

// The paths and ids the sessions of one build name.
using BoardKeys = std::unordered_set<std::string, KeyedHash, std::equal_to<>>;

class BoardCacheBase {
 public:
  virtual void keep_only(const BoardKeys& keys) = 0;
  virtual size_t size() const = 0;

 protected:
  BoardCacheBase();  // enlisted for keep_board_keys
  ~BoardCacheBase() = default;
};

template <class V>
class BoardCache final : public BoardCacheBase {
 public:
  std::optional<V> find(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void store(std::string_view key, V value) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end())
      it->second = std::move(value);
    else
      map_.emplace(std::string(key), std::move(value));
  }
  void keep_only(const BoardKeys& keys) override {
    std::lock_guard lock(mu_);
    std::erase_if(map_, [&](const auto& kv) { return !keys.contains(kv.first); });
  }
  size_t size() const override {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, V, KeyedHash, std::equal_to<>> map_;
};

// Drops from every cache what no session of the board names any more.
void keep_board_keys(const BoardKeys& keys);

// Entries held in all caches together (tests).
size_t board_cache_entries();

}  // namespace kelto
