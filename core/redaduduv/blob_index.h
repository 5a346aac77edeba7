// This node's record of the chunks it has stored or confirmed: size and
// when each was first and last seen.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/bytes.h"
#include "platform/sharded_map.h"

namespace zev {

struct BlobIndexEntry {
  std::optional<uint64_t> size;  // set by the first record, never overwritten
  uint64_t first_seen_ms = 0;    // Unix milliseconds
  uint64_t last_seen_ms = 0;
  uint32_t hits = 0;  // not moved by the store
  uint8_t flags = 0;  // not moved by the store
  friend bool operator==(const BlobIndexEntry&, const BlobIndexEntry&) = default;
};

class BlobIndex {
 public:
  // Creates the hash's entry, or touches it: last_seen_ms moves to `now_ms`
  // and a missing size is filled.
  void record(const ByteArray<32>& hash, uint64_t size, uint64_t now_ms);
  std::optional<BlobIndexEntry> get(const ByteArray<32>& hash) const { return map_.get(hash); }
  size_t size() const { return map_.size(); }

 private:
  ShardedMap<ByteArray<32>, BlobIndexEntry> map_;
};

}  // namespace zev
