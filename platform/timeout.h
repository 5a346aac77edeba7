// Bounding a step by a deadline on an injectable clock.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "platform/clock.h"
#include "platform/race.h"
#include "platform/result.h"

namespace zev {

struct TimedOut {};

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
