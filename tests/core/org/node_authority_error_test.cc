/*
 * Checks the exact wording of authority errors by comparing whole messages, not fragments. Each
 * error comes from the factory that fits its kind and takes a path, two orgs, two entities, a file
 * mode or an error of the revocation store; message() then renders it.
 */
#include "core/org/node_authority_error.h"

#include <gtest/gtest.h>

#include "core/org/org_support.h"

namespace zev {
namespace node_authority_error_test {
namespace {

using Kind = NodeAuthorityError::Kind;

TEST(NodeAuthorityError, Texts) {
  OrgId a{}, b{};
  a.fill(0xaa);
  b.fill(0x0b);
  const std::string ha(64, 'a');
  // A byte prints as two lowercase digits and keeps its leading zero: 0x0b becomes 0b, so 32 bytes
  // make 64 characters. A formatter that dropped the zero would fail here.
  const std::string hb = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "0b";
    return s;
  }();
  // Org ids are expected in full, entity ids cut to 16 digits. The mode 0100640 has file type bits
  // above the permissions, and the text must show just 0o640.
  struct Case {
    NodeAuthorityError e;
    std::string text;
  } cases[] = {
      {NodeAuthorityError::at_path(Kind::FileMissing, "/d/owner-membership.json"),
       "authority file missing: /d/owner-membership.json; run `zev-edev node adopt` to "
       "provision"},
      {NodeAuthorityError::at_path(Kind::FileCorrupt, "owner-audience.key",
                                   "expected exactly 97 bytes, found 96"),
       "authority file corrupt: owner-audience.key (expected exactly 97 bytes, found 96)"},
      {NodeAuthorityError::orgs(Kind::AudienceOrgMismatch, a, b),
       "the supplied org audience belongs to org " + ha +
           ", not to the adopted                  membership's org " + hb},
      {NodeAuthorityError::member_mismatch(testing::org_member(1), EntityId()),
       "owner certificate names 8a88e3dd7409f195..., but this node is 0000000000000000..."},
      {NodeAuthorityError::permissive_mode("/d/owner-audience.key", 0100640),
       "owner audience key /d/owner-audience.key has permissive mode 0o640 (group/other "
       "readable); tighten to 0600 \u2014 refusing to treat a possibly-disclosed audience key as "
       "installed"},
      {NodeAuthorityError::from(RevocationStoreError::with_path(
           RevocationStoreError::Kind::StateIo, "/d/revocation-state.json", "boom")),
       "revocation state I/O at /d/revocation-state.json: boom"},
      {NodeAuthorityError::of(Kind::NoInstalledAuthority),
       "owner-cert emission requires an installed node authority; run `zev-edev node adopt` and "
       "configure the authority directory first"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

}  // namespace
}  // namespace node_authority_error_test
}  // namespace zev
