/*
 * Turns SIGINT and SIGTERM into an awaitable signal number through an Asio signal_set, and can
 * make the process ignore SIGPIPE.
 */
#include "platform/interrupt.h"

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>

namespace zev {

struct InterruptWatcher::Impl {
  explicit Impl(asio::any_io_executor ex) : signals(ex, SIGINT, SIGTERM) {}
  asio::signal_set signals;
};

InterruptWatcher::InterruptWatcher(asio::any_io_executor ex)
    : impl_(std::make_unique<Impl>(std::move(ex))) {}

InterruptWatcher::~InterruptWatcher() = default;

asio::awaitable<int> InterruptWatcher::wait() {
  co_return co_await impl_->signals.async_wait(asio::use_awaitable);
}

asio::awaitable<int> wait_for_interrupt() {
  auto ex = co_await asio::this_coro::executor;
  // The watcher lives in the coroutine's frame: the signals are taken over only once the coroutine
  // runs, and released when it ends.
  InterruptWatcher watcher(ex);
  co_return co_await watcher.wait();
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace zev
