/*
 * Checks XChaCha20-Poly1305 sealing and opening against PyNaCl, then that a one-bit change to any
 * input makes opening fail. The allocating calls and the ones that write into a caller's buffer
 * must give the same bytes. A sealed message is the ciphertext followed by a 16-byte tag, and the
 * sizes and indexes in the tests rest on that.
 */
#include "platform/xchacha20poly1305.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/python.h"
#include "platform/hex.h"

namespace zev {
namespace {

// Repeatable bytes that wrap at 256: pattern(32, 7) starts 7, 20, 33. Different salts keep the
// plaintext and the associated data from being equal.
Bytes pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + salt);
  return b;
}

// Both directions against PyNaCl, including the 32-byte seed / 32-byte
// binding shape the identity envelope uses.
TEST(XChaCha20Poly1305, CrossCheckWithPyNaCl) {
  ByteArray<32> key{};
  ByteArray<24> nonce{};
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xa0 + i);
  for (size_t i = 0; i < 24; ++i) nonce[i] = static_cast<uint8_t>(0x40 + i * 3);
  const size_t sizes[] = {0, 32, 1000};
  // One script prints one line per size, so line i of the output belongs to sizes[i] and Python
  // starts only once.
  std::string script = "import nacl.bindings as b\n";
  for (size_t n : sizes) {
    Bytes plain = pattern(n, static_cast<uint8_t>(n));
    Bytes aad = pattern(32, 7);
    // PyNaCl takes message, associated data, nonce, key, while the functions under test take key,
    // nonce, associated data, message.
    script += "print(b.crypto_aead_xchacha20poly1305_ietf_encrypt(bytes.fromhex('" +
              hex_encode(plain) + "'), bytes.fromhex('" + hex_encode(aad) + "'), bytes.fromhex('" +
              hex_encode(nonce) + "'), bytes.fromhex('" + hex_encode(key) + "')).hex())\n";
  }
  auto lines = testing::run_python_lines(script);
  // Guards the lines[i] accesses below against a short output.
  ASSERT_EQ(lines.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    Bytes plain = pattern(sizes[i], static_cast<uint8_t>(sizes[i]));
    Bytes aad = pattern(32, 7);
    Bytes ours = xchacha20poly1305_seal(key, nonce, aad, plain);
    EXPECT_EQ(hex_encode(ours), lines[i]);
    Bytes theirs = hex_decode(lines[i]).value_or(Bytes{});
    auto opened = xchacha20poly1305_open(key, nonce, aad, theirs);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
  }
}

TEST(XChaCha20Poly1305, TamperingIsDetected) {
  ByteArray<32> key{};
  key.fill(0x11);
  ByteArray<24> nonce{};
  nonce.fill(0x22);
  Bytes aad = pattern(32, 1);
  Bytes plain = pattern(32, 2);
  const Bytes sealed = xchacha20poly1305_seal(key, nonce, aad, plain);
  // 32 bytes of ciphertext and 16 of tag: indexes 0 to 31 are ciphertext and 32 to 47 are tag,
  // hence ct[5] and ct[47] in the cases below.
  ASSERT_EQ(sealed.size(), 48u);

  enum What { Ciphertext, Tag, Aad, NonceHigh, NonceLow, Key };
  for (What w : {Ciphertext, Tag, Aad, NonceHigh, NonceLow, Key}) {
    SCOPED_TRACE(static_cast<int>(w));
    Bytes ct = sealed;
    Bytes a = aad;
    auto n = nonce;
    auto k = key;
    switch (w) {
      case Ciphertext: ct[5] ^= 1; break;
      case Tag: ct[47] ^= 1; break;
      case Aad: a[31] ^= 1; break;
      case NonceHigh: n[0] ^= 1; break;   // the part that derives the subkey
      case NonceLow: n[23] ^= 1; break;   // the part used as the inner nonce
      case Key: k[0] ^= 1; break;
    }
    EXPECT_FALSE(xchacha20poly1305_open(k, n, a, ct).has_value());
    ByteArray<32> out{};
    // Filled with a nonzero byte first, so the all-zero check proves that a failed open clears the
    // buffer and does not merely leave it untouched.
    out.fill(0xee);
    EXPECT_FALSE(xchacha20poly1305_open_into(k, n, a, ct, out));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
  }
  // Shorter than the 16-byte tag, so there is no complete tag to check and the input must be
  // refused.
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, aad, Bytes(15)).has_value());

  // The fixed-size forms agree with the allocating ones.
  ByteArray<48> fixed{};
  xchacha20poly1305_seal_into(key, nonce, aad, plain, fixed);
  EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), sealed.begin(), sealed.end()));
  ByteArray<32> back{};
  ASSERT_TRUE(xchacha20poly1305_open_into(key, nonce, aad, fixed, back));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), plain.begin(), plain.end()));
}

TEST(XChaCha20Poly1305DeathTest, WrongOutputSizeIsABug) {
  ByteArray<32> key{};
  ByteArray<24> nonce{};
  ByteArray<32> plain{};
  ByteArray<47> short_out{};
  // A 32-byte plaintext needs 48 bytes of output. One byte too few is a caller's mistake and ends
  // the process instead of returning an error.
  EXPECT_DEATH(xchacha20poly1305_seal_into(key, nonce, {}, plain, short_out),
               "BUG: XChaCha20Poly1305: seal output size");
}

}  // namespace
}  // namespace zev
