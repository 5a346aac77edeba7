/*
 * Keeps watches in a map under one mutex. A watch stops counting at the very instant now reaches
 * expires_at, whether or not expire() has erased it yet.
 */
#include "core/sensing/watch_table.h"

#include <mutex>

namespace zev {

void WatchTable::put(const WatchKey& key, const Watch& watch) {
  std::lock_guard lock(mu_);
  // Replaces an existing watch whole, even with an earlier expiry.
  watches_[key] = watch;
}

std::optional<Watch> WatchTable::live(const WatchKey& key, Instant now) const {
  std::lock_guard lock(mu_);
  auto it = watches_.find(key);
  if (it == watches_.end() || now >= it->second.expires_at) return std::nullopt;
  return it->second;
}

std::set<WatchKey> WatchTable::expire(Instant now) {
  std::set<WatchKey> left;
  std::lock_guard lock(mu_);
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (it->second.expires_at <= now) {
      // erase() returns the next iterator; the erased one is invalid.
      it = watches_.erase(it);
    } else {
      left.insert(it->first);
      ++it;
    }
  }
  return left;
}

size_t WatchTable::size() const {
  std::lock_guard lock(mu_);
  return watches_.size();
}

}  // namespace zev
