// The identity envelope: an entity's seed sealed to one node's X25519 key and
// attested by the entity itself, so the entity can move to that node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/x25519.h"

namespace zev {

inline constexpr size_t kIdentityEnvelopeSize = 209;
inline constexpr uint8_t kIdentityEnvelopeVersion = 0x01;
inline constexpr size_t kEnvelopeBindingSize = 32;
inline constexpr size_t kEnvelopeCiphertextSize = 48;

struct EnvelopeError {
  enum class Kind {
    AttestationInvalid,
    SealOpenFailed,
    OriginHashMismatch,
    SignerPubInvalid,
    SourcePublicOnly,
    UnknownVersion,
    // The recipient key is a small-order point: every shared secret with it
    // is all zeros, so the seed would be readable by anyone.
    TargetKeyInvalid,
  };
  Kind kind;
  uint8_t found = 0;     // UnknownVersion
  uint8_t expected = 0;  // UnknownVersion

  std::string message() const;
  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

using EnvelopeBinding = ByteArray<kEnvelopeBindingSize>;

// The 209-byte record:
//   offset  size  field
//   0       1     version 0x01
//   1       32    target_pub
//   33      32    ephemeral_pub
//   65      48    ciphertext (sealed seed and tag)
//   113     32    signer_pub
//   145     64    attestation
struct IdentityEnvelope {
  uint8_t version = kIdentityEnvelopeVersion;
  ByteArray<32> target_pub{};
  ByteArray<32> ephemeral_pub{};
  ByteArray<kEnvelopeCiphertextSize> ciphertext{};
  EntityId signer_pub;
  Signature attestation{};

  // Seals the source's seed to `target_pub`, bound to `binding` (AEAD data and
  // attested message). A failing random source aborts.
  static Result<IdentityEnvelope, EnvelopeError> seal(const EntityKeypair& source,
                                                      std::span<const uint8_t, 32> target_pub,
                                                      const EnvelopeBinding& binding);

  ByteArray<kIdentityEnvelopeSize> to_bytes() const;
  // Only the version byte can be wrong in a 209-byte record.
  static Result<IdentityEnvelope, EnvelopeError> from_bytes(
      std::span<const uint8_t, kIdentityEnvelopeSize> bytes);
};

// The receiving side. Checks the version, the signer key, the attestation over
// target_pub || binding, that the envelope is addressed to `target_secret`,
// decrypts, and requires the key derived from the decrypted seed to be both
// the attested signer and `expected`, which the caller must know from an
// authenticated source (never from the envelope itself).
Result<EntityKeypair, EnvelopeError> open_identity_envelope(const IdentityEnvelope& envelope,
                                                            X25519KeySpan target_secret,
                                                            const EnvelopeBinding& binding,
                                                            const EntityId& expected);

}  // namespace zev
