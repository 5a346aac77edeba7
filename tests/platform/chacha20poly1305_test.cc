/*
 * Checks an in-place authenticated cipher object and its one-shot counterparts against each other,
 * against the RFC 8439 example and against Python's cryptography package. A cipher object is built
 * from a key and takes nonce, associated data, buffer and a separate 16-byte tag on each call,
 * while the one-shot form returns the ciphertext with the tag appended, so the tests join the two
 * pieces before comparing. Sealing overwrites the buffer with ciphertext and opening turns it
 * back, which is why the same buffer is often sealed, compared and then opened. Inputs are fixed
 * literals or a deterministic byte pattern, so a failure repeats exactly.
 */
#include "platform/chacha20poly1305.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/python.h"
#include "platform/hex.h"

namespace zev {
namespace chacha20poly1305_test {
namespace {

// When decoding yields nothing the result is an empty buffer, so a bad literal shows up in a later
// comparison rather than at this call.
Bytes hb(std::string_view text) { return hex_decode(text).value_or(Bytes{}); }

// Falls back to N zero bytes when decoding yields nothing. A mistyped key or nonce would therefore
// still run, and a comparison with a known answer has to expose it.
template <size_t N>
ByteArray<N> h(std::string_view text) {
  return hex_decode_array<N>(text).value_or(ByteArray<N>{});
}

Bytes pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  // With salt 3 the bytes run 3, 34, 65 and so on, modulo 256. Because 31 is odd, the sequence
  // repeats only after 256 bytes, so a misplaced block changes the data.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + salt);
  return b;
}

// RFC 8439 section 2.8.2.
struct Rfc8439 {
  ByteArray<32> key = h<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  ByteArray<12> nonce = h<12>("070000004041424344454647");
  Bytes aad = hb("50515253c0c1c2c3c4c5c6c7");
  // 114 bytes, one full 64-byte ChaCha20 block plus 50 bytes, so the vector also covers a partial
  // last block.
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  Bytes ciphertext = hb(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
      "728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b"
      "4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  ByteArray<16> tag = h<16>("1ae10b594f09e26a7e902ecbd0600691");
};

TEST(ChaCha20Poly1305, Rfc8439Vector) {
  Rfc8439 v;
  ChaCha20Poly1305 cipher(v.key);
  Bytes data(v.plaintext.begin(), v.plaintext.end());
  ByteArray<16> tag{};
  cipher.seal_in_place(v.nonce, v.aad, data, tag);
  EXPECT_EQ(hex_encode(data), hex_encode(v.ciphertext));
  EXPECT_EQ(hex_encode(tag), hex_encode(v.tag));
  // The buffer holds ciphertext by now, and the tag passed in is the one just computed.
  ASSERT_TRUE(cipher.open_in_place(v.nonce, v.aad, data, tag));
  EXPECT_EQ(as_chars(data), v.plaintext);

  Bytes sealed = chacha20poly1305_seal(v.key, v.nonce, v.aad, as_bytes(v.plaintext));
  // The one-shot layout is ciphertext followed directly by the tag, here 114 + 16 = 130 bytes.
  Bytes expected = v.ciphertext;
  expected.insert(expected.end(), v.tag.begin(), v.tag.end());
  EXPECT_EQ(hex_encode(sealed), hex_encode(expected));
  auto opened = chacha20poly1305_open(v.key, v.nonce, v.aad, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(as_chars(*opened), v.plaintext);
}

// Every change to what the tag covers must make opening fail, through the
// reusable cipher and the one-shot form alike; a failed open leaves no
// unauthenticated plaintext behind.
TEST(ChaCha20Poly1305, TamperingIsDetected) {
  Rfc8439 v;
  // SIZE_MAX marks a field to leave alone, because 0 is a valid byte index. The rows fill the
  // fields by position, so reordering the members would silently change what each row tampers
  // with.
  struct Case {
    const char* name;
    size_t flip_ct = SIZE_MAX, flip_tag = SIZE_MAX, flip_aad = SIZE_MAX, flip_nonce = SIZE_MAX,
           flip_key = SIZE_MAX;
    bool truncate = false;
  };
  const Case cases[] = {
      {"first ciphertext byte", 0},
      {"last ciphertext byte", v.ciphertext.size() - 1},
      {"tag first byte", SIZE_MAX, 0},
      {"tag last byte", SIZE_MAX, 15},
      {"aad", SIZE_MAX, SIZE_MAX, 3},
      {"nonce prefix", SIZE_MAX, SIZE_MAX, SIZE_MAX, 0},
      {"nonce counter", SIZE_MAX, SIZE_MAX, SIZE_MAX, 11},
      {"key", SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, 31},
      {"ciphertext truncated", SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case alters fresh copies, so that one change is the sole reason for the failure.
    Bytes ct = v.ciphertext;
    auto tag = v.tag;
    Bytes aad = v.aad;
    auto nonce = v.nonce;
    auto key = v.key;
    // XOR with a nonzero mask changes the byte whatever it held, so no case can turn into a no-op.
    if (c.flip_ct != SIZE_MAX) ct[c.flip_ct] ^= 0x01;
    if (c.flip_tag != SIZE_MAX) tag[c.flip_tag] ^= 0x80;
    if (c.flip_aad != SIZE_MAX) aad[c.flip_aad] ^= 0x04;
    if (c.flip_nonce != SIZE_MAX) nonce[c.flip_nonce] ^= 0x10;
    if (c.flip_key != SIZE_MAX) key[c.flip_key] ^= 0x40;
    if (c.truncate) ct.pop_back();

    ChaCha20Poly1305 cipher(key);
    // A copy, because opening writes to its buffer and the tampered ciphertext is needed again for
    // the one-shot form.
    Bytes data = ct;
    EXPECT_FALSE(cipher.open_in_place(nonce, aad, data, tag));
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; }));

    Bytes joined = ct;
    joined.insert(joined.end(), tag.begin(), tag.end());
    EXPECT_FALSE(chacha20poly1305_open(key, nonce, aad, joined).has_value());

    // A failed open leaves the instance usable for the next packet.
    if (c.flip_key == SIZE_MAX) {
      // The key case is left out because its cipher was built from the altered key and cannot open
      // the untouched vector.
      Bytes again = v.ciphertext;
      ASSERT_TRUE(cipher.open_in_place(v.nonce, v.aad, again, v.tag));
      EXPECT_EQ(as_chars(again), v.plaintext);
    }
  }
  // Fifteen bytes cannot hold a 16-byte tag. The input must be refused, not split, since 15 - 16
  // wraps around in size_t.
  EXPECT_FALSE(chacha20poly1305_open(v.key, v.nonce, v.aad, Bytes(15)).has_value());
}

// The reused OpenSSL context must give exactly what a fresh libsodium call
// gives, call after call, with seals and opens interleaved on one instance
// and nonces varying per call as on the packet path.
TEST(ChaCha20Poly1305, ReusedContextMatchesOneShot) {
  auto key = h<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  ChaCha20Poly1305 sealer(key);
  ChaCha20Poly1305 opener(key);
  ChaCha20Poly1305 both(key);
  // The sizes sit on both sides of the 16-byte Poly1305 and 64-byte ChaCha20 block edges and
  // include empty input. The last 64 comes after 8108, so state left over from a longer message
  // would show.
  const size_t sizes[] = {0, 1, 15, 16, 63, 64, 65, 1200, 8108, 64};
  const size_t aad_sizes[] = {0, 56, 1, 56, 0, 13, 56, 56, 56, 0};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    ByteArray<12> nonce{};
    nonce[0] = 0xab;
    // The key stays the same for the whole loop, so the nonce has to change on each pass.
    nonce[4] = static_cast<uint8_t>(i);  // counter, little-endian after the prefix
    Bytes plain = pattern(sizes[i], static_cast<uint8_t>(i));
    Bytes aad = pattern(aad_sizes[i], 0x55);
    Bytes expected = chacha20poly1305_seal(key, nonce, aad, plain);

    Bytes data = plain;
    ByteArray<16> tag{};
    sealer.seal_in_place(nonce, aad, data, tag);
    Bytes joined = data;
    joined.insert(joined.end(), tag.begin(), tag.end());
    EXPECT_EQ(joined, expected);

    ASSERT_TRUE(opener.open_in_place(nonce, aad, data, tag));
    EXPECT_EQ(data, plain);

    // One instance switching direction on every call.
    Bytes d2 = plain;
    ByteArray<16> t2{};
    both.seal_in_place(nonce, aad, d2, t2);
    EXPECT_EQ(t2, tag);
    ASSERT_TRUE(both.open_in_place(nonce, aad, d2, t2));
    EXPECT_EQ(d2, plain);
  }
  // The context must survive a move: the new owner both seals and opens, and the old instance is
  // not touched again.
  ChaCha20Poly1305 moved = std::move(both);
  Bytes d = pattern(10, 1);
  ByteArray<16> t{};
  moved.seal_in_place(ByteArray<12>{}, {}, d, t);
  EXPECT_TRUE(moved.open_in_place(ByteArray<12>{}, {}, d, t));
}

TEST(ChaCha20Poly1305, CrossCheckWithPythonCryptography) {
  auto key = h<32>("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
  auto nonce = h<12>("000000000102030405060708");
  Bytes aad = pattern(56, 9);
  Bytes plain = pattern(1200, 3);
  ChaCha20Poly1305 cipher(key);
  Bytes data = plain;
  ByteArray<16> tag{};
  cipher.seal_in_place(nonce, aad, data, tag);
  // Binary values travel as hex inside the script text. Python's encrypt returns ciphertext and
  // tag joined, and print adds the newline expected below.
  auto out = testing::run_python(
      "from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305\n"
      "c = ChaCha20Poly1305(bytes.fromhex('" + hex_encode(key) + "'))\n"
      "print(c.encrypt(bytes.fromhex('" + hex_encode(nonce) + "'), bytes.fromhex('" +
      hex_encode(plain) + "'), bytes.fromhex('" + hex_encode(aad) + "')).hex())\n");
  EXPECT_EQ(out, hex_encode(data) + hex_encode(tag) + "\n");
}

}  // namespace
}  // namespace chacha20poly1305_test
}  // namespace zev
