/*
 * Checks the path of one long message: split_message cuts it into chunks, MessageIdCounter labels
 * them, and each chunk travels as a single event in its own sealed packet. A chunk keeps a real
 * offset for slicing the message and a 16-bit wire offset for the header, and the two part once
 * the message passes 64 KiB.
 */
#include "wire/multi_packet.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/handshake_keys.h"
#include "wire/builder_pool.h"
#include "wire/session_cipher.h"

namespace zev {
namespace {

TEST(MultiPacket, ChunkOffsetsAndFlags) {
  // 2 * 8104 + 10 = 16218 bytes, so two full chunks and a 10-byte rest. Flag 0x01 marks each
  // chunk, and the last one adds 0x02.
  auto three = split_message(2 * kMaxChunk + 10);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].wire_offset, 0);
  EXPECT_EQ(three[1].wire_offset, 8104);
  EXPECT_EQ(three[2].wire_offset, 16208);
  EXPECT_EQ(three[2].length, 10u);
  EXPECT_EQ(three[0].flags, 0x01);
  EXPECT_EQ(three[1].flags, 0x01);
  EXPECT_EQ(three[2].flags, 0x03);

  auto one = split_message(5);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].flags, 0x03);
  // An empty message still yields one chunk, so it still gets a packet.
  EXPECT_EQ(split_message(0).size(), 1u);
  EXPECT_EQ(split_message(kMaxChunk).size(), 1u);
  EXPECT_EQ(split_message(kMaxChunk + 1).size(), 2u);

  // Past 64 KiB the 16-bit offsets wrap (the ninth chunk starts at 64832,
  // the tenth at 72936); the real offsets keep counting.
  auto big = split_message(80000);
  ASSERT_EQ(big.size(), 10u);
  EXPECT_EQ(big[8].wire_offset, 64832);
  EXPECT_EQ(big[9].offset, 72936u);
  EXPECT_EQ(big[9].wire_offset, 72936 - 65536);
  size_t sum = 0;
  for (const auto& c : big) sum += c.length;
  EXPECT_EQ(sum, 80000u);
}

TEST(MultiPacket, MessageIdsSkipZeroLowBits) {
  MessageIdCounter ids;
  std::set<uint16_t> seen;
  // 70000 draws exceed the 65535 usable ids, so the counter must wrap in this loop and step over 0
  // when it does.
  for (int i = 0; i < 70000; ++i) {
    uint16_t id = ids.next();
    EXPECT_NE(id, 0);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 65535u);  // every id but 0
}

TEST(MultiPacket, ChunksCarryTheirFieldsInPackets) {
  auto keys = testing::handshake_keys();
  BuilderPool pool(keys.initiator.tx_key, keys.initiator.session_id,
                   std::make_shared<std::atomic<uint64_t>>(0), 2);
  SessionCipher rx(keys.responder.rx_key, keys.responder.session_id);
  MessageIdCounter ids;
  // 24311 bytes: two full chunks and a last one of 8103.
  const Bytes message(3 * kMaxChunk - 1, 0x42);
  const uint16_t id = ids.next();
  auto chunks = split_message(message.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    auto b = PooledBuilder::checkout(pool);
    b->set_multi_packet(id, chunks[i].wire_offset, chunks[i].flags);
    // Slice by the real offset; wire_offset would point at the wrong bytes after a wrap.
    const ByteSpan ev[] = {ByteSpan(message).subspan(chunks[i].offset, chunks[i].length)};
    Bytes d = b->build(5, i, ev, packet_flags::kReliable).to_bytes();
    auto opened = receive_sealed_packet(rx, d);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->header.message_id, id);
    EXPECT_EQ(opened->header.message_offset, chunks[i].wire_offset);
    EXPECT_EQ(opened->header.multi_packet_flags, i + 1 == chunks.size() ? 0x03 : 0x01);
    // A full chunk gives 68 + 4 + 8104 + 16 = 8192 bytes, exactly the limit.
    EXPECT_LE(d.size(), kMaxPacket);
  }
}

}  // namespace
}  // namespace zev
