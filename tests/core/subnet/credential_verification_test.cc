/*
 * Checks which subnet credentials verification accepts and which error it names for the rest, for
 * grants signed straight by a root key and for leaves signed by an issuer that a root key has
 * delegated. The fixture builds credentials from fixed keys around a fixed clock, and holds the
 * configuration and floor state that verification reads. Tests change that state and verify again,
 * so the statements inside a test depend on their order. Floors raised through signed facts are
 * checked both by their effect on credentials and by querying the floor state directly.
 */
#include "core/subnet/credential_verification.h"

#include <gtest/gtest.h>

#include <string>

#include "core/subnet/admission_leg.h"
#include "core/subnet/subnet_support.h"

namespace zev {
namespace {

using testing::kSubnetNow;
using testing::subnet;
using testing::subnet_key;

// Authority 1 (its own root key), delegated issuer 2, subject 3; epoch 4.
class CredentialVerification : public ::testing::Test {
 protected:
  // The same key is entered twice because naming an authority and listing its root keys are
  // separate settings; RootDirect changes them one at a time.
  CredentialVerification() {
    config_.authority = authority_.entity_id().bytes;
    config_.roots = {authority_.entity_id().bytes};
    config_.grant_lifetime = kMaxSubnetGrantTtlSecs;
  }

  // The grant names authority_ whoever signs it, so another signer gives a well-signed grant whose
  // signer is not a root key.
  SubnetGrant grant(const EntityKeypair& signer, SubnetId scope, uint8_t rights,
                    uint32_t generation, uint64_t nb, uint64_t na) {
    SubnetGrant g = *SubnetGrant::issue(signer, authority_.entity_id(), scope, 4, subject_, rights,
                                        generation, nb, 1);
    // The signature made by issue covers the old window, so the message is signed again; otherwise
    // cases meant to pass would fail on their signature.
    g.not_after = na;  // any window, re-signed
    g.signature = signer.sign(g.signing_message());
    return g;
  }
  SubnetCredentialSet direct(uint64_t nb = kSubnetNow - 100, uint64_t na = kSubnetNow + 100,
                             uint32_t generation = 5, SubnetId scope = subnet(3, 7, 2)) {
    return {grant(authority_, scope, kSubnetRightAttach, generation, nb, na)};
  }
  // The default grant runs from now - 1000 to now + 1000 and the default leaf from now - 100 to
  // now + 100, one level deeper in scope. With 900 s to spare on both sides, a case can override
  // one argument and break one rule.
  SubnetIssuerGrant issuer_grant(SubnetId scope = subnet(3, 7), uint8_t max_rights = 1,
                                 uint64_t nb = kSubnetNow - 1000, uint64_t na = kSubnetNow + 1000,
                                 uint32_t generation = 5) {
    SubnetIssuerGrant g = *SubnetIssuerGrant::issue(authority_, authority_.entity_id(), scope, 4,
                                                    issuer_.entity_id(), max_rights, generation,
                                                    nb, 1);
    g.not_after = na;
    g.signature = authority_.sign(g.signing_message());
    return g;
  }
  SubnetCredentialSet delegated(SubnetIssuerGrant g, SubnetId leaf_scope = subnet(3, 7, 2),
                                uint8_t rights = 1, uint64_t nb = kSubnetNow - 100,
                                uint64_t na = kSubnetNow + 100, uint32_t generation = 5) {
    return {DelegatedCredential{g, grant(issuer_, leaf_scope, rights, generation, nb, na)}};
  }
  // Reduces the result to "ok" or the error's name so that outcomes compare as text. It reads
  // config_ and floors_ as they stand at the call.
  std::string verify(const SubnetCredentialSet& set) {
    auto r = verify_subnet_credential(set, subject_, config_, 4, floors_, kSubnetNow);
    return r.ok() ? "ok" : std::string(subnet_error_name(r.error()));
  }
  void revocation_floor(SubnetId scope, uint32_t floor) {
    // The revision goes 1, 2 and so on, so a second floor in a test is not taken for a repeat of
    // the first. A failed ASSERT here leaves just this helper; the calling test runs on.
    auto f = *sign_revocation_floor_fact(authority_, authority_.entity_id(), scope, 4, floor,
                                         ++revision_, kSubnetNow);
    ASSERT_TRUE(apply_revocation_floor(floors_, f, config_).ok());
  }

  EntityKeypair authority_ = subnet_key(1);
  EntityKeypair issuer_ = subnet_key(2);
  EntityId subject_ = subnet_key(3).entity_id();
  SubnetAuthorityConfig config_;
  SubnetFloorState floors_;
  uint64_t revision_ = 0;
};

TEST_F(CredentialVerification, VerifiedFields) {
  // Floor 2 is below the credential's generation 5, so it revokes nothing, but accepting it
  // accounts for the auth_epoch of 1 expected below.
  revocation_floor(subnet(3), 2);
  const SubnetCredentialSet set = delegated(issuer_grant());
  auto v = verify_subnet_credential(set, subject_, config_, 4, floors_, kSubnetNow);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->authority, authority_.entity_id());
  EXPECT_EQ(v->subject, subject_);
  EXPECT_EQ(v->credential_digest, credential_set_digest(set));
  // This is the leaf's end, not the issuer grant's at now + 1000; the scope below is the leaf's
  // too.
  EXPECT_EQ(v->not_after, kSubnetNow + 100);
  EXPECT_EQ(v->auth_epoch, 1u);
  EXPECT_EQ(v->scope, subnet(3, 7, 2));
  EXPECT_EQ(v->topology_epoch, 4u);
  EXPECT_EQ(v->generation, 5u);
  EXPECT_EQ(v->rights, kSubnetRightAttach);
}

TEST_F(CredentialVerification, RootDirect) {
  EXPECT_EQ(verify(direct()), "ok");
  // Around now = 1,000,000 with 60 s of slack.
  EXPECT_EQ(verify(direct(1'000'060, 1'000'100)), "ok");
  // A start may lie up to 60 s ahead of now; 61 s is too far.
  EXPECT_EQ(verify(direct(1'000'061, 1'000'100)), "not_yet_valid");
  EXPECT_EQ(verify(direct(30, 999'941)), "ok");
  // The slack on the end excludes its last second: 999,941 + 60 is still past now, while 999,940 +
  // 60 equals now and counts as expired.
  EXPECT_EQ(verify(direct(30, 999'940)), "expired");
  EXPECT_EQ(verify(direct(kSubnetNow - 100, kSubnetNow - 100 + kMaxSubnetGrantTtlSecs)), "ok");
  // From now - 100 to now - 99 + max is max + 1 seconds; a window of exactly the maximum passes
  // above.
  EXPECT_EQ(verify(direct(kSubnetNow - 100, kSubnetNow - 99 + kMaxSubnetGrantTtlSecs)),
            "lifetime_too_wide");
  // A configured limit below the maximum is enforced as well: now - 50 to now + 51 lasts 101 s.
  config_.grant_lifetime = 100;
  EXPECT_EQ(verify(direct(kSubnetNow - 50, kSubnetNow + 51)), "lifetime_too_wide");
  // The default window of direct() lasts 200 s, so a limit left at 100 would change the errors
  // expected below.
  config_.grant_lifetime = kMaxSubnetGrantTtlSecs;

  // Signed correctly by key 2, but presented without the issuer grant that would tie that key to a
  // root.
  SubnetCredentialSet by_issuer{grant(issuer_, subnet(3, 7), 1, 5, kSubnetNow - 1,
                                      kSubnetNow + 1)};
  EXPECT_EQ(verify(by_issuer), "issuer_not_authorized");
  SubnetCredentialSet forged = direct();
  // Changed without signing again. The signer is still a listed root, so the refusal is about the
  // signature and not the issuer.
  std::get<SubnetGrant>(forged.value).generation = 9;
  EXPECT_EQ(verify(forged), "invalid_signature");
  // Called directly, since verify() fixes the subject and topology epoch 4.
  auto other_subject = verify_subnet_credential(direct(), subnet_key(4).entity_id(), config_, 4,
                                                floors_, kSubnetNow);
  EXPECT_EQ(other_subject.error(), SubnetError::WrongSubject);
  auto other_epoch = verify_subnet_credential(direct(), subject_, config_, 5, floors_, kSubnetNow);
  EXPECT_EQ(other_epoch.error(), SubnetError::WrongTopologyEpoch);

  // The authority's own key is no root unless listed.
  config_.roots = {subnet_key(9).entity_id().bytes};
  EXPECT_EQ(verify(direct()), "issuer_not_authorized");
  config_.roots.clear();
  // An empty root list is its own error, distinct from a list that lacks the signer.
  EXPECT_EQ(verify(direct()), "unknown_authority");
  config_.authority = subnet_key(9).entity_id().bytes;
  // The roots are still empty here, so the mismatched authority is reported ahead of the missing
  // roots.
  EXPECT_EQ(verify(direct()), "wrong_authority");
}

TEST_F(CredentialVerification, Delegated) {
  // A leaf must stay inside its grant in scope, rights and window, and here the 60 s slack does
  // not apply: one second past either end of the grant is a broadening. An overlong grant counts
  // against the issuer, giving issuer_not_authorized where an overlong direct grant gives
  // lifetime_too_wide. In "grant ended" the leaf ends a second before the grant, so it passes the
  // nesting rule and fails on time.
  const struct {
    const char* name;
    SubnetCredentialSet set;
    std::string want;
  } cases[] = {
      {"within", delegated(issuer_grant()), "ok"},
      {"same scope", delegated(issuer_grant(), subnet(3, 7)), "ok"},
      {"global grant", delegated(issuer_grant(SubnetId{0}), subnet(9, 9)), "ok"},
      {"sibling scope", delegated(issuer_grant(), subnet(3, 8)), "scope_not_ancestor"},
      {"route under attach", delegated(issuer_grant(), subnet(3, 7), kSubnetRightRoute),
       "issuer_attenuation_broadened"},
      {"leaf ends after grant",
       delegated(issuer_grant(subnet(3, 7), 1, kSubnetNow - 1000, kSubnetNow + 100), subnet(3, 7),
                 1, kSubnetNow - 100, kSubnetNow + 101),
       "issuer_attenuation_broadened"},
      {"leaf starts before grant",
       delegated(issuer_grant(subnet(3, 7), 1, kSubnetNow - 100), subnet(3, 7), 1,
                 kSubnetNow - 101),
       "issuer_attenuation_broadened"},
      {"grant of exactly 30 days",
       delegated(issuer_grant(subnet(3, 7), 1, kSubnetNow - 1000,
                              kSubnetNow - 1000 + kMaxSubnetGrantTtlSecs)),
       "ok"},
      {"grant of 30 days and a second",
       delegated(issuer_grant(subnet(3, 7), 1, kSubnetNow - 1000,
                              kSubnetNow - 999 + kMaxSubnetGrantTtlSecs)),
       "issuer_not_authorized"},
      {"grant ended",
       delegated(issuer_grant(subnet(3, 7), 1, kSubnetNow - 1000, kSubnetNow - 60), subnet(3, 7),
                 1, kSubnetNow - 100, kSubnetNow - 61),
       "expired"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.set), c.want) << c.name;

  // A leaf signed by another key than the grant's issuer.
  SubnetCredentialSet swapped = delegated(issuer_grant());
  auto& d = std::get<DelegatedCredential>(swapped.value);
  // The new leaf's own signature is good; what fails is that key 8 is not the issuer the grant
  // names.
  d.leaf = grant(subnet_key(8), subnet(3, 7), 1, 5, kSubnetNow - 1, kSubnetNow + 1);
  EXPECT_EQ(verify(swapped), "issuer_not_authorized");
  // A grant not signed by a root key.
  SubnetCredentialSet forged = delegated(issuer_grant());
  // Raising the rights after signing breaks the root's signature on the grant, and that is
  // reported as an issuer problem, not as invalid_signature.
  std::get<DelegatedCredential>(forged.value).grant.max_rights = 7;
  EXPECT_EQ(verify(forged), "issuer_not_authorized");
  // An unparsable root key is skipped, a later one still verifies.
  ByteArray<32> not_a_point;
  not_a_point.fill(0xff);
  // The bad key comes first so that verification has to get past it to reach the good one.
  config_.roots = {not_a_point, authority_.entity_id().bytes};
  EXPECT_EQ(verify(delegated(issuer_grant())), "ok");
}

TEST_F(CredentialVerification, RevocationFloors) {
  // A floor is the lowest generation still accepted, and it reaches down to scopes below its own:
  // set on subnet(3), it refuses generation 4 and accepts 5 at subnet(3, 7, 2).
  revocation_floor(subnet(3), 5);
  EXPECT_EQ(verify(direct(kSubnetNow - 1, kSubnetNow + 1, 4)), "revoked");
  EXPECT_EQ(verify(direct(kSubnetNow - 1, kSubnetNow + 1, 5)), "ok");
  // The issuer grant's generation is held to its own scope's floor.
  EXPECT_EQ(verify(delegated(issuer_grant(subnet(3, 7), 1, kSubnetNow - 1000, kSubnetNow + 1000,
                                          4))),
            "revoked");
  EXPECT_EQ(effective_generation_floor(floors_, config_.authority, 4, subnet(3, 7, 2)), 5u);
  // A floor does not spread to a sibling scope or, on the next line, to another topology epoch;
  // both read as 0.
  EXPECT_EQ(effective_generation_floor(floors_, config_.authority, 4, subnet(4)), 0u);
  EXPECT_EQ(effective_generation_floor(floors_, config_.authority, 5, subnet(3)), 0u);
  // Scope 0 lies above all the others, so branches 4 and 9, which had no floor of their own, now
  // have 7.
  revocation_floor(SubnetId{0}, 7);
  EXPECT_EQ(effective_generation_floor(floors_, config_.authority, 4, subnet(4, 1)), 7u);
  EXPECT_EQ(verify(direct(kSubnetNow - 1, kSubnetNow + 1, 6, subnet(9))), "revoked");
}

TEST_F(CredentialVerification, SubjectFloors) {
  const ByteArray<32>& a = config_.authority;
  // With no floor recorded, even a delegated credential of generation 0 stands.
  EXPECT_FALSE(subject_floor_revokes(floors_, a, 4, subject_, subnet(3, 7), 1, 0, true));
  auto f = *sign_subject_floor_fact(authority_, authority_.entity_id(), subnet(3), 4, subject_,
                                    kSubnetRightAttach, 3, 1, kSubnetNow);
  ASSERT_TRUE(apply_subject_floor(floors_, f, config_).ok());
  // The floor is 3 for the attach right under subnet(3). A direct credential is revoked below it,
  // a delegated one whatever its generation. One shared right is enough: rights 3 include attach
  // and are caught, route alone is not.
  const struct {
    const char* name;
    SubnetId scope;
    uint8_t rights;
    uint32_t generation;
    bool delegated;
    bool revoked;
  } cases[] = {
      {"direct at the floor", subnet(3, 7), 1, 3, false, false},
      {"direct below", subnet(3, 7), 1, 2, false, true},
      {"delegated at any generation", subnet(3, 7), 1, 99, true, true},
      {"route only", subnet(3, 7), kSubnetRightRoute, 0, true, false},
      {"attach and route", subnet(3, 7), 3, 0, true, true},
      {"other branch", subnet(4, 7), 1, 0, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subject_floor_revokes(floors_, a, 4, subject_, c.scope, c.rights, c.generation,
                                    c.delegated),
              c.revoked)
        << c.name;
  }
  // Same arguments as a revoked credential except for the subject, so the subject alone makes the
  // difference.
  EXPECT_FALSE(subject_floor_revokes(floors_, a, 4, subnet_key(4).entity_id(), subnet(3, 7), 1, 0,
                                     true));
}

}  // namespace
}  // namespace zev
