// Runs a step against a stopper (a deadline, a shutdown wait) on the current
// strand; whichever finishes first cancels the other.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/panic.h"
#include "platform/result.h"

namespace zev::detail {

template <class T>
struct StepSlot {
  std::optional<T> value;
};
template <>
struct StepSlot<void> {
  bool done = false;
};

template <class T>
asio::awaitable<void> run_step(asio::awaitable<T> step, StepSlot<T>& slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(step);
    slot.done = true;
  } else {
    T value = co_await std::move(step);
    slot.value.emplace(std::move(value));
  }
}

// Yields the step's own result when the step finished, even if the stopper
// finished at the same time; `stopped` when the stopper finished first. An
// exception of the step (or a cancellation of the caller) propagates.
template <class T, class E>
asio::awaitable<Result<T, E>> race(asio::awaitable<T> step, asio::awaitable<void> stopper,
                                   E stopped) {
  auto ex = co_await asio::this_coro::executor;
  StepSlot<T> slot;
  auto [order, step_error, stop_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, run_step<T>(std::move(step), slot), asio::experimental::deferred),
          asio::co_spawn(ex, std::move(stopper), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    if (slot.done) co_return Result<void, E>();
  } else {
    if (slot.value) co_return std::move(*slot.value);
  }
  // The stopper won; the step ended by the cancellation that this caused.
  if (order[0] == 1 && !stop_error) co_return err(std::move(stopped));
  if (step_error) std::rethrow_exception(step_error);
  if (stop_error) std::rethrow_exception(stop_error);
  bug("race: neither side finished");
}

// race() against a stopper that is an asynchronous operation completing with
// an error code (a deferred operation): a stopper that loses is cancelled and
// hands over operation_aborted as a value, so the common outcome, the step
// finishing first, throws nothing. Otherwise as race().
template <class T, class E, class StopOp>
asio::awaitable<Result<T, E>> race_stop_op(asio::awaitable<T> step, StopOp stopper, E stopped) {
  auto ex = co_await asio::this_coro::executor;
  StepSlot<T> slot;
  auto [order, step_error, stop_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, run_step<T>(std::move(step), slot), asio::experimental::deferred),
          std::move(stopper))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    if (slot.done) co_return Result<void, E>();
  } else {
    if (slot.value) co_return std::move(*slot.value);
  }
  if (order[0] == 1 && !stop_ec) co_return err(std::move(stopped));
  if (step_error) std::rethrow_exception(step_error);
  // Both sides were cancelled from outside: the caller's cancellation.
  if (stop_ec) throw std::system_error(stop_ec);
  bug("race: neither side finished");
}

}  // namespace zev::detail
