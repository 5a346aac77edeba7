/*
 * Derives an entity's numeric ids from its Ed25519 public key, checks signatures against that key,
 * and builds keypairs that can either sign or only identify. Both ids come from a keyed BLAKE2s
 * hash of the same public key and differ only by label. A keypair gets its entity id first and its
 * cached ids from that, while a clone copies the cached values. Presence of the signing key
 * decides whether signing and seed export work: the plain calls abort without it, the try_
 * variants return the refusal.
 */
#include "core/identity/entity.h"

#include <cstring>

#include "platform/blake2s.h"
#include "platform/hex.h"
#include "platform/le_codec.h"
#include "platform/panic.h"
#include "platform/random.h"

namespace zev {
namespace {

// Reads the first eight digest bytes as little-endian, so the ids come out the same on hosts of
// either byte order.
uint64_t first_u64_le(const ByteArray<32>& d) { return le::load64(d.data()); }

// Anything other than a bad key collapses into InvalidSignature, so callers see just two
// verification outcomes.
EntityError from_ed25519(Ed25519Error e) {
  return e == Ed25519Error::InvalidPublicKey ? EntityError::InvalidPublicKey
                                             : EntityError::InvalidSignature;
}

}  // namespace

std::string_view message(EntityError e) {
  switch (e) {
    case EntityError::InvalidPublicKey:
      return "invalid public key";
    case EntityError::InvalidSignature:
      return "invalid signature";
    case EntityError::PublicOnly:
      return "keypair is public-only; signing is not available";
  }
  return "invalid signature";
}

ByteArray<32> derive_id_from_key(std::string_view label, std::span<const uint8_t, 32> input) {
  // The label is the BLAKE2s key, which has a maximum length; a longer one is a programming error,
  // not bad input.
  if (label.size() > kBlake2sMaxKeySize) bug("derive_id_from_key: label longer than 32 bytes");
  return blake2s_256_keyed(as_bytes(label), input);
}

std::string node_id_text(NodeId id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Sixteen digits hold the largest 64-bit id.
  char buf[16];
  size_t n = 0;
  // Digits are produced lowest first and then popped in reverse: 0x1a stores 'a', '1' and prints
  // "0x1a". The body runs once even for 0, which gives "0x0".
  do {
    buf[n++] = kDigits[id & 0xf];
    id >>= 4;
  } while (id != 0);
  std::string out = "0x";
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

EntityId EntityId::from_span(std::span<const uint8_t, kEntityIdSize> b) {
  EntityId id;
  std::memcpy(id.bytes.data(), b.data(), kEntityIdSize);
  return id;
}

NodeId EntityId::node_id() const { return first_u64_le(derive_id_from_key(kNodeIdLabel, bytes)); }

OriginHash EntityId::origin_hash() const {
  return first_u64_le(derive_id_from_key(kOriginHashLabel, bytes));
}

Status<EntityError> EntityId::verify(ByteSpan message, Ed25519SignatureSpan signature) const {
  auto r = ed25519_verify(bytes, message, signature);
  if (!r.ok()) return err(from_ed25519(r.error()));
  return {};
}

Status<EntityError> EntityId::verify_bytes(ByteSpan message, ByteSpan signature) const {
  if (signature.size() != kSignatureSize) {
    // The key is examined before the length is blamed, so a bad key is reported as such whatever
    // the signature's size, matching verify.
    if (!ed25519_point_decodes(bytes)) return err(EntityError::InvalidPublicKey);
    return err(EntityError::InvalidSignature);
  }
  return verify(message, signature.first<kSignatureSize>());
}

std::string EntityId::debug() const {
  return "EntityId(" + hex_encode(ByteSpan(bytes).first(8)) + "...)";
}

size_t EntityIdHash::operator()(const EntityId& id) const {
  // Public keys are uniformly distributed; their leading bytes hash well enough.
  uint64_t v;
  std::memcpy(&v, id.bytes.data(), sizeof v);
  return static_cast<size_t>(v);
}

EntityKeypair EntityKeypair::generate() {
  SecretBytes<kEntitySeedSize> seed;
  random_bytes(seed.mutable_span(),
               "FATAL: EntityKeypair::generate getrandom failure ({}); aborting to avoid weak "
               "ed25519 secret");
  return from_secret(seed.span());
}

EntityKeypair EntityKeypair::from_secret(std::span<const uint8_t, kEntitySeedSize> seed) {
  EntityKeypair kp;
  kp.signing_.emplace(Ed25519SigningKey::from_seed(seed));
  kp.entity_id_ = EntityId(kp.signing_->public_key());
  // Must follow the entity_id_ assignment, because both ids are hashed from it.
  kp.cache_ids();
  return kp;
}

EntityKeypair EntityKeypair::from_public(const EntityId& id) {
  EntityKeypair kp;
  kp.entity_id_ = id;
  kp.cache_ids();
  return kp;
}

EntityKeypair EntityKeypair::clone() const {
  EntityKeypair kp;
  // The signing key moves but does not copy implicitly, so it is cloned by hand; a public-only
  // source yields a public-only clone.
  if (signing_) kp.signing_.emplace(signing_->clone());
  kp.entity_id_ = entity_id_;
  kp.node_id_ = node_id_;
  kp.origin_hash_ = origin_hash_;
  return kp;
}

void EntityKeypair::cache_ids() {
  node_id_ = entity_id_.node_id();
  origin_hash_ = entity_id_.origin_hash();
}

Signature EntityKeypair::sign(ByteSpan message) const {
  if (!signing_)
    fatal("EntityKeypair::sign called on public-only keypair — use try_sign or check "
          "is_read_only() before signing");
  return signing_->sign(message);
}

Result<Signature, EntityError> EntityKeypair::try_sign(ByteSpan message) const {
  if (!signing_) return err(EntityError::PublicOnly);
  return signing_->sign(message);
}

SecretBytes<kEntitySeedSize> EntityKeypair::secret_bytes() const {
  if (!signing_)
    fatal("EntityKeypair::secret_bytes called on public-only keypair — use "
          "try_secret_bytes or check is_read_only()");
  return signing_->seed();
}

std::optional<SecretBytes<kEntitySeedSize>> EntityKeypair::try_secret_bytes() const {
  if (!signing_) return std::nullopt;
  return signing_->seed();
}

}  // namespace zev
