#include "core/identity/credential_bundle.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/hex.h"

namespace zev {
namespace {

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// A reader for the test only, walking the byte form field by field.
struct Walk {
  ByteSpan b;
  size_t at = 0;
  ByteSpan take(size_t n) {
    EXPECT_LE(at + n, b.size());
    if (at + n > b.size()) return {};
    auto s = b.subspan(at, n);
    at += n;
    return s;
  }
  uint64_t le(size_t n) {
    auto s = take(n);
    uint64_t v = 0;
    for (size_t i = s.size(); i > 0; --i) v = (v << 8) | s[i - 1];
    return v;
  }
  std::string text() { return std::string(as_chars(take(le(4)))); }
  Bytes section() {
    EXPECT_EQ(le(1), 1u);
    auto s = take(le(4));
    return Bytes(s.begin(), s.end());
  }
};

TEST(CredentialBundle, MinimalBundleExactBytes) {
  CredentialBundle bundle(Bytes{'R', 'M', 'P', '1', 0xee}, filled(0x11), filled(0x22),
                          0x0102030405060708ULL);
  bundle.with_contact_address(SocketAddr::v4({192, 0, 2, 1}, 4000));
  std::string expected = hex_encode(as_bytes("RMB1")) + "05000000" + "524d5031ee" +
                         std::string(64, '1') + "01" + "0e000000" +
                         hex_encode(as_bytes("192.0.2.1:4000")) + std::string(64, '2') +
                         "0807060504030201" + "00" + "00000000";
  EXPECT_EQ(hex_encode(bundle.encode()), expected);
}

TEST(CredentialBundle, EverySectionInOrderAndLastSetWins) {
  CredentialBundle bundle(Bytes(300, 0xaa), filled(1), filled(2), 77);
  std::array<uint8_t, 16> v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[2] = 0x0d;
  v6[3] = 0xb8;
  v6[15] = 1;
  ByteArray<kOrgMembershipCertSize> cert;
  cert.fill(0xce);
  ByteArray<kOrgAudienceValueSize> audience_old, audience;
  audience_old.fill(0x01);
  audience.fill(0xad);
  bundle.with_contact_address(SocketAddr::v4({10, 0, 0, 1}, 1))
      .with_contact_address(SocketAddr::v6(v6, 4000))
      .with_contact_relay({"relay.example:7000", 5, 6})
      .with_subnet_credentials(Bytes(199, 0x51))
      .with_subnet_credentials(Bytes(357, 0x52))
      .with_org_membership_cert(cert)
      .with_org_audience(audience_old)
      .with_org_audience(audience)
      .with_channel_chain(Bytes{1, 9, 9});
  Bytes out = bundle.encode();
  Walk w{out};
  EXPECT_EQ(as_chars(w.take(4)), "RMB1");
  EXPECT_EQ(w.le(4), 300u);
  w.take(300);
  EXPECT_EQ(hex_encode(w.take(32)), hex_encode(filled(1)));
  EXPECT_EQ(w.le(1), 1u);
  EXPECT_EQ(w.text(), "[2001:db8::1]:4000");
  EXPECT_EQ(hex_encode(w.take(32)), hex_encode(filled(2)));
  EXPECT_EQ(w.le(8), 77u);
  EXPECT_EQ(w.le(1), 1u);
  EXPECT_EQ(w.text(), "relay.example:7000");
  EXPECT_EQ(w.le(8), 5u);
  EXPECT_EQ(w.le(8), 6u);
  EXPECT_EQ(w.section(), Bytes(357, 0x52));
  Bytes c = w.section();
  EXPECT_EQ(c.size(), 156u);
  EXPECT_EQ(c, Bytes(cert.begin(), cert.end()));
  Bytes a = w.section();
  ASSERT_EQ(a.size(), 97u);
  EXPECT_EQ(a[0], 2);
  EXPECT_EQ(Bytes(a.begin() + 1, a.end()), Bytes(audience.begin(), audience.end()));
  EXPECT_EQ(w.section(), (Bytes{1, 9, 9}));
  EXPECT_EQ(w.at, out.size());
}

}  // namespace
}  // namespace zev
