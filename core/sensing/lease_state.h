// The node's lease state, beside its sensing state: the scheduler and
// registry behind their ranked locks, the counters, the admission bounds,
// and the lease task's handle and wake-up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/sensing/lease_registry.h"
#include "core/sensing/lease_scheduler.h"
#include "core/sensing/sensing_lock.h"
#include "platform/notify.h"
#include "platform/task.h"

namespace zev {

// The bounds of lease admission.
struct LeaseLimits {
  static constexpr size_t kDistinctLeases = LeaseScheduler::kScheduleCapacity;  // each can be refreshed
  static constexpr size_t kLiveHolders = 64;
  static constexpr uint64_t kHolderIds = UINT32_MAX;

  size_t distinct_leases = kDistinctLeases;
  size_t live_holders = kLiveHolders;
  uint64_t holder_ids = kHolderIds;  // the last id handed out
};

class LeaseState {
 public:
  SensingMutex org_mu{SensingLockRank::OrgLease};
  SensingMutex mutation_mu{SensingLockRank::LeaseMutation};
  SensingMutex scheduler_mu{SensingLockRank::LeaseScheduler};
  // Serializes installations; ranks before every sensing-state lock.
  SensingMutex registration_mu{SensingLockRank::Registration};
  LeaseScheduler scheduler;  // under scheduler_mu
  LeaseRegistry registry;
  LeaseCounters counters;
  LeaseLimits limits;
  // The task's wake-up: read its epoch before a pass, so a notification
  // during the pass is not lost.
  Notify wake;

  // Under mutation_mu.
  uint64_t last_token = 0;
  uint64_t last_holder = 0;

  // Set by the node once it runs: spawns the lease task. Under scheduler_mu.
  std::function<JoinHandle<void>()> start_task;
  std::optional<JoinHandle<void>> task;
};

// Under the scheduler lock; starts the task when it is not running and the
// node can run it.
void ensure_lease_task(LeaseState& leases);

}  // namespace zev
