/*
 * Exercises the owners of secret bytes, SecretBytes and SecretBuffer, through copy, move, clone
 * and wipe, and the comparison bytes_equal_ct. The tests look at moved-from and destroyed objects
 * on purpose, since the rule is that a secret leaves nothing in its old place.
 */
#include "platform/secure_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "platform/all_zero.h"

namespace zev {
namespace {

ByteArray<16> sample() {
  ByteArray<16> a{};
  // Bytes run from 1 to 16, so none is zero and a wipe check cannot pass on untouched data.
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i + 1);
  return a;
}

TEST(SecureBytes, DestructorWipesStorage) {
  // The array outlives the object placed in it, so its bytes can still be read after the
  // destructor has run.
  alignas(SecretBytes<16>) uint8_t storage[sizeof(SecretBytes<16>)];
  auto src = sample();
  auto* s = new (storage) SecretBytes<16>(src);
  ASSERT_EQ(storage[0], 1);
  s->~SecretBytes();
  EXPECT_TRUE(all_zero(std::span<uint8_t>(storage)));
}

TEST(SecureBytes, OnlyOneObjectHoldsTheSecretAfterAMove) {
  auto src = sample();
  SecretBytes<16> a(src);
  SecretBytes<16> b(std::move(a));
  EXPECT_TRUE(all_zero(a.span()));
  EXPECT_TRUE(bytes_equal_ct(b.span(), src));
  SecretBytes<16> c;
  c = std::move(b);
  EXPECT_TRUE(all_zero(b.span()));
  SecretBytes<16> d = c.clone();
  EXPECT_TRUE(d.equals_ct(c));
  d[3] ^= 1;
  EXPECT_FALSE(d.equals_ct(c));
  d.wipe();
  EXPECT_TRUE(all_zero(d.span()));
}

TEST(SecureBytes, SecretBufferLifecycle) {
  auto src = sample();
  SecretBuffer a = SecretBuffer::copy_of(src);
  ASSERT_EQ(a.size(), 16u);
  EXPECT_TRUE(bytes_equal_ct(a.span(), src));
  SecretBuffer b = a.clone();
  SecretBuffer c(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(bytes_equal_ct(c.span(), b.span()));
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(bytes_equal_ct(c.span(), src));
  c.reset();
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(all_zero(SecretBuffer(8).span()));
}

TEST(SecureBytes, ConstantTimeCompare) {
  auto a = sample();
  auto b = sample();
  EXPECT_TRUE(bytes_equal_ct(a, b));
  for (size_t i : {size_t{0}, size_t{7}, size_t{15}}) {
    auto c = b;
    c[i] ^= 0x80;
    EXPECT_FALSE(bytes_equal_ct(a, c)) << i;
  }
  // The first 15 bytes agree, so only the length can make this unequal.
  EXPECT_FALSE(bytes_equal_ct(ByteSpan(a).first(15), b));
  EXPECT_TRUE(bytes_equal_ct({}, {}));
}

}  // namespace
}  // namespace zev
