// Mutual exclusion for coroutines: a lock that may be held across awaits.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>

#include "platform/async_semaphore.h"

namespace zev {

// Holds the lock; unlocks when dropped.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  explicit AsyncMutexGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
  bool owns_lock() const { return permit_.count() != 0; }
  void unlock() { permit_ = SemaphorePermit(); }

 private:
  SemaphorePermit permit_;
};

class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}

  // Waits for the lock, behind every earlier waiter.
  asio::awaitable<AsyncMutexGuard> lock() { return lock_core(sem_.acquire(1)); }
  std::optional<AsyncMutexGuard> try_lock() {
    auto p = sem_.try_acquire(1);
    if (!p) return std::nullopt;
    return AsyncMutexGuard(std::move(*p));
  }
  bool is_locked() const { return sem_.available() == 0; }

 private:
  static asio::awaitable<AsyncMutexGuard> lock_core(asio::awaitable<SemaphorePermit> acquire) {
    SemaphorePermit permit = co_await std::move(acquire);
    co_return AsyncMutexGuard(std::move(permit));
  }
  AsyncSemaphore sem_;
};

}  // namespace zev
