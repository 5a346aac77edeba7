#include "core/zori/maintenance.h"

#include "platform/shutdown_signal.h"

namespace zev {

asio::awaitable<void> maintenance_sweep_task(WideDuration interval,
                                             std::shared_ptr<ShutdownSignal> shutdown,
                                             Clock& clock,
                                             std::vector<std::shared_ptr<MaintenanceSweep>> sweeps) {
  if (interval.is_max()) {
    co_await shutdown->wait();
    co_return;
  }
  if (interval.is_zero()) interval = WideDuration::from_secs(1);
  const Duration period = interval.to_runtime();
  // The first tick of the period completes at once and sweeps nothing.
  Instant next = saturating_add(clock.now(), period);
  for (;;) {
    if (shutdown->is_set()) co_return;
    auto tick = co_await shutdown->until(clock.sleep_until(next));
    if (!tick.ok()) co_return;
    const SweepTime now{clock.now(), clock.wall_now()};
    for (const auto& s : sweeps) s->sweep(now);
    next = saturating_add(next, period);
    // Ticks missed while sweeping are not made up in a burst.
    if (next <= now.mono) next = saturating_add(now.mono, period);
  }
}

}  // namespace zev
