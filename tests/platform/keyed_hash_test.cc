/*
 * Checks SipHash against outside answers and against itself, then the keyed hash objects. The 2-4
 * variant is compared with a fixed answer and with libsodium; for the 1-3 variant the shortcuts
 * for 64-bit integers are compared with plain byte writes. A hasher is given its key, then its
 * input in one or more writes, then finish().
 */
#include "platform/keyed_hash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zev {
namespace {

// k0 comes from the first eight bytes, in the host's order. On a little-endian machine the bytes 0
// to 15 give k0 = 0x0706050403020100, which is how SipHash reads its key.
HashKey key_from_bytes(const uint8_t k[16]) {
  HashKey key;
  std::memcpy(&key.k0, k, 8);
  std::memcpy(&key.k1, k + 8, 8);
  return key;
}

uint64_t sodium_siphash24(const uint8_t k[16], const std::vector<uint8_t>& msg) {
  uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, msg.data(), msg.size(), k);
  uint64_t v;
  std::memcpy(&v, out, 8);
  return v;
}

TEST(SipHash, KnownAnswerOfTheReferenceVector) {
  uint8_t k[16];
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(i);
  // Fifteen bytes make one whole 8-byte word and a tail of seven, so both the block step and the
  // final partial block take part.
  std::vector<uint8_t> msg(15);
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<uint8_t>(i);
  SipHasher24 h(key_from_bytes(k));
  h.write(msg.data(), msg.size());
  EXPECT_EQ(h.finish(), 0xa129ca6149be45e5ULL);
}

// libsodium's crypto_shorthash is an independent SipHash-2-4; every length
// around the 8-byte block edges and every split of the input must agree.
TEST(SipHash, MatchesLibsodiumForAllLengthsAndSplits) {
  ASSERT_GE(sodium_init(), 0);
  // The fixed seed repeats the same keys and messages in each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  for (size_t len = 0; len <= 41; ++len) {
    uint8_t k[16];
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> msg(len);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    const uint64_t want = sodium_siphash24(k, msg);
    // Two cuts make three writes, some of them empty. With len 10, cut1 3 and cut2 6 the pieces
    // are 3, 3 and 4 bytes, so an unfinished word has to be carried across writes.
    for (size_t cut1 = 0; cut1 <= len; ++cut1) {
      for (size_t cut2 = cut1; cut2 <= len; cut2 += 3) {
        SipHasher24 h(key_from_bytes(k));
        h.write(msg.data(), cut1);
        h.write(msg.data() + cut1, cut2 - cut1);
        h.write(msg.data() + cut2, len - cut2);
        ASSERT_EQ(h.finish(), want) << "len " << len << " cuts " << cut1 << "," << cut2;
      }
    }
  }
}

TEST(SipHash, U64PathsEqualTheLittleEndianBytes) {
  const HashKey key{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{0x8000000000000001ULL}, ~uint64_t{0}}) {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(v >> (8 * i));
    SipHasher13 bytes(key);
    bytes.write(le, 8);
    EXPECT_EQ(SipHasher13::hash_u64(key, v), bytes.finish());

    // write_u64 after an unaligned tail.
    SipHasher13 a(key), b(key);
    // With three bytes pending, five bytes of the integer complete the word and three are left
    // over.
    a.write("xyz", 3);
    a.write_u64(v);
    b.write("xyz", 3);
    b.write(le, 8);
    EXPECT_EQ(a.finish(), b.finish());
  }
}

TEST(KeyedHash, KeysAreFreshPerInstanceAndSharedByCopies) {
  std::set<std::pair<uint64_t, uint64_t>> seen;
  for (int i = 0; i < 1000; ++i) {
    HashKey k = HashKey::random();
    EXPECT_TRUE(seen.insert({k.k0, k.k1}).second);
  }
  KeyedHash<uint64_t> a, b;
  KeyedHash<uint64_t> a_copy = a;
  int differ = 0;
  for (uint64_t v = 0; v < 16; ++v) {
    differ += a(v) != b(v);
    EXPECT_EQ(a(v), a_copy(v));
  }
  // One chance match among the sixteen values is tolerated.
  EXPECT_GE(differ, 15);
}

TEST(KeyedHash, CompositeKeysKeepFieldBoundaries) {
  KeyedHash<std::pair<std::string, std::string>> h;
  // Both pairs join to "abc", so hashing the bare text without lengths or separators would make
  // them equal.
  EXPECT_NE(h({"ab", "c"}), h({"a", "bc"}));
  EXPECT_NE(h({"", "x"}), h({"x", ""}));
  KeyedHash<std::tuple<uint64_t, uint64_t, uint8_t>> t;
  EXPECT_NE(t({1, 2, 3}), t({2, 1, 3}));
  EXPECT_EQ(t({1, 2, 3}), t({1, 2, 3}));
}

}  // namespace
}  // namespace zev
