// The org authority a node speaks for its org under, as one snapshot: its
// membership and authority, the revocation view and its generation, and the
// authority epoch. A registration held for the org is authored only while
// that snapshot is still the current one: the fence reloads it, checks the
// certificate at the given second and reloads it again, so a revocation,
// floor rise or authority swap in between refuses.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/org/authority_directory.h"
#include "core/org/org_keypair.h"
#include "platform/result.h"

namespace zev {

class NodeOrgState;

struct AuthorityEvidence {
  NodeAuthorityHandle authority;  // the membership and its org
  RevocationStore::Handle store;  // the revocation view
  uint64_t view_generation = 0;
  uint64_t epoch = 0;

  const OrgMembershipCert& membership() const { return authority->config.owner_cert; }
  const OrgId& org() const { return authority->config.owner_org; }
  uint64_t skew_secs() const { return authority->config.verification_skew_secs; }

  // The same objects at the same generations.
  friend bool operator==(const AuthorityEvidence&, const AuthorityEvidence&) = default;
};

enum class EvidenceRefusal : uint8_t {
  NoMembership = 0,
  NoAuthorityView = 1,
  Revoked = 2,
  Retired = 3,
  OtherOrg = 4,
  CertInvalid = 5,
  Changed = 6,
};
std::string_view debug_name(EvidenceRefusal r);

// Taken under the org's epoch lock, the one its installs swap under.
Result<AuthorityEvidence, EvidenceRefusal> capture_authority_evidence(NodeOrgState& org);

// Nothing the evidence was taken under moved: the same authority, view,
// view generation and epoch, the view not retired and this node's own
// membership not revoked in it.
bool evidence_current(NodeOrgState& org, const AuthorityEvidence& evidence);

// The evidence is still current for `expected_org` and its certificate is
// valid at `unix_now`; the membership to author with.
Result<OrgMembershipCert, EvidenceRefusal> currentness_fence(NodeOrgState& org, const AuthorityEvidence& evidence,
                                                             const OrgId& expected_org, uint64_t unix_now);

}  // namespace zev
