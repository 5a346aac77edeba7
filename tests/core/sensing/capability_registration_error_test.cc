/*
 * Checks that a refusal's text includes the details its kind needs, such as node ids or a nested
 * constraint error, and that a kind without details has a fixed sentence.
 */
#include "core/sensing/capability_registration_error.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(CapabilityRegistrationError, TextsNameTheRefusal) {
  CapabilityRegistrationError consumer = CapabilityRegistrationError::of(
      CapabilityRegistrationError::Kind::ConsumerNotOrigin);
  // Both ids print in hex without padding, so 0xab stays two digits long next to 0x1f00.
  consumer.consumer = 0xab;
  consumer.origin = 0x1f00;
  EXPECT_EQ(consumer.message(), "frame consumer 0xab is not the authenticated routed origin 0x1f00");
  CapabilityRegistrationError constraints = CapabilityRegistrationError::of(
      CapabilityRegistrationError::Kind::Constraints);
  constraints.constraints = {SensingConstraintsError::Kind::DuplicateKey, 0};
  EXPECT_EQ(constraints.message(), "constraint intake refused: duplicate constraint key");
  EXPECT_EQ(CapabilityRegistrationError::of(CapabilityRegistrationError::Kind::NoBranchAdmitted).message(),
            "every resolved branch refused the registration \u2014 interest not admitted");
}

}  // namespace
}  // namespace zev
