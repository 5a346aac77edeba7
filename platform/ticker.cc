/*
 * Waits for deadlines kept one period apart, racing each sleep against shutdown.
 */
#include "platform/ticker.h"

#include <utility>

namespace zev {

Ticker::Ticker(Clock& clock, Duration period, std::shared_ptr<ShutdownSignal> shutdown)
    : clock_(clock),
      period_(period),
      shutdown_(std::move(shutdown)),
      next_(saturating_add(clock.now(), period)) {}

asio::awaitable<bool> Ticker::tick() {
  if (shutdown_->is_set()) co_return false;
  auto woke = co_await shutdown_->until(clock_.sleep_until(next_));
  if (!woke.ok()) co_return false;
  const Instant now = clock_.now();
  next_ = saturating_add(next_, period_);
  // With period 10 and a tick due at 20, waking at 45 gives 30, already past, so the next is 55.
  if (next_ <= now) next_ = saturating_add(now, period_);
  co_return true;
}

void Ticker::restart(Duration period) {
  period_ = period;
  next_ = saturating_add(clock_.now(), period);
}

}  // namespace zev
