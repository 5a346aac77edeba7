/*
 * Supplies two sources of time: one reads the system's clocks and sleeps on asio timers, the other
 * moves only when called to. A sleep on the manual clock parks a node with its deadline in a list,
 * and advancing the clock takes the due nodes off and fires them; one mutex guards the list and
 * both times. Deadline timers stand apart: the caller's cancellation is forwarded to a signal the
 * timer owns, and the parked waiter is resumed with the wait's error code.
 */
#include "platform/clock.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <condition_variable>
#include <limits>

#include "platform/timeout.h"
#include "platform/wait_list.h"

namespace zev {

// Compares `d` with the room left before adding, so the sum stays in range. With `t` 5 ns below
// the maximum, 10 ns gives the maximum and 3 ns is simply added. A zero or negative `d` returns
// `t` unchanged.
Instant saturating_add(Instant t, Duration d) {
  if (d <= Duration::zero()) return t;
  const auto room = Instant::max() - t;
  if (d >= room) return Instant::max();
  return t + std::chrono::duration_cast<Instant::duration>(d);
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

WallTime SystemClock::wall_now() const { return std::chrono::system_clock::now(); }

asio::awaitable<void> SystemClock::sleep_until(Instant t) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, t);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

namespace {

// A deadline's timer and the signal its wait is bound to. The caller's slot
// keeps this alive until the slot is cleared or reused: a cancellation that
// arrives after the wait completed, while its completion is still on the way
// to the waiter, must find the timer's queue entry alive, not freed.
struct DeadlineTimer {
  DeadlineTimer(const asio::any_io_executor& ex, Instant deadline) : timer(ex, deadline) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
};

struct ForwardDeadlineCancel {
  std::shared_ptr<DeadlineTimer> target;
  void operator()(asio::cancellation_type_t type) { target->cancel.emit(type); }
};

}  // namespace

void start_deadline_timer(const asio::any_io_executor& ex, Instant deadline,
                          asio::cancellation_slot slot, std::unique_ptr<Parked> done) {
  // The completion handler holds a reference too, so the timer lives until its wait ends even when
  // no slot is connected.
  auto t = std::make_shared<DeadlineTimer>(ex, deadline);
  if (slot.is_connected()) slot.emplace<ForwardDeadlineCancel>(ForwardDeadlineCancel{t});
  // asio cancels a timer's pending wait safely from the cancelling strand.
  t->timer.async_wait(asio::bind_cancellation_slot(
      t->cancel.slot(), [t, done = std::move(done)](std::error_code ec) mutable { done->resume(ec); }));
}

}  // namespace detail

namespace {

struct SleepNode final : detail::WaitNode {
  Instant deadline;
};

}  // namespace

struct ManualClock::Core final : detail::WaitCore {
  Instant now;
  WallTime wall;
  detail::WaitList sleepers;
  mutable std::condition_variable sleepers_changed;
};

ManualClock::ManualClock()
    : ManualClock(Instant{} + std::chrono::hours(1),
                  WallTime{} + std::chrono::seconds(1'700'000'000)) {}

ManualClock::ManualClock(Instant start, WallTime wall_start) : core_(std::make_shared<Core>()) {
  core_->now = start;
  core_->wall = wall_start;
}

ManualClock::~ManualClock() = default;

Instant ManualClock::now() const {
  std::lock_guard lock(core_->mu);
  return core_->now;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(core_->mu);
  return core_->wall;
}

asio::awaitable<void> ManualClock::sleep_until(Instant t) {
  // Copied into the coroutine frame so that the mutex and list outlive a clock destroyed during
  // the sleep.
  std::shared_ptr<Core> core = core_;
  auto node = std::make_shared<SleepNode>();
  node->deadline = t;
  {
    std::lock_guard lock(core->mu);
    // Tested under the same lock as the insertion: otherwise advance() could pass `t` in between
    // and leave this sleeper parked beyond its deadline.
    if (core->now >= t) co_return;
    core->sleepers.push_back(node);
    core->sleepers_changed.notify_all();
  }
  co_await detail::suspend(core, node);
}

void ManualClock::advance(Duration d) {
  // Declared before the lock and so destroyed after it: its destructor runs with the mutex
  // released.
  detail::Wakeups wake;
  std::lock_guard lock(core_->mu);
  core_->now = saturating_add(core_->now, d);
  core_->wall += std::chrono::duration_cast<WallTime::duration>(d);
  const Instant now = core_->now;
  // The predicate names the sleepers to keep. With time moved to 15 s, a deadline of 15 s is due
  // and one of 16 s stays, matching the test in sleep_until().
  auto due = core_->sleepers.remove_if_not(
      [now](detail::WaitNode& n) { return static_cast<SleepNode&>(n).deadline > now; });
  for (auto& n : due) wake.fire(*n);
  if (!due.empty()) core_->sleepers_changed.notify_all();
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(core_->mu);
  core_->wall = t;
}

size_t ManualClock::sleepers() const {
  std::lock_guard lock(core_->mu);
  return core_->sleepers.size();
}

bool ManualClock::wait_for_sleepers(size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(core_->mu);
  // Gives the predicate's last value, so a count reached just at the timeout still returns true.
  return core_->sleepers_changed.wait_for(lock, real_timeout,
                                          [&] { return core_->sleepers.size() >= n; });
}

bool ManualClock::wait_for_sleeper_until(Instant t, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(core_->mu);
  auto sleeps_until_t = [&] {
    bool found = false;
    // Used as a plain walk: returning true keeps each node, so the list is unchanged.
    core_->sleepers.remove_if_not([&](detail::WaitNode& n) {
      found = found || static_cast<SleepNode&>(n).deadline == t;
      return true;
    });
    return found;
  };
  return core_->sleepers_changed.wait_for(lock, real_timeout, sleeps_until_t);
}

}  // namespace zev
