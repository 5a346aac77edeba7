// Calls started with a cancel key can be ended from outside: the registry maps
// each key to the notifier its call waits on. A key cancelled before its call
// starts leaves a tombstone, so the call ends as soon as it begins.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/notify.h"

namespace zev {

// Store-a-permit wake-up: a notification with nobody waiting is kept for the
// next wait, which then completes at once.
class CancelNotifier {
 public:
  void notify();
  // Consumes a stored notification; false when there is none.
  bool try_take();
  // Whether a notification is stored, leaving it for try_take.
  bool notified() const { return permit_.load(std::memory_order_acquire); }
  asio::awaitable<void> wait();
  // Wakes the waiter without leaving a notification: its call has news.
  void wake() { notify_.notify_waiters(); }
  uint64_t epoch() const { return notify_.epoch(); }
  // Waits for a notify() or wake() after `epoch`, at most until `deadline`;
  // false when the deadline came first.
  asio::awaitable<bool> wait_since_until(uint64_t epoch, Clock& clock, Instant deadline) {
    return notify_.wait_since_until(epoch, clock, deadline);
  }

 private:
  std::atomic<bool> permit_{false};
  Notify notify_;
};

class CallCancelRegistry {
 public:
  static constexpr Duration kTombstoneLife = std::chrono::seconds(120);
  static constexpr Duration kSweepEvery = std::chrono::seconds(1);

  explicit CallCancelRegistry(const Clock& clock);

  // The notifier a call with `key` waits on; notified at once when the key
  // was cancelled already. Key 0 means no key: a process-wide notifier that
  // is never notified. Sweeps old tombstones at most once a second.
  std::shared_ptr<CancelNotifier> acquire(uint64_t key);
  // The call with `key` ended: its entry goes.
  void release(uint64_t key);
  // Cancels the call holding `key`, or the one that takes it up later (for
  // kTombstoneLife). True when a call held the key. Key 0 cancels nothing.
  bool cancel(uint64_t key);

  size_t size() const;

 private:
  struct Entry {
    std::optional<Instant> tombstone_since;
    std::shared_ptr<CancelNotifier> notifier;
    bool cancelled = false;
  };
  void sweep_if_due(Instant now);

  const Clock& clock_;
  mutable std::mutex mu_;
  Instant last_sweep_;
  std::unordered_map<uint64_t, Entry> entries_;
};

}  // namespace zev
