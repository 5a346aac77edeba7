/*
 * Checks that a 32-byte seed gives the RFC 8032 public key, which serves as the org id, and that a
 * document signature is accepted under its own label and org and refused under others.
 */
#include "core/org/org_keypair.h"

#include <gtest/gtest.h>

#include "core/org/org_support.h"
#include "platform/hex.h"
#include "support/rfc8032_vectors.h"

namespace zev {
namespace {

TEST(OrgKeypair, SeedGivesRfc8032PublicKeyAsOrgId) {
  for (const auto& v : testing::kRfc8032) {
    auto seed = hex_decode_array<32>(v.seed);
    ASSERT_TRUE(seed.ok());
    EXPECT_EQ(hex_encode(OrgKeypair::from_seed(*seed).org_id()), v.public_key);
  }
}

TEST(OrgKeypair, DocumentSignatureCoversLabelAndBody) {
  const OrgKeypair key = testing::org_key(1);
  const Bytes body = {1, 2, 3};
  const auto sig = key.sign_document("zez-test-v1", body);
  EXPECT_TRUE(verify_org_document(key.org_id(), "zez-test-v1", body, sig).ok());
  // Key and body are the same, so only the label can fail it: a signature for one kind of document
  // does not pass for another.
  EXPECT_EQ(verify_org_document(key.org_id(), "zez-test-v2", body, sig).error(),
            OrgAuthorityError::InvalidSignature);
  EXPECT_EQ(verify_org_document(testing::org_key(2).org_id(), "zez-test-v1", body, sig).error(),
            OrgAuthorityError::InvalidSignature);
  // y = 2 has no x: not a point.
  OrgId not_a_point{};
  // An unusable key has its own error, distinct from a signature that does not match.
  not_a_point[0] = 2;
  EXPECT_EQ(verify_org_document(not_a_point, "zez-test-v1", body, sig).error(),
            OrgAuthorityError::InvalidOrgPublicKey);
}

TEST(OrgKeypair, GeneratedKeysDiffer) {
  EXPECT_NE(OrgKeypair::generate().org_id(), OrgKeypair::generate().org_id());
}

}  // namespace
}  // namespace zev
