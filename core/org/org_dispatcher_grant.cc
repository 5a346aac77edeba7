/*
 * Builds, serializes and checks a fixed-size grant in which an org key vouches for a dispatcher
 * entity. Issuing fills the fields, encodes them and signs the leading 121 bytes of that encoding.
 * A reader first decodes, which tests the layout alone, and must then call verify_at, which
 * encodes the fields again to rebuild the signed bytes and applies the time rules. Encoding and
 * decoding therefore have to keep the same offsets.
 */
#include "core/org/org_dispatcher_grant.h"

#include <algorithm>
#include <cstring>

#include "core/org/org_validity.h"
#include "platform/le_codec.h"
#include "platform/random.h"

namespace zev {

Result<OrgDispatcherGrant, OrgAuthorityError> OrgDispatcherGrant::issue(
    const OrgKeypair& key, const EntityId& dispatcher, const DispatcherScope& scope,
    uint64_t ttl_secs) {
  return issue_at(key, dispatcher, scope, ttl_secs, org_now_secs());
}

Result<OrgDispatcherGrant, OrgAuthorityError> OrgDispatcherGrant::issue_at(
    const OrgKeypair& key, const EntityId& dispatcher, const DispatcherScope& scope,
    uint64_t ttl_secs, uint64_t now) {
  if (ttl_secs == 0) return err(OrgAuthorityError::TtlZero);
  if (ttl_secs > kMaxOrgGrantTtlSecs) return err(OrgAuthorityError::WindowExceedsMax);
  OrgDispatcherGrant g;
  // Two grants with the same key, scope and second still differ through this random value.
  g.nonce = random_u64(
      "FATAL: OrgDispatcherGrant nonce getrandom failure ({}); aborting to avoid predictable "
      "nonce");
  g.org = key.org_id();
  g.dispatcher = dispatcher;
  g.scope = scope;
  // Decoding refuses an Any scope with digest bytes set, so a leftover digest is cleared before it
  // gets signed.
  if (g.scope.kind == DispatcherScope::Kind::Any) g.scope.capability = {};
  g.not_before = now;
  // With now 1000 and a ttl of 3600 this gives 4600; near the top of the range the sum saturates
  // instead of wrapping to a time before not_before.
  g.not_after = add_secs_saturating(now, ttl_secs);
  // The signature field is still zero here but lies past the signed prefix. Each other field must
  // be set before this point.
  const auto rec = g.encode();
  g.signature = key.sign_document(kLabel, ByteSpan(rec.data(), kSignedSize));
  return g;
}

ByteArray<OrgDispatcherGrant::kSize> OrgDispatcherGrant::encode() const {
  ByteArray<kSize> b{};
  std::memcpy(b.data(), org.data(), 32);
  std::memcpy(b.data() + 32, dispatcher.bytes.data(), 32);
  b[64] = static_cast<uint8_t>(scope.kind);
  std::memcpy(b.data() + 65, scope.capability.data(), 32);
  le::store64(b.data() + 97, not_before);
  le::store64(b.data() + 105, not_after);
  le::store64(b.data() + 113, nonce);
  std::memcpy(b.data() + 121, signature.data(), 64);
  return b;
}

Result<OrgDispatcherGrant, OrgAuthorityError> OrgDispatcherGrant::decode(ByteSpan bytes) {
  if (bytes.size() != kSize) return err(OrgAuthorityError::InvalidWireFormat);
  OrgDispatcherGrant g;
  std::memcpy(g.org.data(), bytes.data(), 32);
  std::memcpy(g.dispatcher.bytes.data(), bytes.data() + 32, 32);
  std::memcpy(g.scope.capability.data(), bytes.data() + 65, 32);
  switch (bytes[64]) {
    case 1: g.scope.kind = DispatcherScope::Kind::Capability; break;
    case 2:
      g.scope.kind = DispatcherScope::Kind::Any;
      if (std::any_of(g.scope.capability.begin(), g.scope.capability.end(),
                      [](uint8_t x) { return x != 0; })) {
        return err(OrgAuthorityError::InvalidWireFormat);
      }
      break;
    default: return err(OrgAuthorityError::InvalidWireFormat);
  }
  g.not_before = le::load64(bytes.data() + 97);
  g.not_after = le::load64(bytes.data() + 105);
  g.nonce = le::load64(bytes.data() + 113);
  std::memcpy(g.signature.data(), bytes.data() + 121, 64);
  return g;
}

Status<OrgAuthorityError> OrgDispatcherGrant::verify_at(uint64_t now, uint64_t skew_secs) const {
  if (skew_secs > kMaxTokenClockSkewSecs) return err(OrgAuthorityError::SkewExceedsMax);
  // Decoding takes any two times, so the window's shape is tested here, ahead of the signature and
  // the clock.
  ZEV_TRY(check_org_window_shape(not_before, not_after, kMaxOrgGrantTtlSecs));
  const auto rec = encode();
  ZEV_TRY(verify_org_document(org, kLabel, ByteSpan(rec.data(), kSignedSize), signature));
  return check_org_window(now, not_before, not_after, skew_secs);
}

}  // namespace zev
