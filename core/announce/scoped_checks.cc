/*
 * Vets an org-scoped announcement with two independent checks. One ties the publisher to a
 * certificate of the expected org and tests that certificate's validity and generation; the other
 * decodes a descriptor and compares its single tag with a grant's digest. Each answers with an
 * enum that message turns into text.
 */
#include "core/announce/scoped_checks.h"

#include <algorithm>

#include "core/capabilities/capability_set.h"
#include "core/org/org_capability_grant.h"
#include "core/org/org_validity.h"

namespace zev {

std::string_view message(ScopedPublisherCheck c) {
  switch (c) {
    case ScopedPublisherCheck::Accepted: return "accepted";
    case ScopedPublisherCheck::IdentityMismatch: return "identity mismatch";
    case ScopedPublisherCheck::Invalid: return "invalid";
    case ScopedPublisherCheck::Revoked: return "revoked";
  }
  return "unknown";
}

std::string_view message(ScopedDescriptorCheck c) {
  switch (c) {
    case ScopedDescriptorCheck::Match: return "match";
    case ScopedDescriptorCheck::DigestMismatch: return "digest mismatch";
    case ScopedDescriptorCheck::Malformed: return "malformed";
  }
  return "unknown";
}

ScopedPublisherCheck verify_scoped_publisher_cert(const EntityId& publisher,
                                                  const OrgMembershipCert& cert,
                                                  const OrgId& expected_org,
                                                  const ScopedVerifyContext& ctx) {
  if (publisher.bytes != cert.member_entity_id || cert.org_id != expected_org) {
    return ScopedPublisherCheck::IdentityMismatch;
  }
  // Refused before the window is widened, so a large skew can't revive a long expired certificate.
  if (ctx.skew_secs > kMaxTokenClockSkewSecs) return ScopedPublisherCheck::Invalid;
  if (!cert.verify().ok()) return ScopedPublisherCheck::Invalid;
  if (!check_org_window(ctx.now_secs, cert.not_before, cert.not_after, ctx.skew_secs).ok()) {
    return ScopedPublisherCheck::Invalid;
  }
  // A generation equal to the floor passes: floor 4 accepts 4 and revokes 3.
  if (ctx.floors && cert.generation < floor_of(*ctx.floors, cert.org_id, publisher)) {
    return ScopedPublisherCheck::Revoked;
  }
  return ScopedPublisherCheck::Accepted;
}

ScopedDescriptorCheck check_scoped_capability_descriptor(ByteSpan descriptor,
                                                         const ByteArray<32>& grant_digest) {
  std::optional<CapabilitySet> set = CapabilitySet::decode_bounded(descriptor);
  // Exactly one tag is required because the grant's digest covers one; begin() below relies on it.
  if (!set || set->tags.size() != 1 || !set->metadata.empty()) return ScopedDescriptorCheck::Malformed;
  const Bytes canonical = set->encode_compact();
  // Encoding again and comparing length and bytes leaves one accepted form for each tag.
  if (!std::equal(canonical.begin(), canonical.end(), descriptor.begin(), descriptor.end())) {
    return ScopedDescriptorCheck::Malformed;
  }
  const std::string tag = set->tags.begin()->to_string();
  // The digest is taken over the tag's text, not over the descriptor's bytes.
  return org_capability_digest(tag) == grant_digest ? ScopedDescriptorCheck::Match
                                                     : ScopedDescriptorCheck::DigestMismatch;
}

}  // namespace zev
