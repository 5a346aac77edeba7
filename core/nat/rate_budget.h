// A fixed-window budget per key: at most `limit` takes per window, the
// window starting with the first take after the previous one elapsed.
// Entries are never removed; keys are session peers, so the table is
// bounded by the peer count.
#pragma once

#include <cstdint>

#include "core/identity/entity.h"
#include "platform/clock.h"
#include "platform/sharded_map.h"

namespace zev {

class RateBudget {
 public:
  // A limit of 0 always succeeds and records nothing. The check and the
  // count happen under the key's shard lock.
  bool try_take(NodeId key, Instant now, Duration window, uint32_t limit);

 private:
  struct Entry {
    uint32_t count = 0;
    Instant window_start{};
  };
  ShardedMap<NodeId, Entry> map_;
};

}  // namespace zev
