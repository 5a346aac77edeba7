/*
 * Checks BLAKE2s, its keyed mode, HMAC and the Noise HKDF against Python's hashlib and hmac. Each
 * comparison first collects its cases, then builds one script that prints a line per result, runs
 * it once, and matches the lines to the cases by position. The order in which the script is built
 * must therefore be the order in which the results are checked. A published vector and two misuse
 * checks need no Python.
 */
#include "platform/blake2s.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/python.h"
#include "platform/hex.h"

namespace zev {
namespace blake2s_test {
namespace {

// Since 29 is odd, the bytes repeat only after 256, so a block of 64 never equals its neighbour.
// Different salts keep the key and the data of one case apart.
Bytes pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 29 + salt);
  return b;
}

// Writes the bytes as a Python expression; going through hex means no byte value needs escaping in
// the script.
std::string py_bytes(ByteSpan b) { return "bytes.fromhex('" + hex_encode(b) + "')"; }

TEST(Blake2s, Rfc7693Abc) {
  EXPECT_EQ(hex_encode(blake2s_256(as_bytes("abc"))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // An empty key must give the plain hash, not a keyed hash with a block of zeros in front.
  EXPECT_EQ(blake2s_256(as_bytes("abc")), blake2s_256_keyed({}, as_bytes("abc")));
}

// Keyed hashing against hashlib over the id labels and a spread of key and
// input lengths around the 64-byte block; streaming must agree at any split.
TEST(Blake2s, KeyedMatchesHashlib) {
  struct Case {
    Bytes key;
    Bytes data;
  };
  std::vector<Case> cases;
  Bytes entity_key = pattern(32, 0x42);
  // The text is the key here and the 32 bytes are the data, not the other way round.
  cases.push_back({Bytes(as_bytes("nnf-tfeu-nz-u9").begin(), as_bytes("nnf-tfeu-nz-u9").end()),
                   entity_key});
  cases.push_back({Bytes(as_bytes("dgp-adlvtq-i6").begin(), as_bytes("dgp-adlvtq-i6").end()),
                   entity_key});
  // Zero and 32 are the ends of the allowed key range. Data of 64 and 65 bytes tells apart a last
  // block that is exactly full from one that spills over, where the final flag must go on the
  // right block.
  for (size_t key_len : {0, 1, 21, 32})
    for (size_t data_len : {0, 1, 63, 64, 65, 128, 200})
      cases.push_back({pattern(key_len, 1), pattern(data_len, 2)});

  std::string script = "import hashlib\n";
  for (const auto& c : cases)
    script += "print(hashlib.blake2s(" + py_bytes(c.data) + ", key=" + py_bytes(c.key) +
              ", digest_size=32).hexdigest())\n";
  auto lines = testing::run_python_lines(script);
  // Stop here if Python failed or printed too little, because the loop indexes lines by case
  // number.
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("key " + std::to_string(c.key.size()) + " data " + std::to_string(c.data.size()));
    EXPECT_EQ(hex_encode(blake2s_256_keyed(c.key, c.data)), lines[i]);
    // For 65 bytes the splits are 0, 32 and 65. The first and last pass an empty piece to update,
    // which must change nothing.
    for (size_t split : {size_t{0}, c.data.size() / 2, c.data.size()}) {
      Blake2s s(c.key);
      s.update(ByteSpan(c.data).first(split));
      s.update(ByteSpan(c.data).subspan(split));
      EXPECT_EQ(hex_encode(s.final()), lines[i]) << "split " << split;
    }
  }
}

TEST(Blake2s, HmacMatchesPythonHmac) {
  // Key sizes around the block: padded, exact, hashed first.
  std::vector<std::pair<Bytes, Bytes>> cases;
  // HMAC pads a key of up to 64 bytes with zeros and replaces a longer one by its hash, so 64 and
  // 65 fall on either side of that switch.
  for (size_t key_len : {0, 32, 64, 65, 100})
    for (size_t data_len : {0, 33, 64})
      cases.push_back({pattern(key_len, 3), pattern(data_len, 4)});
  std::string script = "import hashlib, hmac\n";
  for (const auto& [k, d] : cases)
    script += "print(hmac.new(" + py_bytes(k) + ", " + py_bytes(d) +
              ", hashlib.blake2s).hexdigest())\n";
  auto lines = testing::run_python_lines(script);
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(hex_encode(hmac_blake2s(cases[i].first, cases[i].second).span()), lines[i])
        << "key " << cases[i].first.size() << " data " << cases[i].second.size();
}

// HKDF exactly as the Noise framework writes it, reimplemented with hmac.
TEST(Blake2s, NoiseHkdfMatchesReference) {
  // Each output is the HMAC of the previous output followed by a counter byte, all under the
  // temporary key t. Asking for three outputs therefore leaves the first two unchanged.
  const char* reference =
      "import hashlib, hmac\n"
      "def H(k, d): return hmac.new(k, d, hashlib.blake2s).digest()\n"
      "def hkdf(ck, ikm, n):\n"
      "    t = H(ck, ikm)\n"
      "    o1 = H(t, b'\\x01')\n"
      "    o2 = H(t, o1 + b'\\x02')\n"
      "    o3 = H(t, o2 + b'\\x03')\n"
      "    return [o1, o2, o3][:n]\n";
  Bytes ck = pattern(32, 9);
  // Noise also calls HKDF with empty input, when it splits the final chaining key into the two
  // transport keys.
  const std::vector<Bytes> ikms = {Bytes{}, pattern(32, 10)};
  std::string script = reference;
  for (const auto& ikm : ikms) {
    script += "print(' '.join(o.hex() for o in hkdf(" + py_bytes(ck) + ", " + py_bytes(ikm) +
              ", 2)))\n";
    script += "print(' '.join(o.hex() for o in hkdf(" + py_bytes(ck) + ", " + py_bytes(ikm) +
              ", 3)))\n";
  }
  auto lines = testing::run_python_lines(script);
  ASSERT_EQ(lines.size(), 2 * ikms.size());
  for (size_t i = 0; i < ikms.size(); ++i) {
    auto two = hkdf_blake2s<2>(ck, ikms[i]);
    auto three = hkdf_blake2s<3>(ck, ikms[i]);
    EXPECT_EQ(hex_encode(two[0].span()) + " " + hex_encode(two[1].span()), lines[2 * i]);
    EXPECT_EQ(hex_encode(three[0].span()) + " " + hex_encode(three[1].span()) + " " +
                  hex_encode(three[2].span()),
              lines[2 * i + 1]);
  }
}

// EXPECT_DEATH runs its statement in a child process and matches the text on its stderr, so the
// abort does not end the test program. The key is one byte over the limit.
TEST(Blake2sDeathTest, MisuseIsABug) {
  Bytes long_key(33, 1);
  EXPECT_DEATH((void)blake2s_256_keyed(long_key, {}), "BUG: BLAKE2s: key longer than 32 bytes");
  EXPECT_DEATH(
      {
        Blake2s s;
        (void)s.final();
        s.update(long_key);
      },
      "BUG: BLAKE2s: update after final");
}

}  // namespace
}  // namespace blake2s_test
}  // namespace zev
