// When a device renews its subnet leaf at start: once the time left falls
// to a third of the credential's lifetime (less a minute of slack for
// lifetimes above one), never with a margin of zero.
#pragma once

#include <cstdint>

namespace zev {

// (L - 60) / 3 for L >= 61, else L / 3; at least 1. L is the lifetime in
// seconds (0 when the credential ends before it starts).
uint64_t subnet_renewal_margin(uint64_t not_before, uint64_t expires);

// Whether `now` (Unix seconds) is at or past expiry minus the margin.
bool subnet_renewal_due(uint64_t not_before, uint64_t expires, uint64_t now);

}  // namespace zev
