// Owner certificates on announcements: whether the node's own installed
// certificate may go out (emission), and whether a folded announcement's
// certificate may back an ownership projection (fold time). Neither fails:
// a refused certificate is logged and left out, the announcement goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/capabilities/capability_announcement.h"
#include "core/capabilities/capability_fold.h"
#include "core/capabilities/capability_payload.h"
#include "core/channels/token_chain.h"  // unix_secs
#include "core/org/floor_map.h"
#include "core/org/owner_audience.h"
#include "core/org/owner_membership.h"

namespace zev {

// The node's org authority snapshot as read once under its read lock.
struct OrgAuthorityView {
  const void* identity = nullptr;  // compared, never dereferenced
  SharedFloorMap floors;
  uint64_t publication_generation = 0;
  bool exhausted = false;
};

// Everything the announcement code reads of the installed org authority,
// taken through one accessor so a pass and an emission see one reading.
struct OwnerAuthorityReading {
  // The installed owner-certificate state; none before adoption.
  std::shared_ptr<const NodeAuthorityConfig> owner_state;
  // The owner audience installed with it.
  std::shared_ptr<const OwnerAudienceCredential> owner_audience;
  // Set once the install has advanced the emission generation.
  bool emission_armed = false;
  // None when the node has no org authority snapshot.
  std::optional<OrgAuthorityView> authority;
  uint64_t emission_generation = 0;

  const FloorMap* floors() const {
    return authority && authority->floors ? authority->floors.get() : nullptr;
  }
};

// Empty: a node without an installed authority.
using OwnerAuthoritySource = std::function<OwnerAuthorityReading()>;
inline OwnerAuthorityReading read_owner_authority(const OwnerAuthoritySource& source) {
  return source ? source() : OwnerAuthorityReading{};
}

// The certificate the node's next announcement may carry: none while
// emission is not armed, while the certificate fails its checks under the
// configured skew, while the revocation publication generation is
// exhausted, or while the certificate's generation is below its floor.
std::optional<OrgMembershipCert> owner_cert_emission_check(const OwnerAuthorityReading& reading,
                                                           const NodeAuthorityConfig& config,
                                                           uint64_t now_secs);

// The projection an announcement's certificate backs (its member is the
// announcing entity), or none (logged at DEBUG, the announcement kept): not
// signature-verified, member not the announcing entity, node id not
// derived from it, certificate invalid at `now_secs` with no skew, or
// generation below `floors`.
std::optional<OwnershipProjection> apply_owner_cert(const CapabilityAnnouncement& a, bool verified,
                                                    const FloorMap* floors, uint64_t now_secs);

// After the fold took `owner` for `entity`'s announcement: a floor of
// (owner org, entity) above its generation retracts it again. Nothing
// without floors.
void retract_below_floor(CapabilityFold& fold, const FloorMap* floors, const EntityId& entity,
                         const OwnershipProjection& owner);

}  // namespace zev
