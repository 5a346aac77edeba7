/*
 * Tests the intent that ties one device to one invite and its relations. for_invite builds it,
 * check compares it with an invite again later, and encode and decode carry it as bytes. Its
 * digest is taken over the encoded form, and claim_key puts the device id in front of that digest.
 * The tests go through the refusals of each step and compare the hashes with b3sum.
 */
#include "core/enrollment/redemption_intent.h"

#include <gtest/gtest.h>

#include "core/enrollment/enrollment_test_support.h"
#include "core/node_state/b3sum_support.h"
#include "platform/hex.h"

namespace zev {
namespace redemption_intent_test {

using namespace enrollment_test;
using Kind = InviteError::Kind;

// Two relations are needed so that a test can drop one and still have a valid, non-empty set.
InviteTerms two_relations() {
  InviteTerms t = sample_terms();
  t.subnet_offer = SubnetOffer{EntityId(RawInvite::filled32(0xa1)), SubnetId{0x03000000}, 1, 1};
  t.relations = {InviteRelation::Zori, InviteRelation::Subnet};
  return t;
}

TEST(RedemptionIntent, BindsTheDeviceToTheInvite) {
  InviteRecord invite = mint(two_relations());
  EntityId device = device_keypair().entity_id();
  auto intent = RedemptionIntent::for_invite(invite, device);
  ASSERT_TRUE(intent.ok()) << intent.error().message();
  EXPECT_TRUE(intent->check(invite).ok());

  InviteTerms bound = two_relations();
  bound.intended_subject = other_keypair().entity_id();
  InviteRecord other_device = mint(bound);
  InviteRecord other_invite = mint(two_relations());  // another nonce
  // The copy keeps the invite digest and the device, so only a comparison of the relations can
  // tell it from the original.
  RedemptionIntent subset = *intent;
  subset.relations = {InviteRelation::Zori};

  // Success maps to an empty optional, so a case that wrongly passes shows up as a mismatch and
  // error() is not called on a good result.
  auto kind_of = [](const auto& r) { return r.ok() ? std::optional<Kind>() : r.error().kind; };
  struct Case {
    const char* name;
    std::optional<Kind> got;
    Kind want;
  } cases[] = {
      {"built for another device", kind_of(RedemptionIntent::for_invite(other_device, device)),
       Kind::SubjectMismatch},
      // The subject check comes before the digest check.
      {"checked against another device's invite", kind_of(intent->check(other_device)),
       Kind::SubjectMismatch},
      {"another invite", kind_of(intent->check(other_invite)), Kind::IntentMismatch},
      {"a subset of the relations", kind_of(subset.check(invite)), Kind::IntentMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // The digest covers the relations, and the claim key contains the digest, so narrowing the set
  // makes a different claim.
  EXPECT_NE(subset.digest(), intent->digest());
  EXPECT_NE(claim_key(subset), claim_key(*intent));
}

TEST(RedemptionIntent, DecodesTheExactLength) {
  InviteRecord invite = mint(sample_terms());
  RedemptionIntent intent =
      RedemptionIntent::for_invite(invite, device_keypair().entity_id()).value();
  Bytes good = intent.encode();
  // A 4-byte tag, the 32-byte invite digest, the 32-byte device id, a count at 68 and one code at
  // 69.
  ASSERT_EQ(good.size(), 70u);
  EXPECT_EQ(RedemptionIntent::decode(good).value(), intent);

  // Dropping the code as well as zeroing the count keeps the length consistent, so the empty set
  // is the only thing left to refuse.
  Bytes count_zero(good.begin(), good.begin() + 69);
  count_zero[68] = 0;
  Bytes longer = good;
  longer.push_back(1);
  Bytes unknown = good;
  unknown[69] = 5;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;
  } cases[] = {
      {"69 bytes, count 0", count_zero, "invalid relation set: empty"},
      {"70 bytes and one more", longer, "malformed membership invite: trailing bytes"},
      {"67 bytes", Bytes(good.begin(), good.begin() + 67),
       "malformed membership invite: truncated intent"},
      {"68 bytes", Bytes(good.begin(), good.begin() + 68),
       "malformed membership invite: truncated"},
      {"3 bytes", Bytes(good.begin(), good.begin() + 3),
       "malformed membership invite: bad intent magic or version"},
      {"code 5", unknown, "invalid relation set: unknown relation"},
  };
  // 67 bytes cut into the fixed part and 68 end just before the count, which is why their texts
  // differ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RedemptionIntent::decode(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(RedemptionIntent, DigestAndClaimKeyMatchB3sum) {
  InviteRecord invite = mint(sample_terms());
  RedemptionIntent intent =
      RedemptionIntent::for_invite(invite, device_keypair().entity_id()).value();
  Bytes wire = intent.encode();
  // This layout check runs even where b3sum is missing, because the skip comes after it.
  EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 36),
            Bytes(intent.invite_digest.begin(), intent.invite_digest.end()));
  auto want = testing::b3sum({"--derive-key", std::string(kIntentDigestContext)}, wire);
  if (!want) GTEST_SKIP() << "b3sum missing";
  EXPECT_EQ(hex_encode(intent.digest()), *want);
  // In hex the claim key is 64 characters of device id followed by 64 of digest.
  EXPECT_EQ(hex_encode(claim_key(intent)), hex_encode(intent.device.span()) + *want);
}

}  // namespace redemption_intent_test
}  // namespace zev
