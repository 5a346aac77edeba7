/*
 * Pins the 19-byte wire form of a reflex address: a family byte, 16 address bytes and a big-endian
 * port. One test compares encodings with fixed hex and decodes them back; the other alters an
 * encoded buffer to show what decoding tolerates and what it refuses.
 */
#include "core/nat/reflex_address.h"

#include <gtest/gtest.h>

#include "platform/hex.h"

namespace zev {
namespace {

TEST(ReflexAddress, EncodesAndDecodes) {
  struct Case {
    const char* addr;
    const char* hex;
  };
  // IPv4 fills the first 4 of the 16 address bytes and the rest are written as zero; port 4000 is
  // 0x0fa0.
  const Case cases[] = {
      {"192.0.2.1:4000", "04c0000201000000000000000000000000" "0fa0"},
      {"203.0.113.5:65535", "04cb007105000000000000000000000000" "ffff"},
      {"[2001:db8::1]:443", "0620010db8000000000000000000000001" "01bb"},
      {"0.0.0.0:0", "0400000000000000000000000000000000" "0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto a = SocketAddr::parse(c.addr);
    ASSERT_TRUE(a);
    auto enc = encode_reflex_address(*a);
    EXPECT_EQ(hex_encode(ByteSpan(enc)), c.hex);
    auto back = decode_reflex_address(ByteSpan(enc));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *a);
  }
}

TEST(ReflexAddress, DecodingRefusals) {
  auto enc = encode_reflex_address(*SocketAddr::parse("192.0.2.1:4000"));
  Bytes b(enc.begin(), enc.end());
  // IPv4 padding is not checked.
  b[7] = 0xAA;
  // Index 16 is the last padding byte: the IPv4 address uses 1 to 4 and the port 17 and 18.
  b[16] = 0x01;
  auto padded = decode_reflex_address(b);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->to_string(), "192.0.2.1:4000");
  for (uint8_t family : {0, 5, 255}) {
    SCOPED_TRACE(family);
    Bytes bad = b;
    bad[0] = family;
    EXPECT_FALSE(decode_reflex_address(bad));
  }
  EXPECT_FALSE(decode_reflex_address(ByteSpan(b).first(18)));
  Bytes longer = b;
  longer.push_back(0);
  EXPECT_FALSE(decode_reflex_address(longer));
  // Flow information and scope do not travel.
  auto scoped = SocketAddr::v6(SocketAddr::parse("[fe80::1]:9")->ip, 9, 7, 3);
  auto round = decode_reflex_address(ByteSpan(encode_reflex_address(scoped)));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->flowinfo, 0u);
  EXPECT_EQ(round->scope_id, 0u);
}

}  // namespace
}  // namespace zev
