// How many providers a leader registers a coalesced interest with. Kept
// apart so the node configuration can carry it without the choice itself.
#pragma once

#include <cstdint>

namespace zev {

struct LeaderLimits {
  uint32_t default_fanout = 0;  // chosen without a quorum, and the least for a counted one
  uint32_t backup_count = 0;
  uint32_t fanout_cap = 0;    // most a counted quorum may ask for
  uint32_t selector_cap = 0;  // most an all-providers quorum may match

  friend bool operator==(const LeaderLimits&, const LeaderLimits&) = default;
};

}  // namespace zev
