/*
 * Plays both ends of a two-message handshake in one thread, handing each message straight to the
 * other end, so the two key sets returned belong to one session.
 */
#include "support/handshake_keys.h"

#include <gtest/gtest.h>

namespace zev::testing {

SecretBytes<32> secret_of(uint8_t fill) {
  ByteArray<32> b;
  b.fill(fill);
  return SecretBytes<32>(std::span<const uint8_t, 32>(b));
}

HandshakeKeys handshake_keys(uint64_t initiator_id, uint64_t responder_id) {
  auto res_static = generate_noise_keypair();
  const auto psk = secret_of(0x5A);
  const auto prologue = handshake_prologue(initiator_id, responder_id);
  auto ini = NoiseHandshake::initiator(psk, res_static.public_key, prologue).value();
  auto res = NoiseHandshake::responder(psk, res_static.secret, prologue).value();
  // Message 1 carries the initiator's id, little-endian.
  Bytes id(8);
  // Byte i takes bits 8i to 8i+7, so id 258 becomes 02 01 and six zeros.
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(initiator_id >> (8 * i));
  EXPECT_TRUE(res.read_message(ini.write_message(id).value()).ok());
  // The responder answers only after reading message 1.
  EXPECT_TRUE(ini.read_message(res.write_message({}).value()).ok());
  return {std::move(ini).into_session_keys().value(), std::move(res).into_session_keys().value()};
}

}  // namespace zev::testing
