/*
 * These tests drive a two-message Noise handshake between an initiator and a responder and check
 * the session keys that come out. Each handshake follows one order: the initiator writes, the
 * responder reads and replies, the initiator reads the reply, and then each end is moved into its
 * keys. The first tests work on NoiseHandshake directly; the later ones use the start, respond and
 * finish helpers that wrap the same steps with node ids. Both ends must be built from the same
 * pre-shared key and prologue, so the refusal tests start from a good message and change one input
 * at a time.
 */
#include "wire/session_keys.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "platform/random.h"

#include "python_support.h"
#include "support/handshake_keys.h"
#include "platform/hex.h"

namespace zev {
namespace {


using testing::secret_of;

// Lowest byte first: 0x0102030405060708 becomes 08 07 06 05 04 03 02 01. The responder helper
// reads the initiator's id from a payload in this order.
Bytes node_id_bytes(uint64_t id) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(id >> (8 * i));
  return b;
}

struct Pair {
  SessionKeys initiator, responder;
};

// The static key pair is new on each call while the pre-shared key is fixed, so two calls with
// equal ids still give unrelated sessions. The checks are EXPECT because ASSERT macros need a
// function that returns void.
Pair full_handshake(uint64_t ini_id, uint64_t res_id) {
  auto res_static = generate_noise_keypair();
  const auto psk = secret_of(0x5A);
  const auto prologue = handshake_prologue(ini_id, res_id);
  auto ini = NoiseHandshake::initiator(psk, res_static.public_key, prologue).value();
  auto res = NoiseHandshake::responder(psk, res_static.secret, prologue).value();
  Bytes m1 = ini.write_message(node_id_bytes(ini_id)).value();
  EXPECT_EQ(m1.size(), kFirstMessageSize);
  EXPECT_EQ(res.read_message(m1).value(), node_id_bytes(ini_id));
  Bytes m2 = res.write_message({}).value();
  EXPECT_EQ(m2.size(), kSecondMessageSize);
  // The responder is done once it has written its reply; the initiator is done only after reading
  // it on the next line.
  EXPECT_TRUE(res.finished());
  EXPECT_TRUE(ini.read_message(m2).value().empty());
  Pair p{std::move(ini).into_session_keys().value(), std::move(res).into_session_keys().value()};
  EXPECT_EQ(p.initiator.remote_static, res_static.public_key);
  return p;
}

TEST(SessionKeys, BothSidesDeriveMirroredKeys) {
  Pair p = full_handshake(0x0102030405060708, 0x1112131415161718);
  const SessionKeys& i = p.initiator;
  const SessionKeys& r = p.responder;
  EXPECT_TRUE(i.tx_key.equals_ct(r.rx_key));
  EXPECT_TRUE(i.rx_key.equals_ct(r.tx_key));
  EXPECT_TRUE(i.route_hop_tx_key.equals_ct(r.route_hop_rx_key));
  EXPECT_TRUE(i.route_hop_rx_key.equals_ct(r.route_hop_tx_key));
  // Mirrored equality alone would also hold if one key served both directions or both purposes, so
  // distinctness is checked separately.
  EXPECT_FALSE(i.tx_key.equals_ct(i.rx_key));
  EXPECT_FALSE(i.tx_key.equals_ct(i.route_hop_tx_key));
  EXPECT_EQ(i.handshake_hash, r.handshake_hash);
  EXPECT_EQ(i.session_id, r.session_id);
  // The session id is the first eight hash bytes read as little-endian: a hash starting 01 02 03
  // 04 05 06 07 08 gives 0x0807060504030201.
  uint64_t want_id = 0;
  for (int b = 7; b >= 0; --b) want_id = (want_id << 8) | i.handshake_hash[b];
  EXPECT_EQ(i.session_id, want_id);
  EXPECT_EQ(r.remote_static, ByteArray<32>{});  // NKpsk0 tells the responder no static key
}

// Recomputes the keys outside the C++ code, in two steps: keyed BLAKE2s over a fixed label turns
// the handshake hash into an intermediate key, which then keys one BLAKE2s per key label. Changing
// a label or the order of key and data breaks agreement between peers, and this test.
TEST(SessionKeys, KeyScheduleMatchesHashlib) {
  Pair p = full_handshake(1, 2);
  const auto& h = p.initiator.handshake_hash;
  nlohmann::json in = {{"hash", hex_encode(h)}};
  const std::string code = R"(
import hashlib, json, sys
h = bytes.fromhex(json.load(sys.stdin)["hash"])
prk = hashlib.blake2s(b"zez-kdf-v1", key=h, digest_size=32).digest()
out = {l: hashlib.blake2s(l.encode(), key=prk, digest_size=32).hexdigest()
       for l in ["initiator-tx", "initiator-rx", "route-hop-tx-v1", "route-hop-rx-v1"]}
json.dump(out, sys.stdout)
)";
  auto want = nlohmann::json::parse(test::run_python(code, in.dump()));
  // The labels take the initiator's point of view, so "initiator-tx" is also the responder's rx
  // key.
  EXPECT_EQ(hex_encode(p.initiator.tx_key.span()), want["initiator-tx"]);
  EXPECT_EQ(hex_encode(p.initiator.rx_key.span()), want["initiator-rx"]);
  EXPECT_EQ(hex_encode(p.initiator.route_hop_tx_key.span()), want["route-hop-tx-v1"]);
  EXPECT_EQ(hex_encode(p.initiator.route_hop_rx_key.span()), want["route-hop-rx-v1"]);
  EXPECT_EQ(hex_encode(session_kdf(h, as_bytes("initiator-tx")).span()), want["initiator-tx"]);
}

TEST(SessionKeys, PrologueLayout) {
  auto p = handshake_prologue(0xFFFFFFFF12345678, 0x00000001ABCDEF00);
  EXPECT_EQ(as_chars(ByteSpan(p.data(), 16)), "zez-handshake-v1");
  // Only the low 32 bits of each id enter the prologue, little-endian and followed by four zero
  // bytes: 0xFFFFFFFF12345678 gives 78563412 00000000. A responder can therefore rebuild it from a
  // 32-bit source id.
  EXPECT_EQ(hex_encode(ByteSpan(p.data() + 16, 16)), "785634120000000000efcdab00000000");
}

TEST(SessionKeys, RefusedFirstMessages) {
  auto res_static = generate_noise_keypair();
  const auto psk = secret_of(1);
  const auto prologue = handshake_prologue(10, 20);
  auto first_message = [&](const SecretBytes<32>& k, ByteSpan pro) {
    auto ini = NoiseHandshake::initiator(k, res_static.public_key, pro).value();
    return ini.write_message(node_id_bytes(10)).value();
  };
  Bytes good = first_message(psk, prologue);
  Bytes tampered = good;
  // Offset 40 follows 32 ephemeral key bytes and 8 encrypted id bytes, so this flips a bit in the
  // authentication tag.
  tampered[40] ^= 1;
  struct Case {
    const char* name;
    Bytes message;
  };
  const Case cases[] = {
      {"different pre-shared key", first_message(secret_of(2), prologue)},
      {"different prologue", first_message(psk, handshake_prologue(11, 20))},
      {"tampered payload", tampered},
      {"tampered ephemeral key", [&] {
         Bytes b = good;
         b[0] ^= 0x80;
         return b;
       }()},
      {"shorter than an ephemeral key", Bytes(good.begin(), good.begin() + 31)},
      {"no tag", Bytes(good.begin(), good.begin() + 40)},
  };
  for (const auto& c : cases) {
    // A new responder for each case keeps state left by one refusal out of the next.
    auto res = NoiseHandshake::responder(psk, res_static.secret, prologue).value();
    auto r = res.read_message(c.message);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, CryptoError::Kind::Handshake) << c.name;
    EXPECT_EQ(r.error().message().rfind("handshake error: read_message failed: ", 0), 0u)
        << r.error().message();
  }
  // The unmodified message is accepted by the same setup, so the refusals above come from the
  // changes made.
  auto res = NoiseHandshake::responder(psk, res_static.secret, prologue).value();
  EXPECT_TRUE(res.read_message(good).ok());
}

TEST(SessionKeys, IntoSessionKeysNeedsBothMessages) {
  auto res_static = generate_noise_keypair();
  const auto psk = secret_of(1);
  const auto prologue = handshake_prologue(1, 2);
  auto ini = NoiseHandshake::initiator(psk, res_static.public_key, prologue).value();
  auto res = NoiseHandshake::responder(psk, res_static.secret, prologue).value();
  // Leaves both ends halfway: the responder has read but not replied, and the initiator has
  // written but not read a reply.
  ASSERT_TRUE(res.read_message(ini.write_message(node_id_bytes(1)).value()).ok());
  auto early = std::move(res).into_session_keys();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "handshake error: handshake not finished");
  auto early_ini = std::move(ini).into_session_keys();
  // The text field is the bare reason; message() puts "handshake error: " in front of it.
  EXPECT_EQ(early_ini.error().text, "handshake not finished");
}

TEST(SessionKeys, FreshEphemeralsGiveFreshSessions) {
  Pair a = full_handshake(1, 2);
  Pair b = full_handshake(1, 2);
  EXPECT_NE(a.initiator.session_id, b.initiator.session_id);
  EXPECT_FALSE(a.initiator.tx_key.equals_ct(b.initiator.tx_key));
}

}  // namespace
}  // namespace zev

namespace zev {
namespace {

TEST(SessionHandshake, InitiatorAndResponderHelpersAgree) {
  auto res_static = generate_noise_keypair();
  const auto psk = secret_of(3);
  const uint64_t ini_id = 0x1234567800000042, res_id = 0xFEDCBA9800000007;
  auto start = start_session_handshake(psk, ini_id, res_id, res_static.public_key).value();
  EXPECT_EQ(start.first_message.size(), kFirstMessageSize);
  // The responder is given just 0x42, the low half of the initiator's id. It learns the full
  // 0x1234567800000042 from the decrypted payload.
  auto reply = respond_to_first_message(psk, res_static.secret, res_id, 0x00000042,
                                        start.first_message)
                   .value();
  EXPECT_EQ(reply.initiator_node_id, ini_id);
  EXPECT_EQ(reply.second_message.size(), kSecondMessageSize);
  EXPECT_EQ(hex_encode(reply.initiator_ephemeral), hex_encode(ByteSpan(start.first_message).first(32)));
  auto keys = finish_session_handshake(std::move(start.handshake), reply.second_message).value();
  EXPECT_EQ(keys.session_id, reply.keys.session_id);
  EXPECT_TRUE(keys.tx_key.equals_ct(reply.keys.rx_key));
}

TEST(SessionHandshake, ResponderDropsBadFirstMessages) {
  auto res_static = generate_noise_keypair();
  const auto psk = secret_of(3);
  const uint64_t ini_id = 0xAAAA000000000042, res_id = 7;
  // Takes the payload and the prologue id separately, so a message can decrypt correctly and still
  // name another node.
  auto first = [&](ByteSpan payload, uint64_t prologue_id) {
    auto hs = NoiseHandshake::initiator(psk, res_static.public_key,
                                        handshake_prologue(prologue_id, res_id))
                  .value();
    return hs.write_message(payload).value();
  };
  Bytes names_42(8, 0);
  names_42[0] = 0x42;
  const Bytes good = start_session_handshake(psk, ini_id, res_id, res_static.public_key)
                         ->first_message;
  struct Case {
    const char* name;
    uint32_t source_id;
    Bytes message;
    const char* reason;
  };
  // The first two cases differ in where they stop. With 0x43 in both prologue and source,
  // decryption succeeds and the payload's 0x42 is then refused; the good message under source 0x43
  // already fails to decrypt, because the rebuilt prologue differs.
  const Case cases[] = {
      {"payload names another node than the routing source", 0x43, first(names_42, 0x43),
       "does not match"},
      {"routing source differs from the prologue's", 0x43, good, "read_message failed"},
      {"shorter than 32 bytes", 0x42, Bytes(good.begin(), good.begin() + 31), "shorter than"},
      {"payload shorter than 8 bytes", 0x42, first(Bytes(7, 0x42), ini_id), "payload shorter"},
      {"different pre-shared key", 0x42,
       start_session_handshake(secret_of(4), ini_id, res_id, res_static.public_key)
           ->first_message,
       "read_message failed"},
  };
  for (const auto& c : cases) {
    auto r = respond_to_first_message(psk, res_static.secret, res_id, c.source_id, c.message);
    ASSERT_FALSE(r.ok()) << c.name;
    // Matching the reason shows that each message was stopped by the intended check and not by an
    // earlier one.
    EXPECT_NE(r.error().text.find(c.reason), std::string::npos) << c.name << ": " << r.error().text;
  }
  EXPECT_TRUE(respond_to_first_message(psk, res_static.secret, res_id, 0x42, good).ok());
  // A longer payload is fine: the first 8 bytes name the initiator.
  Bytes longer(12, 0);
  // This payload names 0x42 without the high half of ini_id; the low 32 bits are what must agree
  // with the source id.
  longer[0] = 0x42;
  EXPECT_TRUE(respond_to_first_message(psk, res_static.secret, res_id, 0x42, first(longer, ini_id)).ok());
}

}  // namespace
}  // namespace zev

namespace zev {
namespace {

// Fails as a system call would, with -1 and errno set. EIO is the 5 expected in the second death
// message.
long failing_source(void*, size_t) {
  errno = EIO;
  return -1;
}

TEST(SessionKeysDeathTest, RandomFailureAbortsKeyGeneration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the failing source never reaches the parent, and the
  // second death test has to install it again.
  EXPECT_DEATH(
      {
        set_random_source_for_testing(failing_source);
        generate_noise_keypair();
      },
      "^keypair generation from valid pattern\n");
  EXPECT_DEATH(
      {
        set_random_source_for_testing(failing_source);
        auto hs = NoiseHandshake::initiator(secret_of(1), ByteArray<32>{1},
                                            handshake_prologue(1, 2))
                      .value();
        (void)hs.write_message({});
      },
      "FATAL: Noise ephemeral key getrandom failure \\(5\\); aborting to avoid a weak X25519 "
      "ephemeral");
}

}  // namespace
}  // namespace zev
