// The issuer's signed statement that it accepted a device's claim on an
// invite. It travels in the credential bundle, where the device compares it
// with the invite and intent it holds.
#pragma once

#include <string>

#include "core/enrollment/redemption_intent.h"

namespace zev {

inline constexpr std::string_view kReceiptSigningLabel = "zev-edev membership receipt v1";

struct ReceiptError {
  enum class Kind : uint8_t { Malformed, BadSignature };
  Kind kind = Kind::Malformed;
  std::string reason;  // Malformed: which part broke

  // The reason itself, or "membership receipt signature is invalid".
  std::string message() const;
  friend bool operator==(const ReceiptError&, const ReceiptError&) = default;
};

// Byte form ("RMP1"), 221 + n bytes, integers little-endian:
//   offset size field
//        0    4 "RMP1"
//        4   32 issuer
//       36   32 subject
//       68   32 invite_digest
//      100   32 intent_digest
//      132   16 trust_domain_id
//      148    1 relation count n
//      149    n relation wire codes
//  149 + n    8 issued_at
//  157 + n   64 Ed25519 signature by issuer over kReceiptSigningLabel and
//               the bytes before it
struct MembershipReceipt {
  EntityId issuer;
  EntityId subject;
  InviteDigest invite_digest{};
  ByteArray<32> intent_digest{};
  TrustDomainId trust_domain_id{};
  RelationSet relations;
  uint64_t issued_at = 0;
  Signature signature{};
  Bytes raw;

  // `issuer` must hold its secret.
  static Bytes issue(const EntityKeypair& issuer, const InviteRecord& invite,
                     const RedemptionIntent& intent, uint64_t now_unix);
  // Well formed and signed by the key it names; whether that is the expected
  // key is the bundle check's question.
  static Result<MembershipReceipt, ReceiptError> decode(ByteSpan bytes);
};

}  // namespace zev
