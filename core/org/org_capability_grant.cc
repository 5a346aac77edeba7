/*
 * Issues, encodes, decodes and checks the signed grant one org gives another for a capability.
 * issue_at fills the fields, encodes the record and signs its leading part; decode rebuilds the
 * fields from the same fixed offsets. decode settles only the form: verify adds the window's shape
 * and the issuer's signature, and verify_at also compares the window with a given time. A grant
 * that was merely decoded therefore proves nothing about its issuer.
 */
#include "core/org/org_capability_grant.h"

#include <algorithm>
#include <cstring>

#include "core/org/org_validity.h"
#include "platform/all_zero.h"
#include "platform/blake3.h"
#include "platform/hex.h"
#include "platform/le_codec.h"
#include "platform/random.h"

namespace zev {
namespace {

// The rules decode and verify share, in their order.
Status<OrgAuthorityError> check_rights_and_target(const OrgCapabilityGrant& g) {
  // The first broken rule decides the code: a zero id with empty rights reports GrantIdZero.
  // Rights pass only as 1, 2 or 3.
  if (all_zero(g.grant_id)) return err(OrgAuthorityError::GrantIdZero);
  if (g.rights == 0) return err(OrgAuthorityError::EmptyRights);
  if (g.rights > 3) return err(OrgAuthorityError::UnknownRights);
  return {};
}

Status<OrgAuthorityError> check_binding_and_owner(const OrgCapabilityGrant& g) {
  if (((g.rights & kGrantDiscover) != 0) != g.binding.has_value()) {
    return err(OrgAuthorityError::DiscoverBindingMismatch);
  }
  // A target of this kind must name the issuer itself; a Node target is not restricted here.
  if (g.target.kind == GrantTarget::Kind::AnyNodeOwnedBy && g.target.id != g.issuer_org) {
    return err(OrgAuthorityError::AnyOwnedByForeignOrg);
  }
  return {};
}

}  // namespace

ByteArray<32> org_capability_digest(std::string_view capability_tag) {
  return blake3_derive_key("zez-org-capability-v1", as_bytes(capability_tag));
}

ByteArray<32> org_audience_commitment(std::span<const uint8_t, 32> audience_key) {
  return blake3_derive_key("zez-org-audience-commit-v1", audience_key);
}

std::string GrantTarget::to_string() const {
  return (kind == Kind::Node ? "node:" : "any-owned-by:") + hex_encode(id);
}

Result<IssuedCapabilityGrant, OrgAuthorityError> OrgCapabilityGrant::issue(
    const OrgKeypair& key, const OrgId& grantee_org, const ByteArray<32>& capability,
    uint32_t rights, const GrantTarget& target, uint64_t ttl_secs) {
  return issue_at(key, grantee_org, capability, rights, target, ttl_secs, org_now_secs());
}

Result<IssuedCapabilityGrant, OrgAuthorityError> OrgCapabilityGrant::issue_at(
    const OrgKeypair& key, const OrgId& grantee_org, const ByteArray<32>& capability,
    uint32_t rights, const GrantTarget& target, uint64_t ttl_secs, uint64_t now) {
  if (ttl_secs == 0) return err(OrgAuthorityError::TtlZero);
  if (ttl_secs > kMaxOrgGrantTtlSecs) return err(OrgAuthorityError::WindowExceedsMax);
  if (target.kind == GrantTarget::Kind::AnyNodeOwnedBy && target.id != key.org_id()) {
    return err(OrgAuthorityError::AnyOwnedByForeignOrg);
  }
  IssuedCapabilityGrant out;
  OrgCapabilityGrant& g = out.grant;
  random_bytes(g.grant_id, "FATAL: OrgCapabilityGrant grant_id getrandom failure ({}); "
                           "aborting to avoid predictable grant id");
  // A zero id is reserved and refused by decode and verify, so it must not be signed either.
  if (all_zero(g.grant_id)) return err(OrgAuthorityError::GrantIdZero);
  if ((rights & kGrantDiscover) != 0) {
    // One draw of 64 bytes supplies both halves: the first 32 become the handle, the last 32 the
    // key. The grant carries the handle openly but only a commitment to the key, which goes back
    // to the issuer in out.secret.
    SecretBytes<64> drawn;
    random_bytes(drawn.mutable_span(), "FATAL: OrgAudienceSecret getrandom failure ({}); "
                                       "aborting to avoid predictable audience key");
    OrgAudienceSecret secret;
    secret.grant_id = g.grant_id;
    std::memcpy(secret.audience_handle.data(), drawn.data(), 32);
    std::memcpy(secret.audience_key.data(), drawn.data() + 32, 32);
    // The binding has to be built before the secret is moved into the result, because it reads the
    // handle and key.
    g.binding = DiscoveryBinding{secret.audience_handle,
                                 org_audience_commitment(secret.audience_key.span())};
    out.secret = std::move(secret);
  }
  g.nonce = random_u64(
      "FATAL: OrgCapabilityGrant nonce getrandom failure ({}); aborting to avoid predictable "
      "nonce");
  g.issuer_org = key.org_id();
  g.grantee_org = grantee_org;
  g.capability = capability;
  g.rights = rights;
  g.target = target;
  g.not_before = now;
  g.not_after = add_secs_saturating(now, ttl_secs);
  // Every signed field must be set by now, since the signature covers the leading kSignedSize
  // bytes of this encoding. A later change to one of them would make verify fail.
  const auto rec = g.encode();
  g.signature = key.sign_document(kLabel, ByteSpan(rec.data(), kSignedSize));
  return out;
}

ByteArray<OrgCapabilityGrant::kSize> OrgCapabilityGrant::encode() const {
  ByteArray<kSize> b{};
  std::memcpy(b.data(), grant_id.data(), 32);
  std::memcpy(b.data() + 32, issuer_org.data(), 32);
  std::memcpy(b.data() + 64, grantee_org.data(), 32);
  std::memcpy(b.data() + 96, capability.data(), 32);
  le::store32(b.data() + 128, rights);
  b[132] = static_cast<uint8_t>(target.kind);
  std::memcpy(b.data() + 133, target.id.data(), 32);
  // Without a binding, bytes 165 to 229 keep the zeros from initialization, which is the only form
  // decode accepts for an absent one.
  if (binding) {
    b[165] = 1;
    std::memcpy(b.data() + 166, binding->audience_handle.data(), 32);
    std::memcpy(b.data() + 198, binding->audience_commitment.data(), 32);
  }
  le::store64(b.data() + 230, not_before);
  le::store64(b.data() + 238, not_after);
  le::store64(b.data() + 246, nonce);
  std::memcpy(b.data() + 254, signature.data(), 64);
  return b;
}

Result<OrgCapabilityGrant, OrgAuthorityError> OrgCapabilityGrant::decode(ByteSpan bytes) {
  if (bytes.size() != kSize) return err(OrgAuthorityError::InvalidWireFormat);
  OrgCapabilityGrant g;
  const uint8_t* p = bytes.data();
  std::memcpy(g.grant_id.data(), p, 32);
  std::memcpy(g.issuer_org.data(), p + 32, 32);
  std::memcpy(g.grantee_org.data(), p + 64, 32);
  std::memcpy(g.capability.data(), p + 96, 32);
  g.rights = le::load32(p + 128);
  // Rights are checked before the target kind is read, so a record with both wrong reports the
  // rights error.
  ZEV_TRY(check_rights_and_target(g));
  // The kind is limited to 1 or 2 before the cast, so the enum holds a known value.
  if (p[132] != 1 && p[132] != 2) return err(OrgAuthorityError::InvalidWireFormat);
  g.target.kind = static_cast<GrantTarget::Kind>(p[132]);
  std::memcpy(g.target.id.data(), p + 133, 32);
  const ByteSpan handle(p + 166, 32);
  const ByteSpan commitment(p + 198, 32);
  if (p[165] == 1) {
    DiscoveryBinding d;
    std::memcpy(d.audience_handle.data(), handle.data(), 32);
    std::memcpy(d.audience_commitment.data(), commitment.data(), 32);
    g.binding = d;
  } else if (p[165] != 0 || !all_zero(handle) || !all_zero(commitment)) {
    return err(OrgAuthorityError::InvalidWireFormat);
  }
  ZEV_TRY(check_binding_and_owner(g));
  g.not_before = le::load64(p + 230);
  g.not_after = le::load64(p + 238);
  g.nonce = le::load64(p + 246);
  std::memcpy(g.signature.data(), p + 254, 64);
  return g;
}

// The field rules are repeated because a grant may be filled in without decode. The cheap checks
// run first and the signature last, over a fresh encoding of the current fields.
Status<OrgAuthorityError> OrgCapabilityGrant::verify() const {
  ZEV_TRY(check_org_window_shape(not_before, not_after, kMaxOrgGrantTtlSecs));
  ZEV_TRY(check_rights_and_target(*this));
  ZEV_TRY(check_binding_and_owner(*this));
  const auto rec = encode();
  return verify_org_document(issuer_org, kLabel, ByteSpan(rec.data(), kSignedSize), signature);
}

Status<OrgAuthorityError> OrgCapabilityGrant::verify_at(uint64_t now, uint64_t skew_secs) const {
  // An excessive tolerance is refused outright rather than clamped, and before any signature work
  // is done.
  if (skew_secs > kMaxTokenClockSkewSecs) return err(OrgAuthorityError::SkewExceedsMax);
  ZEV_TRY(verify());
  return check_org_window(now, not_before, not_after, skew_secs);
}

}  // namespace zev
