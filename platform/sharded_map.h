// A concurrent hash map split into separately locked shards.
//
// Every operation runs under one shard's lock and hands the caller copies or
// callbacks, so no reference into the map outlives its lock. Callbacks run
// with the shard lock held: keep them short and never call back into the
// same map from inside one (a nested lock on the same shard deadlocks or
// throws). Values removed or replaced by the map's own operations are
// destroyed after the lock is released, so a value's destructor may use the
// map.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/keyed_hash.h"

namespace zev {

// Process-wide default: four shards per hardware thread rounded up to a
// power of two, at least 2. Computed once.
size_t default_shard_count();

namespace sharded_map_detail {

// `with` returns bool for void callbacks and optional<R> otherwise; R is
// taken by value so that no reference outlives the lock.
template <class R>
struct WithResult {
  using type = std::optional<std::remove_cvref_t<R>>;
};
template <>
struct WithResult<void> {
  using type = bool;
};

}  // namespace sharded_map_detail

template <class K, class V, class Hash = KeyedHash<K>, class Eq = std::equal_to<K>>
class ShardedMap {
 public:
  using Map = std::unordered_map<K, V, Hash, Eq>;

  // `shards` is rounded up to a power of two (0 counts as 1). The hash
  // functor (by default freshly keyed) is shared by all shards.
  explicit ShardedMap(size_t shards = default_shard_count(), Hash hash = Hash())
      : shard_count_(std::bit_ceil(shards == 0 ? size_t{1} : shards)),
        shift_(shard_count_ == 1 ? 0 : 64 - std::countr_zero(shard_count_)),
        hash_(hash),
        shards_(new Shard[shard_count_]) {
    for (size_t i = 0; i < shard_count_; ++i) {
      shards_[i].map = Map(0, hash_);
    }
  }

  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  size_t shard_count() const { return shard_count_; }

  // Shard of a key: the high bits of its hash.
  size_t shard_index(const K& key) const {
    if (shift_ == 0) return 0;
    return static_cast<size_t>(static_cast<uint64_t>(hash_(key)) >> shift_);
  }

  // Inserts or replaces; returns the previous value.
  std::optional<V> insert(K key, V value) {
    std::optional<V> old;
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
    if (!inserted) {
      old.emplace(std::move(it->second));
      it->second = std::move(value);
    }
    lock.unlock();
    return old;
  }

  // Inserts or replaces; true when the key was new.
  bool insert_or_assign(K key, V value) { return !insert(std::move(key), std::move(value)).has_value(); }

  // Inserts only when the key is absent; true when inserted. When the key
  // exists, `value` is dropped and the stored value stays.
  bool try_insert(K key, V value) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    return s.map.try_emplace(std::move(key), std::move(value)).second;
  }

  std::optional<V> remove(const K& key) {
    std::optional<V> out;
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return out;
    auto node = s.map.extract(it);
    lock.unlock();
    out.emplace(std::move(node.mapped()));
    return out;
  }

  // Removes the entry only when pred(value) holds, checked under the write
  // lock; returns the removed value.
  template <class Pred>
  std::optional<V> remove_if(const K& key, Pred&& pred) {
    std::optional<V> out;
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !pred(it->second)) return out;
    auto node = s.map.extract(it);
    lock.unlock();
    out.emplace(std::move(node.mapped()));
    return out;
  }

  bool contains(const K& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    return s.map.find(key) != s.map.end();
  }

  // A copy of the value.
  std::optional<V> get(const K& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Runs fn(const V&) under the shard's read lock. Returns whether the key
  // was found, or fn's result (optional) when fn returns a value.
  template <class F>
  auto with(const K& key, F&& fn) const ->
      typename sharded_map_detail::WithResult<std::invoke_result_t<F&, const V&>>::type {
    using R = std::invoke_result_t<F&, const V&>;
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if constexpr (std::is_void_v<R>) {
      if (it == s.map.end()) return false;
      fn(std::as_const(it->second));
      return true;
    } else {
      if (it == s.map.end()) return std::nullopt;
      return std::optional<std::remove_cvref_t<R>>(fn(std::as_const(it->second)));
    }
  }

  // As `with`, with fn(V&) under the shard's write lock.
  template <class F>
  auto with_mut(const K& key, F&& fn) ->
      typename sharded_map_detail::WithResult<std::invoke_result_t<F&, V&>>::type {
    using R = std::invoke_result_t<F&, V&>;
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if constexpr (std::is_void_v<R>) {
      if (it == s.map.end()) return false;
      fn(it->second);
      return true;
    } else {
      if (it == s.map.end()) return std::nullopt;
      return std::optional<std::remove_cvref_t<R>>(fn(it->second));
    }
  }

  // Under the shard's write lock: when the key is absent, stores make();
  // then runs fn(V&, inserted) and returns its result (by value). `make`
  // runs under the lock and must not touch this map.
  template <class Make, class F>
  auto get_or_insert_with(const K& key, Make&& make, F&& fn) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    bool inserted = false;
    if (it == s.map.end()) {
      it = s.map.emplace(key, make()).first;
      inserted = true;
    }
    return fn(it->second, inserted);
  }

  // Visits every entry, one shard at a time under its read lock. Entries
  // written meanwhile in shards not yet visited may or may not be seen.
  template <class F>
  void for_each(F&& fn) const {
    for (size_t i = 0; i < shard_count_; ++i) {
      const Shard& s = shards_[i];
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

  // Visits every entry, one shard at a time under its write lock.
  template <class F>
  void for_each_mut(F&& fn) {
    for (size_t i = 0; i < shard_count_; ++i) {
      Shard& s = shards_[i];
      std::unique_lock lock(s.mu);
      for (auto& [k, v] : s.map) fn(k, v);
    }
  }

  // Keeps the entries for which pred(const K&, V&) holds, shard by shard
  // under write locks; returns how many were removed.
  template <class Pred>
  size_t retain(Pred&& pred) {
    size_t removed = 0;
    std::vector<typename Map::node_type> dropped;
    for (size_t i = 0; i < shard_count_; ++i) {
      Shard& s = shards_[i];
      std::unique_lock lock(s.mu);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (pred(std::as_const(it->first), it->second)) {
          ++it;
        } else {
          auto next = std::next(it);
          dropped.push_back(s.map.extract(it));
          it = next;
        }
      }
      lock.unlock();
      removed += dropped.size();
      dropped.clear();
    }
    return removed;
  }

  // Sum of the shard sizes; each shard is counted under its read lock, so
  // under concurrent writes the total is a close estimate.
  size_t size() const {
    size_t n = 0;
    for (size_t i = 0; i < shard_count_; ++i) {
      std::shared_lock lock(shards_[i].mu);
      n += shards_[i].map.size();
    }
    return n;
  }

  bool empty() const { return size() == 0; }

  void clear() {
    for (size_t i = 0; i < shard_count_; ++i) {
      Map gone(0, hash_);
      {
        std::unique_lock lock(shards_[i].mu);
        gone.swap(shards_[i].map);
      }
    }
  }

  // Runs fn(const Map&) with shard i read-locked; returns fn's result (by
  // value).
  template <class F>
  auto read_shard(size_t i, F&& fn) const {
    const Shard& s = shards_[i];
    std::shared_lock lock(s.mu);
    return fn(s.map);
  }

  // Runs fn(Map&) with shard i write-locked; returns fn's result (by value).
  // Values the callback erases are destroyed under the lock.
  template <class F>
  auto write_shard(size_t i, F&& fn) {
    Shard& s = shards_[i];
    std::unique_lock lock(s.mu);
    return fn(s.map);
  }

 private:
  // Own cache line each, so writers of neighbouring shards do not contend.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map map;
  };

  Shard& shard_for(const K& key) { return shards_[shard_index(key)]; }
  const Shard& shard_for(const K& key) const { return shards_[shard_index(key)]; }

  size_t shard_count_;
  int shift_;
  Hash hash_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace zev
