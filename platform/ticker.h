// Fixed-period ticks on an injected clock until shutdown, for the loops of
// background tasks.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "platform/clock.h"
#include "platform/shutdown_signal.h"

namespace zev {

// The first tick comes one period after construction. Ticks missed while the
// caller was busy are skipped, not made up in a burst.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period, std::shared_ptr<ShutdownSignal> shutdown);

  // True at the next tick; false once shutdown is set, before or during the wait.
  asio::awaitable<bool> tick();

  Duration period() const { return period_; }
  // Ticks every `period` from now on, the next one a period from now.
  void restart(Duration period);

 private:
  Clock& clock_;
  Duration period_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  Instant next_;
};

}  // namespace zev
