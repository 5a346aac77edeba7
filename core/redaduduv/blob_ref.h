// Blob references: the names of content-addressed data, their size limits
// and their encoded form (the frame users copy between machines as hex).
// The frame decoder is the gate through which untrusted references enter,
// so it checks every limit before a reference is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/redaduduv/blob_error.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr uint64_t kChunkSize = 4'194'304;
inline constexpr size_t kMaxChunks = 8192;
inline constexpr uint64_t kMaxBlobSize = 17'179'869'184;
inline constexpr uint64_t kTreeFanout = 128;
inline constexpr uint8_t kMaxTreeDepth = 4;
inline constexpr uint64_t kMaxTreeSize = uint64_t{1} << 57;
inline constexpr size_t kManifestBodyMax = 417'824;
inline constexpr size_t kTreeBodyMax = 1024;
inline constexpr ByteArray<4> kBlobRefMagic = {0xB0, 0xB1, 0xB2, 0xB3};

// How chunks are stored: variant 0 Replicated (whole chunks), variant 1
// ReedSolomon with k data and m parity shards.
struct BlobEncoding {
  enum class Kind : uint8_t { Replicated = 0, ReedSolomon = 1 };
  Kind kind = Kind::Replicated;
  uint8_t k = 0;  // ReedSolomon only
  uint8_t m = 0;

  static BlobEncoding replicated() { return {}; }
  static BlobEncoding reed_solomon(uint8_t k, uint8_t m) { return {Kind::ReedSolomon, k, m}; }
  // "Replicated", "ReedSolomon { k: 4, m: 2 }".
  std::string debug() const;
  friend bool operator==(const BlobEncoding&, const BlobEncoding&) = default;
};

struct ChunkRef {
  ByteArray<32> hash{};
  uint32_t size = 0;
  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

// The whole content in one piece.
struct SmallBlobRef {
  ByteArray<32> hash{};
  uint64_t size = 0;
  std::string uri;
  friend bool operator==(const SmallBlobRef&, const SmallBlobRef&) = default;
};

// Content cut into chunks of kChunkSize (the last 1 to kChunkSize bytes).
struct ManifestBlobRef {
  std::string uri;
  BlobEncoding encoding;
  std::vector<ChunkRef> chunks;
  uint64_t total_size = 0;
  friend bool operator==(const ManifestBlobRef&, const ManifestBlobRef&) = default;
};

// Only the root of a tree of manifests; carried, never built or stored here.
struct TreeBlobRef {
  std::string uri;
  BlobEncoding encoding;
  ByteArray<32> root{};
  uint64_t total_size = 0;
  uint8_t depth = 0;
  friend bool operator==(const TreeBlobRef&, const TreeBlobRef&) = default;
};

// The frame: magic B0 B1 B2 B3, a version byte naming the variant, then
//
// Small (version 1), little-endian:
//   offset size field
//        0    4 magic
//        4    1 version 1
//        5   32 hash
//       37    8 size, u64
//       45 rest uri, raw UTF-8 to the end of the frame
//
// Manifest (version 2) from offset 5, compact encoding: body version u8 (1),
// uri (string), encoding (variant; ReedSolomon then k u8, m u8), chunks
// (count, then hash [32] and size u32 each), total_size u64.
//
// Tree (version 3) from offset 5, compact encoding: body version u8 (1),
// uri, encoding, root [32], total_size u64, depth u8.
struct BlobRef {
  using Variant = std::variant<SmallBlobRef, ManifestBlobRef, TreeBlobRef>;
  Variant v;

  // Writes what it is given: a reference that breaks a limit encodes but
  // does not decode.
  Bytes encode() const;
  // No reference (and no error) when the input is shorter than 4 bytes or
  // lacks the magic, so callers may try other readings of it; otherwise the
  // reference or the first failing check. Bytes after a body's last field
  // are ignored.
  static Result<std::optional<BlobRef>, BlobError> decode_frame(ByteSpan frame);

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  friend bool operator==(const BlobRef&, const BlobRef&) = default;
};

// Holds a chunk list to the chunking rules (non-empty, at most kMaxChunks,
// every chunk but the last exactly kChunkSize, the last 1 to kChunkSize,
// at most kMaxBlobSize in all) and builds the Manifest reference whose
// total_size is the sum. Refusals are Decode errors.
Result<BlobRef, BlobError> validate_blob_manifest_chunks(std::string uri, BlobEncoding encoding,
                                                         std::vector<ChunkRef> chunks);

}  // namespace zev
