/*
 * Checks X25519 key agreement against published vectors, against peer keys that must be refused,
 * and with freshly generated pairs. The shared-secret call returns an optional, so the tests
 * assert that it holds a value before reading it. The death test swaps the random source to show
 * that key generation ends the process when no random bytes can be had.
 */
#include "platform/x25519.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/hex.h"
#include "platform/random.h"

namespace zev {
namespace {

template <size_t N>
ByteArray<N> h(std::string_view text) {
  // If decoding fails the result is an array of zeros, so the helper itself does not report a
  // mistyped constant.
  return hex_decode_array<N>(text).value_or(ByteArray<N>{});
}

// RFC 7748 sections 5.2 and 6.1.
TEST(X25519, Rfc7748Vectors) {
  // This scalar is not clamped: its first byte a5 has low bits set and its last byte c4 has the
  // top bit set. The expected output is reached only if the multiplication clamps the scalar
  // itself.
  auto scalar = h<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  auto u = h<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  auto out = x25519_shared(scalar, u);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(hex_encode(out->span()),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  auto alice = h<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  auto bob = h<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_from_secret(alice);
  auto bob_pub = x25519_public_from_secret(bob);
  EXPECT_EQ(hex_encode(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own secret with the other's public key, and both must reach the same
  // value.
  auto k1 = x25519_shared(alice, bob_pub);
  auto k2 = x25519_shared(bob, alice_pub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(hex_encode(k1->span()), shared);
  EXPECT_EQ(hex_encode(k2->span()), shared);
}

// Peer keys of small order give the all-zero secret, which must never be used.
TEST(X25519, SmallOrderPeerKeysAreRefused) {
  // A valid secret from the vectors above, so a refusal comes from the peer key alone.
  auto secret = h<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
  };
  for (const char* pk : small_order) {
    SCOPED_TRACE(pk);
    EXPECT_FALSE(x25519_shared(secret, h<32>(pk)).has_value());
  }
}

TEST(X25519, GeneratedKeypairsAgree) {
  X25519Keypair a = x25519_generate("FATAL: test getrandom failure ({})");
  X25519Keypair b = x25519_generate("FATAL: test getrandom failure ({})");
  // The stored public half must be the one its secret derives, or a peer would compute a different
  // shared value.
  EXPECT_EQ(a.public_key, x25519_public_from_secret(a.secret.span()));
  EXPECT_NE(a.public_key, b.public_key);
  auto ab = x25519_shared(a.secret.span(), b.public_key);
  auto ba = x25519_shared(b.secret.span(), a.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_TRUE(ab->equals_ct(*ba));
}

// Fails the way getrandom does, with -1 and errno set. EIO is 5 on Linux, which is the number the
// death test expects in place of "{}".
long failing_source(void*, size_t) {
  errno = EIO;
  return -1;
}

TEST(X25519DeathTest, GenerationAbortsWhenRandomFails) {
  // The statement runs in a child process, so the replaced random source does not reach other
  // tests. The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        set_random_source_for_testing(&failing_source);
        (void)x25519_generate(
            "FATAL: IdentityEnvelope::seal getrandom failure ({}); aborting to avoid weak X25519 "
            "ephemeral");
      },
      "^FATAL: IdentityEnvelope::seal getrandom failure \\(5\\); aborting to avoid weak X25519 "
      "ephemeral\n$");
}

}  // namespace
}  // namespace zev
