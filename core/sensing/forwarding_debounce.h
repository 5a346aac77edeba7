// At most one registration per (provider, interest digest) per spacing: a
// relay or a lease path serving many registrants must not multiply upstream
// traffic. Shared by the registration intake, lease installation and the
// leader; a lookup and its update happen under one shard's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "core/identity/entity.h"
#include "core/sensing/sensing_values.h"
#include "platform/clock.h"
#include "platform/duration.h"
#include "platform/sharded_map.h"

namespace zev {

class ForwardingDebounce {
 public:
  static constexpr size_t kTrimAbove = 4096;
  static constexpr Duration kTrimAge = std::chrono::milliseconds(100);

  explicit ForwardingDebounce(size_t shards = default_shard_count()) : sent_(shards) {}

  // Half the ttl, capped at 100 ms.
  static Duration spacing_for(WideDuration ttl);

  // True, and records `now`, when the pair has no entry or at least
  // `spacing` has passed since its last send. Past 4096 entries, entries at
  // least 100 ms old are dropped; one recorded later than now stays.
  bool allow(NodeId provider, const Digest256& interest_digest, Duration spacing, Instant now);

  size_t size() const { return count_.load(std::memory_order_relaxed); }

 private:
  using Key = std::pair<NodeId, ByteArray<32>>;

  void trim(Instant now);

  ShardedMap<Key, Instant> sent_;
  std::atomic<size_t> count_{0};
};

}  // namespace zev
