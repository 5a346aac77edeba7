// Interrupt signals (SIGINT, SIGTERM) as an awaitable event.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>

namespace zev {

// Takes over SIGINT and SIGTERM from construction on: a signal that arrives
// before wait() is awaited is kept, not lost. The default action returns
// when the watcher is destroyed.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(asio::any_io_executor ex);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // The number of the next interrupt signal.
  asio::awaitable<int> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits for the next SIGINT or SIGTERM; yields its number.
asio::awaitable<int> wait_for_interrupt();

// Writes to a closed pipe or socket then fail with EPIPE instead of killing
// the process.
void ignore_sigpipe();

}  // namespace zev
