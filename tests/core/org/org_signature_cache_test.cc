/*
 * Exercises the cache of verified signatures from two sides: through verify_org_document, which
 * fills the process-wide cache, and directly on small local caches. The first test signs one
 * document, verifies it, then tries altered copies and watches both the verdict and the cache
 * size. The other two insert entries with an all-zero signature, which works because insert and
 * contains do not verify anything themselves.
 */
#include "core/org/org_signature_cache.h"

#include <gtest/gtest.h>

#include "core/org/org_support.h"

namespace zev {
namespace {

constexpr std::string_view kLabel = "zez-org-cert-v1";

struct Doc {
  OrgId org;
  Bytes body;
  Ed25519Signature signature;
};

// The signature covers the body under kLabel, so the same Doc passes verify with its default label
// and fails under another one.
Doc doc(uint8_t seed, uint8_t fill, size_t size = 92) {
  const OrgKeypair key = testing::org_key(seed);
  Doc d{key.org_id(), Bytes(size, fill), {}};
  d.signature = key.sign_document(kLabel, d.body);
  return d;
}

Status<OrgAuthorityError> verify(const Doc& d, std::string_view label = kLabel) {
  return verify_org_document(d.org, label, d.body, d.signature);
}

// Only exactly the bytes that verified pass from the cache: any other org,
// label, body or signature is verified afresh and refused.
TEST(OrgSignatureCache, OnlyTheExactBytesThatVerifiedPass) {
  OrgSignatureCache& cache = OrgSignatureCache::process();
  // The cache is shared by the whole process, so entries left by other tests would upset the exact
  // size checks below.
  cache.clear();
  const Doc good = doc(1, 7);
  ASSERT_TRUE(verify(good).ok());
  EXPECT_EQ(cache.size(), 1u);
  // A repeat of the same document passes again and must not add a second entry.
  ASSERT_TRUE(verify(good).ok());
  EXPECT_EQ(cache.size(), 1u);

  Doc other_org = good;
  other_org.org = testing::org_key(2).org_id();
  Doc other_body = good;
  // One flipped bit is enough to make a different document; the signature below is changed in its
  // last byte.
  other_body.body[5] ^= 1;
  Doc other_signature = good;
  other_signature.signature[63] ^= 0x10;
  Doc not_a_point = good;
  not_a_point.org = OrgId{2};  // y = 2 has no x
  struct Case {
    const char* name;
    Doc d;
    std::string_view label;
    OrgAuthorityError want;
  } cases[] = {
      {"another org", other_org, kLabel, OrgAuthorityError::InvalidSignature},
      {"another body", other_body, kLabel, OrgAuthorityError::InvalidSignature},
      {"another signature", other_signature, kLabel, OrgAuthorityError::InvalidSignature},
      {"another label", good, "zez-org-floors-v1", OrgAuthorityError::InvalidSignature},
      {"an org key that is no point", not_a_point, kLabel, OrgAuthorityError::InvalidOrgPublicKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second round would pass, or give another error, if the first refusal had left something
    // in the cache.
    for (int twice = 0; twice < 2; ++twice) {
      auto r = verify(c.d, c.label);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.want);
    }
  }
  EXPECT_EQ(cache.size(), 1u);  // refusals are never kept
}

// The label and body of one key cannot be re-split into another pair.
TEST(OrgSignatureCache, LabelAndBodyBoundariesAreKept) {
  OrgSignatureCache cache(8);
  const OrgId org = testing::org_key(1).org_id();
  const Ed25519Signature sig{};
  const Bytes bc{'b', 'c'};
  const Bytes c{'c'};
  // "ab" + "c" and "a" + "bc" both join to "abc", so a cache key made by plain joining would let
  // the second pair pass.
  cache.insert(org, "ab", c, sig);
  EXPECT_TRUE(cache.contains(org, "ab", c, sig));
  EXPECT_FALSE(cache.contains(org, "a", bc, sig));
}

TEST(OrgSignatureCache, BoundedAndLargeDocumentsAreNotKept) {
  OrgSignatureCache cache(4);
  const Ed25519Signature sig{};
  // Ten inserts into a cache of four leave four entries: the first key is gone and the last is
  // still there.
  for (uint8_t i = 0; i < 10; ++i) cache.insert(testing::org_key(i).org_id(), kLabel, Bytes(8, i), sig);
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_FALSE(cache.contains(testing::org_key(0).org_id(), kLabel, Bytes(8, 0), sig));
  EXPECT_TRUE(cache.contains(testing::org_key(9).org_id(), kLabel, Bytes(8, 9), sig));
  // The size limit is inclusive: a body of kMaxBody + 1 bytes is silently not kept, one of exactly
  // kMaxBody is.
  const Bytes big(OrgSignatureCache::kMaxBody + 1, 1);
  cache.insert(testing::org_key(1).org_id(), kLabel, big, sig);
  EXPECT_FALSE(cache.contains(testing::org_key(1).org_id(), kLabel, big, sig));
  const Bytes edge(OrgSignatureCache::kMaxBody, 1);
  cache.insert(testing::org_key(1).org_id(), kLabel, edge, sig);
  EXPECT_TRUE(cache.contains(testing::org_key(1).org_id(), kLabel, edge, sig));
}

}  // namespace
}  // namespace zev
