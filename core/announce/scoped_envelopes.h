// The org-scoped envelopes a node seals at every announce: one for its own
// org's owner audience naming its owner-scoped services, and one per grant
// its org issued for it naming the granted services, sealed to that grant's
// audience. Each envelope is the encoded sealed announcement followed by its
// signature; a seal that fails drops that envelope until the next announce.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/capabilities/org_membership_cert.h"
#include "core/identity/entity.h"
#include "core/org/consumer_grants.h"
#include "core/org/owner_audience.h"
#include "core/org/owner_membership.h"
#include "platform/bytes.h"

namespace zev {

// None or one envelope; expires at now + ttl or the certificate's
// not_after, whichever comes first, and is sealed only while that is later
// than now.
std::vector<Bytes> seal_owner_scoped_announcement(const EntityKeypair& node,
                                                  const NodeAuthorityConfig& owner,
                                                  const OwnerAudienceCredential& audience,
                                                  const OrgMembershipCert& cert,
                                                  const std::vector<std::string>& services,
                                                  uint64_t version, uint64_t now, uint64_t ttl);

// One envelope per grant (in grant order) that is valid within the owner's
// skew, issued by the owner's org, targets this node (or every node the org
// owns) and names one of `services`; each expires at the least of now +
// ttl, the grant's and the certificate's not_after, and is sealed only
// while that is later than now. Nothing with a skew above 300 seconds.
std::vector<Bytes> seal_granted_audience_announcements(const EntityKeypair& node,
                                                       const NodeAuthorityConfig& owner,
                                                       const OrgMembershipCert& cert,
                                                       const ConsumerGrantMap& grants,
                                                       const std::vector<std::string>& services,
                                                       uint64_t version, uint64_t now,
                                                       uint64_t ttl);

}  // namespace zev
