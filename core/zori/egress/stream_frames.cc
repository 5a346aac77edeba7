/*
 * Turns stream control frames into little-endian bytes and back. The three fixed-size frames must
 * have their exact length before a field is read, and their values are passed on unchecked. The
 * ack-range frame has its length checked first and then each range as it is read, so decoding
 * gives either a complete frame or an error, never a partial list.
 */
#include "core/zori/egress/stream_frames.h"

#include <string>

#include "platform/le_codec.h"

namespace zev {

std::string StreamFrameError::message() const {
  switch (kind) {
    case Kind::Truncated:
      return "truncated stream subprotocol message: " + std::to_string(length) +
             " bytes (need " + std::to_string(needed) + ")";
    case Kind::Oversize:
      return "oversize stream subprotocol message: " + std::to_string(length) +
             " bytes (need " + std::to_string(needed) + ")";
    case Kind::InvalidAckRanges:
      return "invalid stream-ack ranges: " + std::string(reason);
  }
  // Reached only when `kind` holds a value outside the enum.
  return "invalid stream subprotocol message";
}

namespace {

Status<StreamFrameError> exact_size(ByteSpan event, size_t need) {
  if (event.size() < need) return err(StreamFrameError::truncated(event.size(), need));
  if (event.size() > need) return err(StreamFrameError::oversize(event.size(), need));
  return {};
}

}  // namespace

ByteArray<kStreamWindowSize> StreamWindowFrame::encode() const {
  ByteArray<kStreamWindowSize> out;
  // The offsets 0, 8 and 16 must stay the same as those decode reads.
  le::store64(out.data(), stream_id);
  le::store64(out.data() + 8, granted);
  le::store64(out.data() + 16, ack);
  return out;
}

Result<StreamWindowFrame, StreamFrameError> StreamWindowFrame::decode(ByteSpan event) {
  // A wrong size returns from here, so the loads below stay inside the 24 bytes.
  ZEV_TRY(exact_size(event, kStreamWindowSize));
  return StreamWindowFrame{le::load64(event.data()), le::load64(event.data() + 8),
                           le::load64(event.data() + 16)};
}

ByteArray<kStreamNackSize> StreamNackFrame::encode() const {
  ByteArray<kStreamNackSize> out;
  le::store64(out.data(), stream_id);
  le::store64(out.data() + 8, base);
  le::store64(out.data() + 16, missing);
  return out;
}

Result<StreamNackFrame, StreamFrameError> StreamNackFrame::decode(ByteSpan event) {
  ZEV_TRY(exact_size(event, kStreamNackSize));
  return StreamNackFrame{le::load64(event.data()), le::load64(event.data() + 8),
                         le::load64(event.data() + 16)};
}

ByteArray<kStreamResetSize> StreamResetFrame::encode() const {
  ByteArray<kStreamResetSize> out;
  le::store64(out.data(), stream_id);
  return out;
}

Result<StreamResetFrame, StreamFrameError> StreamResetFrame::decode(ByteSpan event) {
  ZEV_TRY(exact_size(event, kStreamResetSize));
  return StreamResetFrame{le::load64(event.data())};
}

Bytes ack_ranges_to_vec(StreamId stream_id, uint64_t ack, std::span<const SeqRange> ranges) {
  Bytes out(kAckRangesHeaderSize + 16 * ranges.size());
  le::store64(out.data(), stream_id);
  le::store64(out.data() + 8, ack);
  // Ranges follow the header back to back: two of them give 48 bytes, with the second starting at
  // offset 32. Their order and count are not checked here, though decode refuses a bad list.
  uint8_t* p = out.data() + kAckRangesHeaderSize;
  for (const SeqRange& r : ranges) {
    le::store64(p, r.start);
    le::store64(p + 8, r.end);
    p += 16;
  }
  return out;
}

Bytes StreamAckRangesFrame::encode() const { return ack_ranges_to_vec(stream_id, ack_seq, ranges); }

Result<StreamAckRangesFrame, StreamFrameError> StreamAckRangesFrame::decode(ByteSpan event) {
  namespace why = ack_range_reason;
  if (event.size() < kAckRangesMinSize) {
    return err(StreamFrameError::truncated(event.size(), kAckRangesMinSize));
  }
  // Header and range are both 16 bytes, so one remainder test covers the two: 40 bytes fails, 48
  // holds two ranges.
  if (event.size() % 16 != 0) return err(StreamFrameError::invalid_ranges(why::kLength));
  if (event.size() > kAckRangesMaxSize) return err(StreamFrameError::invalid_ranges(why::kTooMany));
  StreamAckRangesFrame f;
  f.stream_id = le::load64(event.data());
  f.ack_seq = le::load64(event.data() + 8);
  // The size checks leave n between 1 (32 bytes) and 16 (272 bytes), which also bounds the
  // reservation.
  const size_t n = (event.size() - kAckRangesHeaderSize) / 16;
  f.ranges.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = event.data() + kAckRangesHeaderSize + 16 * i;
    SeqRange r{le::load64(p), le::load64(p + 8)};
    // The end is exclusive, so equal start and end would cover nothing.
    if (r.start >= r.end) return err(StreamFrameError::invalid_ranges(why::kEmpty));
    if (r.start <= f.ack_seq) return err(StreamFrameError::invalid_ranges(why::kNotAbove));
    // Comparing with the previous range is enough, as starts fall from one to the next. After [20,
    // 25), a range [10, 20) is refused because it touches and belongs merged, while [10, 19)
    // passes and leaves 19 as the gap.
    if (i >= 1 && r.end >= f.ranges.back().start) {
      return err(StreamFrameError::invalid_ranges(why::kOrder));
    }
    f.ranges.push_back(r);
  }
  return f;
}

}  // namespace zev
