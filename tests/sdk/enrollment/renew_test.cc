#include "sdk/enrollment/renew.h"

#include <gtest/gtest.h>

namespace zev {
namespace subnet_renewal_test {

SubnetLeafRenewal sample(size_t invite_len) {
  SubnetLeafRenewal r;
  r.invite = Bytes(invite_len, 0x6d);
  r.device.bytes.fill(0x22);
  r.timestamp = 0x0102030405060708ull;
  r.nonce.fill(0x33);
  r.signature.fill(0x44);
  return r;
}

TEST(SubnetLeafRenewal, LayoutSignedBytesAndRoundTrip) {
  const SubnetLeafRenewal r = sample(300);
  const Bytes bytes = r.encode();
  ASSERT_EQ(bytes.size(), 300u + 128);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RMSR");
  EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 8), (Bytes{44, 1, 0, 0}));
  EXPECT_EQ(bytes[8 + 300], 0x22);
  EXPECT_EQ(bytes[40 + 300], 0x08);  // timestamp, little-endian
  EXPECT_EQ(bytes[48 + 300], 0x33);
  EXPECT_EQ(bytes[64 + 300], 0x44);
  const Bytes signed_bytes = r.signing_message();
  EXPECT_EQ(std::string(signed_bytes.begin(), signed_bytes.begin() + 31),
            "zev-edev subnet leaf renewal v1");
  EXPECT_EQ(Bytes(signed_bytes.begin() + 31, signed_bytes.end()),
            Bytes(bytes.begin(), bytes.begin() + 64 + 300));
  auto back = SubnetLeafRenewal::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

TEST(SubnetLeafRenewal, DecodeRefusesAnyOtherLength) {
  const Bytes good = sample(100).encode();
  auto with_length = [&](uint32_t l) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(l >> (8 * i));
    return b;
  };
  Bytes other_tag = good;
  other_tag[3] = 'J';
  struct Case {
    const char* name;
    Bytes bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"L + 128", good, true},
      {"L + 127", Bytes(good.begin(), good.end() - 1), false},
      {"L + 129", [&] { Bytes b = good; b.push_back(0); return b; }(), false},
      {"71 bytes", Bytes(good.begin(), good.begin() + 71), false},
      {"empty invite", sample(0).encode(), true},
      {"other tag", other_tag, false},
      {"L past the end", with_length(0xFFFFFFFF), false},
      {"L one short", with_length(99), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SubnetLeafRenewal::decode(c.bytes).has_value(), c.decodes);
  }
}

}  // namespace subnet_renewal_test
}  // namespace zev
