// Fixed-capacity cache that evicts the least recently used entry.
//
// LruCache is not thread-safe: callers that share one wrap it in a mutex,
// or use SyncLruCache, which does exactly that.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/keyed_hash.h"
#include "platform/panic.h"

namespace zev {

template <class K, class V, class Hash = KeyedHash<K>, class Eq = std::equal_to<K>>
class LruCache {
 public:
  // A capacity of 0 is a programming error.
  explicit LruCache(size_t capacity, Hash hash = Hash()) : capacity_(capacity), map_(0, hash) {
    ZEV_ASSERT(capacity != 0, "LruCache capacity must be at least 1");
  }

  // Entries point at each other; the cache stays where it was built.
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value, made the most recently used; nullptr when absent. The pointer
  // is valid until the next call that changes the cache.
  V* get(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    Node* n = &it->second;
    unlink(n);
    link_front(n);
    return &n->value;
  }

  // The value without touching its recency.
  const V* peek(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }

  bool contains(const K& key) const { return map_.find(key) != map_.end(); }

  // Stores the value as the most recently used. A new key in a full cache
  // evicts the least recently used entry, which is returned. An existing key
  // gets the new value and evicts nothing.
  std::optional<std::pair<K, V>> put(K key, V value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      Node* n = &it->second;
      n->value = std::move(value);
      unlink(n);
      link_front(n);
      return std::nullopt;
    }
    std::optional<std::pair<K, V>> evicted;
    if (map_.size() >= capacity_) evicted = pop_lru();
    auto [pos, inserted] = map_.try_emplace(std::move(key), std::move(value));
    (void)inserted;
    Node* n = &pos->second;
    n->key = &pos->first;
    link_front(n);
    return evicted;
  }

  std::optional<V> remove(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    unlink(&it->second);
    auto node = map_.extract(it);
    return std::optional<V>(std::move(node.mapped().value));
  }

  // Removes and returns the least recently used entry.
  std::optional<std::pair<K, V>> pop_lru() {
    if (tail_ == nullptr) return std::nullopt;
    Node* victim = tail_;
    unlink(victim);
    auto node = map_.extract(*victim->key);
    return std::optional<std::pair<K, V>>(std::in_place, std::move(node.key()),
                                          std::move(node.mapped().value));
  }

  // Visits the entries from most to least recently used, without touching
  // their recency.
  template <class F>
  void for_each(F&& fn) const {
    for (const Node* n = head_; n != nullptr; n = n->next) fn(*n->key, std::as_const(n->value));
  }

  void clear() {
    map_.clear();
    head_ = tail_ = nullptr;
  }

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  size_t capacity() const { return capacity_; }

 private:
  struct Node {
    template <class... A>
    explicit Node(A&&... a) : value(std::forward<A>(a)...) {}
    V value;
    Node* prev = nullptr;
    Node* next = nullptr;
    const K* key = nullptr;
  };

  void unlink(Node* n) {
    (n->prev ? n->prev->next : head_) = n->next;
    (n->next ? n->next->prev : tail_) = n->prev;
    n->prev = n->next = nullptr;
  }
  void link_front(Node* n) {
    n->prev = nullptr;
    n->next = head_;
    if (head_) head_->prev = n;
    head_ = n;
    if (!tail_) tail_ = n;
  }

  size_t capacity_;
  // Map nodes never move, so the recency list links them in place.
  std::unordered_map<K, Node, Hash, Eq> map_;
  Node* head_ = nullptr;  // most recently used
  Node* tail_ = nullptr;  // least recently used
};

// LruCache behind a mutex. Results are copies; evicted and removed entries
// are returned, so their destructors run after the lock is released.
template <class K, class V, class Hash = KeyedHash<K>, class Eq = std::equal_to<K>>
class SyncLruCache {
 public:
  explicit SyncLruCache(size_t capacity, Hash hash = Hash()) : cache_(capacity, hash) {}

  std::optional<V> get(const K& key) {
    std::lock_guard lock(mu_);
    const V* v = cache_.get(key);
    return v ? std::optional<V>(*v) : std::nullopt;
  }
  std::optional<V> peek(const K& key) const {
    std::lock_guard lock(mu_);
    const V* v = cache_.peek(key);
    return v ? std::optional<V>(*v) : std::nullopt;
  }
  bool contains(const K& key) const {
    std::lock_guard lock(mu_);
    return cache_.contains(key);
  }
  std::optional<std::pair<K, V>> put(K key, V value) {
    std::lock_guard lock(mu_);
    return cache_.put(std::move(key), std::move(value));
  }
  std::optional<V> remove(const K& key) {
    std::lock_guard lock(mu_);
    return cache_.remove(key);
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return cache_.size();
  }
  void clear() {
    std::lock_guard lock(mu_);
    cache_.clear();
  }
  size_t capacity() const { return cache_.capacity(); }

  // Runs fn(LruCache&) under the lock, for compound steps; returns its
  // result by value.
  template <class F>
  auto locked(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(cache_);
  }

 private:
  mutable std::mutex mu_;
  LruCache<K, V, Hash, Eq> cache_;
};

}  // namespace zev
