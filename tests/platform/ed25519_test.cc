#include "platform/ed25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/python.h"
#include "support/rfc8032_vectors.h"
#include "platform/hex.h"

namespace zev {
namespace {

template <size_t N>
ByteArray<N> h(std::string_view text) {
  auto r = hex_decode_array<N>(text);
  if (!r.ok()) ADD_FAILURE() << "bad test hex: " << text;
  return r.value_or(ByteArray<N>{});
}

Bytes hb(std::string_view text) { return hex_decode(text).value_or(Bytes{}); }

using testing::kRfc8032;

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.seed);
    auto seed = h<32>(c.seed);
    auto key = Ed25519SigningKey::from_seed(seed);
    EXPECT_EQ(hex_encode(key.public_key()), c.public_key);
    Bytes msg = hb(c.message);
    Ed25519Signature sig = key.sign(msg);
    EXPECT_EQ(hex_encode(sig), c.signature);
    EXPECT_TRUE(ed25519_verify(key.public_key(), msg, sig).ok());
    EXPECT_TRUE(bytes_equal_ct(key.seed().span(), seed));
    auto copy = key.clone();
    EXPECT_EQ(hex_encode(copy.sign(msg)), c.signature);
  }
}

// Keys and signatures that must be refused, with the error each must give.
// The forged ones satisfy the cofactorless equation [s]B = R + [k]A (checked
// when they were built), so only the strict rules stop them.
TEST(Ed25519, StrictVerificationTable) {
  const std::string rfc1_key = kRfc8032[0].public_key;
  const std::string rfc1_sig = kRfc8032[0].signature;
  const std::string identity = "0100000000000000000000000000000000000000000000000000000000000000";
  const std::string zeros = "0000000000000000000000000000000000000000000000000000000000000000";
  struct Case {
    const char* name;
    std::string key;
    std::string message;  // as text
    std::string signature;
    Ed25519Error expected;
  };
  const std::vector<Case> cases = {
      // y = 2 gives x^2 a non-square: not on the curve.
      {"key not a point", "0200000000000000000000000000000000000000000000000000000000000000", "",
       rfc1_sig, Ed25519Error::InvalidPublicKey},
      // y = 1 means x = 0, which has no negative: the sign bit makes it undecodable.
      {"x = 0 with sign bit", "0100000000000000000000000000000000000000000000000000000000000080",
       "", rfc1_sig, Ed25519Error::InvalidPublicKey},
      {"y = -1, x = 0 with sign bit",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "", rfc1_sig,
       Ed25519Error::InvalidPublicKey},
      // s + L: same point [s]B, non-canonical scalar.
      {"non-canonical s", rfc1_key, "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf2"
       "9380d25bf5f0595bbe24655141438e7a101b",
       Ed25519Error::InvalidSignature},
      // R = identity, s = k*a mod L for the RFC test 1 secret scalar.
      {"small-order R", rfc1_key, "small-order R",
       identity + "ceeca8b762ee441d37b3842b2d2e32d738c37475057b403a630ae08f05977509",
       Ed25519Error::InvalidSignature},
      // A = R = identity, s = 0 holds for any message.
      {"identity key", identity, "anything", identity + zeros, Ed25519Error::InvalidSignature},
      // An order-8 key; for this message k = 0 mod 8, so [k]A is the identity.
      {"order-8 key", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
       "torsion 17", identity + zeros, Ed25519Error::InvalidSignature},
      {"R not a point", rfc1_key, "",
       "0200000000000000000000000000000000000000000000000000000000000000" + rfc1_sig.substr(64),
       Ed25519Error::InvalidSignature},
      // y = p + 3 decodes (taken mod p) to a point of large order, but the
      // encoding is not canonical, so nothing verifies against it.
      {"non-canonical key encoding",
       "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "", rfc1_sig,
       Ed25519Error::InvalidSignature},
      {"wrong message", rfc1_key, "x", rfc1_sig, Ed25519Error::InvalidSignature},
      {"flipped signature bit", rfc1_key, "", "f5" + rfc1_sig.substr(2),
       Ed25519Error::InvalidSignature},
      {"valid signature, other key", kRfc8032[1].public_key, "", rfc1_sig,
       Ed25519Error::InvalidSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ed25519_verify(h<32>(c.key), as_bytes(c.message), h<64>(c.signature));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
  }
  EXPECT_EQ(message(Ed25519Error::InvalidPublicKey), "invalid public key");
  EXPECT_EQ(message(Ed25519Error::InvalidSignature), "invalid signature");
}

// The hand-written field arithmetic against Python big integers, over edge
// encodings and a spread of pseudo-random ones.
TEST(Ed25519, PointDecodingMatchesReference) {
  std::vector<ByteArray<32>> inputs;
  auto fill = [&](uint8_t v, uint8_t top) {
    ByteArray<32> b{};
    b.fill(v);
    b[31] = top;
    inputs.push_back(b);
  };
  fill(0x00, 0x00);
  fill(0x00, 0x80);
  fill(0xff, 0x7f);  // 2^255 - 1 = p + 18
  fill(0xff, 0xff);
  for (int k = 0; k < 19; ++k) {  // p + k: every non-canonical y
    for (uint8_t sign : {0x00, 0x80}) {
      ByteArray<32> b{};
      b.fill(0xff);
      b[0] = static_cast<uint8_t>(0xed + k);
      b[31] = static_cast<uint8_t>(0x7f | sign);
      inputs.push_back(b);
    }
  }
  for (int y = 0; y < 20; ++y) {  // small y, both signs
    for (uint8_t sign : {0x00, 0x80}) {
      ByteArray<32> b{};
      b[0] = static_cast<uint8_t>(y);
      b[31] = sign;
      inputs.push_back(b);
    }
  }
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 300; ++i) {
    ByteArray<32> b{};
    for (auto& byte : b) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      byte = static_cast<uint8_t>(state >> 56);
    }
    inputs.push_back(b);
  }
  for (const auto& c : kRfc8032) inputs.push_back(h<32>(c.public_key));

  std::string script =
      "p = 2**255 - 19\n"
      "d = (-121665 * pow(121666, -1, p)) % p\n"
      "def decodes(b):\n"
      "    y = int.from_bytes(b, 'little')\n"
      "    sign = y >> 255\n"
      "    y = (y & ((1 << 255) - 1)) % p\n"
      "    u = (y * y - 1) % p\n"
      "    v = (d * y * y + 1) % p\n"
      "    if u == 0:\n"
      "        return sign == 0\n"
      "    return pow(u * v, (p - 1) // 2, p) == 1\n"
      "for h in [\n";
  for (const auto& b : inputs) script += "  '" + hex_encode(b) + "',\n";
  script += "]:\n    print(1 if decodes(bytes.fromhex(h)) else 0)\n";
  auto lines = testing::run_python_lines(script);
  ASSERT_EQ(lines.size(), inputs.size());
  int decoded = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    bool ours = ed25519_point_decodes(inputs[i]);
    decoded += ours;
    EXPECT_EQ(ours, lines[i] == "1") << hex_encode(inputs[i]);
  }
  // About half of all encodings are points; both outcomes must be exercised.
  EXPECT_GT(decoded, 100);
  EXPECT_LT(decoded, static_cast<int>(inputs.size()) - 100);
}

// Our signatures against an independent implementation, both directions.
TEST(Ed25519, CrossCheckWithPythonCryptography) {
  ByteArray<32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 37 + 11);
  auto key = Ed25519SigningKey::from_seed(seed);
  std::string message = "zev-edev cross-check message";
  Ed25519Signature sig = key.sign(as_bytes(message));
  auto lines = testing::run_python_lines(
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "k = Ed25519PrivateKey.from_private_bytes(bytes.fromhex('" + hex_encode(seed) + "'))\n"
      "pub = k.public_key()\n"
      "print(pub.public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())\n"
      "pub.verify(bytes.fromhex('" + hex_encode(sig) + "'), b'" + message + "')\n"
      "print(k.sign(b'other message').hex())\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], hex_encode(key.public_key()));
  EXPECT_TRUE(ed25519_verify(key.public_key(), as_bytes("other message"), h<64>(lines[1])).ok());
}

}  // namespace
}  // namespace zev
