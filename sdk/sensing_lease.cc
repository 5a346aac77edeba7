#include "sdk/sensing_lease.h"

#include "core/zori/sensing_leases.h"

namespace zev {

Result<SensingLeaseHold, SensingLeaseError> hold_sensing_lease(const Zori& zori, const SensingInterest& interest,
                                                               NodeId provider, WideDuration interval) {
  return hold_sensing_lease(*zori.node(), interest, provider, interval);
}

}  // namespace zev
