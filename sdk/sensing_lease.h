// Sensing leases through the SDK handle.
#pragma once

#include "core/sensing/lease_admission.h"
#include "core/sensing/org_sensing_demand.h"
#include "sdk/zori.h"

namespace zev {

// Holds `interest` with `provider` at `interval` on the handle's node: the
// node keeps the lease installed and refreshed until the hold is dropped.
Result<SensingLeaseHold, SensingLeaseError> hold_sensing_lease(const Zori& zori, const SensingInterest& interest,
                                                               NodeId provider, WideDuration interval);

// As above, the holder owned by the handle's org sensing demand: released
// when the handle goes, retried later when current org authority refuses
// that release.
Status<SensingLeaseError> hold_org_sensing_lease(const Zori& zori, const SensingInterest& interest, NodeId provider,
                                                 WideDuration interval);

}  // namespace zev
