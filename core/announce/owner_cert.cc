/*
 * Decides when an org membership certificate counts, on the way out and on the way in. Emission
 * takes the node's own certificate through arming, validity, exhaustion and floor checks and
 * yields a copy or nothing. Folding takes an announced certificate through signature, identity,
 * validity and floor checks and yields the owner org and generation. Once the fold has taken that
 * projection, a last step compares it with the floors again and retracts it if it lies below.
 */
#include "core/announce/owner_cert.h"

#include "core/org/org_validity.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

namespace {
// The two line feeds, each followed by 21 blanks, are part of the message.
constexpr const char* kExhausted =
    "owner-cert emission dark: revocation publication generation \n"
    "                     exhausted \u2014 the floor view's currentness can no longer be \n"
    "                     witnessed";
constexpr const char* kFloorRose =
    "owner-cert emission dark: revocation floor rose above this node's own certificate \u2014 renew "
    "via `zev-edev node adopt`";

// Shape, org key and signature, then the window widened by `skew`.
Status<OrgAuthorityError> check_cert(const OrgMembershipCert& cert, uint64_t now, uint64_t skew) {
  ZEV_TRY(cert.verify());
  return check_org_window(now, cert.not_before, cert.not_after, skew);
}

}  // namespace

std::optional<OrgMembershipCert> owner_cert_emission_check(const OwnerAuthorityReading& reading,
                                                           const NodeAuthorityConfig& config,
                                                           uint64_t now_secs) {
  if (!reading.emission_armed) return std::nullopt;
  const OrgMembershipCert& cert = config.owner_cert;
  const std::string org = hex_encode(cert.org_id);
  // An oversized skew is refused before check_cert can widen the window by it, so the setting
  // can't stretch an expired certificate's life without limit.
  Status<OrgAuthorityError> valid = config.verification_skew_secs > kMaxTokenClockSkewSecs
                                        ? Status<OrgAuthorityError>(err(OrgAuthorityError::SkewExceedsMax))
                                        : check_cert(cert, now_secs, config.verification_skew_secs);
  if (!valid.ok()) {
    ZEV_LOG_WARN(kLogZori, "owner-cert emission dark: installed certificate is no longer valid",
                 log_field("org", org), log_field("error", message(valid.error())));
    return std::nullopt;
  }
  // Without an authority snapshot there is no exhaustion flag and no floor to compare, so the
  // validity check alone decides.
  if (!reading.authority) return cert;
  if (reading.authority->exhausted) {
    ZEV_LOG_ERROR(kLogZori, kExhausted, log_field("org", org));
    return std::nullopt;
  }
  if (const FloorMap* floors = reading.floors()) {
    const uint32_t floor = floor_of(*floors, cert.org_id, EntityId(cert.member_entity_id));
    // A floor is the lowest generation still accepted: with a floor of 5, generation 5 goes out
    // and 4 is held back.
    if (cert.generation < floor) {
      ZEV_LOG_WARN(kLogZori, kFloorRose, log_field("org", org), log_field("generation", cert.generation),
                   log_field("floor", floor));
      return std::nullopt;
    }
  }
  return cert;
}

std::optional<OwnershipProjection> apply_owner_cert(const CapabilityAnnouncement& a, bool verified,
                                                    const FloorMap* floors, uint64_t now_secs) {
  if (!a.owner_cert) return std::nullopt;
  const OrgMembershipCert& cert = *a.owner_cert;
  const std::string node = node_id_text(a.node_id);
  const std::string org = hex_encode(cert.org_id);
  // The certificate has its own signature, but it is the announcement's signature that ties it to
  // this sender, so this test comes first.
  if (!verified) {
    ZEV_LOG_DEBUG(kLogZori,
                  "dropping owner cert: enclosing announcement is not signature-verified "
                  "(announcement handling unchanged)",
                  log_field("node_id", node), log_field("org", org));
    return std::nullopt;
  }
  if (cert.member_entity_id != a.entity_id.bytes) {
    ZEV_LOG_DEBUG(kLogZori, "dropping owner cert: member does not match announcing entity (announcement kept)",
                  log_field("node_id", node), log_field("org", org));
    return std::nullopt;
  }
  const NodeId derived = a.entity_id.node_id();
  // retract_below_floor names the node by entity.node_id(), so a projection kept under another id
  // would be out of its reach.
  if (derived != a.node_id) {
    ZEV_LOG_DEBUG(kLogZori,
                  "dropping owner cert: announcing entity does not derive the announced node id \u2014 "
                  "an ownership projection under a mismatched node id could never be retracted "
                  "(announcement kept)",
                  log_field("node_id", node), log_field("entity_node_id", node_id_text(derived)),
                  log_field("org", org));
    return std::nullopt;
  }
  // Zero skew makes this stricter than emission: a certificate its node still sends within the
  // configured skew can be dropped here.
  if (auto valid = check_cert(cert, now_secs, 0); !valid.ok()) {
    ZEV_LOG_DEBUG(kLogZori, "dropping unverifiable owner cert (announcement kept)", log_field("node_id", node),
                  log_field("org", org), log_field("error", message(valid.error())));
    return std::nullopt;
  }
  // Null floors skip the comparison, and the projection stands on the checks above.
  if (floors) {
    const uint32_t floor = floor_of(*floors, cert.org_id, a.entity_id);
    if (cert.generation < floor) {
      ZEV_LOG_DEBUG(kLogZori, "dropping owner cert below revocation floor (announcement kept)",
                    log_field("node_id", node), log_field("org", org),
                    log_field("generation", cert.generation), log_field("floor", floor));
      return std::nullopt;
    }
  }
  return OwnershipProjection{cert.org_id, cert.generation};
}

void retract_below_floor(CapabilityFold& fold, const FloorMap* floors, const EntityId& entity,
                         const OwnershipProjection& owner) {
  if (floors == nullptr) return;
  const uint32_t floor = floor_of(*floors, owner.org, entity);
  // The same strict comparison as at fold time: generation 3, taken under floor 3, is retracted
  // once the floor passed here is 4.
  if (owner.generation < floor) fold.retract_ownership_below_floor(owner.org, entity.node_id(), floor);
}

}  // namespace zev
