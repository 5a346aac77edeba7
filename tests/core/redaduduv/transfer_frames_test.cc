/*
 * Checks the byte forms of the transfer request and header and the numbering of transfer streams.
 * Encoded values are held against fixed sizes or hex and decoded again, malformed input must come
 * back as a failed result, and the id generator is checked against the predicate that recognises
 * its ids.
 */
#include "core/redaduduv/transfer_frames.h"

#include <gtest/gtest.h>

#include "blob_test_support.h"
#include "core/zori/egress/stream_control.h"
#include "platform/hex.h"

namespace zev {
namespace {

TEST(TransferFrames, RequestDecodesFromItsFirst33Bytes) {
  const ByteArray<32> hash = testing::filled_hash(0xC4);
  Bytes exact = BlobTransferRequest{hash}.encode();
  ASSERT_EQ(exact.size(), 33u);
  EXPECT_EQ(exact[0], 0);
  // A request is one index byte and 32 hash bytes. What follows the 33rd byte is ignored, so the
  // 0xEE tail must not change the result.
  Bytes longer = exact;
  longer.resize(40, 0xEE);
  Bytes shorter(exact.begin(), exact.end() - 1);
  Bytes index1 = exact;
  index1[0] = 1;
  // The fifth varint byte starts at bit 28, so its 0x10 sets bit 32, one past a 32-bit index.
  const Bytes overlong_index = {0x80, 0x80, 0x80, 0x80, 0x10};
  struct Case {
    const char* name;
    Bytes event;
    const char* error;  // "" when it decodes to `hash`
  };
  const Case cases[] = {
      {"33 bytes", exact, ""},
      {"40 bytes", longer, ""},
      {"32 bytes", shorter, "Hit the end of buffer, expected more data"},
      {"index 1", index1, "Serde Deserialization Error"},
      {"empty", {}, "Hit the end of buffer, expected more data"},
      {"index past 32 bits", overlong_index,
       "Found a varint that didn't terminate. Is the usize too big for this platform?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = BlobTransferRequest::decode(c.event);
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().debug();
      EXPECT_EQ(r->hash, hash);
    }
  }
}

TEST(TransferFrames, HeaderForms) {
  struct Case {
    TransferHeader header;
    const char* hex;
  };
  // 300 splits into 0x2c with the continuation bit (ac) and 300 >> 7 = 2 (02). kTransferMaxLen is
  // 8 << 21 = 16,777,216; the UINT64_MAX row shows that the codec itself does not enforce it.
  const Case cases[] = {
      {TransferHeader::start(300), "00ac02"},
      {TransferHeader::start(0), "0000"},
      {TransferHeader::start(kTransferMaxLen), "0080808008"},
      {TransferHeader::start(UINT64_MAX), "00ffffffffffffffffff01"},
      {TransferHeader::not_found(), "01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(hex_encode(c.header.encode()), c.hex);
    auto back = TransferHeader::decode(hex_decode(c.hex).value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.header);
  }
  // In turn: no index, an unknown index, no length, a length cut off after a continuation bit, and
  // a tenth varint byte that would need bit 64.
  const char* bad[] = {"", "02", "00", "0080", "00ffffffffffffffffff02"};
  for (const char* hex : bad) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(TransferHeader::decode(hex_decode(hex).value()).ok());
  }
}

TEST(TransferFrames, StreamIdsStartAtTwoToTheSixtyFirstPlusOne) {
  TransferStreamIds ids;
  const uint64_t first = ids.next();
  EXPECT_EQ(first, (uint64_t{1} << 61) + 1);
  EXPECT_EQ(ids.next(), first + 1);
  // As a varint the first id is what the transfer listing's Get carries.
  Bytes v;
  CompactWriter(v).write_u64(first);
  EXPECT_EQ(hex_encode(v), "818080808080808020");

  EXPECT_TRUE(is_transfer_stream(first));
  // The marker bit 61 alone is not enough: an id with bit 48 also set is refused.
  EXPECT_FALSE(is_transfer_stream(first | (uint64_t{1} << 48)));
  EXPECT_FALSE(is_transfer_stream(1));
  EXPECT_TRUE(is_transfer_stream(kTransferStreamBit | kTransferCounterMask));
}

}  // namespace
}  // namespace zev
