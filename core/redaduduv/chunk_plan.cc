/*
 * Hashes a payload into a plan that still points at its bytes, then reduces that plan to a
 * reference of hashes, sizes and the uri without reading the payload again.
 */
#include "core/redaduduv/chunk_plan.h"

#include "platform/blake3.h"

namespace zev {

Result<ChunkPlan, BlobError> plan_payload_chunks(ByteSpan payload) {
  const uint64_t n = payload.size();
  if (n > kMaxBlobSize) {
    return err(BlobError::decode("payload size " + std::to_string(n) + " exceeds cap " +
                                 std::to_string(kMaxBlobSize)));
  }
  // An empty payload also ends here, so a chunked plan has at least two pieces.
  if (n <= kChunkSize) return ChunkPlan(SingleChunkPlan{payload, blake3(payload)});
  ChunkedPlan plan;
  plan.total_size = n;
  // Rounds up: kChunkSize + 1 bytes give 2 pieces, the last of 1 byte.
  const uint64_t count = (n + kChunkSize - 1) / kChunkSize;
  plan.pieces.reserve(count);
  for (uint64_t off = 0; off < n; off += kChunkSize) {
    ByteSpan piece = payload.subspan(off, std::min(kChunkSize, n - off));
    plan.pieces.push_back(PlannedChunk{blake3(piece), static_cast<uint32_t>(piece.size()), piece});
  }
  return ChunkPlan(std::move(plan));
}

Result<BlobRef, BlobError> build_blob_ref(ChunkPlan plan, std::string uri) {
  if (auto* single = std::get_if<SingleChunkPlan>(&plan)) {
    return BlobRef{SmallBlobRef{single->hash, single->bytes.size(), std::move(uri)}};
  }
  auto& chunked = std::get<ChunkedPlan>(plan);
  std::vector<ChunkRef> chunks;
  chunks.reserve(chunked.pieces.size());
  // Payload order must be kept: no offset is stored, and fetch_file sums the sizes to place each
  // chunk.
  for (const PlannedChunk& p : chunked.pieces) chunks.push_back(ChunkRef{p.hash, p.size});
  return validate_blob_manifest_chunks(std::move(uri), BlobEncoding::replicated(), std::move(chunks));
}

}  // namespace zev
