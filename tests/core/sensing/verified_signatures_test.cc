/*
 * Checks a bounded memory of inserted signature triples: a lookup succeeds only if signer, digest
 * and signature all match, and inserts past the capacity push out the oldest entries.
 */
#include "core/sensing/verified_signatures.h"

#include <gtest/gtest.h>

namespace zev {
namespace verified_signatures_test {
namespace {

struct Triple {
  EntityId signer;
  Digest256 digest;
  ByteArray<64> signature{};
};

Triple triple(uint8_t n) {
  Triple t;
  t.signer.bytes.fill(0x10);
  t.digest.bytes.fill(n);
  // Derived from n, so two triples differ in both digest and signature; n = 1 gives 0x5B.
  t.signature.fill(static_cast<uint8_t>(n ^ 0x5A));
  return t;
}

TEST(VerifiedSignatures, RemembersOnlyTheExactTriple) {
  VerifiedSignatures v;
  const Triple t = triple(1);
  EXPECT_FALSE(v.contains(t.signer, t.digest, t.signature));
  v.insert(t.signer, t.digest, t.signature);
  EXPECT_TRUE(v.contains(t.signer, t.digest, t.signature));

  struct Case {
    const char* name;
    void (*change)(Triple&);
  };
  // Each change flips a single bit, at an end of its array, to catch a comparison that skips a
  // field or stops a byte short.
  const Case cases[] = {
      {"another signer", [](Triple& x) { x.signer.bytes[31] ^= 1; }},
      {"another digest", [](Triple& x) { x.digest.bytes[0] ^= 1; }},
      {"first signature byte", [](Triple& x) { x.signature[0] ^= 1; }},
      {"last signature byte", [](Triple& x) { x.signature[63] ^= 0x80; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Triple other = t;
    c.change(other);
    EXPECT_FALSE(v.contains(other.signer, other.digest, other.signature));
  }
}

TEST(VerifiedSignatures, HoldsAFixedNumberAndForgetsTheOldestFirst) {
  VerifiedSignatures v;
  const size_t n = VerifiedSignatures::kCapacity;
  // The cast to uint8_t keeps these triples distinct only while n + 3 is at most 256.
  for (size_t i = 0; i < n + 3; ++i) {
    const Triple t = triple(static_cast<uint8_t>(i));
    v.insert(t.signer, t.digest, t.signature);
  }
  EXPECT_EQ(v.size(), n);
  for (size_t i = 0; i < n + 3; ++i) {
    const Triple t = triple(static_cast<uint8_t>(i));
    // Three inserts beyond capacity drop triples 0, 1 and 2.
    EXPECT_EQ(v.contains(t.signer, t.digest, t.signature), i >= 3) << i;
  }
}

}  // namespace
}  // namespace verified_signatures_test
}  // namespace zev
