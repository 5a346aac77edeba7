// A value with a version: every change bumps the version and wakes the
// coroutines waiting for a version other than the one they saw. Closing it
// (its publishers are gone) wakes every waiter for good.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/wait_list.h"

namespace zev {

template <class T>
struct Versioned {
  T value;
  uint64_t version;
};

template <class T>
class WatchCell {
 public:
  explicit WatchCell(T initial = T()) : core_(std::make_shared<Core>(std::move(initial))) {}
  WatchCell(const WatchCell&) = delete;
  WatchCell& operator=(const WatchCell&) = delete;

  T get() const {
    std::lock_guard lock(core_->mu);
    return core_->value;
  }
  uint64_t version() const {
    std::lock_guard lock(core_->mu);
    return core_->version;
  }
  size_t waiters() const {
    std::lock_guard lock(core_->mu);
    return core_->waiters.size();
  }
  Versioned<T> snapshot() const {
    std::lock_guard lock(core_->mu);
    return {core_->value, core_->version};
  }

  // Replaces the value; returns the new version.
  uint64_t set(T value) {
    return modify([&](T& v) { v = std::move(value); });
  }

  // Wakes every waiter now and every later one at once; the value stays.
  void close() {
    detail::Wakeups wake;
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    while (auto n = core_->waiters.pop_front()) wake.fire(*n);
  }
  bool is_closed() const {
    std::lock_guard lock(core_->mu);
    return core_->closed;
  }

  // Changes the value in place under the cell's lock (`fn` must not block);
  // returns the new version.
  template <class F>
  uint64_t modify(F&& fn) {
    detail::Wakeups wake;
    std::lock_guard lock(core_->mu);
    fn(core_->value);
    ++core_->version;
    while (auto n = core_->waiters.pop_front()) wake.fire(*n);
    return core_->version;
  }

  // Waits until the version differs from `seen` or the cell is closed;
  // yields the value and version found then (at once when either holds).
  asio::awaitable<Versioned<T>> changed(uint64_t seen) const { return changed_core(core_, seen); }

 private:
  struct Core final : detail::WaitCore {
    explicit Core(T v) : value(std::move(v)) {}
    T value;
    uint64_t version = 0;
    bool closed = false;
    detail::WaitList waiters;
  };

  static asio::awaitable<Versioned<T>> changed_core(std::shared_ptr<Core> core, uint64_t seen) {
    for (;;) {
      auto node = std::make_shared<detail::WaitNode>();
      {
        std::lock_guard lock(core->mu);
        if (core->version != seen || core->closed) co_return Versioned<T>{core->value, core->version};
        core->waiters.push_back(node);
      }
      co_await detail::suspend(core, node);
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace zev
