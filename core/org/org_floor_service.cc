/*
 * Turns an encoded floor request into a signed statement by this node. Cheap tests of form, age
 * and addressee run first, then the bundle is verified, and after that the store is touched. The
 * store's outcome becomes a status inside the answer rather than an error, so a failed apply is
 * still reported and signed.
 */
#include "core/org/org_floor_service.h"

#include <limits>

#include "core/org/org_floors.h"
#include "platform/saturating.h"

namespace zev {
namespace {

OrgFloorStatus apply_to_store(RevocationStore& store, const VerifiedOrgFloors& bundle,
                              FileOps& ops) {
  auto applied = store.apply_bundle(bundle, ops);
  if (applied.ok()) return OrgFloorStatus::Applied;
  return applied.error().kind == RevocationStoreError::Kind::DurabilityUncertain
             ? OrgFloorStatus::Uncertain
             : OrgFloorStatus::Refused;
}

}  // namespace

Result<OrgFloorAttestation, OrgFloorRefusal> apply_org_floor_request(const OrgFloorApplyInput& in,
                                                                      FileOps& ops) {
  using Kind = OrgFloorRefusal::Kind;
  ZEV_TRY_ASSIGN(const OrgFloorRequest request, OrgFloorRequest::decode(in.request));
  // Both sides add instead of subtracting, which would wrap for unsigned times, and the additions
  // saturate. With now 1000, issue times from 700 to 1300 pass and 699 or 1301 is stale.
  if (request.issued_at > saturating_add(in.now, kOrgFloorRequestSkewSecs) ||
      in.now > saturating_add(request.issued_at, kOrgFloorRequestSkewSecs)) {
    return err(OrgFloorRefusal{Kind::Stale});
  }
  if (request.target != in.identity->entity_id()) return err(OrgFloorRefusal{Kind::OtherNode});
  auto decoded = OrgFloors::decode(request.bundle);
  if (!decoded.ok()) return err(OrgFloorRefusal{Kind::BundleRejected, decoded.error()});
  // Verified here once; the store applies it without verifying it again.
  auto verified = VerifiedOrgFloors::verify(std::move(decoded).value());
  if (!verified.ok()) return err(OrgFloorRefusal{Kind::BundleRejected, verified.error()});
  const OrgFloors* bundle = &verified->bundle();

  OrgFloorAttestation a;
  a.org = bundle->org;
  a.node = in.identity->entity_id();
  // Another org's bundle is answered from here, before any lock or file.
  if (in.authority != nullptr && in.authority->store != nullptr &&
      in.authority->config.owner_org == bundle->org) {
    RevocationStore& store = *in.authority->store;
    a.status = apply_to_store(store, *verified, ops);
    // One snapshot for every entry: they describe one moment of the view.
    const SharedFloorMap view = store.floors_snapshot();
    a.entries.reserve(bundle->floors.size());
    for (const auto& e : bundle->floors) {
      // The value comes from the store's view, not from the bundle, so it can differ from the
      // generation asked for, for instance when the store already held a higher floor.
      a.entries.push_back({e.member, floor_of(*view, bundle->org, e.member)});
    }
  } else {
    // The entries stay empty, since no floor was looked up.
    a.status = OrgFloorStatus::NotMember;
  }
  a.request_digest = request.digest();

  if (in.identity->is_read_only()) return err(OrgFloorRefusal{Kind::PublicOnly});
  // Signing comes last because the message covers the status, entries and digest set above.
  auto signature = in.identity->try_sign(a.signing_message());
  if (!signature.ok()) return err(OrgFloorRefusal{Kind::SigningFailed});
  a.signature = *signature;
  return a;
}

}  // namespace zev
