/*
 * Checks the Noise handshake against dissononce, an independent Python implementation, by fixing
 * every key so that both must produce the same bytes. One test compares whole transcripts at the
 * HandshakeState level; another feeds dissononce's messages to the NoiseHandshake wrapper, one
 * role at a time. The rest cover CipherState nonces and rekeying, and the refusal of calls made
 * out of turn or with keys missing.
 */
#include "wire/noise.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "python_support.h"
#include "wire/session_keys.h"
#include "support/handshake_keys.h"
#include "platform/hex.h"

namespace zev {
namespace {


using testing::secret_of;

// Both roles and the reference call this with the same fill, so it has to give the same pair each
// time.
noise::KeyPair keypair_of(uint8_t fill) { return noise::keypair_from_secret(secret_of(fill)); }

// What one run leaves to compare: both handshake messages, the final hash, and one transport
// message in each direction.
struct Transcript {
  Bytes message1, message2, hash, transport1, transport2;
};

// The same handshake, run by dissononce.
Transcript reference_transcript(const std::string& pattern, ByteSpan prologue, ByteSpan payload1,
                                 ByteSpan payload2) {
  // The fill values must match those in our_transcript: 0x11 for the psk, 0x22 for the responder's
  // static key, 0x33 and 0x44 for the ephemerals. A change on one side alone makes every
  // comparison fail.
  nlohmann::json in = {
      {"pattern", pattern},
      {"prologue", hex_encode(prologue)},
      {"psk", hex_encode(secret_of(0x11).span())},
      {"responder_static_secret", hex_encode(secret_of(0x22).span())},
      {"initiator_ephemeral_secret", hex_encode(secret_of(0x33).span())},
      {"responder_ephemeral_secret", hex_encode(secret_of(0x44).span())},
      {"payload1", hex_encode(payload1)},
      {"payload2", hex_encode(payload2)},
      {"transport1", hex_encode(as_bytes("first transport message"))},
      {"transport2", hex_encode(as_bytes("reply"))},
  };
  // The script takes the JSON on its input and answers with hex fields in JSON.
  auto out = nlohmann::json::parse(test::run_python_script("noise_peer.py", in.dump()));
  auto field = [&out](const char* name) { return hex_decode(out[name].get<std::string>()).value(); };
  return {field("message1"), field("message2"), field("handshake_hash"), field("transport1"),
          field("transport2")};
}

// Our side of the same handshake, both roles, with the same fixed keys.
Transcript our_transcript(const noise::HandshakePattern& pattern, ByteSpan prologue,
                          ByteSpan payload1, ByteSpan payload2) {
  const bool psk = pattern.uses_psk();
  // Builds one role with just the keys that role would hold: the initiator knows the responder's
  // public key, the responder its full static pair. Neither gets the other's ephemeral secret.
  auto make = [&](bool initiator) {
    noise::HandshakeConfig cfg;
    cfg.pattern = &pattern;
    cfg.initiator = initiator;
    cfg.prologue = prologue;
    if (initiator) {
      cfg.rs = keypair_of(0x22).public_key;
      // Ephemeral keys are normally random; fixing them makes the output repeatable.
      cfg.fixed_e = keypair_of(0x33);
    } else {
      cfg.s = keypair_of(0x22);
      cfg.fixed_e = keypair_of(0x44);
    }
    // The psk goes in only when the pattern has a psk token, so the same lambda serves NK and
    // NKpsk0.
    if (psk) cfg.psks.push_back(secret_of(0x11));
    auto hs = noise::HandshakeState::create(std::move(cfg));
    EXPECT_TRUE(hs.ok());
    return std::move(hs).value();
  };
  auto ini = make(true);
  auto res = make(false);
  Transcript t;
  // The order is fixed: the initiator writes, the responder reads, then the roles swap. Each write
  // changes the state that the next read depends on, and only after the second message are both
  // sides finished.
  t.message1 = ini.write_message(payload1).value();
  EXPECT_EQ(res.read_message(t.message1).value(), Bytes(payload1.begin(), payload1.end()));
  t.message2 = res.write_message(payload2).value();
  EXPECT_EQ(ini.read_message(t.message2).value(), Bytes(payload2.begin(), payload2.end()));
  EXPECT_TRUE(ini.finished());
  EXPECT_TRUE(res.finished());
  EXPECT_EQ(ini.handshake_hash(), res.handshake_hash());
  t.hash.assign(ini.handshake_hash().begin(), ini.handshake_hash().end());
  // split() returns the sending cipher first and the receiving one second, as seen by the caller.
  // So i_send pairs with r_recv, and r_send with i_recv.
  auto [i_send, i_recv] = ini.split().value();
  auto [r_send, r_recv] = res.split().value();
  t.transport1 = i_send.encrypt_with_ad({}, as_bytes("first transport message")).value();
  EXPECT_EQ(as_chars(r_recv.decrypt_with_ad({}, t.transport1).value()), "first transport message");
  t.transport2 = r_send.encrypt_with_ad({}, as_bytes("reply")).value();
  EXPECT_EQ(as_chars(i_recv.decrypt_with_ad({}, t.transport2).value()), "reply");
  return t;
}

TEST(Noise, MatchesDissononceForNKpsk0AndNK) {
  const auto prologue = handshake_prologue(0xAAAA0000DEADBEEF, 0x1111222233334444);
  // The prologue's first argument, 0xAAAA0000DEADBEEF, as eight little-endian bytes.
  const Bytes node_id = {0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0xAA, 0xAA};
  struct Case {
    const noise::HandshakePattern* pattern;
    Bytes payload1, payload2;
  };
  const Case cases[] = {
      {&noise::pattern_nkpsk0(), node_id, {}},
      {&noise::pattern_nk(), Bytes{1, 2, 3}, Bytes{9, 8}},
  };
  for (const auto& c : cases) {
    // Names the pattern in any failure, since both cases run through the same lines.
    SCOPED_TRACE(c.pattern->name);
    Transcript want = reference_transcript(c.pattern->name, prologue, c.payload1, c.payload2);
    Transcript got = our_transcript(*c.pattern, prologue, c.payload1, c.payload2);
    EXPECT_EQ(hex_encode(got.message1), hex_encode(want.message1));
    EXPECT_EQ(hex_encode(got.message2), hex_encode(want.message2));
    EXPECT_EQ(hex_encode(got.hash), hex_encode(want.hash));
    EXPECT_EQ(hex_encode(got.transport1), hex_encode(want.transport1));
    EXPECT_EQ(hex_encode(got.transport2), hex_encode(want.transport2));
  }
}

TEST(Noise, ReadsMessagesWrittenByDissononceInBothRoles) {
  // Each of our roles reads the other side's message as dissononce wrote it.
  const auto prologue = handshake_prologue(7, 9);
  // The number 7 in eight little-endian bytes, matching the first prologue argument.
  const Bytes payload1 = {7, 0, 0, 0, 0, 0, 0, 0};
  Transcript ref = reference_transcript("NKpsk0", prologue, payload1, {});

  // Our two roles never talk to each other here. A mistake made alike in both would cancel out
  // between them, but shows up against the reference.
  auto responder = NoiseHandshake::responder_with_ephemeral(secret_of(0x11), secret_of(0x22),
                                                            prologue, keypair_of(0x44))
                       .value();
  EXPECT_EQ(responder.read_message(ref.message1).value(), payload1);
  // Equal bytes are possible only because the ephemeral key 0x44 is the one the reference used.
  EXPECT_EQ(responder.write_message({}).value(), ref.message2);
  // Turning the handshake into session keys consumes it, so this comes after the last message.
  auto rkeys = std::move(responder).into_session_keys().value();
  EXPECT_EQ(hex_encode(rkeys.handshake_hash), hex_encode(ref.hash));

  auto initiator = NoiseHandshake::initiator_with_ephemeral(
                       secret_of(0x11), keypair_of(0x22).public_key, prologue, keypair_of(0x33))
                       .value();
  // The initiator has to write first even though the result is already known, because reading
  // message 2 needs the state this write leaves.
  EXPECT_EQ(initiator.write_message(payload1).value(), ref.message1);
  EXPECT_TRUE(initiator.read_message(ref.message2).value().empty());
  auto ikeys = std::move(initiator).into_session_keys().value();
  EXPECT_EQ(hex_encode(ikeys.handshake_hash), hex_encode(ref.hash));
}

TEST(Noise, CipherStateNonceAndRekey) {
  // Two ciphers with the same key stand for sender and receiver; they stay in step only while
  // their nonces agree.
  noise::CipherState c(secret_of(5));
  noise::CipherState d(secret_of(5));
  auto a = c.encrypt_with_ad(as_bytes("ad"), as_bytes("x")).value();
  EXPECT_EQ(c.nonce(), 1u);
  // The associated data differs, so the tag check fails. The correct attempt that follows works
  // because the nonce is still 0.
  EXPECT_FALSE(d.decrypt_with_ad(as_bytes("other"), a).ok());
  EXPECT_EQ(d.nonce(), 0u);  // a failed decrypt does not advance
  EXPECT_EQ(as_chars(d.decrypt_with_ad(as_bytes("ad"), a).value()), "x");
  // Both ends must rekey at the same point in the stream, or the next message would not open.
  c.rekey();
  d.rekey();
  auto b = c.encrypt_with_ad({}, as_bytes("y")).value();
  EXPECT_EQ(as_chars(d.decrypt_with_ad({}, b).value()), "y");
  // Noise reserves the largest nonce value, so encrypting with it is an error, not a wrap to 0.
  c.set_nonce(UINT64_MAX);
  EXPECT_EQ(c.encrypt_with_ad({}, as_bytes("z")).error(), CryptoError::invalid_nonce());
  // Without a key the cipher passes the text through unchanged and adds no tag, as Noise specifies
  // for the time before the first key is mixed in.
  noise::CipherState keyless;
  EXPECT_EQ(as_chars(keyless.encrypt_with_ad({}, as_bytes("plain")).value()), "plain");
}

TEST(Noise, OutOfTurnUseIsRefused) {
  noise::HandshakeConfig cfg;
  cfg.pattern = &noise::pattern_nk();
  cfg.initiator = true;
  cfg.rs = keypair_of(1).public_key;
  auto hs = noise::HandshakeState::create(std::move(cfg)).value();
  // In NK the initiator speaks first, so its first call cannot be a read. split() is refused too,
  // as no message has been exchanged.
  EXPECT_FALSE(hs.read_message(Bytes(48, 0)).ok());
  EXPECT_FALSE(hs.split().ok());

  // NK hashes the responder's static key in before the first message, so the initiator must
  // already have it when create() runs.
  noise::HandshakeConfig missing;
  missing.pattern = &noise::pattern_nk();
  missing.initiator = true;  // no remote static key for the pre-message
  EXPECT_FALSE(noise::HandshakeState::create(std::move(missing)).ok());

  // The remote key is present this time, so the absent psk is the one reason left for create() to
  // fail.
  noise::HandshakeConfig no_psk;
  no_psk.pattern = &noise::pattern_nkpsk0();
  no_psk.initiator = true;
  no_psk.rs = keypair_of(1).public_key;
  EXPECT_FALSE(noise::HandshakeState::create(std::move(no_psk)).ok());
}

}  // namespace
}  // namespace zev
