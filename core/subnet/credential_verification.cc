/*
 * Decides whether a credential set gives a subject rights under one configured authority, and from
 * which generation grants still count. A leaf is signed either by a root directly or by an issuer
 * whose own grant a root signed; both paths end in the same leaf checks on time, lifetime and
 * generation. Generation floors are looked up along the scope's chain of parents, so a floor set
 * high in the tree reaches everything below it. Subject floors are a separate test that the caller
 * has to make, since they depend on the rights and subnet asked for.
 */
#include "core/subnet/credential_verification.h"

#include <algorithm>

#include "core/subnet/admission_leg.h"

namespace zev {

namespace {

bool is_root(const SubnetAuthorityConfig& config, const EntityId& key) {
  return std::find(config.roots.begin(), config.roots.end(), key.bytes) != config.roots.end();
}

Status<SubnetError> check_leaf(const SubnetGrant& leaf, const SubnetAuthorityConfig& config,
                               uint32_t topology_epoch, const SubnetFloorState& floors,
                               uint64_t now) {
  // The slack widens both ends. With a slack of s, a leaf for 100 to 200 is accepted from 100 - s
  // up to, but not including, 200 + s.
  if (now < subnet_sub_secs(leaf.not_before, kSubnetClockSlackSecs)) {
    return err(SubnetError::NotYetValid);
  }
  if (now >= subnet_add_secs(leaf.not_after, kSubnetClockSlackSecs)) {
    return err(SubnetError::Expired);
  }
  // Measures the signed window itself, without slack; a window exactly as long as grant_lifetime
  // passes.
  if (leaf.not_after - leaf.not_before > config.grant_lifetime) {
    return err(SubnetError::LifetimeTooWide);
  }
  // A generation equal to the floor is still good: floor 5 refuses 4 and accepts 5.
  if (leaf.generation <
      effective_generation_floor(floors, config.authority, topology_epoch, leaf.scope)) {
    return err(SubnetError::Revoked);
  }
  return {};
}

// The first root key that signed the issuer grant; none is tried for a
// window that is empty or wider than 30 days.
bool issuer_grant_signed_by_root(const SubnetIssuerGrant& grant,
                                 const SubnetAuthorityConfig& config) {
  // The order test comes first, so the subtraction after it cannot wrap below zero.
  if (grant.not_after <= grant.not_before ||
      grant.not_after - grant.not_before > kMaxSubnetGrantTtlSecs) {
    return false;
  }
  const auto message = grant.signing_message();
  for (const auto& root : config.roots) {
    if (EntityId(root).verify(message, grant.signature).ok()) return true;
  }
  return false;
}

}  // namespace

Result<VerifiedSubnetCredential, SubnetError> verify_subnet_credential(
    const SubnetCredentialSet& set, const EntityId& subject, const SubnetAuthorityConfig& config,
    uint32_t topology_epoch, const SubnetFloorState& floors, uint64_t now_secs) {
  const SubnetGrant& leaf = set.leaf();
  // These comparisons need no signature work, so a set for another authority, subject or epoch is
  // turned away before any key is used.
  if (leaf.authority.bytes != config.authority) return err(SubnetError::WrongAuthority);
  if (config.roots.empty()) return err(SubnetError::UnknownAuthority);
  if (leaf.subject != subject) return err(SubnetError::WrongSubject);
  if (leaf.topology_epoch != topology_epoch) return err(SubnetError::WrongTopologyEpoch);

  if (const auto* d = std::get_if<DelegatedCredential>(&set.value)) {
    const SubnetIssuerGrant& grant = d->grant;
    if (grant.authority.bytes != config.authority) return err(SubnetError::WrongAuthority);
    if (grant.topology_epoch != topology_epoch) return err(SubnetError::WrongTopologyEpoch);
    // The grant has to be proven before its issuer, scope and limits are relied on below.
    if (!issuer_grant_signed_by_root(grant, config)) return err(SubnetError::IssuerNotAuthorized);
    // Links the two halves of the chain: the leaf must name the very issuer that the root
    // approved.
    if (leaf.issuer != grant.issuer) return err(SubnetError::IssuerNotAuthorized);
    if (auto v = leaf.verify(); !v.ok()) return err(v.error());
    if (!grant.scope.contains(leaf.scope)) return err(SubnetError::ScopeNotAncestor);
    // A leaf may narrow its grant but not widen it. With max_rights 0b001, a leaf holding 0b011
    // leaves 0b010 and fails. The leaf's window must also lie inside the grant's, with no slack
    // here.
    if ((leaf.rights & ~grant.max_rights) != 0 || leaf.not_before < grant.not_before ||
        leaf.not_after > grant.not_after) {
      return err(SubnetError::IssuerAttenuationBroadened);
    }
    if (now_secs < subnet_sub_secs(grant.not_before, kSubnetClockSlackSecs)) {
      return err(SubnetError::NotYetValid);
    }
    if (now_secs >= subnet_add_secs(grant.not_after, kSubnetClockSlackSecs)) {
      return err(SubnetError::Expired);
    }
    // The grant is measured at its own scope and the leaf later at its own, so raising a floor can
    // revoke an issuer or just one leaf.
    if (grant.generation <
        effective_generation_floor(floors, config.authority, topology_epoch, grant.scope)) {
      return err(SubnetError::Revoked);
    }
  } else {
    // With no grant in between, the leaf's issuer must itself be one of the roots.
    if (!is_root(config, leaf.issuer)) return err(SubnetError::IssuerNotAuthorized);
    if (auto v = leaf.verify(); !v.ok()) return err(v.error());
  }
  if (auto l = check_leaf(leaf, config, topology_epoch, floors, now_secs); !l.ok()) {
    return err(l.error());
  }
  VerifiedSubnetCredential v;
  v.authority = leaf.authority;
  v.subject = leaf.subject;
  // Covers the whole set, so a delegated credential's digest depends on its issuer grant too.
  v.credential_digest = credential_set_digest(set);
  v.not_after = leaf.not_after;
  v.scope = leaf.scope;
  v.topology_epoch = topology_epoch;
  v.generation = leaf.generation;
  v.rights = leaf.rights;
  v.auth_epoch = floors.subnet_auth_epoch(config.authority);
  return v;
}

// Takes the highest floor from the scope up to value 0, which is looked up before the loop ends.
// Floors of 3 at the scope and 7 at its parent give 7. Without any entry the result is 0, which
// revokes nothing.
uint32_t effective_generation_floor(const SubnetFloorState& floors, const ByteArray<32>& authority,
                                    uint32_t topology_epoch, SubnetId scope) {
  uint32_t max = 0;
  for (SubnetId s = scope;; s = s.parent()) {
    if (auto e = floors.floors.get({authority, s.value, topology_epoch})) {
      max = std::max(max, e->minimum_generation);
    }
    if (s.value == 0) return max;
  }
}

bool subject_floor_revokes(const SubnetFloorState& floors, const ByteArray<32>& authority,
                           uint32_t topology_epoch, const EntityId& subject, SubnetId scope,
                           uint8_t rights, uint32_t generation, bool delegated) {
  // Spares the walk up the parents when no subject has a floor.
  if (floors.subject_floors.size() == 0) return false;
  for (SubnetId s = scope;; s = s.parent()) {
    if (auto e = floors.subject_floors.get({authority, s.value, topology_epoch, subject.bytes})) {
      // A right counts only if it was asked for and its floor is not zero. With an attach floor of
      // 5, a direct grant of generation 5 passes and 4 is revoked, while a delegated one is
      // revoked whatever its generation.
      auto covers = [&](uint8_t bit, uint32_t floor) {
        return (rights & bit) && floor != 0 && (delegated || generation < floor);
      };
      if (covers(kSubnetRightAttach, e->attach) || covers(kSubnetRightRoute, e->route) ||
          covers(kSubnetRightExport, e->export_floor)) {
        return true;
      }
    }
    if (s.value == 0) return false;
  }
}

}  // namespace zev
