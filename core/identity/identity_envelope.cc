/*
 * Packs an entity's seed for transfer to another node and unpacks it there. Sealing combines a
 * one-time X25519 key with the recipient's public key, hashes the shared secret into a cipher key,
 * encrypts the seed with the binding as associated data, and has the entity sign the recipient key
 * plus binding. Opening rebuilds the same key and nonce from the recipient's secret and the public
 * keys in the envelope. Both sides must therefore use the same labels, the same field order and an
 * identical binding.
 */
#include "core/identity/identity_envelope.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/blake2s.h"
#include "platform/panic.h"
#include "platform/random.h"
#include "platform/secure_bytes.h"
#include "platform/xchacha20poly1305.h"

namespace zev {
namespace {

constexpr std::string_view kKeyLabel = "zez-identity-envelope";
constexpr std::string_view kNonceLabel = "zez-identity-nonce";

// Hashes the raw X25519 output under a label instead of using it directly as the cipher key.
SecretBytes<kXChaChaKeySize> envelope_key(const SecretBytes<32>& shared) {
  auto k = blake2s_256_keyed(as_bytes(kKeyLabel), shared.span());
  SecretBytes<kXChaChaKeySize> key(std::span<const uint8_t, 32>(k.data(), 32));
  // The digest is an ordinary array that does not wipe itself, so this copy of the key is erased
  // once the SecretBytes holds it.
  secure_wipe(k.data(), k.size());
  return key;
}

// The nonce is not carried in the record: the opener recomputes it from the two public keys that
// are. Ephemeral first, target second; swapping them on one side would make decryption fail. The
// 32-byte digest is cut to the nonce size.
ByteArray<kXChaChaNonceSize> envelope_nonce(const ByteArray<32>& ephemeral_pub,
                                            const ByteArray<32>& target_pub) {
  ByteArray<64> input{};
  std::copy(ephemeral_pub.begin(), ephemeral_pub.end(), input.begin());
  std::copy(target_pub.begin(), target_pub.end(), input.begin() + 32);
  auto digest = blake2s_256_keyed(as_bytes(kNonceLabel), input);
  ByteArray<kXChaChaNonceSize> nonce{};
  std::copy_n(digest.begin(), nonce.size(), nonce.begin());
  return nonce;
}

// The exact bytes signed by seal and checked on opening: target key in 0..31, binding in 32..63.
// Changing this layout invalidates the attestation of existing envelopes.
ByteArray<64> attested_message(const ByteArray<32>& target_pub, const EnvelopeBinding& binding) {
  ByteArray<64> m{};
  std::copy(target_pub.begin(), target_pub.end(), m.begin());
  std::copy(binding.begin(), binding.end(), m.begin() + 32);
  return m;
}

std::string hex_byte(uint8_t b) {
  char buf[8];
  // Zero-padded to two digits, so 1 prints as "0x01"; four characters and the terminator fit the
  // buffer.
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

}  // namespace

std::string EnvelopeError::message() const {
  switch (kind) {
    case Kind::AttestationInvalid:
      return "identity envelope: attestation signature invalid";
    case Kind::SealOpenFailed:
      return "identity envelope: seal_open failed (wrong target key or tampered ciphertext)";
    case Kind::OriginHashMismatch:
      return "identity envelope: decrypted seed's origin_hash does not match expected";
    case Kind::SignerPubInvalid:
      return "identity envelope: signer_pub is not a valid ed25519 point";
    case Kind::SourcePublicOnly:
      return "identity envelope: source keypair is public-only; cannot attest";
    case Kind::UnknownVersion:
      return "identity envelope: unknown wire version " + hex_byte(found) + " (expected " +
             hex_byte(expected) + ")";
    case Kind::TargetKeyInvalid:
      return "identity envelope: target_pub is not a usable X25519 key";
  }
  // Reached only if kind holds a value outside the enumeration.
  return "identity envelope: unknown error";
}

Result<IdentityEnvelope, EnvelopeError> IdentityEnvelope::seal(
    const EntityKeypair& source, std::span<const uint8_t, 32> target_pub,
    const EnvelopeBinding& binding) {
  auto seed = source.try_secret_bytes();
  // Refused before any key is generated. It also guarantees that the sign call below, which aborts
  // on a public-only keypair, has a signing key.
  if (!seed) return err(EnvelopeError{EnvelopeError::Kind::SourcePublicOnly});

  IdentityEnvelope env;
  std::copy(target_pub.begin(), target_pub.end(), env.target_pub.begin());

  // A new pair for each seal, so sealing the same seed to the same node twice uses a different key
  // and nonce.
  X25519Keypair ephemeral = x25519_generate(
      "FATAL: IdentityEnvelope::seal getrandom failure ({}); aborting to avoid weak X25519 "
      "ephemeral");
  env.ephemeral_pub = ephemeral.public_key;
  auto shared = x25519_shared(ephemeral.secret.span(), env.target_pub);
  if (!shared) return err(EnvelopeError{EnvelopeError::Kind::TargetKeyInvalid});

  auto key = envelope_key(*shared);
  auto nonce = envelope_nonce(env.ephemeral_pub, env.target_pub);
  // The 32-byte seed grows by a 16-byte tag to fill the 48-byte ciphertext field. The binding is
  // authenticated but not stored, so the opener has to supply it.
  xchacha20poly1305_seal_into(key.span(), nonce, binding, seed->span(), env.ciphertext);
  secure_wipe(nonce.data(), nonce.size());

  env.signer_pub = source.entity_id();
  env.attestation = source.sign(attested_message(env.target_pub, binding));
  // ephemeral, shared, key and seed wipe themselves on release.
  return env;
}

ByteArray<kIdentityEnvelopeSize> IdentityEnvelope::to_bytes() const {
  ByteArray<kIdentityEnvelopeSize> out{};
  // Each copy returns the position after its field, so the order of these statements is the wire
  // layout and must match from_bytes.
  auto at = out.begin();
  *at++ = version;
  at = std::copy(target_pub.begin(), target_pub.end(), at);
  at = std::copy(ephemeral_pub.begin(), ephemeral_pub.end(), at);
  at = std::copy(ciphertext.begin(), ciphertext.end(), at);
  at = std::copy(signer_pub.bytes.begin(), signer_pub.bytes.end(), at);
  std::copy(attestation.begin(), attestation.end(), at);
  return out;
}

Result<IdentityEnvelope, EnvelopeError> IdentityEnvelope::from_bytes(
    std::span<const uint8_t, kIdentityEnvelopeSize> bytes) {
  // The version is checked before any field is read, since the offsets below hold for this version
  // alone; the error carries both the byte found and the one expected.
  if (bytes[0] != kIdentityEnvelopeVersion)
    return err(EnvelopeError{EnvelopeError::Kind::UnknownVersion, bytes[0],
                             kIdentityEnvelopeVersion});
  IdentityEnvelope env;
  // Skips the version byte; env.version keeps its default, which equals the byte just checked.
  auto at = bytes.begin() + 1;
  // Copies one field and advances by its size, so each field starts where the last ended: 1, 33,
  // 65, 113, 145, ending at 209.
  auto take = [&at](auto& field) {
    std::copy_n(at, field.size(), field.begin());
    at += static_cast<std::ptrdiff_t>(field.size());
  };
  take(env.target_pub);
  take(env.ephemeral_pub);
  take(env.ciphertext);
  take(env.signer_pub.bytes);
  take(env.attestation);
  return env;
}

Result<EntityKeypair, EnvelopeError> open_identity_envelope(const IdentityEnvelope& env,
                                                            X25519KeySpan target_secret,
                                                            const EnvelopeBinding& binding,
                                                            const EntityId& expected) {
  using Kind = EnvelopeError::Kind;
  // Checked again because the struct may have been filled in without from_bytes.
  if (env.version != kIdentityEnvelopeVersion)
    return err(EnvelopeError{Kind::UnknownVersion, env.version, kIdentityEnvelopeVersion});
  // Runs before any use of the target secret, so a bad signer key or a different binding is
  // reported here and not as a decryption failure.
  auto attested = env.signer_pub.verify(attested_message(env.target_pub, binding), env.attestation);
  if (!attested.ok()) {
    return err(EnvelopeError{attested.error() == EntityError::InvalidPublicKey
                                 ? Kind::SignerPubInvalid
                                 : Kind::AttestationInvalid});
  }
  // An envelope addressed to another node cannot open here; say so plainly
  // rather than through a failed tag.
  if (x25519_public_from_secret(target_secret) != env.target_pub)
    return err(EnvelopeError{Kind::SealOpenFailed});
  auto shared = x25519_shared(target_secret, env.ephemeral_pub);
  // An ephemeral key that gives no usable shared secret is reported like a failed decryption.
  if (!shared) return err(EnvelopeError{Kind::SealOpenFailed});
  auto key = envelope_key(*shared);
  auto nonce = envelope_nonce(env.ephemeral_pub, env.target_pub);
  SecretBytes<kEntitySeedSize> seed;
  // The binding is passed as associated data, so the tag check fails if it differs from the one
  // used to seal.
  bool opened = xchacha20poly1305_open_into(key.span(), nonce, binding, env.ciphertext,
                                            seed.mutable_span());
  if (!opened) return err(EnvelopeError{Kind::SealOpenFailed});
  // Recomputes the public key from the decrypted seed, so the comparison below tests the seed
  // itself and not a claim made in the envelope.
  EntityKeypair kp = EntityKeypair::from_secret(seed.span());
  // The seed must be the attested entity's, and that entity the one the caller
  // is waiting for; the full key is compared, not just its origin hash.
  if (kp.entity_id() != env.signer_pub || kp.entity_id() != expected)
    return err(EnvelopeError{Kind::OriginHashMismatch});
  return kp;
}

}  // namespace zev
