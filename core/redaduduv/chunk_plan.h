// The chunking rule: a payload of at most kChunkSize is one piece, a longer
// one is cut into kChunkSize pieces (the last 1 to kChunkSize bytes), each
// hashed with BLAKE3 where it lies; and the reference built from the result.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/redaduduv/blob_error.h"
#include "core/redaduduv/blob_ref.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

struct PlannedChunk {
  ByteArray<32> hash{};
  uint32_t size = 0;
  ByteSpan bytes;  // a view of the piece inside the payload
};

// Both alternatives borrow the payload, which must outlive the plan.
struct SingleChunkPlan {
  ByteSpan bytes;
  ByteArray<32> hash{};
};

struct ChunkedPlan {
  std::vector<PlannedChunk> pieces;
  uint64_t total_size = 0;
};

using ChunkPlan = std::variant<SingleChunkPlan, ChunkedPlan>;

// A payload above kMaxBlobSize is refused (Decode) before anything is
// hashed or allocated.
Result<ChunkPlan, BlobError> plan_payload_chunks(ByteSpan payload);

// Single: a Small reference. Chunked: the Manifest of the pieces' hashes and
// sizes, held to validate_blob_manifest_chunks' rules.
Result<BlobRef, BlobError> build_blob_ref(ChunkPlan plan, std::string uri);

}  // namespace zev
