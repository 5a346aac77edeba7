/*
 * Pins the exact text that HulvoError and CatchupError produce, so a change to wording, field
 * order or quoting shows up as a failed comparison. HulvoError is checked through a table covering
 * both its forms and its numeric kind, CatchupError through its debug form alone.
 */
#include "core/hulvo/error.h"

#include <gtest/gtest.h>

#include "core/hulvo/sync_chunk.h"

namespace zev {
namespace {

TEST(HulvoError, DisplayAndDebugFormsOfEveryVariant) {
  struct Case {
    HulvoError e;
    const char* display;
    const char* debug;
  };
  // Rows must stay in the numeric order of the kinds, starting at 0, because the loop compares
  // each row's position with its kind. The offset 4294967296 is one above the 32-bit maximum, so a
  // value cut to 32 bits would print as 0.
  const Case cases[] = {
      {HulvoError::payload_too_large(5, 0), "payload too large: 5 bytes (max 0)",
       "PayloadTooLarge { size: 5, max: 0 }"},
      {HulvoError::segment_offset_overflow(4294967296), "segment offset overflow: offset 4294967296 exceeds u32::MAX",
       "SegmentOffsetOverflow { offset: 4294967296 }"},
      {HulvoError::seq_out_of_range(9, 2, 5), "sequence 9 is outside the retained range [2, 5)",
       "SeqOutOfRange { seq: 9, lo: 2, hi: 5 }"},
      {HulvoError::seq_mismatch(7, 9), "seq guard failed: expected next_seq 7, found 9",
       "SeqMismatch { expected: 7, actual: 9 }"},
      {HulvoError::channel("x"), "channel error: x", "Channel(\"x\")"},
      {HulvoError::encode("bad \"e\""), "encode failed: bad \"e\"", "Encode(\"bad \\\"e\\\"\")"},
      {HulvoError::decode("d"), "decode failed: d", "Decode(\"d\")"},
      {HulvoError::unauthorized(), "unauthorized", "Unauthorized"},
      {HulvoError::io("Input/output error"), "io: Input/output error", "Io(\"Input/output error\")"},
      {HulvoError::closed(), "file closed", "Closed"},
      {HulvoError::lagged(), "tail subscriber lagged; stream disconnected", "Lagged"},
  };
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.e.kind()), i++);
    EXPECT_EQ(c.e.message(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

TEST(CatchupError, DebugForms) {
  EXPECT_EQ(CatchupError::stale_chunk(3, 5).debug(), "StaleChunk { first_seq: 3, local_next: 5 }");
  EXPECT_EQ(CatchupError::gap_before_chunk(9, 5, true).debug(),
            "GapBeforeChunk { first_seq: 9, local_next: 5, divergence_suspected: true }");
  EXPECT_EQ(CatchupError::non_monotonic(2).debug(), "NonMonotonic { index: 2 }");
  // The debug form escapes quotes inside its text, so an already formatted Io("x") gains one
  // backslash before each inner quote.
  EXPECT_EQ(CatchupError::append_failed("durable-sync: Io(\"x\")").debug(),
            "AppendFailed(\"durable-sync: Io(\\\"x\\\")\")");
  const std::string mm = CatchupError::channel_mismatch(ChannelId{}, ChannelId{}).debug();
  // The first 35 characters end at the first digit of the id, leaving the remaining bytes
  // unchecked.
  EXPECT_EQ(mm.substr(0, 35), "ChannelMismatch { got: ChannelId([0");
}

}  // namespace
}  // namespace zev
