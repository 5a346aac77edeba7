/*
 * Remembers the leases taken for each interest digest and gives them all up in one call. add files
 * a lease together with the states and clock needed to release it; release_all empties the map and
 * releases each lease, handing refused ones to the lease task for retry.
 */
#include "core/sensing/org_sensing_demand.h"

#include "core/sensing/lease_task.h"
#include "core/sensing/sensing_state.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

// Builds a new holder set from the old one and swaps it in, so a set already shared is not
// altered. The latest states and clock apply to all leases of that interest. The clock is kept as
// a raw pointer and must outlive the entry.
void OrgSensingDemand::add(const Digest256& interest, const DemandLease& lease,
                           const std::shared_ptr<SensingState>& state, const std::shared_ptr<LeaseState>& lease_state,
                           Clock& clock) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<DemandHolders>();
  if (auto it = holders_.find(interest); it != holders_.end()) *next = *it->second;
  next->leases.push_back(lease);
  next->state = state;
  next->lease_state = lease_state;
  next->clock = &clock;
  holders_[interest] = std::move(next);
}

size_t OrgSensingDemand::entry_count() const {
  std::lock_guard lock(mu_);
  return holders_.size();
}

void OrgSensingDemand::release_all() {
  // Entries are moved out first, so mu_ is not held while release_lease takes its own locks, and a
  // second call finds nothing to release twice.
  std::vector<std::shared_ptr<const DemandHolders>> taken;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, holders] : holders_) taken.push_back(std::move(holders));
    holders_.clear();
  }
  for (const auto& entry : taken) {
    SensingState& s = *entry->state;
    LeaseState& l = *entry->lease_state;
    for (const DemandLease& lease : entry->leases) {
      const Instant now = entry->clock->now();
      const ReleaseOutcome outcome = release_lease(s, l, lease.key, lease.holder, now);
      if (outcome.released()) {
        // Only a schedule of an installation the registry no longer holds
        // goes: surviving holders keep their lease refreshed.
        cancel_stale_schedule(l, lease.key, lease.token);
        l.counters.org_demand_released.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // The token goes along so that a later prune can tell whether the lease was installed anew.
      const RetentionOutcome retained = retain_refused_release(
          s, l, RetainedRelease{lease.key, lease.holder, lease.token, lease.provider}, RetentionAdmission::Fresh, now);
      switch (retained) {
        case RetentionOutcome::Retained:
          l.counters.org_demand_retained.fetch_add(1, std::memory_order_relaxed);
          break;
        case RetentionOutcome::HolderGone:
          l.counters.retained_discarded.fetch_add(1, std::memory_order_relaxed);
          break;
        case RetentionOutcome::Closed:
          l.counters.retained_dropped_closed.fetch_add(1, std::memory_order_relaxed);
          break;
      }
      ZEV_LOG_WARN(kLogZori,
                   "org sensing demand: release refused; the lease keeps its pre-release state and this node keeps "
                   "owning the holder unless the holder is already gone",
                   log_field("provider", log_hex(lease.provider)), log_field("reason", outcome.refused->message()),
                   log_field("outcome", debug_name(retained)));
    }
  }
}

}  // namespace zev
