// A shared value that writers replace while many threads read it.
//
// Readers take a counted handle to the current value and keep using it after
// a replacement; the old value is destroyed when its last handle goes, never
// under the cell's lock. The lock is held only for a pointer copy or swap and
// a reference-count step, so readers never hold up writers for long.
//
// (std::atomic<std::shared_ptr> in libstdc++ 12 releases its internal lock
// with a relaxed store after reading the pointer, which is a data race under
// the C++ memory model and is reported by ThreadSanitizer; a plain mutex is
// as fast here, see bench/concurrent_bench.cc.)
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace zev {

template <class T>
class AtomicCell {
 public:
  using Handle = std::shared_ptr<const T>;

  explicit AtomicCell(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}
  explicit AtomicCell(Handle initial) : value_(std::move(initial)) {}

  AtomicCell(const AtomicCell&) = delete;
  AtomicCell& operator=(const AtomicCell&) = delete;

  Handle load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void store(Handle v) { exchange(std::move(v)); }
  void store(T v) { store(std::make_shared<const T>(std::move(v))); }

  // Stores v and returns the value it replaced.
  Handle exchange(Handle v) {
    {
      std::lock_guard lock(mu_);
      value_.swap(v);
    }
    return v;
  }

  // Replaces the value only if it is still `expected` (the same object);
  // otherwise loads the current value into `expected`.
  bool compare_exchange(Handle& expected, Handle desired) {
    Handle dropped;  // released after the lock
    std::unique_lock lock(mu_);
    if (same(value_, expected)) {
      value_.swap(desired);
      lock.unlock();
      return true;
    }
    dropped = std::exchange(expected, value_);
    lock.unlock();
    return false;
  }

  // Stores fn(current), recomputing when another writer got in between;
  // returns the value stored. fn runs without the lock.
  template <class F>
  Handle update(F&& fn) {
    Handle cur = load();
    for (;;) {
      Handle next = std::make_shared<const T>(fn(*cur));
      if (compare_exchange(cur, next)) return next;
    }
  }

 private:
  static bool same(const Handle& a, const Handle& b) {
    return a == b && !a.owner_before(b) && !b.owner_before(a);
  }

  mutable std::mutex mu_;
  Handle value_;
};

}  // namespace zev
