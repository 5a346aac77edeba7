// Counting semaphore for coroutines. Waiters are served strictly in arrival
// order: a waiter that needs more permits than are free holds back the ones
// behind it, so large requests are not starved by small ones.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace zev {

namespace detail {
struct SemaphoreCore;
}

// Permits held; given back when the permit is dropped.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core, size_t count)
      : core_(std::move(core)), count_(count) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  size_t count() const { return count_; }
  // Keeps the permits taken for good.
  void forget();

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
  size_t count_ = 0;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for `n` permits, behind every earlier waiter.
  asio::awaitable<SemaphorePermit> acquire(size_t n = 1);
  // Takes `n` permits only if they are free and nobody waits before us.
  std::optional<SemaphorePermit> try_acquire(size_t n = 1);
  // Adds permits (also what a dropped permit does).
  void release(size_t n);

  size_t available() const;
  size_t waiters() const;

 private:
  static asio::awaitable<SemaphorePermit> acquire_core(std::shared_ptr<detail::SemaphoreCore> core,
                                                       size_t n);
  std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace zev
