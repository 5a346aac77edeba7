/*
 * Maps each refusal to its log name and to the coarse reason byte of the answer, and maps a raw
 * byte back to a refusal. All of it is plain lookup without shared state.
 */
#include "core/rpc/org_admission_refusal.h"

#include <array>

namespace zev {

namespace {

// The position in this table is the enum value, so a new refusal goes to the same place in both.
constexpr std::array<std::string_view, kLastOrgAdmissionRefusal + 1> kNames = {
    "NotOrgProtected",
    "MissingHeader",
    "MultipleHeaders",
    "MalformedProof",
    "StreamingUnsupported",
    "ShapeMismatch",
    "SessionBindingMismatch",
    "DeadlineExceedsPolicy",
    "ActiveCallOwned",
    "ActiveStreamCapacity",
    "Revoked",
    "ResourceExhausted",
    "MemberBindingMismatch",
    "ActingOrgMismatch",
    "UnexpectedCapabilityGrant",
    "MissingCapabilityGrant",
    "ForeignIssuer",
    "GranteeMismatch",
    "InsufficientRights",
    "CapabilityMismatch",
    "TargetNotCovered",
    "DispatcherGrantScope",
    "DispatcherGrantInvalid",
    "MembershipInvalid",
    "MembershipRevoked",
    "CapabilityGrantInvalid",
    "ProofExpired",
    "BindingInvalid",
    "ProviderAuthorityUnavailable",
    "AuthorityChanged",
    "Replay",
    "CallIdCollision",
    "ReplayCapacity",
    "PerCallerReplayCapacity",
    "PerOrganizationReplayCapacity",
    "ExternalPoolReplayCapacity",
    "ProviderPolicyRejected",
};

}  // namespace

std::string_view message(OrgAdmissionRefusal r) {
  const auto v = static_cast<size_t>(r);
  // A value past the table, such as a cast 255, reads as "unknown" instead of indexing out of
  // bounds.
  return v < kNames.size() ? kNames[v] : std::string_view("unknown");
}

uint8_t reason_byte(OrgAdmissionRefusal r) {
  switch (r) {
    case OrgAdmissionRefusal::StreamingUnsupported:
      return 1;
    case OrgAdmissionRefusal::ActiveStreamCapacity:
    case OrgAdmissionRefusal::ResourceExhausted:
    case OrgAdmissionRefusal::ProviderAuthorityUnavailable:
    case OrgAdmissionRefusal::AuthorityChanged:
    case OrgAdmissionRefusal::ReplayCapacity:
    case OrgAdmissionRefusal::PerCallerReplayCapacity:
    case OrgAdmissionRefusal::PerOrganizationReplayCapacity:
    case OrgAdmissionRefusal::ExternalPoolReplayCapacity:
      return 2;
    // A refusal without a case above lands here, so a new capacity refusal must be listed to
    // answer 2.
    default:
      return 0;
  }
}

std::optional<OrgAdmissionRefusal> org_admission_refusal_from(uint8_t v) {
  // The values run from 0 to 36 without gaps, so one bound is enough: 36 converts, 37 does not.
  if (v > kLastOrgAdmissionRefusal) return std::nullopt;
  return static_cast<OrgAdmissionRefusal>(v);
}

}  // namespace zev
