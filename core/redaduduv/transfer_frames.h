// What the two sides of a blob transfer send each other: the request on
// the transfer control subprotocol, the stream ids transfers use, and the
// header that opens every reply stream (the content follows in slices).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/bytes.h"
#include "platform/compact_codec.h"
#include "platform/result.h"

namespace zev {

inline constexpr uint16_t kBlobTransferSubprotocol = 0x1100;
inline constexpr size_t kTransferSliceSize = 8000;
// The largest content one transfer carries (one chunk, or a manifest).
inline constexpr uint64_t kTransferMaxLen = 16'777'216;
// Packets further ahead of the next expected one are dropped, not held.
inline constexpr uint64_t kTransferHoldWindow = 1024;

// Transfer stream ids: bit 61 set, bits 48 to 60 and 62, 63 clear, the low
// 48 bits from a node-wide counter. The inbound path recognises them with
// is_transfer_stream (core/zori/egress/stream_control.h).
inline constexpr uint64_t kTransferStreamBit = uint64_t{1} << 61;
inline constexpr uint64_t kTransferCounterMask = (uint64_t{1} << 48) - 1;

// The counter starts at 1, so a node's first transfer uses 2^61 + 1.
class TransferStreamIds {
 public:
  uint64_t next() { return kTransferStreamBit | (counter_.fetch_add(1) & kTransferCounterMask); }

 private:
  std::atomic<uint64_t> counter_{1};
};

// One event of a transfer control packet, compact encoding:
//   offset size field
//        0    1 variant 0 (a u32 varint; no other variant exists)
//        1   32 hash, BLAKE3 of the wanted content
// Bytes after the 33rd are not examined.
struct BlobTransferRequest {
  ByteArray<32> hash{};

  Bytes encode() const;
  static Result<BlobTransferRequest, CodecError> decode(ByteSpan event);
  friend bool operator==(const BlobTransferRequest&, const BlobTransferRequest&) = default;
};

// The first event of a reply stream, compact encoding:
//   Start:    variant 0, then total_len as a u64 varint (1 to 10 bytes)
//   NotFound: variant 1, nothing more
struct TransferHeader {
  enum class Kind : uint8_t { Start = 0, NotFound = 1 };
  Kind kind = Kind::Start;
  uint64_t total_len = 0;  // Start only

  static TransferHeader start(uint64_t total_len) { return {Kind::Start, total_len}; }
  static TransferHeader not_found() { return {Kind::NotFound, 0}; }
  Bytes encode() const;
  // Any other variant is refused (Deserialize).
  static Result<TransferHeader, CodecError> decode(ByteSpan event);
  friend bool operator==(const TransferHeader&, const TransferHeader&) = default;
};

}  // namespace zev
