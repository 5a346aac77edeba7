// The four reliable-stream control frames a session carries besides its
// data: credit grants with cumulative acks, NACKs, resets and ack ranges.
// Every frame is one event of an ordinary packet outside any stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/result.h"
#include "wire/packet.h"
#include "wire/reliability.h"

namespace zev {

inline constexpr SubprotocolId kStreamWindowSubprotocol = 0x0B00;
inline constexpr SubprotocolId kStreamNackSubprotocol = 0x0B01;
inline constexpr SubprotocolId kStreamResetSubprotocol = 0x0B02;
inline constexpr SubprotocolId kStreamAckRangesSubprotocol = 0x0B03;

inline constexpr size_t kStreamWindowSize = 24;
inline constexpr size_t kStreamNackSize = 24;
inline constexpr size_t kStreamResetSize = 8;
inline constexpr size_t kMaxAckRanges = 16;
inline constexpr size_t kAckRangesHeaderSize = 16;
inline constexpr size_t kAckRangesMinSize = kAckRangesHeaderSize + 16;                   // 32
inline constexpr size_t kAckRangesMaxSize = kAckRangesHeaderSize + 16 * kMaxAckRanges;  // 272

// Peers announcing this tag accept StreamAckRanges frames.
inline constexpr std::string_view kAckRangesCapabilityTag = "zez.reliable.stream_ack_ranges@1";

struct StreamFrameError {
  enum class Kind : uint8_t { Truncated, Oversize, InvalidAckRanges };

  Kind kind = Kind::Truncated;
  size_t length = 0;        // Truncated, Oversize
  size_t needed = 0;        // Truncated, Oversize
  std::string_view reason;  // InvalidAckRanges: one of the fixed texts

  static StreamFrameError truncated(size_t len, size_t need) {
    return {Kind::Truncated, len, need, {}};
  }
  static StreamFrameError oversize(size_t len, size_t need) {
    return {Kind::Oversize, len, need, {}};
  }
  static StreamFrameError invalid_ranges(std::string_view why) {
    return {Kind::InvalidAckRanges, 0, 0, why};
  }

  std::string message() const;
  bool operator==(const StreamFrameError&) const = default;
};

namespace ack_range_reason {
inline constexpr std::string_view kLength = "length is not header + 16*n";
inline constexpr std::string_view kTooMany = "range count exceeds MAX_ACK_RANGES";
inline constexpr std::string_view kEmpty = "empty or inverted range";
inline constexpr std::string_view kNotAbove = "range not strictly above ack_seq";
inline constexpr std::string_view kOrder = "ranges not descending/merged";
}  // namespace ack_range_reason

// 0x0B00: the receiver's consumed-byte count (credit) and cumulative ack.
struct StreamWindowFrame {
  StreamId stream_id = 0;
  uint64_t granted = 0;
  uint64_t ack = 0;

  ByteArray<kStreamWindowSize> encode() const;
  static Result<StreamWindowFrame, StreamFrameError> decode(ByteSpan event);
  bool operator==(const StreamWindowFrame&) const = default;
};

// 0x0B01: `base` is missing, bit i of `missing` marks base + 1 + i.
struct StreamNackFrame {
  StreamId stream_id = 0;
  uint64_t base = 0;
  uint64_t missing = 0;

  ByteArray<kStreamNackSize> encode() const;
  static Result<StreamNackFrame, StreamFrameError> decode(ByteSpan event);
  bool operator==(const StreamNackFrame&) const = default;
};

// 0x0B02: the sender gave up on a gap of the stream.
struct StreamResetFrame {
  StreamId stream_id = 0;

  ByteArray<kStreamResetSize> encode() const;
  static Result<StreamResetFrame, StreamFrameError> decode(ByteSpan event);
  bool operator==(const StreamResetFrame&) const = default;
};

// 0x0B03: cumulative ack plus 1..16 received ranges above it, descending,
// half-open and never touching.
struct StreamAckRangesFrame {
  StreamId stream_id = 0;
  uint64_t ack_seq = 0;
  std::vector<SeqRange> ranges;

  Bytes encode() const;
  static Result<StreamAckRangesFrame, StreamFrameError> decode(ByteSpan event);
  bool operator==(const StreamAckRangesFrame&) const = default;
};

// 16 + 16n bytes: stream id, ack, then each range's start and end in the
// given order. An empty list gives the header alone (callers send nothing).
Bytes ack_ranges_to_vec(StreamId stream_id, uint64_t ack, std::span<const SeqRange> ranges);

}  // namespace zev
