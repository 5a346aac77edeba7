// Why org admission, or the opening of an admitted call, refused a call.
// The values are what a status-9 answer's reason byte is chosen from and
// what the serve loop logs by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zev {

enum class OrgAdmissionRefusal : uint8_t {
  NotOrgProtected = 0,
  MissingHeader = 1,
  MultipleHeaders = 2,
  MalformedProof = 3,
  StreamingUnsupported = 4,
  ShapeMismatch = 5,
  SessionBindingMismatch = 6,
  DeadlineExceedsPolicy = 7,
  ActiveCallOwned = 8,
  ActiveStreamCapacity = 9,
  Revoked = 10,
  ResourceExhausted = 11,
  MemberBindingMismatch = 12,
  ActingOrgMismatch = 13,
  UnexpectedCapabilityGrant = 14,
  MissingCapabilityGrant = 15,
  ForeignIssuer = 16,
  GranteeMismatch = 17,
  InsufficientRights = 18,
  CapabilityMismatch = 19,
  TargetNotCovered = 20,
  DispatcherGrantScope = 21,
  DispatcherGrantInvalid = 22,
  MembershipInvalid = 23,
  MembershipRevoked = 24,
  CapabilityGrantInvalid = 25,
  ProofExpired = 26,
  BindingInvalid = 27,
  ProviderAuthorityUnavailable = 28,
  AuthorityChanged = 29,
  Replay = 30,
  CallIdCollision = 31,
  ReplayCapacity = 32,
  PerCallerReplayCapacity = 33,
  PerOrganizationReplayCapacity = 34,
  ExternalPoolReplayCapacity = 35,
  ProviderPolicyRejected = 36,
};

inline constexpr uint8_t kLastOrgAdmissionRefusal = 36;
// What admission answers for a peer whose failed-admission budget is spent;
// no refusal value.
inline constexpr uint8_t kAdmissionThrottled = 255;

// The name it is logged under, e.g. "ActiveStreamCapacity".
std::string_view message(OrgAdmissionRefusal r);
// 1 for StreamingUnsupported, 2 for the capacity and availability refusals
// and AuthorityChanged, 0 otherwise.
uint8_t reason_byte(OrgAdmissionRefusal r);
inline constexpr uint8_t kThrottledReasonByte = 2;
// The refusal of a value, when it is one.
std::optional<OrgAdmissionRefusal> org_admission_refusal_from(uint8_t v);

}  // namespace zev
