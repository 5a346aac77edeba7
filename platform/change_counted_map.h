// A sharded map that counts its writes, so that a reader can keep what it
// derived from an entry and know, with one atomic load, whether any entry
// may have changed since. The count moves after each write has taken
// effect: a reader that takes the count before it reads the entries never
// keeps a stale result under a current count.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/sharded_map.h"

namespace zev {

template <class K, class V>
class ChangeCountedMap : public ShardedMap<K, V> {
  using Base = ShardedMap<K, V>;

 public:
  using Base::Base;

  // Moves on every write, whether or not it changed an entry.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  template <class... A>
  decltype(auto) insert(A&&... a) {
    return counted([&]() -> decltype(auto) { return Base::insert(std::forward<A>(a)...); });
  }
  template <class... A>
  decltype(auto) insert_or_assign(A&&... a) {
    return counted([&]() -> decltype(auto) { return Base::insert_or_assign(std::forward<A>(a)...); });
  }
  template <class... A>
  decltype(auto) try_insert(A&&... a) {
    return counted([&]() -> decltype(auto) { return Base::try_insert(std::forward<A>(a)...); });
  }
  template <class... A>
  decltype(auto) remove(A&&... a) {
    return counted([&]() -> decltype(auto) { return Base::remove(std::forward<A>(a)...); });
  }
  template <class... A>
  decltype(auto) remove_if(A&&... a) {
    return counted([&]() -> decltype(auto) { return Base::remove_if(std::forward<A>(a)...); });
  }
  template <class... A>
  decltype(auto) with_mut(A&&... a) {
    return counted([&]() -> decltype(auto) { return Base::with_mut(std::forward<A>(a)...); });
  }
  template <class... A>
  decltype(auto) get_or_insert_with(A&&... a) {
    return counted([&]() -> decltype(auto) { return Base::get_or_insert_with(std::forward<A>(a)...); });
  }
  template <class... A>
  decltype(auto) for_each_mut(A&&... a) {
    return counted([&]() -> decltype(auto) { return Base::for_each_mut(std::forward<A>(a)...); });
  }
  template <class... A>
  decltype(auto) retain(A&&... a) {
    return counted([&]() -> decltype(auto) { return Base::retain(std::forward<A>(a)...); });
  }
  template <class... A>
  decltype(auto) write_shard(A&&... a) {
    return counted([&]() -> decltype(auto) { return Base::write_shard(std::forward<A>(a)...); });
  }
  void clear() {
    Base::clear();
    changes_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  struct Bump {
    std::atomic<uint64_t>& changes;
    ~Bump() { changes.fetch_add(1, std::memory_order_acq_rel); }
  };
  template <class F>
  decltype(auto) counted(F&& write) {
    const Bump bump{changes_};
    return write();
  }

  std::atomic<uint64_t> changes_{0};
};

}  // namespace zev
