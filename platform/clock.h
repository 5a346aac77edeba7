// Monotonic and wall time behind an interface, so that time-driven code can
// run against a manual clock in tests.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace zev {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;  // monotonic
using WallTime = std::chrono::system_clock::time_point;

// `t + d`, clamped to the largest instant instead of overflowing.
Instant saturating_add(Instant t, Duration d);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Completes once this clock has reached `t`; at once when it already has.
  // Cancellable like any other wait.
  virtual asio::awaitable<void> sleep_until(Instant t) = 0;
  // The deadline is taken when sleep() is called, not when it is awaited.
  asio::awaitable<void> sleep(Duration d) { return sleep_until(saturating_add(now(), d)); }
  // True when sleeps arm timers of the runtime itself, so a waiter may use
  // one directly instead of racing a sleep.
  virtual bool arms_runtime_timers() const { return false; }
};

// The real clocks; sleeping arms a timer of the awaiting coroutine's runtime.
class SystemClock final : public Clock {
 public:
  static SystemClock& instance();
  Instant now() const override;
  WallTime wall_now() const override;
  asio::awaitable<void> sleep_until(Instant t) override;
  bool arms_runtime_timers() const override { return true; }
};

// A clock that moves only when told to. Sleepers complete when advance()
// reaches their deadline, so tests drive timers without waiting.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ManualClock(Instant start, WallTime wall_start);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Instant now() const override;
  WallTime wall_now() const override;
  asio::awaitable<void> sleep_until(Instant t) override;

  // Moves both clocks forward and wakes every sleeper whose deadline is reached.
  void advance(Duration d);
  // Sets the wall clock alone (the monotonic clock never jumps).
  void set_wall(WallTime t);

  // Number of coroutines currently sleeping on this clock.
  size_t sleepers() const;
  // Blocks the calling thread (not a runtime thread) until at least `n`
  // coroutines sleep on this clock, or `real_timeout` of real time passed.
  bool wait_for_sleepers(size_t n, std::chrono::milliseconds real_timeout) const;
  // The same until a coroutine sleeps until exactly `t`: how a test sees that
  // a task moved on to a later stage whose deadline it knows, when the count
  // of sleepers stays the same.
  bool wait_for_sleeper_until(Instant t, std::chrono::milliseconds real_timeout) const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace zev
