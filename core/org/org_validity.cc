/*
 * Reads the wall clock as whole seconds and checks validity windows with sums and differences that
 * stop at the ends of the uint64_t range.
 */
#include "core/org/org_validity.h"

#include <chrono>
#include <limits>

#include "platform/clock.h"

namespace zev {

uint64_t org_now_secs(const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

uint64_t org_now_secs() { return org_now_secs(SystemClock::instance()); }

uint64_t add_secs_saturating(uint64_t a, uint64_t b) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Compares with max - b because a + b could already have wrapped.
  return a > max - b ? max : a + b;
}

uint64_t sub_secs_saturating(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

Status<OrgAuthorityError> check_org_window(uint64_t now, uint64_t not_before,
                                           uint64_t not_after, uint64_t skew) {
  // For a window of 100 to 200 and a skew of 10, times 90 to 209 pass, 89 is NotYetValid and 210
  // is Expired.
  if (now < sub_secs_saturating(not_before, skew)) return err(OrgAuthorityError::NotYetValid);
  if (now >= add_secs_saturating(not_after, skew)) return err(OrgAuthorityError::Expired);
  return {};
}

Status<OrgAuthorityError> check_org_window_shape(uint64_t not_before, uint64_t not_after,
                                                 uint64_t max_secs) {
  // Must come first: with the bounds reversed, the subtraction below would wrap to a huge width.
  if (not_before >= not_after) return err(OrgAuthorityError::WindowReversed);
  if (not_after - not_before > max_secs) return err(OrgAuthorityError::WindowExceedsMax);
  return {};
}

}  // namespace zev
