/*
 * Spawns the lease task on demand; a stored handle makes repeat calls do nothing.
 */
#include "core/sensing/lease_state.h"

namespace zev {

void ensure_lease_task(LeaseState& leases) {
  if (leases.task || !leases.start_task) return;
  leases.task = leases.start_task();
}

}  // namespace zev
