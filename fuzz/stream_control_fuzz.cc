// Reliable-stream control frames (0x0B00 to 0x0B03) from a peer.
#include "core/zori/egress/stream_frames.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan event(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      if (auto f = StreamWindowFrame::decode(event)) (void)f->encode();
      break;
    case 1:
      if (auto f = StreamNackFrame::decode(event)) (void)f->encode();
      break;
    case 2:
      if (auto f = StreamResetFrame::decode(event)) (void)f->encode();
      break;
    default:
      if (auto f = StreamAckRangesFrame::decode(event)) {
        // Accepted ranges are what the decoder promises: above the ack,
        // descending, never empty or touching.
        uint64_t floor = f->ack_seq;
        for (auto it = f->ranges.rbegin(); it != f->ranges.rend(); ++it) {
          if (it->start <= floor || it->end <= it->start) __builtin_trap();
          floor = it->end;
        }
        if (f->encode() != Bytes(event.begin(), event.end())) __builtin_trap();
      }
      break;
  }
  return 0;
}
