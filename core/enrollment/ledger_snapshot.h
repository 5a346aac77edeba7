// The enrollment ledger's entries and their snapshot file ("RMEL"): the
// whole ledger, re-encoded and published at every change.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/enrollment/invite_record.h"
#include "core/enrollment/ledger_error.h"
#include "core/enrollment/redemption_intent.h"

namespace zev {

inline constexpr std::string_view kLedgerSnapshotContext = "zev-edev enrollment ledger snapshot v1";
inline constexpr uint16_t kLedgerSnapshotVersion = 1;
inline constexpr uint32_t kLedgerMaxEntries = 65536;
inline constexpr uint32_t kLedgerMaxPayload = 1048576;
inline constexpr uint64_t kRecoveryWindowSecs = 86400;
// The latest receipt time whose recovery end still fits in 64 bits.
inline constexpr uint64_t kLatestReceiptTime = UINT64_MAX - kRecoveryWindowSecs;

struct OfferedState {
  friend bool operator==(const OfferedState&, const OfferedState&) = default;
};
struct ClaimedState {
  ClaimKey claim{};
  uint64_t claimed_at = 0;
  bool approved = false;
  friend bool operator==(const ClaimedState&, const ClaimedState&) = default;
};
struct IssuedState {
  ClaimKey claim{};
  uint64_t claimed_at = 0;
  ReceiptId receipt_id{};
  uint64_t receipt_issued_at = 0;
  uint64_t recovery_until = 0;
  std::optional<Bytes> payload;  // the answer handed out, kept for recovery
  friend bool operator==(const IssuedState&, const IssuedState&) = default;
};
struct RevokedState {
  uint64_t revoked_at = 0;
  std::optional<ClaimKey> claim;
  friend bool operator==(const RevokedState&, const RevokedState&) = default;
};
struct DeniedState {
  ClaimKey claim{};
  uint64_t denied_at = 0;
  friend bool operator==(const DeniedState&, const DeniedState&) = default;
};

// The variant's index is the state tag of the snapshot.
using OfferState = std::variant<OfferedState, ClaimedState, IssuedState, RevokedState, DeniedState>;

// One recorded offer.
//   size          field
//   16            offer_id
//   16            nonce
//   32            invite_digest
//   32            invite_scope
//   1 [+ 32]      intended_subject: flag 0/1, key
//   8             issued_at
//   8             expires_at
//   1             approval (ApprovalMode)
//   1             state tag, then by state:
//     0 Offered   -
//     1 Claimed   claim 64, claimed_at u64, approved u8
//     2 Issued    claim 64, claimed_at u64, receipt_id 16, receipt_issued_at u64,
//                 recovery_until u64, payload flag u8 [+ u32 length, payload]
//     3 Revoked   revoked_at u64, claim flag u8 [+ claim 64]
//     4 Denied    denied_at u64, claim 64
struct LedgerEntry {
  OfferId offer_id{};
  InviteNonce nonce{};
  InviteDigest invite_digest{};
  ByteArray<32> invite_scope{};
  std::optional<EntityId> intended_subject;
  uint64_t issued_at = 0;
  uint64_t expires_at = 0;
  ApprovalMode approval = ApprovalMode::Preauthorized;
  OfferState state;

  // The claim the state carries, if any.
  const ClaimKey* claim() const;
  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

// Snapshot file, integers little-endian:
//   offset size field
//        0    4 "RMEL"
//        4    2 u16 version, 1
//        6   32 issuer
//       38    8 u64 counter (snapshots written)
//       46    4 u32 entry count n (at most 65536)
//       50  ... n entries in ledger order
//   end-32   32 BLAKE3 derive-key (kLedgerSnapshotContext) of every byte before it
struct LedgerSnapshot {
  EntityId issuer;
  uint64_t counter = 0;
  std::vector<LedgerEntry> entries;
};

// Issued payloads whose recovery window has closed by `now` are left out
// (flag 0): nobody can fetch them any more. Pass 0 to keep every payload.
Bytes encode_ledger_snapshot(const EntityId& issuer, uint64_t counter,
                             const std::vector<LedgerEntry>& entries, uint64_t now = 0);
// The same into `out`, whose capacity is kept: a ledger that writes the
// next snapshot into the last one's buffer seldom touches fresh memory.
void encode_ledger_snapshot_into(Bytes& out, const EntityId& issuer, uint64_t counter,
                                 const std::vector<LedgerEntry>& entries, uint64_t now = 0);
// Refuses anything damaged or foreign as a whole: SnapshotCorrupt,
// SnapshotVersionUnsupported, DifferentIssuer.
Result<LedgerSnapshot, EnrollmentLedgerError> decode_ledger_snapshot(ByteSpan bytes,
                                                                     const EntityId& issuer);

}  // namespace zev
