/*
 * Seals the node's RPC service names into signed envelopes for restricted audiences. The owner
 * path lists all services in one envelope under the owner audience's key; the grant path makes at
 * most one envelope per consumer grant, listing only what that grant covers, under the grant's own
 * key. Both cap the expiry by the certificate's end, and a failed seal is logged and costs only
 * that envelope.
 */
#include "core/announce/scoped_envelopes.h"

#include <algorithm>
#include <utility>

#include "core/capabilities/capability_set.h"
#include "core/org/org_capability_grant.h"
#include "core/org/org_validity.h"
#include "core/org/scoped_announcement.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/saturating.h"

namespace zev {

std::vector<Bytes> seal_owner_scoped_announcement(const EntityKeypair& node,
                                                  const NodeAuthorityConfig& owner,
                                                  const OwnerAudienceCredential& audience,
                                                  const OrgMembershipCert& cert,
                                                  const std::vector<std::string>& services,
                                                  uint64_t version, uint64_t now, uint64_t ttl) {
  // Not beyond the certificate it carries, as for a grant's envelope: a
  // member would otherwise list a provider whose membership has ended.
  const uint64_t expires_at = std::min(saturating_add(now, ttl), cert.not_after);
  // With now 1000, ttl 300 and not_after 1200 the expiry is 1200; a not_after of 1000 or less
  // gives no envelope.
  if (expires_at <= now) return {};
  CapabilitySet set;
  for (const std::string& name : services) set.add_tag("zrpc:" + name);
  const Bytes descriptor = set.encode_compact();
  // An owner envelope belongs to no grant, so its grant id stays zero-filled; the grant path skips
  // a grant that carries that same id.
  auto sealed = ScopedAnnouncement::seal(node, owner.owner_org, cert, audience.audience_handle,
                                         ByteArray<32>{}, audience.audience_key.span(), version,
                                         expires_at, descriptor);
  if (!sealed.ok()) {
    ZEV_LOG_WARN(kLogZori, "owner-scoped announcement seal failed; envelope dropped this round",
                 log_field("error", sealed.error().message()));
    return {};
  }
  return {sealed->signed_bytes()};
}

std::vector<Bytes> seal_granted_audience_announcements(const EntityKeypair& node,
                                                       const NodeAuthorityConfig& owner,
                                                       const OrgMembershipCert& cert,
                                                       const ConsumerGrantMap& grants,
                                                       const std::vector<std::string>& services,
                                                       uint64_t version, uint64_t now,
                                                       uint64_t ttl) {
  std::vector<std::pair<std::string, ByteArray<32>>> tagged;
  for (const std::string& name : services) {
    std::string tag = "zrpc:" + name;
    const ByteArray<32> digest = org_capability_digest(tag);
    tagged.emplace_back(std::move(tag), digest);
  }
  // Saturating, so a huge ttl gives the largest time instead of wrapping into the past.
  const uint64_t base = saturating_add(now, ttl);
  std::vector<Bytes> out;
  const uint64_t skew = owner.verification_skew_secs;
  if (grants.empty() || skew > kMaxTokenClockSkewSecs) return out;
  for (const auto& [id, entry] : grants) {
    if (!entry) continue;
    const OrgCapabilityGrant& g = entry->grant;
    if (!g.verify().ok()) continue;
    // Clamped at zero, since unsigned subtraction would wrap: not_before 30 with skew 60 opens at
    // 0.
    const uint64_t from = g.not_before > skew ? g.not_before - skew : 0;
    if (now < from || now >= saturating_add(g.not_after, skew)) continue;
    // Only grants issued by the node's own org count; the target test then accepts either that
    // whole org or this one node.
    if (g.issuer_org != owner.owner_org) continue;
    const bool targets_us = g.target.kind == GrantTarget::Kind::AnyNodeOwnedBy
                                ? g.target.id == owner.owner_org
                                : g.target.id == node.entity_id().bytes;
    if (!targets_us) continue;
    CapabilitySet set;
    for (const auto& [tag, digest] : tagged) {
      // A grant carries a digest, not a name, so its tag is found by comparison, and services
      // outside the grant stay out of its envelope.
      if (digest == g.capability) set.add_tag(tag);
    }
    if (set.tags.empty()) continue;
    // No skew is added here: with not_after 1000, skew 60 and now 1010 a grant passes the window
    // test above, but its expiry of 1000 gets it skipped.
    const uint64_t expires_at = std::min({base, g.not_after, cert.not_after});
    if (expires_at <= now) continue;
    // Tested after the other conditions, so the warning appears only for a grant that would
    // otherwise go on to be sealed.
    if (g.grant_id == ByteArray<32>{}) {
      ZEV_LOG_WARN(kLogZori, "granted-audience announcement seal failed; envelope dropped this round",
                   log_field("error", ScopedAnnouncementError::of(
                                          ScopedAnnouncementError::Kind::ZeroGrantId)
                                          .message()));
      continue;
    }
    auto sealed = ScopedAnnouncement::seal(node, owner.owner_org, cert,
                                           entry->secret.audience_handle, g.grant_id,
                                           entry->secret.audience_key.span(), version, expires_at,
                                           set.encode_compact());
    if (!sealed.ok()) {
      ZEV_LOG_WARN(kLogZori, "granted-audience announcement seal failed; envelope dropped this round",
                   log_field("error", sealed.error().message()));
      continue;
    }
    out.push_back(sealed->signed_bytes());
  }
  return out;
}

}  // namespace zev
