/*
 * Compares the messages of revocation store errors word for word with the text an operator sees.
 */
#include "core/org/revocation_store_error.h"

#include <gtest/gtest.h>

namespace zev {
namespace revocation_store_error_test {
namespace {

using Kind = RevocationStoreError::Kind;

TEST(RevocationStoreError, Texts) {
  // The factories fill in different parts: a bundle error carries the reason for the rejection, an
  // unsupported version its number, and with_path takes an optional detail, shown in parentheses
  // for a corrupt file and left out for a missing one.
  struct Case {
    RevocationStoreError e;
    std::string text;
  } cases[] = {
      {RevocationStoreError::bundle_rejected(OrgAuthorityError::InvalidSignature),
       "revocation bundle rejected: invalid signature"},
      {RevocationStoreError::with_path(Kind::StateFileMissing, "/d/r.json"),
       "revocation state file missing at /d/r.json; refusing to start with implicitly empty "
       "floors \u2014 run `zev-edev node adopt` to provision"},
      {RevocationStoreError::unsupported_version("/d/r.json", 2),
       "revocation state file at /d/r.json has unsupported version 2 (this build supports 1)"},
      {RevocationStoreError::with_path(Kind::StateFileCorrupt, "/d/r.json", "x at line 1"),
       "revocation state file at /d/r.json is corrupt (x at line 1); refusing to start against "
       "silently weaker floors"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

}  // namespace
}  // namespace revocation_store_error_test
}  // namespace zev
