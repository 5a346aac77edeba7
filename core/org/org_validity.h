// Time rules of org documents: whole Unix seconds, saturating arithmetic and
// a validity window widened by the verifier's clock-skew tolerance.
#pragma once

#include <cstdint>

#include "core/org/org_authority_error.h"
#include "platform/result.h"

namespace zev {

class Clock;

inline constexpr uint64_t kMaxOrgCertTtlSecs = 63'072'000;   // two 365-day years
inline constexpr uint64_t kMaxOrgGrantTtlSecs = 2'592'000;   // 30 days
inline constexpr uint64_t kMaxTokenClockSkewSecs = 300;

// The clock's wall time in whole seconds; 0 before the epoch.
uint64_t org_now_secs(const Clock& clock);
// The same on the system clock, for what runs outside a node (issuing,
// the adoption ceremony).
uint64_t org_now_secs();

uint64_t add_secs_saturating(uint64_t a, uint64_t b);
uint64_t sub_secs_saturating(uint64_t a, uint64_t b);

// The window [not_before - skew, not_after + skew): NotYetValid before it,
// Expired at its end or later. Neither bound wraps.
Status<OrgAuthorityError> check_org_window(uint64_t now, uint64_t not_before,
                                           uint64_t not_after, uint64_t skew);

// WindowReversed when not_after <= not_before, WindowExceedsMax when wider
// than `max_secs`.
Status<OrgAuthorityError> check_org_window_shape(uint64_t not_before, uint64_t not_after,
                                                 uint64_t max_secs);

}  // namespace zev
