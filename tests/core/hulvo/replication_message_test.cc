/*
 * Pins the wire form of the five replication messages and how forgiving the decoder is. Messages
 * are encoded once and compared with exact hex, then altered copies are decoded to see which are
 * accepted and which refusal the others get. The byte offsets used throughout follow from one
 * layout: two subprotocol bytes, a kind byte and a 32-byte channel id, so a body starts at offset
 * 35. Later tests check who owns decoded payloads, what lenient fields read as, and where a long
 * nack detail is cut.
 */
#include "core/hulvo/replication_message.h"

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "platform/le_codec.h"

namespace zev {
namespace replication_message_test {
namespace {

ChannelId chan() {
  ChannelId c;
  // Every byte differs, so a shifted or reversed channel id would show in the hex.
  for (size_t i = 0; i < 32; ++i) c.bytes[i] = static_cast<uint8_t>(i);
  return c;
}
const std::string kHead = "000e";
const std::string kChan = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(ReplicationMessage, GoldenBytes) {
  struct Case {
    const char* name;
    ReplicationBody body;
    std::string hex;
  };
  // One entry with a payload and one without: the empty one still takes its 12 bytes of sequence
  // number and length.
  SyncResponse resp{7, 3, 0x0102030405060708, {}};
  resp.entries.push_back(ChunkEntry{7, HulvoBytes(Bytes{0xaa, 0xbb})});
  resp.entries.push_back(ChunkEntry{8, HulvoBytes(Bytes{})});
  // Body integers are little-endian: 20000 is 0x4e20 and appears as 204e0000. The nack's length
  // counts bytes, not characters, so "é!" gives 3.
  const Case cases[] = {
      {"SyncRequest", SyncRequest{41, kSyncRequestBudget, 0x1122334455667788, SyncClass::Background},
       kHead + "20" + kChan + "2900000000000000" + "00000400" + "8877665544332211" + "01"},
      {"SyncResponse", resp,
       kHead + "21" + kChan + "0700000000000000" + "0300000000000000" + "0807060504030201" + "02000000" +
           "0700000000000000" + "02000000" + "aabb" + "0800000000000000" + "00000000"},
      {"Heartbeat", Heartbeat{12, ReplicaRole::Leader, 0x0000018bcfe56800},
       kHead + "22" + kChan + "0c00000000000000" + "00" + "0068e5cf8b010000"},
      {"SyncNack", SyncNack{41, NackReason::BadRange, 50, 2, "é!"},
       kHead + "23" + kChan + "2900000000000000" + "02" + "3200000000000000" + "0200000000000000" + "0300" +
           "c3a921"},
      {"SyncPiece", SyncPiece{5, 9, 2, 20000, 8000, HulvoBytes(Bytes{0xde, 0xad})},
       kHead + "24" + kChan + "0500000000000000" + "0900000000000000" + "0200000000000000" + "204e0000" +
           "401f0000" + "02000000" + "dead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = encode_replication_message(chan(), c.body);
    EXPECT_EQ(hex_encode(bytes), c.hex);
    // The sender is not part of the bytes; the decoder takes it as an argument and only passes it
    // on, hence the 9 expected below.
    auto back = decode_replication_message(bytes, 9);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->channel, chan());
    EXPECT_EQ(back->from, 9u);
    EXPECT_EQ(back->body.index(), c.body.index());
    // Encoding the decoded body again compares all its encoded fields at once, whatever its kind.
    EXPECT_EQ(encode_replication_message(back->channel, back->body), bytes);
  }
  // 35 bytes of header, then 8 + 4 + 8 + 1 for the request. A heartbeat has 8 + 1 + 8 instead,
  // which makes 52.
  EXPECT_EQ(encode_replication_message(chan(), SyncRequest{}).size(), 56u);
  EXPECT_EQ(encode_replication_message(chan(), Heartbeat{}).size(), 52u);
  EXPECT_EQ(encode_replication_message(chan(), resp).size(), sync_response_size(resp.entries));
  // 63 is the header plus three 8-byte fields and a 4-byte count; each entry then adds 12 and its
  // payload, 89 in all.
  EXPECT_EQ(sync_response_size(resp.entries), 63u + 12 + 2 + 12);
}

// Decoded payloads outlive the bytes they came from: a copy of their own,
// or the received buffer itself when its owner is handed in (and then kept
// alive by them alone).
TEST(ReplicationMessage, ResponsePayloadsKeepTheirBytes) {
  SyncResponse resp{7, 0, 1, {}};
  resp.entries.push_back(ChunkEntry{7, HulvoBytes(Bytes{1, 2, 3})});
  resp.entries.push_back(ChunkEntry{8, HulvoBytes(Bytes{4, 5})});
  const Bytes wire = encode_replication_message(chan(), resp);
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "owned by the received buffer" : "copied");
    auto received = std::make_shared<Bytes>(wire);
    std::weak_ptr<Bytes> gone = received;
    auto m = decode_replication_message(*received, 2, shared ? received : nullptr);
    ASSERT_TRUE(m.ok());
    const auto& entries = std::get<SyncResponse>(m->body).entries;
    ASSERT_EQ(entries.size(), 2u);
    const uint8_t* first = entries[0].payload.data();
    // Only when the owner was handed in may the payload point into the received buffer.
    EXPECT_EQ(first >= received->data() && first < received->data() + received->size(), shared);
    // Drops the test's own reference. In the shared case the decoded payloads now hold the only
    // one, so the buffer must live on; in the copied case it is freed and the payloads must still
    // read correctly.
    received.reset();
    EXPECT_EQ(gone.expired(), !shared);
    EXPECT_EQ(entries[0].payload.to_bytes(), (Bytes{1, 2, 3}));
    EXPECT_EQ(entries[1].payload.to_bytes(), (Bytes{4, 5}));
  }
}

// Takes the message by value, as do the two helpers below, so the well-formed originals can be
// reused for many cases. `at` throws if the offset lies outside the message.
Bytes with(Bytes b, size_t at, uint8_t v) {
  b.at(at) = v;
  return b;
}
Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
Bytes extended(Bytes b, size_t n) {
  b.resize(b.size() + n, 0xee);
  return b;
}

TEST(ReplicationMessage, LenientDecoderTable) {
  const Bytes req = encode_replication_message(chan(), SyncRequest{41, 100, 5, SyncClass::Overdraft});
  const Bytes hb = encode_replication_message(chan(), Heartbeat{3, ReplicaRole::Replica, 9});
  SyncResponse two{7, 0, 1, {}};
  two.entries.push_back(ChunkEntry{7, HulvoBytes(Bytes{1, 2, 3})});
  two.entries.push_back(ChunkEntry{8, HulvoBytes(Bytes{4})});
  const Bytes resp = encode_replication_message(chan(), two);
  const Bytes nack = encode_replication_message(chan(), SyncNack{1, NackReason::ChannelClosed, 0, 2, "abc"});
  Bytes resp_claims3 = resp;
  // The entry count sits at 59, after the header and three 8-byte fields; the first entry starts
  // at 63.
  le::store32(resp_claims3.data() + 59, 3);
  Bytes resp_million = resp;
  le::store32(resp_million.data() + 59, 1'000'000);
  Bytes resp_len_overflow = resp;
  le::store32(resp_len_overflow.data() + 63 + 8, 0xffffffffu);  // first entry's length
  Bytes nack_len_over = nack;
  // The detail length is at 60, after the header and 8 + 1 + 8 + 8 bytes. The detail has 3 bytes,
  // so 4 is just one too many.
  le::store16(nack_len_over.data() + 60, 4);
  Bytes nack_len_max = nack;
  le::store16(nack_len_max.data() + 60, 0xffff);
  Bytes nack_bad_utf8 = nack;
  // First byte of the detail; 0xff never occurs in UTF-8.
  nack_bad_utf8[62] = 0xff;
  Bytes empty_resp = encode_replication_message(chan(), SyncResponse{5, 0, 1, {}});
  const Bytes piece = encode_replication_message(chan(), SyncPiece{5, 9, 2, 10, 6, HulvoBytes(Bytes{1, 2, 3, 4})});
  Bytes piece_past = piece;
  le::store32(piece_past.data() + 59, 9);  // 6 + 4 > 9
  Bytes piece_wrap = piece;
  // In 32 bits 0xfffffffe + 4 wraps to 2, which would pass as lying within the 10-byte entry, so
  // the range check must not wrap.
  le::store32(piece_wrap.data() + 63, 0xfffffffe);
  Bytes piece_long = piece;
  // Five bytes claimed, four present. As 6 + 5 also exceeds 10, the expected Truncated shows that
  // the missing bytes are noticed before the range is checked.
  le::store32(piece_long.data() + 67, 5);

  using E = ReplicationDecodeError;
  struct Case {
    std::string name;
    Bytes bytes;
    std::optional<E> refusal;  // none: accepted
  };
  std::vector<Case> cases = {
      {"empty", {}, E::Short},
      {"one byte", {0x00}, E::Short},
      {"two bytes", {0x00, 0x0e}, E::Short},
      {"kind 0x1f", with(hb, 2, 0x1f), E::UnknownKind},
      {"kind 0x25", with(hb, 2, 0x25), E::UnknownKind},
      {"kind 0xff", with(hb, 2, 0xff), E::UnknownKind},
      {"other subprotocol", with(hb, 1, 0x0f), E::WrongSubprotocol},
      {"request of 55 bytes", cut(req, 55), std::nullopt},
      {"request of 57 bytes", extended(req, 1), std::nullopt},
      {"request class 7", with(req, 55, 7), std::nullopt},
      {"heartbeat role 4", with(hb, 43, 4), E::BadRole},
      {"heartbeat of 60 bytes", extended(hb, 8), std::nullopt},
      {"response count 3 with two entries", resp_claims3, E::Truncated},
      {"response count 1000000 with two entries", resp_million, E::Truncated},
      {"response entry length overflowing", resp_len_overflow, E::Truncated},
      {"response count 0 in 63 bytes", empty_resp, std::nullopt},
      {"response with trailing bytes", extended(resp, 5), std::nullopt},
      {"nack reason 0", with(nack, 43, 0), E::BadReason},
      {"nack reason 5", with(nack, 43, 5), E::BadReason},
      {"nack detail past the end", nack_len_over, E::Truncated},
      {"nack detail length 65535", nack_len_max, E::Truncated},
      {"nack detail not UTF-8", nack_bad_utf8, E::BadDetail},
      {"nack with trailing bytes", extended(nack, 3), std::nullopt},
      {"piece past its entry", piece_past, E::BadPiece},
      {"piece at the top of u32 offsets", piece_wrap, E::BadPiece},
      {"piece longer than the event", piece_long, E::Truncated},
      {"piece with trailing bytes", extended(piece, 4), std::nullopt},
      {"empty piece of an empty entry", encode_replication_message(chan(), SyncPiece{1, 2, 0, 0, 0, {}}),
       std::nullopt},
  };
  // Every truncation of every well-formed message below its minimum.
  const std::pair<const char*, const Bytes*> full[] = {
      {"request", &req}, {"heartbeat", &hb}, {"response", &resp}, {"nack", &nack}, {"piece", &piece}};
  for (const auto& [name, bytes] : full) {
    // A request may lack its last byte, the class, so 55 bytes are enough; the others need their
    // full length. The loop starts at 3 because anything shorter is refused as Short instead.
    const size_t min = bytes == &req ? 55 : bytes->size();
    for (size_t n = 3; n < min; ++n) {
      cases.push_back({std::string(name) + " cut to " + std::to_string(n), cut(*bytes, n), E::Truncated});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_replication_message(c.bytes, 1);
    if (c.refusal) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.refusal) << message(r.error());
    } else {
      ASSERT_TRUE(r.ok()) << message(r.error());
    }
  }
}

TEST(ReplicationMessage, LenientFieldsReadAsDocumented) {
  const Bytes req = encode_replication_message(chan(), SyncRequest{41, 100, 5, SyncClass::Overdraft});
  auto short_req = decode_replication_message(cut(req, 55), 1);
  // A missing class and an unknown one both read as Normal, not as the Overdraft that was encoded.
  EXPECT_EQ(std::get<SyncRequest>(short_req->body).sync_class, SyncClass::Normal);
  auto odd = decode_replication_message(with(req, 55, 7), 1);
  EXPECT_EQ(std::get<SyncRequest>(odd->body).sync_class, SyncClass::Normal);
  auto long_req = decode_replication_message(extended(req, 1), 1);
  EXPECT_EQ(std::get<SyncRequest>(long_req->body), (SyncRequest{41, 100, 5, SyncClass::Overdraft}));

  auto empty = decode_replication_message(encode_replication_message(chan(), SyncResponse{5, 0, 1, {}}), 1);
  EXPECT_TRUE(std::get<SyncResponse>(empty->body).entries.empty());
  EXPECT_EQ(std::get<SyncResponse>(empty->body).first_seq, 5u);
}

TEST(ReplicationMessage, LongNackDetailIsCutAtACharacterBoundary) {
  // 'é' is two bytes: 35000 of them are 70000 bytes, and 65535 is odd.
  std::string detail;
  for (int i = 0; i < 35000; ++i) detail += "é";
  const Bytes b = encode_replication_message(chan(), SyncNack{1, NackReason::BadRange, 0, 2, detail});
  // The 16-bit length allows 65535 bytes, which would split a character, so 32767 whole ones
  // remain: 65534 bytes.
  const uint16_t len = le::load16(b.data() + 60);
  EXPECT_EQ(len, 65534);
  EXPECT_EQ(b.size(), 62u + len);
  auto back = decode_replication_message(b, 1);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<SyncNack>(back->body).detail.size(), 65534u);
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  // The second character takes three bytes, so a limit of 3 falls inside it and only "a" is kept;
  // a limit of 4 fits both.
  EXPECT_EQ(utf8_prefix("a\xe2\x82\xac", 3), "a");
  EXPECT_EQ(utf8_prefix("a\xe2\x82\xac", 4), "a\xe2\x82\xac");
}

}  // namespace
}  // namespace replication_message_test
}  // namespace zev
