// The signed capability announcement: who a node is, what it offers and for
// how long, with optional routing and access information. Its JSON form is
// its only wire and file form; the signature covers the JSON form without
// `signature` and `hop_count`, re-rendered from the parsed values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capabilities/capability_set.h"
#include "core/capabilities/org_membership_cert.h"
#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/socket_addr.h"

namespace zev {

inline constexpr size_t kMaxAllowListLen = 64;
inline constexpr uint32_t kDefaultAnnounceTtlSecs = 300;

// JSON members, in this order (absent optional members are left out):
//   node_id, entity_id (64 hex digits), version, timestamp_ns, ttl_secs,
//   capabilities, signature (128 hex digits), hop_count (not 0),
//   reflex_addr, allowed_nodes, allowed_subnets (arrays of 16 numbers),
//   allowed_groups (arrays of 32 numbers), owner_cert (312 hex digits),
//   noise_pubkey (32 numbers), rtc_bootstrap, rtc_addr, rtc_stun_addr.
struct CapabilityAnnouncement {
  NodeId node_id = 0;
  EntityId entity_id;
  uint64_t version = 0;
  uint64_t timestamp_ns = 0;
  uint32_t ttl_secs = kDefaultAnnounceTtlSecs;
  CapabilitySet capabilities;
  std::optional<Signature> signature;
  uint8_t hop_count = 0;  // not signed: forwarders raise it
  std::optional<SocketAddr> reflex_addr;
  std::vector<NodeId> allowed_nodes;
  std::vector<ByteArray<16>> allowed_subnets;
  std::vector<ByteArray<32>> allowed_groups;
  std::optional<OrgMembershipCert> owner_cert;
  std::optional<ByteArray<32>> noise_pubkey;
  std::optional<std::string> rtc_bootstrap;
  std::optional<SocketAddr> rtc_addr;
  std::optional<std::string> rtc_stun_addr;

  // The bytes the signature covers.
  std::string signed_payload() const;
  // Signs with `keypair`, which must hold its secret (aborts otherwise).
  void sign(const EntityKeypair& keypair);
  // Checks `signature` against `entity_id` over the re-rendered payload;
  // an unsigned announcement is InvalidSignature.
  Status<EntityError> verify() const;
  // verify(), and on success `json` is the full form with `forwarded_hop`
  // as its hop count, written from the same rendering as the payload.
  Status<EntityError> verify_and_render(uint8_t forwarded_hop, std::string& json) const;

  std::string to_json_bytes() const;
  static Result<CapabilityAnnouncement, JsonReadError> from_json_bytes(std::string_view bytes);

  // Any allow list longer than kMaxAllowListLen.
  bool allow_lists_too_long() const;
};

// An unsigned announcement stamped with `now` (0 before the epoch), TTL 300,
// hop count 0 and nothing optional.
CapabilityAnnouncement build_capability_announcement(NodeId node_id, const EntityId& entity_id,
                                                     uint64_t version, CapabilitySet capabilities,
                                                     WallTime now);

// How long a receiver keeps it: the full TTL when it came directly; a
// relayed one loses its age beyond 30 s (never below 0).
uint32_t announcement_lifetime_secs(uint8_t hop_count, uint32_t ttl_secs, uint64_t timestamp_ns,
                                    WallTime now);

// Wall time as Unix nanoseconds, 0 before the epoch.
uint64_t unix_nanos(WallTime t);

}  // namespace zev
