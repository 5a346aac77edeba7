// Bounding a step by a deadline on an injectable clock.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/this_coro.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/clock.h"
#include "platform/race.h"
#include "platform/result.h"
#include "platform/wait_list.h"

namespace zev {

struct TimedOut {};

namespace detail {

// Arms a runtime timer on `ex` for `deadline`: `done` resumes with no error
// when it fires, with operation_aborted when `slot` is cancelled first.
void start_deadline_timer(const asio::any_io_executor& ex, Instant deadline,
                          asio::cancellation_slot slot, std::unique_ptr<Parked> done);

// The deadline as an operation whose cancellation is an error code: a step
// that finishes first (the common case) cancels it without an exception.
inline auto deadline_timer_op(asio::any_io_executor ex, Instant deadline) {
  return asio::async_initiate<const asio::experimental::deferred_t&, void(std::error_code)>(
      [ex = std::move(ex), deadline](auto handler) {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        auto bound = asio::bind_executor(ex, std::move(handler));
        using H = decltype(bound);
        start_deadline_timer(ex, deadline, slot, std::make_unique<ParkedHandler<H>>(std::move(bound)));
      },
      asio::experimental::deferred);
}

}  // namespace detail

// Awaits `step` bounded by `deadline` on `clock`:
// - no deadline: the step runs unbounded and no timer exists;
// - deadline already reached: TimedOut at once, the step never runs;
// - otherwise the step's own result if it finishes first (also when the
//   deadline is reached at the same moment), else TimedOut and the step is
//   cancelled at its current await point.
template <class T>
asio::awaitable<Result<T, TimedOut>> with_deadline(Clock& clock, std::optional<Instant> deadline,
                                                   asio::awaitable<T> step) {
  if (!deadline) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(step);
      co_return Result<void, TimedOut>();
    } else {
      co_return co_await std::move(step);
    }
  }
  if (clock.now() >= *deadline) co_return err(TimedOut{});
  if (clock.arms_runtime_timers()) {
    auto ex = co_await asio::this_coro::executor;
    auto stopper = detail::deadline_timer_op(ex, *deadline);
    co_return co_await detail::race_stop_op<T, TimedOut>(std::move(step), std::move(stopper),
                                                         TimedOut{});
  }
  co_return co_await detail::race<T, TimedOut>(std::move(step), clock.sleep_until(*deadline),
                                               TimedOut{});
}

// The deadline is now + `timeout`, read when with_timeout is called.
template <class T>
asio::awaitable<Result<T, TimedOut>> with_timeout(Clock& clock, asio::awaitable<T> step,
                                                  Duration timeout) {
  return with_deadline(clock, saturating_add(clock.now(), timeout), std::move(step));
}

template <class T>
asio::awaitable<Result<T, TimedOut>> with_timeout(asio::awaitable<T> step, Duration timeout) {
  return with_timeout(SystemClock::instance(), std::move(step), timeout);
}

}  // namespace zev
