// Entities: Ed25519 keypairs and the ids derived from their public keys.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/ed25519.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"

namespace zev {

// Routing and peer-table key of an entity.
using NodeId = uint64_t;
// Publisher name in channel-data packets and event headers.
using OriginHash = uint64_t;

inline constexpr size_t kEntityIdSize = 32;
inline constexpr size_t kEntitySeedSize = 32;
inline constexpr size_t kSignatureSize = 64;

inline constexpr std::string_view kNodeIdLabel = "nnf-tfeu-nz-u9";
inline constexpr std::string_view kOriginHashLabel = "dgp-adlvtq-i6";

using Signature = ByteArray<kSignatureSize>;

enum class EntityError {
  InvalidPublicKey,
  InvalidSignature,
  PublicOnly,
};

std::string_view message(EntityError e);

// Keyed BLAKE2s-256 with `label` (at most 32 bytes) as the key over a 32-byte input.
ByteArray<32> derive_id_from_key(std::string_view label, std::span<const uint8_t, 32> input);

// "0x" and lowercase hex without leading zeros: how node ids appear in messages.
std::string node_id_text(NodeId id);

// The compressed Edwards encoding of an Ed25519 public key, compared bytewise.
struct EntityId {
  ByteArray<kEntityIdSize> bytes{};

  EntityId() = default;
  explicit EntityId(const ByteArray<kEntityIdSize>& b) : bytes(b) {}
  static EntityId from_span(std::span<const uint8_t, kEntityIdSize> b);

  ByteSpan span() const { return bytes; }
  std::span<const uint8_t, kEntityIdSize> fixed_span() const { return bytes; }

  NodeId node_id() const;
  OriginHash origin_hash() const;

  // Strict Ed25519 verification: a key that is not a point is InvalidPublicKey,
  // every other refusal InvalidSignature.
  Status<EntityError> verify(ByteSpan message, Ed25519SignatureSpan signature) const;
  // The same check for a signature held in a buffer of any length; anything
  // but 64 bytes is InvalidSignature (after the key check).
  Status<EntityError> verify_bytes(ByteSpan message, ByteSpan signature) const;

  // "EntityId(" + first 8 bytes as hex + "...)".
  std::string debug() const;

  friend bool operator==(const EntityId&, const EntityId&) = default;
  friend auto operator<=>(const EntityId&, const EntityId&) = default;
};

struct EntityIdHash {
  size_t operator()(const EntityId& id) const;
};

// One entity's keys: full (seed and signing key) or public-only. Immutable;
// shared between tasks as EntityKeypairHandle. The ids are computed once.
class EntityKeypair {
 public:
  // A fresh seed from the OS random source; a failing source aborts.
  static EntityKeypair generate();
  static EntityKeypair from_secret(std::span<const uint8_t, kEntitySeedSize> seed);
  // The key is not checked for being a point here; verification does that.
  static EntityKeypair from_public(const EntityId& id);

  EntityKeypair(EntityKeypair&&) noexcept = default;
  EntityKeypair& operator=(EntityKeypair&&) noexcept = default;
  EntityKeypair(const EntityKeypair&) = delete;
  EntityKeypair& operator=(const EntityKeypair&) = delete;
  // A deliberate copy (the seed included).
  EntityKeypair clone() const;

  const EntityId& entity_id() const { return entity_id_; }
  NodeId node_id() const { return node_id_; }
  OriginHash origin_hash() const { return origin_hash_; }
  bool is_read_only() const { return !signing_.has_value(); }

  // Aborts on a public-only keypair (a programming error): callers that may
  // hold one use try_sign.
  Signature sign(ByteSpan message) const;
  Result<Signature, EntityError> try_sign(ByteSpan message) const;

  // The 32-byte seed. secret_bytes aborts on a public-only keypair.
  SecretBytes<kEntitySeedSize> secret_bytes() const;
  std::optional<SecretBytes<kEntitySeedSize>> try_secret_bytes() const;

 private:
  EntityKeypair() = default;
  void cache_ids();

  std::optional<Ed25519SigningKey> signing_;
  EntityId entity_id_;
  NodeId node_id_ = 0;
  OriginHash origin_hash_ = 0;
};

using EntityKeypairHandle = std::shared_ptr<const EntityKeypair>;

inline EntityKeypairHandle make_keypair_handle(EntityKeypair kp) {
  return std::make_shared<const EntityKeypair>(std::move(kp));
}

}  // namespace zev
