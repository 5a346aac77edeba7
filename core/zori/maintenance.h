// The periodic maintenance sweeps of the node's time-bounded tables. Each
// table that needs expiring registers a sweep; the task runs them in order on
// every tick of its interval.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string_view>
#include <vector>

#include "platform/duration.h"
#include "platform/clock.h"
#include "platform/runtime_fwd.h"

namespace zev {

struct SweepTime {
  Instant mono;   // the monotonic clock at the tick
  WallTime wall;  // the wall clock at the tick
};

// One table's expiry. Sweeps cannot fail and must not block for long: they
// hold one shard lock at a time.
class MaintenanceSweep {
 public:
  virtual ~MaintenanceSweep() = default;
  virtual std::string_view name() const = 0;
  virtual void sweep(const SweepTime& now) = 0;
};

// Runs the sweeps every `interval` until shutdown. A zero interval counts as
// one second; the largest duration disables the sweeps (the task then only
// waits for shutdown). No sweep runs at start: the first comes one interval
// after it.
asio::awaitable<void> maintenance_sweep_task(WideDuration interval,
                                             std::shared_ptr<ShutdownSignal> shutdown,
                                             Clock& clock,
                                             std::vector<std::shared_ptr<MaintenanceSweep>> sweeps);

}  // namespace zev
