// Wake-all notifier: notify_waiters() wakes every coroutine waiting at that
// moment; later waiters wait for the next notification.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "platform/clock.h"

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
  // wait_since() bounded by `deadline` on `clock`: true when notified, false
  // when the deadline came first. On the system clock this is one timer and
  // no racing tasks, cheap enough for a loop that wakes every millisecond.
  asio::awaitable<bool> wait_since_until(uint64_t epoch, Clock& clock, Instant deadline);
  // wait_since_until() whose notification, made on a thread that holds its
  // wake-ups (platform/held_wakeups.h), resumes the waiter on that thread
  // afterwards instead of posting it to another worker.
  asio::awaitable<bool> wait_handed_over(uint64_t epoch, Clock& clock, Instant deadline);

  size_t waiters() const;

 private:
  struct Core;
  static asio::awaitable<void> wait_core(std::shared_ptr<Core> core, bool any, uint64_t epoch);
  static asio::awaitable<bool> wait_timer(std::shared_ptr<Core> core, uint64_t epoch,
                                          Instant deadline);
  static asio::awaitable<bool> wait_held(std::shared_ptr<Core> core, uint64_t epoch, Instant deadline);
  std::shared_ptr<Core> core_;
};

}  // namespace zev
