// A sharded map that also counts its entries, so that the per-datagram
// lookups into tables that are almost always empty (relays this node is
// registered with, cut-off addresses) cost one atomic load.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#include "platform/sharded_map.h"

namespace zev {

template <class K, class V>
class CountedMap {
 public:
  // Inserts or replaces.
  void insert(K key, V value) {
    if (!map_.insert(std::move(key), std::move(value))) count_.fetch_add(1, std::memory_order_release);
  }
  bool remove(const K& key) {
    if (!map_.remove(key)) return false;
    count_.fetch_sub(1, std::memory_order_release);
    return true;
  }
  std::optional<V> get(const K& key) const {
    if (empty()) return std::nullopt;
    return map_.get(key);
  }
  bool contains(const K& key) const { return !empty() && map_.contains(key); }
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }
  size_t size() const { return count_.load(std::memory_order_acquire); }
  template <class F>
  void for_each(F&& fn) const {
    map_.for_each(std::forward<F>(fn));
  }

 private:
  ShardedMap<K, V> map_;
  std::atomic<size_t> count_{0};
};

}  // namespace zev
