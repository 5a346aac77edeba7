#include "sdk/sensing_lease.h"

#include "core/zori/sensing_leases.h"

namespace zev {

Result<SensingLeaseHold, SensingLeaseError> hold_sensing_lease(const Zori& zori, const SensingInterest& interest,
                                                               NodeId provider, WideDuration interval) {
  return hold_sensing_lease(*zori.node(), interest, provider, interval);
}

Status<SensingLeaseError> hold_org_sensing_lease(const Zori& zori, OrgSensingDemand& demand,
                                                 const SensingInterest& interest, NodeId provider,
                                                 WideDuration interval) {
  if (!zori.node()) return err(SensingLeaseError::of(SensingLeaseError::Kind::CoalescingDisabled));
  return hold_demand_sensing_lease(*zori.node(), demand, interest, provider, interval);
}

}  // namespace zev
