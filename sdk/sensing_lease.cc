/*
 * Forwards sensing lease requests from the SDK handle to its node; the org variant also passes the
 * handle's demand object, which then owns the holder.
 */
#include "sdk/sensing_lease.h"

#include "core/zori/sensing_leases.h"

namespace zev {

Result<SensingLeaseHold, SensingLeaseError> hold_sensing_lease(const Zori& zori, const SensingInterest& interest,
                                                               NodeId provider, WideDuration interval) {
  return hold_sensing_lease(*zori.node(), interest, provider, interval);
}

Status<SensingLeaseError> hold_org_sensing_lease(const Zori& zori, const SensingInterest& interest, NodeId provider,
                                                 WideDuration interval) {
  // Both pointers are dereferenced below, so a handle lacking either is refused here.
  if (!zori.node() || !zori.org_sensing_demand()) {
    return err(SensingLeaseError::of(SensingLeaseError::Kind::CoalescingDisabled));
  }
  return hold_demand_sensing_lease(*zori.node(), *zori.org_sensing_demand(), interest, provider, interval);
}

}  // namespace zev
