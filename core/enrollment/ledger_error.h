// Why an enrollment ledger operation failed, and how a redemption path
// answers the device for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/identity/enrollment_store.h"
#include "platform/bytes.h"

namespace zev {

using ReceiptId = ByteArray<16>;
using OfferId = ByteArray<16>;

enum class ValidityError : uint8_t { TtlInvalid, ExpiryOverflow, NotYetValid, HasExpired };
std::string_view message(ValidityError e);

// The device-facing refusal codes of an enrollment answer.
enum class EnrollmentRefusal : uint8_t {
  InvalidProof = 1,
  Expired = 2,
  BoundToAnotherClaim = 3,
  Revoked = 4,
  Denied = 5,
  RecoveryWindowClosed = 6,
  ServiceUnavailable = 7,
};
std::string_view message(EnrollmentRefusal r);

struct EnrollmentLedgerError {
  enum class Kind : uint8_t {
    Storage,
    DurabilityUncertain,
    SnapshotCorrupt,
    SnapshotVersionUnsupported,
    DifferentIssuer,
    LimitsInvalid,
    CapacityExceeded,
    AlreadyRecorded,
    UnknownInvitation,
    UnknownOffer,
    Validity,
    NotIntendedSubject,
    BoundToDifferentClaim,
    NotClaimed,
    ApprovalRequired,
    NotPendingApproval,
    InvitationRevoked,
    ClaimDenied,
    AlreadyIssued,
    NotIssued,
    RecoveryClosed,
    PayloadSizeInvalid,
    CounterOverflow,
    CsprngUnavailable,
  };
  Kind kind = Kind::SnapshotCorrupt;
  EnrollmentStorageError storage;                      // Storage
  ValidityError validity = ValidityError::HasExpired;  // Validity
  ReceiptId receipt_id{};                              // AlreadyIssued

  static EnrollmentLedgerError of(Kind k) { return {k, {}, {}, {}}; }
  // A store failure: uncertain durability is the ledger's own kind.
  static EnrollmentLedgerError from_storage(EnrollmentStorageError e);
  static EnrollmentLedgerError invalid(ValidityError v) { return {Kind::Validity, {}, v, {}}; }
  static EnrollmentLedgerError already_issued(const ReceiptId& id) {
    return {Kind::AlreadyIssued, {}, {}, id};
  }

  std::string message() const;
  EnrollmentRefusal refusal_code() const;
};

}  // namespace zev
