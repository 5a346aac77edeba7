// A small Noise protocol framework (25519, ChaChaPoly, BLAKE2s): CipherState,
// SymmetricState and HandshakeState over the platform primitives. Patterns
// are data, so further handshakes (NK for enrollment, NKpsk0 for sessions)
// share the machinery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"
#include "platform/x25519.h"
#include "wire/crypto_error.h"

namespace zev::noise {

inline constexpr size_t kDhLen = 32;
inline constexpr size_t kHashLen = 32;
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kMaxMessage = 65535;
inline constexpr std::string_view kEphemeralFatalText =
    "FATAL: Noise ephemeral key getrandom failure ({}); aborting to avoid a weak X25519 "
    "ephemeral";

using Key = SecretBytes<kKeyLen>;
using PublicKey = ByteArray<kDhLen>;
using Hash = ByteArray<kHashLen>;

using KeyPair = X25519Keypair;  // {secret, public_key}

// A fresh X25519 key pair from the system random source; a failing source
// aborts the process with `fatal_text` ("{}" becomes the error number).
KeyPair generate_keypair(std::string_view fatal_text = kEphemeralFatalText);
// The key pair of a given secret.
KeyPair keypair_from_secret(const SecretBytes<kDhLen>& secret);

class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key& k) { initialize_key(k); }
  CipherState(CipherState&&) = default;
  CipherState& operator=(CipherState&&) = default;

  void initialize_key(const Key& k);
  bool has_key() const { return has_key_; }
  void set_nonce(uint64_t n) { n_ = n; }
  uint64_t nonce() const { return n_; }

  // Without a key these pass the plaintext through, as Noise defines.
  Result<Bytes, CryptoError> encrypt_with_ad(ByteSpan ad, ByteSpan plaintext);
  Result<Bytes, CryptoError> decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext);
  void rekey();

 private:
  Key k_;
  uint64_t n_ = 0;
  bool has_key_ = false;
};

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);

  void mix_key(ByteSpan input_key_material);
  void mix_hash(ByteSpan data);
  void mix_key_and_hash(ByteSpan input_key_material);
  const Hash& handshake_hash() const { return h_; }
  Result<Bytes, CryptoError> encrypt_and_hash(ByteSpan plaintext);
  Result<Bytes, CryptoError> decrypt_and_hash(ByteSpan ciphertext);
  // (initiator-to-responder, responder-to-initiator)
  std::pair<CipherState, CipherState> split() const;

 private:
  Key ck_;
  Hash h_{};
  CipherState cipher_;
};

enum class Token : uint8_t { E, S, EE, ES, SE, SS, Psk };

struct HandshakePattern {
  std::string name;                    // e.g. "NKpsk0"
  std::vector<Token> initiator_pre;    // pre-message tokens (E or S)
  std::vector<Token> responder_pre;
  std::vector<std::vector<Token>> messages;  // alternating, initiator first

  bool uses_psk() const;
};
const HandshakePattern& pattern_nk();
const HandshakePattern& pattern_nkpsk0();

// The full protocol name for a pattern with 25519, ChaChaPoly and BLAKE2s.
std::string protocol_name(const HandshakePattern& pattern);

struct HandshakeConfig {
  const HandshakePattern* pattern = nullptr;
  bool initiator = false;
  ByteSpan prologue;
  std::optional<KeyPair> s;           // own static key pair
  std::optional<PublicKey> rs;        // remote static public key, when known beforehand
  std::vector<Key> psks;              // pre-shared keys in the order the tokens use them
  // A fixed ephemeral key pair makes the transcript deterministic; only
  // cross-checks against other implementations set it.
  std::optional<KeyPair> fixed_e;
};

class HandshakeState {
 public:
  static Result<HandshakeState, CryptoError> create(HandshakeConfig config);

  // The next handshake message; fails when it is not this side's turn.
  Result<Bytes, CryptoError> write_message(ByteSpan payload);
  // The payload of the peer's next message.
  Result<Bytes, CryptoError> read_message(ByteSpan message);

  bool is_initiator() const { return initiator_; }
  bool finished() const { return next_message_ >= pattern_->messages.size(); }
  const Hash& handshake_hash() const { return ss_.handshake_hash(); }
  const std::optional<PublicKey>& remote_static() const { return rs_; }
  const std::optional<PublicKey>& remote_ephemeral() const { return re_; }
  // Transport ciphers (send, receive) for this side; only once finished.
  Result<std::pair<CipherState, CipherState>, CryptoError> split() const;

 private:
  HandshakeState(const HandshakePattern* pattern, bool initiator, std::string_view name)
      : pattern_(pattern), ss_(name), initiator_(initiator) {}

  Status<CryptoError> dh_mix(Token token);
  Status<CryptoError> take_psk();

  const HandshakePattern* pattern_;
  SymmetricState ss_;
  std::optional<KeyPair> s_;
  std::optional<KeyPair> e_;
  std::optional<PublicKey> rs_;
  std::optional<PublicKey> re_;
  std::optional<KeyPair> fixed_e_;
  std::vector<Key> psks_;
  size_t next_psk_ = 0;
  size_t next_message_ = 0;
  bool initiator_;
};

}  // namespace zev::noise
