// The device's statement that this entity key redeems exactly this invite
// for exactly its relations. The issuer knows a claim by the device key and
// the intent's digest.
#pragma once

#include "core/enrollment/invite_record.h"

namespace zev {

inline constexpr std::string_view kIntentDigestContext = "zev-edev membership redemption intent v1";
inline constexpr size_t kClaimKeySize = 64;

using ClaimKey = ByteArray<kClaimKeySize>;

// Byte form ("RMN1"), 69 + n bytes:
//   offset size field
//        0    4 "RMN1"
//        4   32 invite_digest
//       36   32 device
//       68    1 relation count n (1..8)
//       69    n relation wire codes, strictly increasing
struct RedemptionIntent {
  InviteDigest invite_digest{};
  EntityId device;
  RelationSet relations;

  static Result<RedemptionIntent, InviteError> for_invite(const InviteRecord& invite,
                                                          const EntityId& device);
  // SubjectMismatch, then IntentMismatch (digest, then relations).
  Result<void, InviteError> check(const InviteRecord& invite) const;

  Bytes encode() const;
  static Result<RedemptionIntent, InviteError> decode(ByteSpan bytes);
  ByteArray<32> digest() const;

  friend bool operator==(const RedemptionIntent&, const RedemptionIntent&) = default;
};

// The device key followed by the intent digest.
ClaimKey claim_key(const RedemptionIntent& intent);
// The first half of a claim key: the claiming device.
EntityId claim_device(const ClaimKey& claim);

}  // namespace zev
