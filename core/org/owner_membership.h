// A node's own org membership (`owner-membership.json`) and its checks:
// structure without a clock, then window, skew and revocation floors.
#pragma once

#include <cstdint>
#include <string>

#include "core/capabilities/org_membership_cert.h"
#include "core/identity/entity.h"
#include "core/org/floor_map.h"
#include "core/org/node_authority_error.h"
#include "platform/result.h"

namespace zev {

struct NodeAuthorityConfig {
  uint32_t version = 1;
  OrgId owner_org{};
  OrgMembershipCert owner_cert;
  uint64_t verification_skew_secs = 0;
  friend bool operator==(const NodeAuthorityConfig&, const NodeAuthorityConfig&) = default;
};

// `owner-membership.json`: the four keys in order, two-space indent, no
// trailing newline. The reader refuses unknown and repeated keys and
// trailing text; `verification_skew_secs` may be absent (0).
Bytes serialize_node_authority_config(const NodeAuthorityConfig& config);
// FileCorrupt (JSON and hex refusals) or UnsupportedVersion, naming `path`.
Result<NodeAuthorityConfig, NodeAuthorityError> parse_node_authority_config(
    ByteSpan bytes, const std::string& path);

// Version, org match, member match, certificate structure and signature.
Status<NodeAuthorityError> check_owner_membership(const NodeAuthorityConfig& config,
                                                  const EntityId& member);

// Adds the skew limit, the window widened by the skew and, when `floors` is
// given, the floor of (certificate org, member).
Status<NodeAuthorityError> verify_owner_membership_at(const NodeAuthorityConfig& config,
                                                      const EntityId& member,
                                                      const FloorMap* floors, uint64_t now);
Status<NodeAuthorityError> verify_owner_membership_now(const NodeAuthorityConfig& config,
                                                       const EntityId& member,
                                                       const FloorMap* floors);

}  // namespace zev
