/*
 * Captures the authority a node acts under for its org and later decides whether that capture
 * still holds. Capture, the yes/no check and the fence read the node's state through the same
 * loader and the same revocation test, so they judge it alike. A caller captures evidence first,
 * keeps it with its work, and passes it back to one of the two checks just before acting on it.
 */
#include "core/sensing/authority_evidence.h"

#include <mutex>

#include "core/org/node_org_state.h"
#include "core/org/owner_membership.h"

namespace zev {

std::string_view debug_name(EvidenceRefusal r) {
  switch (r) {
    case EvidenceRefusal::NoMembership:
      return "NoMembership";
    case EvidenceRefusal::NoAuthorityView:
      return "NoAuthorityView";
    case EvidenceRefusal::Revoked:
      return "Revoked";
    case EvidenceRefusal::Retired:
      return "Retired";
    case EvidenceRefusal::OtherOrg:
      return "OtherOrg";
    case EvidenceRefusal::CertInvalid:
      return "CertInvalid";
    case EvidenceRefusal::Changed:
      return "Changed";
  }
  return "Unknown";
}

namespace {

struct Loaded {
  AuthorityEvidence evidence;
  SharedFloorMap floors;
  bool retired = false;
};

// Authority, store and epoch are read under one hold of the epoch lock, so they belong to the same
// install. The view is read after the lock is dropped, and its generation and floors come from one
// snapshot, so they match each other.
Result<Loaded, EvidenceRefusal> load(NodeOrgState& org) {
  Loaded out;
  {
    std::lock_guard lock(org.epoch.mu);
    out.evidence.authority = org.installed_authority();
    out.evidence.store = org.installed_store();
    out.evidence.epoch = org.epoch.value();
  }
  if (!out.evidence.authority) return err(EvidenceRefusal::NoMembership);
  if (!out.evidence.store) return err(EvidenceRefusal::NoAuthorityView);
  const RevocationViewSnapshot view = out.evidence.store->view();
  out.evidence.view_generation = view.publication_generation;
  out.floors = view.floors;
  // A frozen or poisoned view is no longer one the node may act under.
  out.retired = view.frozen || out.evidence.store->poisoned();
  return out;
}

// Needs a successful load, since membership() dereferences the authority. Only a generation below
// the floor is revoked: floor 5 revokes generation 4 and leaves 5 standing. Without a floor map
// nothing counts as revoked.
bool revoked(const Loaded& l) {
  if (!l.floors) return false;
  const OrgMembershipCert& cert = l.evidence.membership();
  return cert.generation < floor_of(*l.floors, cert.org_id, EntityId(cert.member_entity_id));
}

}  // namespace

Result<AuthorityEvidence, EvidenceRefusal> capture_authority_evidence(NodeOrgState& org) {
  auto loaded = load(org);
  if (!loaded.ok()) return err(loaded.error());
  // Tested before Retired, so a membership revoked in a retired view is reported as Revoked.
  if (revoked(*loaded)) return err(EvidenceRefusal::Revoked);
  if (loaded->retired) return err(EvidenceRefusal::Retired);
  return std::move(loaded->evidence);
}

bool evidence_current(NodeOrgState& org, const AuthorityEvidence& evidence) {
  auto now = load(org);
  return now.ok() && !now->retired && !revoked(*now) && now->evidence == evidence;
}

Result<OrgMembershipCert, EvidenceRefusal> currentness_fence(NodeOrgState& org, const AuthorityEvidence& evidence,
                                                             const OrgId& expected_org, uint64_t unix_now) {
  auto first = load(org);
  if (!first.ok()) return err(first.error());
  // The org is compared first, so a node that moved to another org gets OtherOrg whatever the
  // state of its new membership.
  if (first->evidence.org() != expected_org) return err(EvidenceRefusal::OtherOrg);
  if (revoked(*first)) return err(EvidenceRefusal::Revoked);
  if (first->retired) return err(EvidenceRefusal::Retired);
  const OrgMembershipCert& cert = first->evidence.membership();
  if (!verify_owner_membership_at(first->evidence.authority->config, EntityId(cert.member_entity_id),
                                  first->floors.get(), unix_now)
           .ok()) {
    return err(EvidenceRefusal::CertInvalid);
  }
  auto second = load(org);
  if (!second.ok()) return err(second.error());
  // Both loads are compared with the caller's evidence, not just with each other: the first shows
  // a swap made before this call, the second one made while the certificate was being checked.
  if (second->retired || !(first->evidence == evidence) || !(second->evidence == evidence)) {
    return err(EvidenceRefusal::Changed);
  }
  return cert;
}

}  // namespace zev
