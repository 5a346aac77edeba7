/*
 * Computes how long before expiry renewal starts, and compares the clock with that point.
 */
#include "core/subnet/renewal_margin.h"

#include <algorithm>

namespace zev {

uint64_t subnet_renewal_margin(uint64_t not_before, uint64_t expires) {
  const uint64_t lifetime = expires > not_before ? expires - not_before : 0;
  const uint64_t margin = lifetime >= 61 ? (lifetime - 60) / 3 : lifetime / 3;
  return std::max<uint64_t>(margin, 1);
}

bool subnet_renewal_due(uint64_t not_before, uint64_t expires, uint64_t now) {
  const uint64_t margin = subnet_renewal_margin(not_before, expires);
  // For 0 to 3660 the margin is 1200, so renewal is due from 2460. An expiry no larger than the
  // margin is due at once.
  return now >= (expires > margin ? expires - margin : 0);
}

}  // namespace zev
