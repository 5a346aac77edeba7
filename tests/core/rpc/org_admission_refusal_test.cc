/*
 * Pins the numeric value, name and reason byte of each organization admission refusal. The table
 * goes through conversion from the raw byte, then through the name and reason lookups, so a
 * renumbered or renamed refusal fails here. Most refusals share reason byte 0; streaming has 1,
 * and shortage or changed-authority cases have 2.
 */
#include "core/rpc/org_admission_refusal.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(OrgAdmissionRefusal, EveryValueWithItsNameAndReasonByte) {
  struct Case {
    uint8_t value;
    const char* name;
    uint8_t reason;
  };
  const Case cases[] = {
      {0, "NotOrgProtected", 0},
      {1, "MissingHeader", 0},
      {2, "MultipleHeaders", 0},
      {3, "MalformedProof", 0},
      {4, "StreamingUnsupported", 1},
      {5, "ShapeMismatch", 0},
      {6, "SessionBindingMismatch", 0},
      {7, "DeadlineExceedsPolicy", 0},
      {8, "ActiveCallOwned", 0},
      {9, "ActiveStreamCapacity", 2},
      {10, "Revoked", 0},
      {11, "ResourceExhausted", 2},
      {12, "MemberBindingMismatch", 0},
      {13, "ActingOrgMismatch", 0},
      {14, "UnexpectedCapabilityGrant", 0},
      {15, "MissingCapabilityGrant", 0},
      {16, "ForeignIssuer", 0},
      {17, "GranteeMismatch", 0},
      {18, "InsufficientRights", 0},
      {19, "CapabilityMismatch", 0},
      {20, "TargetNotCovered", 0},
      {21, "DispatcherGrantScope", 0},
      {22, "DispatcherGrantInvalid", 0},
      {23, "MembershipInvalid", 0},
      {24, "MembershipRevoked", 0},
      {25, "CapabilityGrantInvalid", 0},
      {26, "ProofExpired", 0},
      {27, "BindingInvalid", 0},
      {28, "ProviderAuthorityUnavailable", 2},
      {29, "AuthorityChanged", 2},
      {30, "Replay", 0},
      {31, "CallIdCollision", 0},
      {32, "ReplayCapacity", 2},
      {33, "PerCallerReplayCapacity", 2},
      {34, "PerOrganizationReplayCapacity", 2},
      {35, "ExternalPoolReplayCapacity", 2},
      {36, "ProviderPolicyRejected", 0},
  };
  // Values start at 0, so a last value of 36 needs 37 rows. A refusal added at the end without a
  // row here stops the test.
  ASSERT_EQ(std::size(cases), size_t{kLastOrgAdmissionRefusal} + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = org_admission_refusal_from(c.value);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(message(*r), c.name);
    EXPECT_EQ(reason_byte(*r), c.reason);
  }
  EXPECT_FALSE(org_admission_refusal_from(37).has_value());
  // Throttling has its own code outside the refusal range, so it must not convert, yet it shares
  // reason byte 2 with the capacity refusals.
  EXPECT_FALSE(org_admission_refusal_from(kAdmissionThrottled).has_value());
  EXPECT_EQ(kThrottledReasonByte, 2);
}

}  // namespace
}  // namespace zev
