// A stop flag with a wake-up: set() raises the flag first and then wakes every
// waiter, and a wait that starts after set() completes at once, so a task
// checking the flag between its waits never misses the stop.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <utility>

#include "platform/race.h"
#include "platform/result.h"
#include "platform/wait_list.h"

namespace zev {

struct ShutdownRequested {};

class ShutdownSignal {
 public:
  ShutdownSignal();
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  bool is_set() const;
  // Sets the flag, then wakes all waiters. Nothing ever clears it.
  void set();
  // Completes once the flag is set (at once when it already is).
  asio::awaitable<void> wait();
  size_t waiters() const;

  // Awaits `event` unless shutdown comes first: the event's result, or
  // ShutdownRequested (the event is then cancelled, or never started when the
  // flag was already set).
  template <class T>
  asio::awaitable<Result<T, ShutdownRequested>> until(asio::awaitable<T> event) {
    return until_core(core_, std::move(event));
  }

 private:
  struct Core;
  static asio::awaitable<void> wait_core(std::shared_ptr<Core> core);
  static bool is_set_core(const Core& core);
  // Parks `done` until the flag is set (resumed at once when it is) or the
  // slot is cancelled (resumed with operation_aborted).
  static void start_wait(const std::shared_ptr<Core>& core, asio::cancellation_slot slot,
                         std::unique_ptr<detail::Parked> done);

  // The wait as an operation whose cancellation is an error code, not an
  // exception: until() cancels it each time the event comes first. It
  // completes on `ex`, the waiting coroutine's executor.
  static auto wait_op(std::shared_ptr<Core> core, asio::any_io_executor ex) {
    return asio::async_initiate<const asio::experimental::deferred_t&, void(std::error_code)>(
        [core = std::move(core), ex = std::move(ex)](auto handler) {
          asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
          auto bound = asio::bind_executor(ex, std::move(handler));
          using H = decltype(bound);
          start_wait(core, slot, std::make_unique<detail::ParkedHandler<H>>(std::move(bound)));
        },
        asio::experimental::deferred);
  }

  template <class T>
  static asio::awaitable<Result<T, ShutdownRequested>> until_core(std::shared_ptr<Core> core,
                                                                  asio::awaitable<T> event) {
    if (is_set_core(*core)) co_return err(ShutdownRequested{});
    auto ex = co_await asio::this_coro::executor;
    auto stopper = wait_op(core, ex);
    co_return co_await detail::race_stop_op<T, ShutdownRequested>(std::move(event), std::move(stopper),
                                                                 ShutdownRequested{});
  }

  std::shared_ptr<Core> core_;
};

}  // namespace zev
