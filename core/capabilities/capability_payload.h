// What the capability fold stores for a publisher: the attributes of one
// entry, and the payload that carries them into the fold together with its
// key word, lifetime, publisher and generation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/capabilities/capability_announcement.h"
#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/socket_addr.h"

namespace zev {

// Tag text shared by an entry, the index's postings and the interner.
using SharedTag = std::shared_ptr<const std::string>;

struct HardwareAttributes {
  std::optional<std::string> gpu_vendor;
  std::optional<uint32_t> memory_gb;
  std::optional<uint32_t> vram_gb;
  uint8_t gpu_count = 0;
  friend bool operator==(const HardwareAttributes&, const HardwareAttributes&) = default;
};

struct CapabilityAttributes {
  std::vector<SharedTag> tags;
  std::vector<NodeId> allowed_nodes;
  std::vector<ByteArray<16>> allowed_subnets;
  std::vector<ByteArray<32>> allowed_groups;
  std::optional<std::string> region;
  std::optional<std::string> rtc_bootstrap;
  std::optional<std::string> rtc_stun_addr;
  std::optional<HardwareAttributes> hardware;
  std::optional<SocketAddr> reflex_addr;
  std::optional<SocketAddr> rtc_addr;
  std::optional<uint64_t> aux_word;  // carried by fold records
  std::map<std::string, std::string> metadata;
  std::optional<ByteArray<32>> noise_pubkey;
  uint8_t entry_kind = 0;
  // Whether the attributes came with a verified signature.
  bool is_signed = false;
};

// The owner certificate an announcement carried, as revocation floors judge
// it: the certificate's org and generation.
struct OwnershipProjection {
  ByteArray<32> org{};
  uint32_t generation = 0;
  friend bool operator==(const OwnershipProjection&, const OwnershipProjection&) = default;
};

// How far a publisher is as the node heard it: an announcement's hop count
// as received, 0 for a peer's own. Payloads that say nothing (fold records)
// count as farthest.
inline constexpr uint8_t kFarthestDistance = 255;

struct CapabilityPayload {
  CapabilityAttributes attributes;
  uint64_t key_word = 0;
  Bytes trailing;  // dropped by the fold
  std::optional<uint32_t> ttl_secs;
  NodeId publisher = 0;
  uint64_t generation = 0;
  // The verified owner certificate the announcement carried.
  std::optional<OwnershipProjection> ownership;
  uint8_t distance = kFarthestDistance;
};

// The fold payload of an announcement: tags as shared texts (set order),
// the first "scope:region:" tag's rest as region, hardware attributes from
// the sorted hardware tags, the relayed lifetime cut against `now`, and the
// version as generation (0 counts as 1). Signed when it carries a signature
// (the caller has verified it).
CapabilityPayload index_announcement_attributes(const CapabilityAnnouncement& a, WallTime now);

}  // namespace zev
