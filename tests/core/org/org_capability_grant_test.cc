/*
 * Issues capability grants from one org to another and checks which ones decoding and verification
 * accept. Most tests start from a valid signed grant, damage one field in its encoded bytes or in
 * the struct, and compare the resulting verdict, either "ok" or an error number as text. A grant
 * with the DISCOVER right also comes with a secret that has to match the binding inside it. The
 * last test compares bytes and verdicts with a separate Python implementation.
 */
#include "core/org/org_capability_grant.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/org/org_support.h"
#include "core/org/org_validity.h"
#include "platform/blake3.h"
#include "platform/hex.h"
#include "platform/le_codec.h"

namespace zev {
namespace {

using testing::kOrgNow;

// Folds both stages into one text: a decode error is reported as it is, and verification runs only
// on a grant that decoded. The time and the skew of 300 match those given to the Python peer,
// otherwise the two verdict lists could not be compared.
std::string check_grant(ByteSpan b) {
  auto g = OrgCapabilityGrant::decode(b);
  if (!g.ok()) return testing::verdict_text(err(g.error()));
  return testing::verdict_text(g->verify_at(kOrgNow, 300));
}

IssuedCapabilityGrant issued(uint32_t rights, const GrantTarget& target, uint64_t ttl = 3600) {
  auto g = OrgCapabilityGrant::issue_at(testing::org_key(1), testing::org_key(2).org_id(),
                                        org_capability_digest("zrpc:echo"), rights, target, ttl,
                                        kOrgNow);
  // EXPECT is used because gtest's ASSERT macros only work in functions that return void.
  EXPECT_TRUE(g.ok());
  return std::move(*g);
}

TEST(OrgCapabilityGrant, DigestIsDeriveKeyUnderItsOwnContext) {
  const auto d = org_capability_digest("zrpc:echo");
  EXPECT_EQ(d, blake3_derive_key("zez-org-capability-v1", as_bytes("zrpc:echo")));
  // The same input under another context string must give another digest, so a capability digest
  // can never stand in for an audience commitment.
  EXPECT_NE(d, blake3_derive_key("zez-org-audience-commit-v1", as_bytes("zrpc:echo")));
  EXPECT_NE(d, org_capability_digest("zrpc:Echo"));
}

TEST(OrgCapabilityGrant, IssueRules) {
  const OrgKeypair key = testing::org_key(1);
  const OrgId foreign = testing::org_key(2).org_id();
  struct Case {
    uint64_t ttl;
    GrantTarget target;
    const char* want;
  } cases[] = {
      {0, GrantTarget::node(testing::org_member(5)), "3"},
      {kMaxOrgGrantTtlSecs, GrantTarget::node(testing::org_member(5)), "ok"},
      {kMaxOrgGrantTtlSecs + 1, GrantTarget::node(testing::org_member(5)), "4"},
      {60, GrantTarget::any_owned_by(foreign), "15"},
      {60, GrantTarget::any_owned_by(key.org_id()), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.to_string());
    auto g = OrgCapabilityGrant::issue_at(key, foreign, org_capability_digest("x"), kGrantInvoke,
                                          c.target, c.ttl, kOrgNow);
    // With a skew of 0 at the moment of issue, "ok" also shows that the first second of the window
    // counts as valid.
    EXPECT_EQ(g.ok() ? testing::verdict_text(g->grant.verify_at(kOrgNow, 0))
                     : testing::verdict_text(err(g.error())),
              c.want);
  }
}

TEST(OrgCapabilityGrant, DiscoverComesWithAMatchingSecret) {
  auto with = issued(kGrantDiscover | kGrantInvoke, GrantTarget::node(testing::org_member(5)));
  ASSERT_TRUE(with.secret.has_value());
  ASSERT_TRUE(with.grant.binding.has_value());
  EXPECT_EQ(with.secret->grant_id, with.grant.grant_id);
  EXPECT_EQ(with.secret->audience_handle, with.grant.binding->audience_handle);
  // The grant carries only a commitment to the audience key, while the key itself stays in the
  // secret. Recomputing the commitment ties the two together.
  EXPECT_EQ(org_audience_commitment(with.secret->audience_key.span()),
            with.grant.binding->audience_commitment);
  auto without = issued(kGrantInvoke, GrantTarget::node(testing::org_member(5)));
  EXPECT_FALSE(without.secret.has_value());
  EXPECT_FALSE(without.grant.binding.has_value());
  auto back = OrgCapabilityGrant::decode(with.grant.encode());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, with.grant);
}

TEST(OrgCapabilityGrant, DecodeRefusalsInOrder) {
  const auto g = issued(kGrantDiscover | kGrantInvoke, GrantTarget::node(testing::org_member(5)));
  const auto invoke = issued(kGrantInvoke, GrantTarget::node(testing::org_member(5)));
  // Offsets are into the 318-byte record: rights at 128, target kind at 132, binding flag at 165,
  // then a 32-byte handle and a 32-byte commitment that ends at 229. Rights bit 1 is DISCOVER and
  // bit 2 is INVOKE. The order shows in "rights 4": the record still has a binding without
  // DISCOVER, which alone would give 12, yet the unknown bit is reported first as 13.
  struct Case {
    const char* name;
    bool from_invoke;
    void (*edit)(ByteArray<318>&);
    const char* want;
  } cases[] = {
      {"grant id zero", false, [](ByteArray<318>& b) { std::fill_n(b.begin(), 32, 0); }, "11"},
      {"rights 0", false, [](ByteArray<318>& b) { le::store32(b.data() + 128, 0); }, "14"},
      {"rights 4", false, [](ByteArray<318>& b) { le::store32(b.data() + 128, 4); }, "13"},
      {"target kind 3", false, [](ByteArray<318>& b) { b[132] = 3; }, "0"},
      {"binding byte 2", false, [](ByteArray<318>& b) { b[165] = 2; }, "0"},
      {"absent binding, commitment set", true, [](ByteArray<318>& b) { b[229] = 1; }, "0"},
      {"discover only, no binding", true,
       [](ByteArray<318>& b) { le::store32(b.data() + 128, 1); }, "12"},
      {"invoke only with binding", false,
       [](ByteArray<318>& b) { le::store32(b.data() + 128, 2); }, "12"},
      {"any owned by a foreign org", false, [](ByteArray<318>& b) { b[132] = 2; }, "15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = c.from_invoke ? invoke.grant.encode() : g.grant.encode();
    // The signature is not renewed after the edit, so these codes come from the structure checks
    // and not from a failed signature.
    c.edit(b);
    auto d = OrgCapabilityGrant::decode(b);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(testing::verdict_text(err(d.error())), c.want);
  }
  EXPECT_EQ(OrgCapabilityGrant::decode(ByteSpan(g.grant.encode()).first(317)).error(),
            OrgAuthorityError::InvalidWireFormat);
}

TEST(OrgCapabilityGrant, VerifyRefusesWhatDecodeRefuses) {
  auto g = issued(kGrantDiscover | kGrantInvoke, GrantTarget::node(testing::org_member(5))).grant;
  // Each edit also breaks the signature, so a code other than 2 means that its rule is checked
  // before the signature. The nonce has no rule of its own, which is why changing it gives 2.
  struct Case {
    void (*edit)(OrgCapabilityGrant&);
    const char* want;
  } cases[] = {
      {[](OrgCapabilityGrant& x) { x.not_after = x.not_before; }, "5"},
      {[](OrgCapabilityGrant& x) { x.not_after = x.not_before + kMaxOrgGrantTtlSecs + 1; }, "4"},
      {[](OrgCapabilityGrant& x) { x.grant_id = {}; }, "11"},
      {[](OrgCapabilityGrant& x) { x.rights = 0; }, "14"},
      {[](OrgCapabilityGrant& x) { x.rights = 8; }, "13"},
      {[](OrgCapabilityGrant& x) { x.binding.reset(); }, "12"},
      {[](OrgCapabilityGrant& x) { x.target = GrantTarget::any_owned_by(x.grantee_org); }, "15"},
      {[](OrgCapabilityGrant& x) { x.nonce ^= 1; }, "2"},
  };
  for (const auto& c : cases) {
    OrgCapabilityGrant m = g;
    c.edit(m);
    EXPECT_EQ(testing::verdict_text(m.verify()), c.want);
  }
  // The skew is capped at 300, so 301 is refused although the time itself is valid. The end is
  // exclusive: with a TTL of 3600, second 3900 after issue is the first one refused as expired.
  EXPECT_EQ(testing::verdict_text(g.verify_at(kOrgNow, 301)), "6");
  EXPECT_EQ(testing::verdict_text(g.verify_at(kOrgNow - 301, 300)), "7");
  EXPECT_EQ(testing::verdict_text(g.verify_at(kOrgNow + 3600 + 300, 300)), "8");
}

TEST(OrgCapabilityGrant, AgreesWithPythonPeer) {
  if (!testing::have_org_peer()) {
    GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing (scripts/setup)";
  }
  const auto g = issued(kGrantDiscover | kGrantInvoke,
                        GrantTarget::any_owned_by(testing::org_key(1).org_id()));
  const auto ours = g.grant.encode();
  // The peer takes the grant id, audience handle, audience key and nonce from our grant and builds
  // the other fields itself. Equal bytes at the end therefore cover the layout, the digests and
  // the signature, which has to come out the same for the same key and message.
  auto lines = testing::run_org_peer(
      "g = " + testing::py_bytes(ours) + "\n"
      "now = " + std::to_string(kOrgNow) + "\n"
      "key = " + testing::py_bytes(g.secret->audience_key.span()) + "\n"
      "print(op.verdict(op.check_capability_grant, g, now, 300))\n"
      "print(op.flips(op.check_capability_grant, g, now, 300))\n"
      "print(op.capability_grant(1, g[0:32], op.pub(2), op.capability_digest('zrpc:echo'), 3, 2,"
      " op.pub(1), (g[166:198], op.audience_commitment(key)), now, now + 3600, " +
      std::to_string(g.grant.nonce) + ").hex())\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ok");
  EXPECT_EQ(lines[1], testing::flip_verdicts(ours, check_grant));
  // Both sides could agree on accepting an altered record, so each listed verdict must also be a
  // refusal.
  std::istringstream verdicts(lines[1]);
  for (std::string v; verdicts >> v;) EXPECT_NE(v, "ok");
  EXPECT_EQ(lines[2], hex_encode(ours));
}

}  // namespace
}  // namespace zev
