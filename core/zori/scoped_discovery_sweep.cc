/*
 * Runs the scoped expiry pass at the tick's wall-clock time, and does nothing once the org state
 * is gone, since only a weak reference to it is held.
 */
#include "core/zori/scoped_discovery_sweep.h"

#include "core/org/scoped_expiry_sweep.h"
#include "core/zori/inbound/log_target.h"
#include "platform/log.h"

namespace zev {

void ScopedDiscoverySweep::sweep(const SweepTime& now) {
  auto org = org_.lock();
  if (!org) return;
  const uint64_t forgotten = run_scoped_expiry_pass(*org, scoped_unix_secs(now.wall));
  if (forgotten > 0) {
    ZEV_LOG_DEBUG(kZoriLogTarget, "scoped discovery: swept fully-forgotten entries",
                  log_field("forgotten", forgotten));
  }
}

}  // namespace zev
