/*
 * Pins the byte layout and the refusals of the stream-control frames. The window, nack and reset
 * frames have one fixed length, while the ack-ranges frame is a 16-byte header followed by 16
 * bytes per range. Expected bytes come from le_words, independent of the encoders under test, and
 * refusals are compared down to their message text. A change to field order, check order or
 * wording therefore fails here.
 */
#include "core/zori/egress/stream_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hex.h"
#include "platform/le_codec.h"

namespace zev {
namespace {

// Each word takes 8 bytes, so {1, 3, 5, 5} becomes 32 bytes: stream id 1, ack_seq 3 and one range
// from 5 to 5.
Bytes le_words(std::initializer_list<uint64_t> words) {
  Bytes out(words.size() * 8);
  size_t at = 0;
  for (uint64_t w : words) {
    le::store64(out.data() + at, w);
    at += 8;
  }
  return out;
}

// A round trip alone would pass if encode and decode swapped the same two fields. The golden words
// rule that out, since no frame repeats a value among its fields.
TEST(StreamFrames, FixedFramesRoundTripWithGoldenBytes) {
  StreamWindowFrame w{0x0102030405060708, 0x1000, 7};
  auto wb = w.encode();
  EXPECT_EQ(Bytes(wb.begin(), wb.end()), le_words({0x0102030405060708, 0x1000, 7}));
  EXPECT_EQ(wb[0], 0x08);  // little-endian stream id
  EXPECT_EQ(StreamWindowFrame::decode(wb).value(), w);

  StreamNackFrame n{5, 9, 0x8000000000000001};
  auto nb = n.encode();
  EXPECT_EQ(Bytes(nb.begin(), nb.end()), le_words({5, 9, 0x8000000000000001}));
  EXPECT_EQ(StreamNackFrame::decode(nb).value(), n);

  StreamResetFrame r{0x2000000000000abc};
  auto rb = r.encode();
  EXPECT_EQ(Bytes(rb.begin(), rb.end()), le_words({0x2000000000000abc}));
  EXPECT_EQ(StreamResetFrame::decode(rb).value(), r);
}

TEST(StreamFrames, FixedFrameLengthTable) {
  struct Case {
    size_t len;
    size_t need;
    bool truncated;
  };
  // Both frames are three 8-byte words, so 23 and 25 sit one byte either side of 24. 48 bytes
  // would hold two whole frames and are still refused: the decoder does not take the first and
  // ignore the rest.
  for (Case c : std::vector<Case>{{0, 24, true}, {23, 24, true}, {25, 24, false}, {48, 24, false}}) {
    Bytes b(c.len, 0xAA);
    auto w = StreamWindowFrame::decode(b);
    auto n = StreamNackFrame::decode(b);
    ASSERT_FALSE(w.ok());
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(w.error(), n.error());
    EXPECT_EQ(w.error().kind, c.truncated ? StreamFrameError::Kind::Truncated
                                          : StreamFrameError::Kind::Oversize);
    EXPECT_EQ(w.error().length, c.len);
    EXPECT_EQ(w.error().needed, c.need);
  }
  EXPECT_EQ(StreamWindowFrame::decode(Bytes(25)).error().message(),
            "oversize stream subprotocol message: 25 bytes (need 24)");
  EXPECT_EQ(StreamWindowFrame::decode(Bytes(23)).error().message(),
            "truncated stream subprotocol message: 23 bytes (need 24)");
  // A reset frame is a single word, so 7 and 9 bracket its only valid length, 8.
  EXPECT_FALSE(StreamResetFrame::decode(Bytes(7)).ok());
  EXPECT_FALSE(StreamResetFrame::decode(Bytes(9)).ok());
}

TEST(StreamFrames, AckRangesDecoderTable) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;  // empty: valid
  };
  // 40 bytes leave 24 after the header, not a multiple of 16, and 288 bytes would be 17 ranges,
  // one over the limit. Ranges exclude their end, so 5 to 5 is empty. With 12 to 15 first, a
  // second range ending at 12 touches it and should have been merged, while one ending at 11
  // leaves sequence 11 between them and passes.
  const std::vector<Case> cases = {
      {"16 bytes", Bytes(16), "truncated stream subprotocol message: 16 bytes (need 32)"},
      {"31 bytes", Bytes(31), "truncated stream subprotocol message: 31 bytes (need 32)"},
      {"40 bytes", Bytes(40), "invalid stream-ack ranges: length is not header + 16*n"},
      {"288 bytes", Bytes(288), "invalid stream-ack ranges: range count exceeds MAX_ACK_RANGES"},
      {"empty range", le_words({1, 3, 5, 5}), "invalid stream-ack ranges: empty or inverted range"},
      {"inverted", le_words({1, 3, 9, 5}), "invalid stream-ack ranges: empty or inverted range"},
      {"at ack", le_words({1, 3, 3, 9}), "invalid stream-ack ranges: range not strictly above ack_seq"},
      {"below ack", le_words({1, 10, 4, 9}),
       "invalid stream-ack ranges: range not strictly above ack_seq"},
      {"same start", le_words({1, 3, 10, 12, 10, 11}),
       "invalid stream-ack ranges: ranges not descending/merged"},
      {"touching", le_words({1, 3, 12, 15, 10, 12}),
       "invalid stream-ack ranges: ranges not descending/merged"},
      {"ascending", le_words({1, 3, 5, 9, 9, 12}),
       "invalid stream-ack ranges: ranges not descending/merged"},
      {"separated", le_words({1, 3, 12, 15, 9, 11}), ""},
      {"after gap", le_words({1, 3, 10, 12, 5, 9}), ""},
      {"one range", le_words({1, 3, 4, 5}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = StreamAckRangesFrame::decode(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Encoding the decoded frame again must give the input back, which shows that no range was
      // dropped or reordered.
      EXPECT_EQ(r->encode(), c.bytes);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(StreamFrames, AckRangesLimitsAndEncoding) {
  std::vector<SeqRange> sixteen;
  for (uint64_t i = 0; i < 16; ++i) {
    // Starts run 1000, 990 down to 850 and each range spans 5, so neighbours stay 5 apart and the
    // lowest is still above ack_seq 100. Sixteen ranges make 16 + 16 * 16 = 272 bytes, the largest
    // frame the decoder takes.
    uint64_t start = 1000 - 10 * i;
    sixteen.push_back({start, start + 5});
  }
  Bytes full = ack_ranges_to_vec(77, 100, sixteen);
  ASSERT_EQ(full.size(), 272u);
  auto f = StreamAckRangesFrame::decode(full);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->ranges, sixteen);
  EXPECT_EQ(f->stream_id, 77u);
  EXPECT_EQ(f->ack_seq, 100u);

  Bytes one = ack_ranges_to_vec(0x0B03, 1, std::vector<SeqRange>{{4, 6}});
  EXPECT_EQ(hex_encode(one),
            "030b000000000000"
            "0100000000000000"
            "0400000000000000"
            "0600000000000000");
  // With no ranges the encoder still writes the bare 16-byte header, which the decoder refuses as
  // truncated.
  EXPECT_EQ(ack_ranges_to_vec(1, 2, {}).size(), 16u);
}

}  // namespace
}  // namespace zev
