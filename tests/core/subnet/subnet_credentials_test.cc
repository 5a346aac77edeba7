/*
 * Tests the credential sets a node presents: a direct grant from the authority, or an issuer grant
 * followed by a leaf signed by the node it names. Sets are encoded, patched at fixed offsets and
 * decoded to show which error each bad field gives. Further tests cover the limits applied when
 * grants are issued and the narrowing of a delegated leaf to its issuer grant. As a cross-check, a
 * Python implementation builds and judges sets of both kinds.
 */
#include "core/subnet/subnet_credentials.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/subnet/subnet_support.h"
#include "core/zori/subnet_error.h"
#include "platform/hex.h"

namespace zev {
namespace {

using testing::kSubnetNow;
using testing::subnet;
using testing::subnet_key;

TEST(SubnetCredentialSet, RoundTripsByteForByte) {
  for (const SubnetCredentialSet& set : {testing::direct_set(), testing::delegated_set()}) {
    Bytes b = set.encode();
    // A direct set is one kind byte and a 198-byte grant, 199 in total. A delegated set puts a
    // 158-byte issuer grant between them, giving 357, so its leaf starts at offset 159.
    ASSERT_EQ(b.size(), set.delegated() ? kDelegatedCredentialSetSize : kDirectCredentialSetSize);
    auto back = SubnetCredentialSet::decode(b);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, set);
    EXPECT_EQ(back->encode(), b);
    EXPECT_EQ(testing::check_credential_set(b), "ok");
  }
}

// Every shorter prefix and one extra byte is invalid_format, for both kinds.
TEST(SubnetCredentialSet, LengthsAndTruncations) {
  for (const SubnetCredentialSet& set : {testing::direct_set(), testing::delegated_set()}) {
    Bytes b = set.encode();
    for (size_t n = 0; n < b.size(); ++n) {
      auto r = SubnetCredentialSet::decode(ByteSpan(b).first(n));
      ASSERT_FALSE(r.ok()) << n;
      EXPECT_EQ(r.error(), SubnetError::InvalidFormat) << n;
    }
    Bytes longer = b;
    longer.push_back(0);
    EXPECT_EQ(SubnetCredentialSet::decode(longer).error(), SubnetError::InvalidFormat);
  }
}

TEST(SubnetCredentialSet, DecodeRefusals) {
  const Bytes direct = testing::direct_set().encode();
  const Bytes delegated = testing::delegated_set().encode();
  struct Case {
    const char* name;
    const Bytes* base;
    size_t offset;
    uint8_t value;
    SubnetError want;
  };
  // The first number is the start of the grant inside the set, the second the field's offset
  // within that grant. Rights are at 105 in a grant and max_rights at 73 in an issuer grant.
  // Changing only the kind byte fails because each kind has its own exact length.
  const Case cases[] = {
      {"kind 0", &direct, 0, 0, SubnetError::InvalidFormat},
      {"kind 3", &direct, 0, 3, SubnetError::InvalidFormat},
      {"kind 2 at 199 bytes", &direct, 0, 2, SubnetError::InvalidFormat},
      {"kind 1 at 357 bytes", &delegated, 0, 1, SubnetError::InvalidFormat},
      {"direct version 2", &direct, 1, 2, SubnetError::InvalidFormat},
      {"direct rights 0", &direct, 1 + 105, 0, SubnetError::InvalidRights},
      {"direct rights 8", &direct, 1 + 105, 8, SubnetError::InvalidRights},
      {"issuer grant version 0", &delegated, 1, 0, SubnetError::InvalidFormat},
      {"max_rights 0", &delegated, 1 + 73, 0, SubnetError::InvalidRights},
      {"leaf version 2", &delegated, 159, 2, SubnetError::InvalidFormat},
      {"leaf rights 0", &delegated, 159 + 105, 0, SubnetError::InvalidRights},
  };
  for (const Case& c : cases) {
    Bytes b = *c.base;
    // The patch also breaks the signature, but decode does not verify it, so the error comes from
    // the patched field.
    b[c.offset] = c.value;
    auto r = SubnetCredentialSet::decode(b);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // Windows: not_before == not_after, in the direct grant, the issuer grant
  // and the leaf.
  const struct {
    const Bytes* base;
    size_t nb, na;
  } windows[] = {{&direct, 1 + 110, 1 + 118}, {&delegated, 1 + 78, 1 + 86},
                 {&delegated, 159 + 110, 159 + 118}};
  for (const auto& w : windows) {
    Bytes b = *w.base;
    // Copies the eight bytes of not_after over not_before, so the window is empty rather than
    // reversed.
    std::copy(b.begin() + static_cast<long>(w.na), b.begin() + static_cast<long>(w.na) + 8,
              b.begin() + static_cast<long>(w.nb));
    EXPECT_EQ(SubnetCredentialSet::decode(b).error(), SubnetError::InvalidValidityWindow);
  }
  // Rights are checked before the window.
  Bytes b = direct;
  b[1 + 105] = 0;
  // Zeroes both ends of the window, which would be refused by itself, so the set now has two
  // faults and the error shows which is found first.
  std::fill(b.begin() + 1 + 110, b.begin() + 1 + 126, 0);
  EXPECT_EQ(SubnetCredentialSet::decode(b).error(), SubnetError::InvalidRights);
}

TEST(SubnetGrant, IssueRules) {
  EntityKeypair k = subnet_key(1);
  const EntityId a = k.entity_id();
  const EntityId s = subnet_key(3).entity_id();
  // Takes a start time and a length, not an end time; the cases below vary one argument from a
  // valid call.
  auto issue = [&](uint64_t nb, uint64_t ttl, uint8_t rights = 1) {
    return SubnetGrant::issue(k, a, subnet(3), 1, s, rights, 1, nb, ttl);
  };
  // The maximum lifetime itself is allowed; one second more is LifetimeTooWide, and 0 is an empty
  // window.
  EXPECT_TRUE(issue(kSubnetNow, kMaxSubnetGrantTtlSecs).ok());
  EXPECT_EQ(issue(kSubnetNow, kMaxSubnetGrantTtlSecs + 1).error(), SubnetError::LifetimeTooWide);
  EXPECT_EQ(issue(kSubnetNow, 0).error(), SubnetError::InvalidValidityWindow);
  EXPECT_EQ(issue(kSubnetNow, 60, 0).error(), SubnetError::InvalidRights);
  EXPECT_EQ(issue(kSubnetNow, 60, 8).error(), SubnetError::InvalidRights);
  // The start plus 100 would overflow 64 bits, so the end is held at UINT64_MAX instead of
  // wrapping to a time before the start.
  auto top = issue(UINT64_MAX - 5, 100);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->not_after, UINT64_MAX);
  // Two calls with equal arguments must still give different grants. Signatures are deterministic,
  // so the fresh nonce is what makes them differ.
  auto g1 = issue(kSubnetNow, 60);
  auto g2 = issue(kSubnetNow, 60);
  ASSERT_TRUE(g1.ok() && g2.ok());
  EXPECT_NE(g1->nonce, g2->nonce);
  EXPECT_NE(g1->signature, g2->signature);
  EXPECT_EQ(g1->issuer, a);
  EXPECT_EQ(g1->signing_message().size(), kSubnetGrantTranscriptSize);
  EXPECT_TRUE(g1->signature_verifies());

  EntityKeypair public_only = EntityKeypair::from_public(a);
  EXPECT_EQ(SubnetGrant::issue(public_only, a, subnet(3), 1, s, 1, 1, kSubnetNow, 60).error(),
            SubnetError::InvalidSignature);
  EXPECT_EQ(SubnetIssuerGrant::issue(public_only, a, subnet(3), 1, s, 1, 1, kSubnetNow, 60)
                .error(),
            SubnetError::InvalidSignature);
  // Issuer grants follow the same lifetime limits as ordinary grants.
  EXPECT_EQ(SubnetIssuerGrant::issue(k, a, subnet(3), 1, s, 1, 1, kSubnetNow, 0).error(),
            SubnetError::InvalidValidityWindow);
  EXPECT_EQ(SubnetIssuerGrant::issue(k, a, subnet(3), 1, s, 1, 1, kSubnetNow,
                                     kMaxSubnetGrantTtlSecs + 1)
                .error(),
            SubnetError::LifetimeTooWide);
  auto ig = SubnetIssuerGrant::issue(k, a, subnet(3), 1, s, 3, 1, kSubnetNow, 60);
  ASSERT_TRUE(ig.ok());
  EXPECT_EQ(ig->signing_message().size(), kSubnetIssuerGrantTranscriptSize);
  EXPECT_TRUE(ig->signature_verifies());
}

// Sets up a two-step chain: key 1 is the authority, key 2 the node that issues leaves, and key 3
// the subject of the leaf.
class DelegatedLeaf : public ::testing::Test {
 protected:
  // Signs an issuer grant and then asks for a leaf under it. The grant carries the attach right,
  // epoch 4 and a window from 1000 seconds before kSubnetNow to 1000 after, whatever now is. Only
  // the grant's scope can be varied, so each test moves the request in or out of a grant that is
  // otherwise fixed.
  Result<SubnetCredentialSet, SubnetError> leaf(SubnetId scope, uint8_t rights,
                                                uint64_t now = kSubnetNow,
                                                SubnetId grant_scope = subnet(3, 7),
                                                uint32_t epoch = 4) {
    auto ig = SubnetIssuerGrant::issue(authority_, authority_.entity_id(), grant_scope, 4,
                                       subnet_key(2).entity_id(), kSubnetRightAttach, 5,
                                       kSubnetNow - 1000, 2000);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
    // here and the code runs on.
    EXPECT_TRUE(ig.ok());
    // The node's own settings: its key, the grant it holds, a leaf lifetime of 3600 seconds and
    // its current generation.
    SubnetNodeIssuer issuer{subnet_key(2), *ig, 3600, 11};
    return issue_delegated_leaf(issuer, authority_.entity_id(), scope, epoch, rights,
                                subnet_key(3).entity_id(), now);
  }
  EntityKeypair authority_ = subnet_key(1);
};

TEST_F(DelegatedLeaf, WithinTheGrant) {
  auto set = leaf(subnet(3, 7, 2), kSubnetRightAttach);
  ASSERT_TRUE(set.ok());
  const auto& d = std::get<DelegatedCredential>(set->value);
  EXPECT_EQ(d.leaf.issuer, subnet_key(2).entity_id());
  EXPECT_EQ(d.leaf.generation, 11u);  // the node's, not the grant's 5
  // The leaf starts 60 seconds before the time of issue.
  EXPECT_EQ(d.leaf.not_before, kSubnetNow - 60);
  // The hour-long ttl is cut to the grant's end.
  EXPECT_EQ(d.leaf.not_after, kSubnetNow + 1000);
  EXPECT_TRUE(d.leaf.signature_verifies());
  EXPECT_EQ(testing::check_credential_set(set->encode()), "ok");
  // A grant for scope 0, the global subnet, covers 9.9 although the two share no level.
  EXPECT_TRUE(leaf(subnet(9, 9), kSubnetRightAttach, kSubnetNow, SubnetId{0}).ok());
}

// The leaf issuer gives the same error whatever is wrong with the request, so a caller cannot tell
// a scope or rights mismatch from a real expiry by the code.
TEST_F(DelegatedLeaf, EveryRefusalIsExpired) {
  const struct {
    const char* name;
    // The times are picked around the grant's window. At 1060 seconds past kSubnetNow, the leaf's
    // start, set back by 60, falls exactly on the grant's end and nothing is left. At 4700 before,
    // a leaf of 3600 seconds ends by 1100 before, ahead of the grant's start at 1000 before.
    Result<SubnetCredentialSet, SubnetError> got;
  } cases[] = {
      {"outside the scope", leaf(subnet(3, 8), kSubnetRightAttach)},
      {"parent of the scope", leaf(subnet(3), kSubnetRightAttach)},
      {"route under attach", leaf(subnet(3, 7), kSubnetRightRoute)},
      {"rights 0", leaf(subnet(3, 7), 0)},
      {"other epoch", leaf(subnet(3, 7), kSubnetRightAttach, kSubnetNow, subnet(3, 7), 5)},
      {"after the grant", leaf(subnet(3, 7), kSubnetRightAttach, kSubnetNow + 1060)},
      {"before the grant", leaf(subnet(3, 7), kSubnetRightAttach, kSubnetNow - 4700)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.name;
    EXPECT_EQ(c.got.error(), SubnetError::Expired) << c.name;
  }
}

TEST(SubnetCredentialSet, AgreesWithPythonPeer) {
  if (!testing::have_subnet_peer()) {
    GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing (scripts/setup)";
  }
  const Bytes direct = testing::direct_set().encode();
  const Bytes delegated = testing::delegated_set().encode();
  const EntityId s = subnet_key(3).entity_id();
  // The script prints one set of each kind, with the leading kind byte added by hand, and then a
  // verdict and the flip verdicts for each of our two sets: 2 + 2 * 2 = 6 lines.
  auto lines = testing::run_subnet_peer(
      "a = sp.pub(1)\n"
      "g = sp.grant(1, a, 0x03070000, 4, sp.pub(3), 3, 9, 999900, 1003500, bytes(range(8)))\n"
      "print((b'\\x01' + g).hex())\n"
      "ig = sp.issuer_grant(1, 0x03070000, 4, sp.pub(2), 7, 5, 999000, 1085400)\n"
      "leaf = sp.grant(2, a, 0x03070200, 4, sp.pub(3), 1, 11, 999940, 1000540, bytes(8))\n"
      "print((b'\\x02' + ig + leaf).hex())\n"
      "for b in (" + testing::py_bytes(direct) + ", " + testing::py_bytes(delegated) + "):\n"
      "    print(sp.verdict(sp.check_set, b))\n"
      "    print(sp.flips(sp.check_set, b))\n");
  ASSERT_EQ(lines.size(), 6u);
  // The peer uses fixed nonces while issued grants get fresh ones, so its sets are not compared
  // with ours byte for byte. They must verify, decode and encode back to the same bytes.
  for (int i = 0; i < 2; ++i) {
    auto theirs = hex_decode(lines[static_cast<size_t>(i)]);
    ASSERT_TRUE(theirs.ok());
    EXPECT_EQ(testing::check_credential_set(*theirs), "ok");
    auto set = SubnetCredentialSet::decode(*theirs);
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->encode(), *theirs);
    // leaf() works for both kinds: the grant itself in a direct set, the last grant in a delegated
    // one. Both name key 3 as the subject.
    EXPECT_EQ(set->leaf().subject, s);
  }
  EXPECT_EQ(lines[2], "ok");
  EXPECT_EQ(lines[3], testing::flip_verdicts(direct, testing::check_credential_set));
  EXPECT_EQ(lines[4], "ok");
  EXPECT_EQ(lines[5], testing::flip_verdicts(delegated, testing::check_credential_set));
  // Equal verdicts alone would also hold if both sides accepted a flipped set, so the word ok must
  // not appear.
  EXPECT_EQ(lines[3].find("ok"), std::string::npos);
  EXPECT_EQ(lines[5].find("ok"), std::string::npos);
}

}  // namespace
}  // namespace zev
