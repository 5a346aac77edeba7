/*
 * Turns ledger failures into two kinds of answer: a detailed text, and a coarse refusal code for
 * the device. Storage failures enter through from_storage, after which the kind decides which of
 * the other fields carries meaning. The mapping to refusal codes loses detail on purpose of its
 * small set: several kinds share one code, and whatever has no case of its own becomes
 * ServiceUnavailable.
 */
#include "core/enrollment/ledger_error.h"

#include "platform/hex.h"

namespace zev {

std::string_view message(ValidityError e) {
  switch (e) {
    case ValidityError::TtlInvalid:
      return "invitation TTL must be a positive whole number of seconds";
    case ValidityError::ExpiryOverflow:
      return "invitation expiry timestamp overflow";
    case ValidityError::NotYetValid:
      return "invitation is not yet valid";
    case ValidityError::HasExpired:
      return "invitation has expired";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers that
  // check enum switches can point out a missing case.
  return "invitation has expired";
}

// Uncertain durability gets its own kind so that callers can test for it without looking into the
// storage error, whose details are dropped here. Other failures keep the whole error, and
// message() passes its text on.
EnrollmentLedgerError EnrollmentLedgerError::from_storage(EnrollmentStorageError e) {
  if (e.kind == EnrollmentStorageError::Kind::DurabilityUncertain) {
    return of(Kind::DurabilityUncertain);
  }
  return {Kind::Storage, std::move(e), {}, {}};
}

std::string EnrollmentLedgerError::message() const {
  switch (kind) {
    case Kind::Storage:
      return storage.message();
    case Kind::DurabilityUncertain:
      return "enrollment ledger durability uncertain; close and reopen before use";
    case Kind::SnapshotCorrupt:
      return "enrollment ledger snapshot is corrupt";
    case Kind::SnapshotVersionUnsupported:
      return "enrollment ledger snapshot version is unsupported";
    case Kind::DifferentIssuer:
      return "enrollment ledger belongs to a different issuer";
    case Kind::LimitsInvalid:
      return "enrollment ledger limits are invalid";
    case Kind::CapacityExceeded:
      return "enrollment ledger capacity exceeded";
    case Kind::AlreadyRecorded:
      return "invitation already recorded";
    case Kind::UnknownInvitation:
      return "unknown invitation";
    case Kind::UnknownOffer:
      return "unknown offer";
    case Kind::Validity:
      // Qualified because the plain name would find this member function instead of the free one.
      return std::string(zev::message(validity));
    case Kind::NotIntendedSubject:
      return "claimant is not the intended subject";
    case Kind::BoundToDifferentClaim:
      return "invitation is bound to a different claim";
    case Kind::NotClaimed:
      return "invitation has not been claimed";
    case Kind::ApprovalRequired:
      return "invitation claim requires approval";
    case Kind::NotPendingApproval:
      return "invitation claim is not pending approval";
    case Kind::InvitationRevoked:
      return "invitation was revoked";
    case Kind::ClaimDenied:
      return "invitation claim was denied";
    case Kind::AlreadyIssued:
      // The one text with data in it: the 16-byte receipt id appears as 32 hex digits.
      return "invitation already issued as receipt " + hex_encode(receipt_id);
    case Kind::NotIssued:
      return "invitation has not been issued";
    case Kind::RecoveryClosed:
      return "receipt recovery window is closed";
    case Kind::PayloadSizeInvalid:
      return "receipt payload size is invalid";
    case Kind::CounterOverflow:
      return "enrollment ledger counter overflow";
    case Kind::CsprngUnavailable:
      return "CSPRNG unavailable";
  }
  return "enrollment ledger snapshot is corrupt";
}

std::string_view message(EnrollmentRefusal r) {
  switch (r) {
    case EnrollmentRefusal::InvalidProof: return "invitation or proof is invalid";
    case EnrollmentRefusal::Expired: return "invitation has expired";
    case EnrollmentRefusal::BoundToAnotherClaim: return "invitation is bound to another claim";
    case EnrollmentRefusal::Revoked: return "invitation or device has been revoked";
    case EnrollmentRefusal::Denied: return "claim was denied";
    case EnrollmentRefusal::RecoveryWindowClosed: return "receipt recovery window is closed";
    case EnrollmentRefusal::ServiceUnavailable: return "enrollment service unavailable";
  }
  return "enrollment service unavailable";
}

// Adding a kind without a case here compiles and answers ServiceUnavailable, so a kind the device
// should tell apart needs its own line.
EnrollmentRefusal EnrollmentLedgerError::refusal_code() const {
  switch (kind) {
    case Kind::UnknownInvitation:
      return EnrollmentRefusal::InvalidProof;
    case Kind::Validity:
      // A not yet valid invite is also answered as Expired, while TtlInvalid and ExpiryOverflow
      // become ServiceUnavailable.
      return validity == ValidityError::NotYetValid || validity == ValidityError::HasExpired
                 ? EnrollmentRefusal::Expired
                 : EnrollmentRefusal::ServiceUnavailable;
    case Kind::NotIntendedSubject:
    case Kind::BoundToDifferentClaim:
      return EnrollmentRefusal::BoundToAnotherClaim;
    case Kind::InvitationRevoked:
      return EnrollmentRefusal::Revoked;
    case Kind::ClaimDenied:
      return EnrollmentRefusal::Denied;
    case Kind::RecoveryClosed:
      return EnrollmentRefusal::RecoveryWindowClosed;
    default:
      return EnrollmentRefusal::ServiceUnavailable;
  }
}

}  // namespace zev
