// The two questions an org-scoped announcement's ingest asks before it takes
// the descriptor: is the publisher a current, unrevoked member of the
// expected org, and, under a capability grant, is the descriptor exactly
// the one granted capability. Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/capabilities/org_membership_cert.h"
#include "core/identity/entity.h"
#include "core/org/floor_map.h"
#include "platform/bytes.h"

namespace zev {

enum class ScopedPublisherCheck : uint8_t { Accepted, IdentityMismatch, Invalid, Revoked };
std::string_view message(ScopedPublisherCheck c);

enum class ScopedDescriptorCheck : uint8_t { Match, DigestMismatch, Malformed };
std::string_view message(ScopedDescriptorCheck c);

struct ScopedVerifyContext {
  uint64_t now_secs = 0;
  uint64_t skew_secs = 0;
  const FloorMap* floors = nullptr;  // none reads as empty
};

// Member and org first (whatever the certificate's validity), then skew,
// window shape, org key and signature, the window widened by the skew,
// and last the floor of (org, member).
ScopedPublisherCheck verify_scoped_publisher_cert(const EntityId& publisher,
                                                  const OrgMembershipCert& cert,
                                                  const OrgId& expected_org,
                                                  const ScopedVerifyContext& ctx);

// Only the canonical compact encoding of one tag without metadata passes,
// and it matches when the tag's capability digest is `grant_digest`.
ScopedDescriptorCheck check_scoped_capability_descriptor(ByteSpan descriptor,
                                                         const ByteArray<32>& grant_digest);

}  // namespace zev
