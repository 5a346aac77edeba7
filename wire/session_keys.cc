/*
 * Runs the two-message Noise handshake that opens a session and turns its final hash into the
 * session's keys. The initiator calls start_session_handshake, keeps the returned handshake
 * pending, and hands it to finish_session_handshake with the reply; the responder does its whole
 * part in one call to respond_to_first_message. Both sides build the same prologue from the two
 * node ids and pass their settings through one config builder, so a differing id, pre-shared key
 * or static key makes a read fail. Keys can be taken only after both messages have been processed,
 * and taking them uses the handshake up.
 */
#include "wire/session_keys.h"

#include <cstring>
#include <optional>

#include "platform/blake2s.h"
#include "platform/le_codec.h"
#include "platform/panic.h"

namespace zev {

noise::KeyPair generate_noise_keypair() {
  return noise::generate_keypair("keypair generation from valid pattern");
}

ByteArray<kPrologueSize> handshake_prologue(uint64_t initiator_node_id,
                                            uint64_t responder_node_id) {
  ByteArray<kPrologueSize> p{};
  std::memcpy(p.data(), "zez-handshake-v1", 16);
  // Only the low 32 bits go in because the responder knows the initiator by a 32-bit routing
  // source id at this point. An initiator id of 0x100000005 and a source id of 5 both store 5;
  // with the full id the two prologues would differ and the handshake would fail.
  le::store64(p.data() + 16, initiator_node_id & 0xFFFFFFFFu);
  le::store64(p.data() + 24, responder_node_id & 0xFFFFFFFFu);
  return p;
}

SessionKey session_kdf(const ByteArray<32>& ikm, ByteSpan label) {
  auto prk = blake2s_256_keyed(ikm, as_bytes("zez-kdf-v1"));
  auto okm = blake2s_256_keyed(prk, label);
  SessionKey key{std::span<const uint8_t, 32>(okm)};
  // prk depends on the input key alone, so it is the same for every label: left in memory, it
  // would yield all the keys derived from one handshake hash.
  secure_wipe(prk.data(), prk.size());
  secure_wipe(okm.data(), okm.size());
  return key;
}

// The flag here only picks the error text. The role itself comes from cfg.initiator, so callers
// must pass the same value in both places.
Result<NoiseHandshake, CryptoError> NoiseHandshake::build(bool initiator,
                                                          noise::HandshakeConfig cfg) {
  auto hs = noise::HandshakeState::create(std::move(cfg));
  if (!hs) {
    return err(CryptoError::handshake(
        std::string(initiator ? "failed to build initiator: " : "failed to build responder: ") +
        hs.error().text));
  }
  return NoiseHandshake(std::move(hs).value());
}

namespace {

// Every session handshake is NKpsk0: the initiator knows the responder's
// static key, the pre-shared key comes first. `e` pins the ephemeral key.
noise::HandshakeConfig nkpsk0(bool initiator, const SessionKey& psk, ByteSpan prologue,
                              std::optional<noise::KeyPair> e) {
  noise::HandshakeConfig cfg;
  cfg.pattern = &noise::pattern_nkpsk0();
  cfg.initiator = initiator;
  cfg.prologue = prologue;
  cfg.psks.push_back(psk.clone());
  // Empty for handshakes made by initiator() and responder(); only the _with_ephemeral variants
  // fill it.
  cfg.fixed_e = std::move(e);
  return cfg;
}

noise::HandshakeConfig nkpsk0_initiator(const SessionKey& psk, const ByteArray<32>& rs,
                                        ByteSpan prologue, std::optional<noise::KeyPair> e) {
  auto cfg = nkpsk0(true, psk, prologue, std::move(e));
  cfg.rs = rs;
  return cfg;
}

noise::HandshakeConfig nkpsk0_responder(const SessionKey& psk, const SecretBytes<32>& secret,
                                        ByteSpan prologue, std::optional<noise::KeyPair> e) {
  auto cfg = nkpsk0(false, psk, prologue, std::move(e));
  // The responder sets its own static key and no remote one, the mirror of the initiator's config:
  // in an NK pattern the initiator has no static key to present.
  cfg.s = noise::keypair_from_secret(secret);
  return cfg;
}

}  // namespace

Result<NoiseHandshake, CryptoError> NoiseHandshake::initiator(const SessionKey& psk,
                                                              const ByteArray<32>& rs,
                                                              ByteSpan prologue) {
  return build(true, nkpsk0_initiator(psk, rs, prologue, std::nullopt));
}

Result<NoiseHandshake, CryptoError> NoiseHandshake::responder(const SessionKey& psk,
                                                              const SecretBytes<32>& secret,
                                                              ByteSpan prologue) {
  return build(false, nkpsk0_responder(psk, secret, prologue, std::nullopt));
}

Result<NoiseHandshake, CryptoError> NoiseHandshake::initiator_with_ephemeral(
    const SessionKey& psk, const ByteArray<32>& rs, ByteSpan prologue, noise::KeyPair e) {
  return build(true, nkpsk0_initiator(psk, rs, prologue, std::move(e)));
}

Result<NoiseHandshake, CryptoError> NoiseHandshake::responder_with_ephemeral(
    const SessionKey& psk, const SecretBytes<32>& secret, ByteSpan prologue, noise::KeyPair e) {
  return build(false, nkpsk0_responder(psk, secret, prologue, std::move(e)));
}

Result<Bytes, CryptoError> NoiseHandshake::write_message(ByteSpan payload) {
  auto out = state_.write_message(payload);
  if (!out) return err(CryptoError::handshake("write_message failed: " + out.error().text));
  return out;
}

Result<Bytes, CryptoError> NoiseHandshake::read_message(ByteSpan message) {
  auto out = state_.read_message(message);
  if (!out) return err(CryptoError::handshake("read_message failed: " + out.error().text));
  return out;
}

Result<SessionKeys, CryptoError> NoiseHandshake::into_session_keys() && {
  // Before the last message the hash does not yet cover the whole exchange, so keys taken from it
  // would not match the peer's.
  if (!state_.finished()) return err(CryptoError::handshake("handshake not finished"));
  SessionKeys keys;
  keys.handshake_hash = state_.handshake_hash();
  if (state_.remote_static()) keys.remote_static = *state_.remote_static();
  // The transport ciphers are not used: every session key comes from the hash.
  auto transport = state_.split();
  if (!transport) {
    return err(CryptoError::handshake("transport mode failed: " + transport.error().text));
  }
  const bool i = state_.is_initiator();
  const ByteArray<32>& h = keys.handshake_hash;
  // Labels are named from the initiator's point of view and swapped on the responder, so one
  // side's tx key is the other's rx key: both derive "initiator-tx" for initiator-to-responder
  // traffic. The route-hop pair below follows the same scheme.
  keys.tx_key = session_kdf(h, as_bytes(i ? "initiator-tx" : "initiator-rx"));
  keys.rx_key = session_kdf(h, as_bytes(i ? "initiator-rx" : "initiator-tx"));
  keys.route_hop_tx_key = session_kdf(h, as_bytes(i ? "route-hop-tx-v1" : "route-hop-rx-v1"));
  keys.route_hop_rx_key = session_kdf(h, as_bytes(i ? "route-hop-rx-v1" : "route-hop-tx-v1"));
  keys.session_id = le::load64(h.data());
  return keys;
}

Result<InitiatorStart, CryptoError> start_session_handshake(const SessionKey& psk,
                                                            uint64_t own_node_id,
                                                            uint64_t target_node_id,
                                                            const ByteArray<32>& target_static) {
  const auto prologue = handshake_prologue(own_node_id, target_node_id);
  ZEV_TRY_ASSIGN(NoiseHandshake hs, NoiseHandshake::initiator(psk, target_static, prologue));
  uint8_t id[8];
  // The payload carries the full 64-bit id, since the prologue binds only its low half.
  le::store64(id, own_node_id);
  ZEV_TRY_ASSIGN(Bytes first, hs.write_message(ByteSpan(id, sizeof id)));
  return InitiatorStart{std::move(hs), std::move(first)};
}

// The handshake is taken by value, so a reply that fails to read uses it up as well: another
// attempt needs a new start_session_handshake.
Result<SessionKeys, CryptoError> finish_session_handshake(NoiseHandshake handshake,
                                                          ByteSpan second_message) {
  ZEV_TRY(handshake.read_message(second_message));
  return std::move(handshake).into_session_keys();
}

Result<ResponderOutcome, CryptoError> respond_to_first_message(
    const SessionKey& psk, const SecretBytes<32>& static_secret, uint64_t own_node_id,
    uint32_t source_id, ByteSpan first_message) {
  if (first_message.size() < noise::kDhLen) {
    return err(CryptoError::handshake("first message shorter than an ephemeral key"));
  }
  const auto prologue = handshake_prologue(source_id, own_node_id);
  ZEV_TRY_ASSIGN(NoiseHandshake hs, NoiseHandshake::responder(psk, static_secret, prologue));
  ZEV_TRY_ASSIGN(Bytes payload, hs.read_message(first_message));
  if (payload.size() < 8) {
    return err(CryptoError::handshake("first message payload shorter than a node id"));
  }
  ResponderOutcome out;
  // Only the first 8 payload bytes are read; a longer payload is accepted and its rest ignored.
  out.initiator_node_id = le::load64(payload.data());
  if (static_cast<uint32_t>(out.initiator_node_id) != source_id) {
    return err(CryptoError::handshake("initiator node id does not match the routing source id"));
  }
  out.initiator_ephemeral = *hs.remote_ephemeral();
  ZEV_TRY_ASSIGN(out.second_message, hs.write_message({}));
  // The reply has to be written first: it is the last message of the pattern, and
  // into_session_keys refuses an unfinished handshake.
  ZEV_TRY_ASSIGN(out.keys, std::move(hs).into_session_keys());
  return out;
}

}  // namespace zev
