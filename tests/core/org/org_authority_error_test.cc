/*
 * Pins the number and the exact text of a sample of OrgAuthorityError values, so that neither can
 * change unnoticed.
 */
#include "core/org/org_authority_error.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(OrgAuthorityError, TextsAndCodes) {
  // The codes are written out instead of being read from the enum, so renumbering the enumerators
  // fails here. The grant tests compare verdicts with the same numbers, such as 15 for a foreign
  // owner target.
  struct Case {
    OrgAuthorityError e;
    int code;
    const char* text;
  } cases[] = {
      {OrgAuthorityError::InvalidWireFormat, 0, "invalid wire format"},
      {OrgAuthorityError::TtlZero, 3, "certificate TTL is zero"},
      {OrgAuthorityError::WindowReversed, 5,
       "certificate validity window is zero or reversed (not_after <= not_before)"},
      {OrgAuthorityError::TooManyFloors, 9,
       "revocation bundle exceeds MAX_REVOCATION_FLOORS_PER_BUNDLE"},
      {OrgAuthorityError::DiscoverBindingMismatch, 12,
       "grant violates rights \u2287 DISCOVER \u21d4 discovery binding present"},
      {OrgAuthorityError::AnyOwnedByForeignOrg, 15,
       "grant AnyNodeOwnedBy target org is not the issuer org (permanently unusable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<int>(c.e), c.code);
    EXPECT_EQ(message(c.e), c.text);
  }
}

}  // namespace
}  // namespace zev
