// A stop flag with a wake-up: set() raises the flag first and then wakes every
// waiter, and a wait that starts after set() completes at once, so a task
// checking the flag between its waits never misses the stop.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <utility>

#include "platform/race.h"
#include "platform/result.h"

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

  template <class T>
  static asio::awaitable<Result<T, ShutdownRequested>> until_core(std::shared_ptr<Core> core,
                                                                  asio::awaitable<T> event) {
    if (is_set_core(*core)) co_return err(ShutdownRequested{});
    co_return co_await detail::race<T, ShutdownRequested>(std::move(event), wait_core(core),
                                                         ShutdownRequested{});
  }

  std::shared_ptr<Core> core_;
};

}  // namespace zev
