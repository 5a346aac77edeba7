/*
 * Waits on a ticker and runs the sweeps in list order on each tick, all with the same pair of
 * clock readings, until the ticker reports shutdown.
 */
#include "core/zori/maintenance.h"

#include "platform/shutdown_signal.h"
#include "platform/ticker.h"

namespace zev {

asio::awaitable<void> maintenance_sweep_task(WideDuration interval,
                                             std::shared_ptr<ShutdownSignal> shutdown,
                                             Clock& clock,
                                             std::vector<std::shared_ptr<MaintenanceSweep>> sweeps) {
  // Handled before the ticker is built, so the largest duration is not turned into a tick length.
  if (interval.is_max()) {
    co_await shutdown->wait();
    co_return;
  }
  if (interval.is_zero()) interval = WideDuration::from_secs(1);
  // The first tick comes one interval after the start and sweeps nothing
  // before it.
  Ticker ticker(clock, interval.to_runtime(), std::move(shutdown));
  for (;;) {
    const bool ticked = co_await ticker.tick();
    if (!ticked) co_return;
    const SweepTime now{clock.now(), clock.wall_now()};
    for (const auto& s : sweeps) s->sweep(now);
  }
}

}  // namespace zev
