/*
 * Calls answer_routed_msg1 directly, without a node or runtime, and checks both the reply bytes
 * and the refusals. A real initiator handshake writes message 1, the function under test answers
 * it, and the same initiator then reads the reply to prove that both ends derived matching keys.
 * Each refusal returns nothing and goes through a LogPowersOfTwo counter, which decides whether a
 * line is logged. Tests that expect a line therefore depend on how many refusals their counter has
 * already seen.
 */
#include "core/zori/inbound/routed_msg1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/le_codec.h"
#include "platform/log.h"

namespace zev {
namespace {

constexpr uint64_t kResponderId = 0x1122334455667788ULL;
constexpr uint64_t kInitiatorId = 0xA0B0C0D0E0F01234ULL;

// The refusal of a message 1 that does not read under this node's key.
constexpr char kReadFailedText[] =
    "routed handshake: read_message failed (msg1 tampered or wrong PSK, or meant for another "
    "process under this node's identity)";

SessionKey fixed_psk(uint8_t b) {
  ByteArray<32> raw;
  raw.fill(b);
  return SessionKey(std::span<const uint8_t, 32>(raw));
}

// Holds the responder's side: its key pair, the pre-shared key and a refusal counter that lasts as
// long as the fixture. Initiators are made afresh for each message because a handshake state can
// be used only once.
struct Handshake {
  noise::KeyPair responder = generate_noise_keypair();
  SessionKey psk = fixed_psk(7);
  LogPowersOfTwo refused;

  NoiseHandshake initiator(uint64_t initiator_id = kInitiatorId) {
    auto hs = NoiseHandshake::initiator(psk, responder.public_key,
                                        handshake_prologue(initiator_id, kResponderId));
    EXPECT_TRUE(hs.ok());
    return std::move(*hs);
  }
  // Writes the id in little-endian order and cuts or pads it to len. For kInitiatorId a length of
  // 7 loses the last byte, 0xA0, while a length of 40 leaves 32 filler bytes of 0xee after the id.
  static Bytes id_payload(uint64_t id, size_t len = 8) {
    Bytes p(len, 0xee);
    uint8_t b[8];
    le::store64(b, id);
    std::memcpy(p.data(), b, std::min<size_t>(8, len));
    return p;
  }
  RoutingHeader header_from(uint64_t initiator_id, uint8_t hops = 0) {
    RoutingHeader h = RoutingHeader::originate(initiator_id, kResponderId, kHandshakeTtl);
    h.hop_count = hops;
    return h;
  }
  // Refusals count towards the fixture's own counter unless the caller passes another, which lets
  // a test start again from zero.
  std::optional<AcceptedMsg1> answer(ByteSpan msg1, const RoutingHeader& h, LogPowersOfTwo* counted = nullptr) {
    return answer_routed_msg1(msg1, h, responder.secret, psk, kResponderId, counted ? *counted : refused);
  }
};

TEST(RoutedMsg1, AnswersWithMessage2BehindARoutingHeaderToTheFullInitiatorId) {
  Handshake t;
  NoiseHandshake init = t.initiator();
  auto msg1 = init.write_message(Handshake::id_payload(kInitiatorId));
  ASSERT_TRUE(msg1.ok());
  ASSERT_EQ(msg1->size(), kFirstMessageSize);

  auto accepted = t.answer(*msg1, t.header_from(kInitiatorId, 3));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->initiator_node_id, kInitiatorId);
  // A Noise message 1 starts with the sender's ephemeral public key in the clear, so the reported
  // key must equal its first 32 bytes.
  EXPECT_EQ(0, std::memcmp(accepted->initiator_ephemeral.data(), msg1->data(), 32));
  // In an NK handshake the initiator sends no static key, so the responder has none to report. The
  // initiator does know the responder's, as the last check of this test shows.
  EXPECT_EQ(accepted->keys.remote_static, ByteArray<32>{});

  const Bytes& r = accepted->reply;
  ASSERT_EQ(r.size(), kRoutedMsg2DatagramSize);
  // Routing header: magic, ttl 16, hop 0, flags 0, reserved 0, our routing id,
  // and the initiator's full 64-bit id although msg1 only carried 32 bits.
  EXPECT_EQ(le::load16(r.data()), 0x5452);
  EXPECT_EQ(r[2], 16);
  // The request came with hop count 3, but the reply starts a journey of its own and counts from
  // zero.
  EXPECT_EQ(r[3], 0);
  EXPECT_EQ(r[4], 0);
  EXPECT_EQ(r[5], 0);
  // The source id has only four bytes in the routing header, so 0x1122334455667788 travels as
  // 0x55667788. The destination that follows has all eight.
  EXPECT_EQ(le::load32(r.data() + 6), static_cast<uint32_t>(kResponderId));
  EXPECT_EQ(le::load64(r.data() + 10), kInitiatorId);
  // Handshake header: only magic, version, flags 0x10 and the payload length.
  const uint8_t* h = r.data() + 18;
  EXPECT_EQ(le::load16(h), 0x5259);
  EXPECT_EQ(h[2], 1);
  EXPECT_EQ(h[3], 0x10);
  EXPECT_EQ(le::load16(h + 64), kSecondMessageSize);
  // Bytes 64 and 65 hold the payload length checked above; every other byte after the first four
  // must be zero.
  for (size_t i = 4; i < 68; ++i) {
    if (i == 64 || i == 65) continue;
    EXPECT_EQ(h[i], 0) << "header byte " << i;
  }

  // The initiator completes with the same session and mirrored keys.
  ASSERT_TRUE(init.read_message(ByteSpan(r).subspan(86)).ok());
  auto keys = std::move(init).into_session_keys();
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ(keys->session_id, accepted->keys.session_id);
  EXPECT_EQ(keys->handshake_hash, accepted->keys.handshake_hash);
  // What one side sends with, the other receives with, so the keys are compared crosswise.
  EXPECT_EQ(0, std::memcmp(keys->tx_key.data(), accepted->keys.rx_key.data(), 32));
  EXPECT_EQ(0, std::memcmp(keys->rx_key.data(), accepted->keys.tx_key.data(), 32));
  EXPECT_EQ(0, std::memcmp(keys->route_hop_tx_key.data(), accepted->keys.route_hop_rx_key.data(), 32));
  EXPECT_EQ(keys->remote_static, t.responder.public_key);
}

TEST(RoutedMsg1, RefusalsAreLoggedOnceAndGiveNothing) {
  Handshake t;
  // Message and header are built by functions, so that each row can spoil one of them and leave
  // the other valid. The last row changes only the header: the responder takes the initiator's id
  // for its prologue from there, so an id one higher makes the read fail.
  struct Case {
    const char* what;
    std::function<Bytes(Handshake&)> msg1;
    std::function<RoutingHeader(Handshake&)> header;
    std::string message;
  };
  auto from_initiator = [](Handshake& h) { return h.header_from(kInitiatorId); };
  const Case cases[] = {
      {"31 bytes", [](Handshake&) { return Bytes(31, 1); }, from_initiator,
       "routed handshake: msg1 too short (31); NKpsk0 msg1 must carry a 32-byte ephemeral prefix"},
      {"32 bytes reach the Noise read", [](Handshake&) { return Bytes(32, 1); }, from_initiator,
       kReadFailedText},
      {"tampered",
       [](Handshake& h) {
         auto m = *h.initiator().write_message(Handshake::id_payload(kInitiatorId));
         // Byte 40 lies behind the 32-byte ephemeral key and the 8 encrypted payload bytes, in the
         // authentication tag. Flipping one bit there makes decryption fail.
         m[40] ^= 1;
         return m;
       },
       from_initiator, kReadFailedText},
      {"wrong psk",
       [](Handshake& h) {
         SessionKey other = fixed_psk(8);
         auto hs = NoiseHandshake::initiator(other, h.responder.public_key,
                                             handshake_prologue(kInitiatorId, kResponderId));
         return *hs->write_message(Handshake::id_payload(kInitiatorId));
       },
       from_initiator, kReadFailedText},
      {"payload of 7 bytes",
       [](Handshake& h) { return *h.initiator().write_message(Handshake::id_payload(kInitiatorId, 7)); },
       from_initiator, "routed handshake: msg1 payload too short (7); need 8 bytes of src node_id"},
      {"claimed id differs in its low 32 bits",
       [](Handshake& h) {
         // This message decrypts, because its prologue is right. Only the id inside is off by one
         // bit, 0xe0f01235 against 0xe0f01234 in the low half, so the refusal comes from the
         // comparison after the read.
         return *h.initiator().write_message(Handshake::id_payload(kInitiatorId ^ 1));
       },
       from_initiator, "routed handshake: src_node_id in payload does not match routing header"},
      {"prologue from another routing id",
       [](Handshake& h) { return *h.initiator().write_message(Handshake::id_payload(kInitiatorId)); },
       [](Handshake& h) { return h.header_from(kInitiatorId + 1); },
       kReadFailedText},
  };
  for (const Case& c : cases) {
    // With the shared counter the third row would be refusal number 3, not a power of two, and
    // would log nothing.
    LogPowersOfTwo row;  // each row's refusal is the first counted
    LogCapture logs;
    Bytes m = c.msg1(t);
    EXPECT_FALSE(t.answer(m, c.header(t), &row).has_value()) << c.what;
    auto recs = logs.records();
    ASSERT_EQ(recs.size(), 1u) << c.what;
    EXPECT_EQ(recs[0].message, c.message) << c.what;
    EXPECT_EQ(recs[0].level, LogLevel::Warn);
    EXPECT_EQ(recs[0].target, "zez::adapter::zez::zori");
  }
}

// A stranger without the mesh key can send message 1s at any rate: each is
// refused and counted, and the log hears of them at powers of two.
TEST(RoutedMsg1, AFloodOfRefusalsCostsALineAtEachPowerOfTwo) {
  Handshake t;
  constexpr int kFlood = 3'000;
  LogCapture logs;
  for (int i = 0; i < kFlood; ++i) {
    // The key bytes run from 8 to 107 and so never hit 7, the fixture's own; every message in the
    // flood must fail to decrypt.
    SessionKey other = fixed_psk(static_cast<uint8_t>(8 + i % 100));
    auto hs = NoiseHandshake::initiator(other, t.responder.public_key,
                                        handshake_prologue(kInitiatorId, kResponderId));
    Bytes m = *hs->write_message(Handshake::id_payload(kInitiatorId));
    ASSERT_FALSE(t.answer(m, t.header_from(kInitiatorId)).has_value());
  }
  EXPECT_EQ(t.refused.count(), uint64_t{kFlood});
  const auto recs = logs.records();
  // The powers of two up to 3000 run from 2^0 to 2^11, which makes twelve lines. The next would
  // come at 4096.
  ASSERT_EQ(recs.size(), 12u);  // 1, 2, 4, ... 2048
  EXPECT_EQ(recs.back().message, kReadFailedText);
  EXPECT_EQ(recs.back().field("count"), "2048");
}

TEST(RoutedMsg1, MismatchLineNamesBothIdsInHex) {
  Handshake t;
  // The id's low half, 0xdeadbeef, differs from the header's 0xe0f01234. The payload's id is
  // logged at its full width without leading zeros, the header's as the 32 bits it carries.
  auto m = *t.initiator().write_message(Handshake::id_payload(0x00000001DEADBEEFULL));
  RoutingHeader h = t.header_from(kInitiatorId);
  LogCapture logs;
  EXPECT_FALSE(t.answer(m, h).has_value());
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].field("payload"), "0x1deadbeef");
  EXPECT_EQ(recs[0].field("routing"), "0xe0f01234");
}

TEST(RoutedMsg1, ExactlyEightBytesOfPayloadAreEnoughAndMoreAreIgnored) {
  Handshake t;
  // Eight bytes is the shortest payload that holds a whole id. With 40, the id must still come
  // from the first eight, untouched by the filler behind it.
  for (size_t len : {8u, 40u}) {
    auto m = *t.initiator().write_message(Handshake::id_payload(kInitiatorId, len));
    auto a = t.answer(m, t.header_from(kInitiatorId));
    ASSERT_TRUE(a.has_value()) << len;
    EXPECT_EQ(a->initiator_node_id, kInitiatorId);
  }
}

}  // namespace
}  // namespace zev
