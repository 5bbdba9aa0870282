/*
 * Keeps one process-wide list of every board cache, each enlisting itself when built, so
 * keep_board_keys can prune them all to one key set and board_cache_entries can total their sizes,
 * both under the list's mutex.
 */
#include "board/board_cache.h"

#include <vector>

namespace kelto {

namespace {

struct Enlisted {
  std::mutex mu;
  std::vector<BoardCacheBase*> caches;
};

Enlisted& enlisted() {
  static Enlisted* e = new Enlisted();  // never destroyed, as the caches themselves
  return *e;
}

}  // namespace

BoardCacheBase::BoardCacheBase() {
  Enlisted& e = enlisted();
  std::lock_guard lock(e.mu);
  e.caches.push_back(this);
}

void keep_board_keys(const BoardKeys& keys) {
  Enlisted& e = enlisted();
  std::lock_guard lock(e.mu);
  // Each cache takes its own lock inside this one.
  for (BoardCacheBase* c : e.caches) c->keep_only(keys);
}

size_t board_cache_entries() {
  Enlisted& e = enlisted();
  std::lock_guard lock(e.mu);
  size_t n = 0;
  for (const BoardCacheBase* c : e.caches) n += c->size();
  return n;
}

}  // namespace kelto
