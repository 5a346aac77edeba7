// The node's own sensing leases: their state, kept by the node's instance
// beside its sensing state; the lease task the node starts; its close at
// shutdown; and the operation that gives a local holder a lease.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "core/sensing/lease_admission.h"
#include "core/sensing/lease_state.h"
#include "core/sensing/org_sensing_demand.h"
#include "platform/runtime_fwd.h"

namespace zev {

class ZoriNode;

// Created on first use.
std::shared_ptr<LeaseState> lease_state_for_node(uint64_t node_instance);
// Takes it out of the process-wide map.
std::shared_ptr<LeaseState> remove_lease_state(uint64_t node_instance);

// Lets the lease state start its task on `rt` (at once when refreshes were
// scheduled before the node ran). Nothing while the sensing switch is off.
void arm_sensing_leases(Runtime& rt, ZoriNode& node);

// Shutdown: closes the lease scheduler and waits for the lease task within
// a one-second grace, cancelling it after that.
asio::awaitable<void> close_sensing_leases(ZoriNode& node);

// A local holder of `interest` with `provider` at `interval`; the hold
// releases it when dropped. CoalescingDisabled when the switch is off.
Result<SensingLeaseHold, SensingLeaseError> hold_sensing_lease(ZoriNode& node, const SensingInterest& interest,
                                                               NodeId provider, WideDuration interval);

// As above, the holder owned by `demand`: released (or retained for a retry
// when current org authority refuses) when the demand goes.
Status<SensingLeaseError> hold_demand_sensing_lease(ZoriNode& node, OrgSensingDemand& demand,
                                                    const SensingInterest& interest, NodeId provider,
                                                    WideDuration interval);

}  // namespace zev
