#include "sdk/enrollment/standalone.h"

#include <gtest/gtest.h>

namespace zev {
namespace standalone_join_test {

StandaloneJoinRequest sample(size_t invite_len) {
  StandaloneJoinRequest r;
  r.invite = Bytes(invite_len, 0x6d);
  r.device.bytes.fill(0x22);
  r.issuer_node = 0x1112131415161718ull;
  r.issued_at = 0x0102030405060708ull;
  r.nonce.fill(0x33);
  r.signature.fill(0x44);
  return r;
}

TEST(StandaloneJoinRequest, LayoutSignedBytesAndRoundTrip) {
  const StandaloneJoinRequest r = sample(300);
  const Bytes bytes = r.encode();
  ASSERT_EQ(bytes.size(), 300u + 136);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RMSJ");
  EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 8), (Bytes{44, 1, 0, 0}));
  EXPECT_EQ(bytes[8 + 300], 0x22);
  EXPECT_EQ(bytes[40 + 300], 0x18);  // issuer_node, little-endian
  EXPECT_EQ(bytes[48 + 300], 0x08);  // issued_at
  EXPECT_EQ(bytes[56 + 300], 0x33);
  EXPECT_EQ(bytes[72 + 300], 0x44);
  const Bytes signed_bytes = r.signing_message();
  EXPECT_EQ(std::string(signed_bytes.begin(), signed_bytes.begin() + 34),
            "zev-edev standalone subnet join v1");
  EXPECT_EQ(Bytes(signed_bytes.begin() + 34, signed_bytes.end()),
            Bytes(bytes.begin(), bytes.begin() + 72 + 300));
  auto back = StandaloneJoinRequest::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

TEST(StandaloneJoinRequest, DecodeRefusesAnyOtherLength) {
  const Bytes good = sample(100).encode();
  auto with_length = [&](uint32_t l) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(l >> (8 * i));
    return b;
  };
  Bytes other_tag = good;
  other_tag[3] = 'R';
  Bytes longer = good;
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"L + 136", good, true},
      {"L + 135", Bytes(good.begin(), good.end() - 1), false},
      {"L + 137", longer, false},
      {"71 bytes", Bytes(good.begin(), good.begin() + 71), false},
      {"empty invite", sample(0).encode(), true},
      {"other tag", other_tag, false},
      {"L past the end", with_length(0xFFFFFFFF), false},
      {"L one short", with_length(99), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StandaloneJoinRequest::decode(c.bytes).has_value(), c.decodes);
  }
}

}  // namespace standalone_join_test
}  // namespace zev
