/*
 * A first sighting builds the complete entry, so the update step leaves that one alone and touches
 * only entries already present.
 */
#include "core/redaduduv/blob_index.h"

namespace zev {

void BlobIndex::record(const ByteArray<32>& hash, uint64_t size, uint64_t now_ms) {
  map_.get_or_insert_with(
      hash, [&] { return BlobIndexEntry{size, now_ms, now_ms, 0, 0}; },
      [&](BlobIndexEntry& e, bool inserted) {
        if (inserted) return;
        e.last_seen_ms = now_ms;
        if (!e.size) e.size = size;
      });
}

}  // namespace zev
