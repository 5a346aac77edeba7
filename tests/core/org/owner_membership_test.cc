/*
 * Checks a node's owner membership in two stages. check_owner_membership looks at structure:
 * version, declared org, member and signature. verify_owner_membership_at adds the clock, the skew
 * tolerance and the revocation floors. Cases start from the valid config() and spoil one thing, or
 * two where the order of the checks matters.
 */
#include "core/org/owner_membership.h"

#include <gtest/gtest.h>

#include "core/org/org_support.h"

namespace zev {
namespace {

using testing::kOrgNow;
using Kind = NodeAuthorityError::Kind;

// Org 1 certifies member 3 for 1000 seconds from kOrgNow, and the config declares that same org as
// owner. Both tests pass member 3 as the local node.
NodeAuthorityConfig config(uint32_t generation = 4, uint64_t skew = 300) {
  auto cert = OrgMembershipCert::issue_at(testing::org_key(1), testing::org_member(3), generation,
                                          1000, kOrgNow);
  EXPECT_TRUE(cert.ok());
  return NodeAuthorityConfig{1, cert->org_id, *cert, skew};
}

TEST(OwnerMembership, StructuralChecksInOrder) {
  const EntityId me = testing::org_member(3);
  // Cases with two faults fix the order of checks. Version 2 with a cleared org reports the
  // version, and a changed member with a cleared org reports the org. Changing the member also
  // breaks the signature, yet MemberMismatch is expected, so the signature comes after the member
  // check.
  struct Case {
    const char* name;
    void (*edit)(NodeAuthorityConfig&);
    Kind want;
  } cases[] = {
      {"version 2", [](NodeAuthorityConfig& c) { c.version = 2; c.owner_org = {}; },
       Kind::UnsupportedVersion},
      {"declared org differs", [](NodeAuthorityConfig& c) { c.owner_org[0] ^= 1; },
       Kind::OwnerOrgMismatch},
      {"other member",
       [](NodeAuthorityConfig& c) { c.owner_cert.member_entity_id[0] ^= 1; c.owner_org = {}; },
       Kind::OwnerOrgMismatch},
      {"other member, same org",
       [](NodeAuthorityConfig& c) { c.owner_cert.member_entity_id[0] ^= 1; },
       Kind::MemberMismatch},
      {"bad signature", [](NodeAuthorityConfig& c) { c.owner_cert.generation ^= 1; },
       Kind::CertificateInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each edit works on a fresh config, so faults do not add up.
    NodeAuthorityConfig cfg = config();
    c.edit(cfg);
    auto r = check_owner_membership(cfg, me);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.want);
  }
  EXPECT_TRUE(check_owner_membership(config(), me).ok());
  // An unsupported version is reported even when the org and certificate are left at their
  // defaults.
  auto v = check_owner_membership(NodeAuthorityConfig{2, {}, {}, 0}, me);
  EXPECT_EQ(v.error().message(),
            "authority file owner-membership.json has unsupported version 2");
}

TEST(OwnerMembership, ClockSkewAndFloors) {
  const EntityId me = testing::org_member(3);
  const OrgId org = testing::org_key(1).org_id();
  const OrgId other = testing::org_key(2).org_id();
  struct Case {
    const char* name;
    uint64_t skew;
    uint64_t now;
    FloorMap floors;
    std::string want;  // "ok" or the message
  } cases[] = {
      {"skew 300 early edge", 300, kOrgNow - 300, {}, "ok"},
      {"one second before", 300, kOrgNow - 301, {}, "owner certificate invalid: certificate not yet valid"},
      {"late edge", 300, kOrgNow + 1299, {}, "ok"},
      {"expired", 300, kOrgNow + 1300, {}, "owner certificate invalid: certificate expired"},
      {"skew 301", 301, kOrgNow,
       {}, "owner certificate invalid: clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS"},
      {"floor equal", 0, kOrgNow, {{{org, me}, 4}}, "ok"},
      {"floor above", 0, kOrgNow, {{{org, me}, 5}},
       "owner certificate generation 4 is below the persisted revocation floor 5"},
      {"another org's floor", 0, kOrgNow, {{{other, me}, 9}}, "ok"},
  };
  // The certificate ends at kOrgNow + 1000, so skew 300 accepts + 1299 and refuses + 1300. Skew
  // 301 is refused even at a time inside the window. Generation 4 meets a floor of 4 but not 5,
  // and a floor of 9 under another org has no effect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_owner_membership_at(config(4, c.skew), me, &c.floors, c.now);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().message(), c.want);
  }
  // A null floor map means there are no floors to compare, not an error.
  EXPECT_TRUE(verify_owner_membership_at(config(4, 0), me, nullptr, kOrgNow).ok());
}

}  // namespace
}  // namespace zev
