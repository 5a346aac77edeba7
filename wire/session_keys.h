// The session handshake (Noise NKpsk0 under the mesh pre-shared key) and the
// key schedule that turns its handshake hash into the session's keys.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"
#include "wire/crypto_error.h"
#include "wire/noise.h"
#include "wire/packet.h"

namespace zev {

inline constexpr const char* kSessionProtocolName = "Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s";
inline constexpr size_t kPrologueSize = 32;
// Message 1: offset 0, the 32-byte ephemeral key; 32, the initiator's node id
// (u64 little-endian, encrypted); 40, the 16-byte tag.
inline constexpr size_t kFirstMessageSize = 56;
// Message 2: offset 0, the 32-byte ephemeral key; 32, the 16-byte tag.
inline constexpr size_t kSecondMessageSize = 48;

using SessionKey = SecretBytes<32>;

struct SessionKeys {
  SessionKey tx_key;
  SessionKey rx_key;
  ByteArray<32> remote_static{};  // all zero on the responder
  SessionKey route_hop_tx_key;
  SessionKey route_hop_rx_key;
  SessionId session_id = 0;  // first 8 bytes of the handshake hash, little-endian
  ByteArray<32> handshake_hash{};
};

// A node's static Noise key pair.
noise::KeyPair generate_noise_keypair();

// Offset 0, "zez-handshake-v1"; 16, the initiator's node id and 24, the
// responder's: each its low 32 bits zero-extended to a u64, little-endian.
ByteArray<kPrologueSize> handshake_prologue(uint64_t initiator_node_id,
                                            uint64_t responder_node_id);

// Two keyed BLAKE2s-256 steps: prk = H(key = ikm, "zez-kdf-v1"), key = H(key = prk, label).
SessionKey session_kdf(const ByteArray<32>& ikm, ByteSpan label);

class NoiseHandshake {
 public:
  static Result<NoiseHandshake, CryptoError> initiator(const SessionKey& psk,
                                                       const ByteArray<32>& responder_static,
                                                       ByteSpan prologue);
  static Result<NoiseHandshake, CryptoError> responder(const SessionKey& psk,
                                                       const SecretBytes<32>& static_secret,
                                                       ByteSpan prologue);
  // Same, with a fixed ephemeral key pair: a deterministic transcript for
  // cross-checks against other implementations. Never used for live sessions.
  static Result<NoiseHandshake, CryptoError> initiator_with_ephemeral(
      const SessionKey& psk, const ByteArray<32>& responder_static, ByteSpan prologue,
      noise::KeyPair ephemeral);
  static Result<NoiseHandshake, CryptoError> responder_with_ephemeral(
      const SessionKey& psk, const SecretBytes<32>& static_secret, ByteSpan prologue,
      noise::KeyPair ephemeral);

  Result<Bytes, CryptoError> write_message(ByteSpan payload);
  Result<Bytes, CryptoError> read_message(ByteSpan message);
  bool is_initiator() const { return state_.is_initiator(); }
  bool finished() const { return state_.finished(); }
  // The peer's ephemeral key once its message was read.
  const std::optional<noise::PublicKey>& remote_ephemeral() const {
    return state_.remote_ephemeral();
  }

  // Consumes the handshake.
  Result<SessionKeys, CryptoError> into_session_keys() &&;

 private:
  explicit NoiseHandshake(noise::HandshakeState s) : state_(std::move(s)) {}
  static Result<NoiseHandshake, CryptoError> build(bool initiator, noise::HandshakeConfig cfg);

  noise::HandshakeState state_;
};

// The initiator's side: the handshake kept pending until the reply, and the
// first message (carrying this node's id) to send behind a routing header.
struct InitiatorStart {
  NoiseHandshake handshake;
  Bytes first_message;
};
Result<InitiatorStart, CryptoError> start_session_handshake(const SessionKey& psk,
                                                            uint64_t own_node_id,
                                                            uint64_t target_node_id,
                                                            const ByteArray<32>& target_static);
// Reads the responder's reply on the pending handshake and derives the keys.
Result<SessionKeys, CryptoError> finish_session_handshake(NoiseHandshake handshake,
                                                          ByteSpan second_message);

// The responder's side for a first message that arrived from routing source
// `source_id`: the message must hold an ephemeral key, read under this
// node's static key and the pre-shared key, and name an initiator whose low
// 32 bits equal the source id. Any refusal is a Handshake error whose text
// says why; the caller drops the message.
struct ResponderOutcome {
  Bytes second_message;
  SessionKeys keys;
  uint64_t initiator_node_id = 0;
  noise::PublicKey initiator_ephemeral{};
};
Result<ResponderOutcome, CryptoError> respond_to_first_message(
    const SessionKey& psk, const SecretBytes<32>& static_secret, uint64_t own_node_id,
    uint32_t source_id, ByteSpan first_message);

}  // namespace zev
