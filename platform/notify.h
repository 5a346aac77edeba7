// Wake-all notifier: notify_waiters() wakes every coroutine waiting at that
// moment; later waiters wait for the next notification.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace zev {

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes all current waiters. Nothing is remembered for later waiters.
  void notify_waiters();

  // Count of notifications so far. Read it before checking a condition and
  // pass it to wait_since() so that a notification in between is not lost.
  uint64_t epoch() const;

  // Waits for the next notification after the await starts.
  asio::awaitable<void> wait();
  // Completes at once if a notification happened after `epoch` was read,
  // otherwise waits for the next one.
  asio::awaitable<void> wait_since(uint64_t epoch);

  size_t waiters() const;

 private:
  struct Core;
  static asio::awaitable<void> wait_core(std::shared_ptr<Core> core, bool any, uint64_t epoch);
  std::shared_ptr<Core> core_;
};

}  // namespace zev
