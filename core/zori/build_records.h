// The fixed-size records the node's build creates for its subsystems to
// share: a 256-entry cache keyed by u64, a store record and a
// lock-protected record with its counter and build stamps. Their limits are
// fixed at build; no code of this node reads them yet, so each is held as
// built until its owner takes it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/lru_cache.h"

namespace zev {

struct BuildStoreRecord {
  uint64_t max_entries = 1'000'000;
  uint64_t max_bytes = uint64_t{64} << 20;
  std::map<uint64_t, Bytes> entries;
  std::map<uint64_t, uint64_t> sizes;
};

struct BuildCounterRecord {
  uint64_t counter = 1;
  WallTime created_at{};
  WallTime updated_at{};
  std::map<uint64_t, Bytes> entries;
  std::array<uint32_t, 4> limits{4096, 5, 32, 256};
};

struct NodeBuildRecords {
  // Both stamps of the counter record are `built`.
  explicit NodeBuildRecords(WallTime built);

  SyncLruCache<uint64_t, Bytes> cache{256};
  BuildStoreRecord store;
  std::mutex counter_mu;
  BuildCounterRecord counter;  // under counter_mu
};

}  // namespace zev
