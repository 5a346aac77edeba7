/*
 * Supplies the process-wide monotonic clock whose waits suspend a coroutine on an asio timer
 * instead of blocking its thread.
 */
#include "cli/deadline_await.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zev {

namespace {

class SteadyClock final : public DeadlineClock {
 public:
  Deadline now() override { return Deadline::clock::now(); }
  asio::awaitable<void> wait_until(Deadline at) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // An instant already past completes the wait at once.
    timer.expires_at(at);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

DeadlineClock& steady_deadline_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace zev
