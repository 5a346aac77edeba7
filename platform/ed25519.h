// Ed25519 signatures (RFC 8032) with strict verification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"

namespace zev {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

using Ed25519PublicKeySpan = std::span<const uint8_t, kEd25519PublicKeySize>;
using Ed25519SeedSpan = std::span<const uint8_t, kEd25519SeedSize>;
using Ed25519SignatureSpan = std::span<const uint8_t, kEd25519SignatureSize>;
using Ed25519Signature = ByteArray<kEd25519SignatureSize>;

enum class Ed25519Error {
  InvalidPublicKey,  // the 32 bytes are not a compressed Edwards point
  InvalidSignature,  // anything else that stops the signature from verifying
};

std::string_view message(Ed25519Error e);

// A signing key made from a 32-byte seed. The expanded secret lives in wiped
// memory. Move-only; clone() copies on purpose.
class Ed25519SigningKey {
 public:
  static Ed25519SigningKey from_seed(Ed25519SeedSpan seed);

  Ed25519SigningKey(Ed25519SigningKey&&) noexcept = default;
  Ed25519SigningKey& operator=(Ed25519SigningKey&&) noexcept = default;
  Ed25519SigningKey clone() const;

  const ByteArray<kEd25519PublicKeySize>& public_key() const { return public_key_; }
  // A copy of the seed, wiped when the copy is released.
  SecretBytes<kEd25519SeedSize> seed() const;

  // Deterministic signature; a failure of the primitive is a programming error.
  Ed25519Signature sign(ByteSpan message) const;

 private:
  Ed25519SigningKey() = default;
  SecretBytes<64> secret_;  // seed || public key, as the signing primitive wants it
  ByteArray<kEd25519PublicKeySize> public_key_{};
};

// True when the 32 bytes decode as a compressed Edwards point: the
// y-coordinate (taken mod p) has an x with x^2 = (y^2 - 1) / (d y^2 + 1), and
// the sign bit is clear when x = 0. Says nothing about order or canonicity.
bool ed25519_point_decodes(Ed25519PublicKeySpan encoded);

// Strict verification: InvalidPublicKey when the key does not decode;
// InvalidSignature for a non-canonical s, a small-order or non-canonical
// R or key, an R that does not decode, or a failing equation.
Status<Ed25519Error> ed25519_verify(Ed25519PublicKeySpan public_key, ByteSpan message,
                                    Ed25519SignatureSpan signature);

}  // namespace zev
