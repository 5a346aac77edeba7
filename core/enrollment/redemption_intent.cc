/*
 * Binds one device key to one invite and turns the pair into bytes, a digest and a claim key.
 * for_invite fills an intent from the invite and runs check on it; check can be run again later
 * against an invite record. digest hashes the encoding and claim_key contains that digest, so a
 * change to the byte form changes the claim keys as well.
 */
#include "core/enrollment/redemption_intent.h"

#include <algorithm>

#include "platform/blake3.h"

namespace zev {

Result<RedemptionIntent, InviteError> RedemptionIntent::for_invite(const InviteRecord& invite,
                                                                   const EntityId& device) {
  RedemptionIntent intent{zev::invite_digest(invite), device, invite.relations};
  // Digest and relations were just taken from this invite, so what is left to refuse is a device
  // other than the intended subject.
  ZEV_TRY(intent.check(invite));
  return intent;
}

Result<void, InviteError> RedemptionIntent::check(const InviteRecord& invite) const {
  // An invite without an intended subject may be redeemed by any device.
  if (invite.intended_subject && *invite.intended_subject != device) {
    return err(InviteError::of(InviteError::Kind::SubjectMismatch));
  }
  if (zev::invite_digest(invite) != invite_digest || invite.relations != relations) {
    return err(InviteError::of(InviteError::Kind::IntentMismatch));
  }
  return {};
}

Bytes RedemptionIntent::encode() const {
  Bytes out;
  out.reserve(69 + relations.size());
  out.insert(out.end(), {'R', 'M', 'N', '1'});
  out.insert(out.end(), invite_digest.begin(), invite_digest.end());
  out.insert(out.end(), device.bytes.begin(), device.bytes.end());
  append_relation_set(out, relations);
  return out;
}

Result<RedemptionIntent, InviteError> RedemptionIntent::decode(ByteSpan bytes) {
  if (bytes.size() < 4 || as_chars(bytes.first(4)) != "RMN1") {
    return err(InviteError::malformed("bad intent magic or version"));
  }
  // Keeps both copies in range. An input of exactly 68 bytes passes and hands read_relation_set an
  // empty span.
  if (bytes.size() < 68) return err(InviteError::malformed("truncated intent"));
  RedemptionIntent intent;
  std::copy_n(bytes.begin() + 4, 32, intent.invite_digest.begin());
  std::copy_n(bytes.begin() + 36, 32, intent.device.bytes.begin());
  size_t used = 0;
  ZEV_TRY_ASSIGN(intent.relations, read_relation_set(bytes.subspan(68), &used));
  // used counts the count byte too: three relations give 4, so the input must be 72 bytes.
  if (68 + used != bytes.size()) return err(InviteError::malformed("trailing bytes"));
  return intent;
}

ByteArray<32> RedemptionIntent::digest() const {
  return blake3_derive_key(kIntentDigestContext, encode());
}

ClaimKey claim_key(const RedemptionIntent& intent) {
  ClaimKey key{};
  std::copy(intent.device.bytes.begin(), intent.device.bytes.end(), key.begin());
  // The digest fills bytes 32 to 63; claim_device depends on the device key coming first.
  ByteArray<32> d = intent.digest();
  std::copy(d.begin(), d.end(), key.begin() + 32);
  return key;
}

EntityId claim_device(const ClaimKey& claim) {
  EntityId id;
  std::copy_n(claim.begin(), id.bytes.size(), id.bytes.begin());
  return id;
}

}  // namespace zev
