/*
 * Checks the control channel's proofs, session keys, keystream and tags against digests from the
 * external b3sum tool. Proofs and session keys are keyed hashes, under the shared secret, of a
 * label followed by both nonces. The two session keys then key the keystream and the tag, whose
 * inputs start with a direction byte and a counter. Where b3sum gives no result, the comparing
 * tests skip.
 */
#include "core/control/control_crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "core/node_state/b3sum_support.h"
#include "platform/hex.h"

namespace zev {
namespace {

struct Fixture {
  ControlSecret secret;
  ControlNonce sn{};
  ControlNonce cn{};
  Fixture() {
    for (int i = 0; i < 32; ++i) {
      secret[i] = static_cast<uint8_t>(0xA0 + i);
      sn[i] = static_cast<uint8_t>(i);
      cn[i] = static_cast<uint8_t>(0xFF - i);
    }
  }
  // The order is label, sn, cn with no separators, so a 6-byte label makes a 70-byte message.
  Bytes input(std::string_view label) const {
    Bytes b(label.begin(), label.end());
    b.insert(b.end(), sn.begin(), sn.end());
    b.insert(b.end(), cn.begin(), cn.end());
    return b;
  }
};

TEST(ControlCrypto, LabelsAreDistinctAndSized) {
  std::set<std::string_view> labels = {kControlClientLabel, kControlNodeLabel, kControlMacLabel,
                                       kControlEncLabel};
  EXPECT_EQ(labels.size(), 4u);
  EXPECT_EQ(kControlClientLabel.size(), 6u);
  EXPECT_EQ(kControlNodeLabel.size(), 6u);
  EXPECT_EQ(kControlMacLabel.size(), 7u);
  EXPECT_EQ(kControlEncLabel.size(), 7u);
}

TEST(ControlCrypto, ProofsAndKeysMatchB3sum) {
  Fixture f;
  auto session = control_session_keys(f.secret, f.sn, f.cn);
  struct Case {
    std::string_view label;
    Bytes got;
  } cases[] = {
      {kControlClientLabel, Bytes(32)},
      {kControlNodeLabel, Bytes(32)},
      {kControlMacLabel, Bytes(session.mac_key.span().begin(), session.mac_key.span().end())},
      {kControlEncLabel, Bytes(session.enc_key.span().begin(), session.enc_key.span().end())},
  };
  auto c = control_proof(f.secret, kControlClientLabel, f.sn, f.cn);
  cases[0].got.assign(c.begin(), c.end());
  auto n = control_proof(f.secret, kControlNodeLabel, f.sn, f.cn);
  cases[1].got.assign(n.begin(), n.end());
  // Secret and nonces are the same for both, so the label alone keeps a client proof from passing
  // as a node proof.
  EXPECT_NE(cases[0].got, cases[1].got);
  for (const auto& k : cases) {
    auto want = testing::b3sum_keyed(f.secret.span(), f.input(k.label));
    if (!want) GTEST_SKIP() << "b3sum is not installed";
    EXPECT_EQ(hex_encode(k.got), *want) << k.label;
  }
}

TEST(ControlCrypto, KeystreamAndTagMatchB3sum) {
  Fixture f;
  auto session = control_session_keys(f.secret, f.sn, f.cn);
  for (auto dir : {ControlDirection::ToNode, ControlDirection::ToClient}) {
    for (uint64_t counter : {uint64_t{0}, uint64_t{0x0102030405060708}}) {
      Bytes prefix = {static_cast<uint8_t>(dir)};
      // The counter goes in little-endian: 0x0102030405060708 becomes 08 07 06 05 04 03 02 01. A
      // swapped byte order would change the digest, which counter 0 could not show.
      for (int i = 0; i < 8; ++i) prefix.push_back(static_cast<uint8_t>(counter >> (8 * i)));
      for (size_t len : {size_t{1}, size_t{100}, size_t{1500}}) {
        // XOR over zeros leaves the bare keystream, which can be compared with b3sum's extended
        // output of the same length.
        Bytes zeros(len, 0);
        control_keystream_xor(session, dir, counter, zeros);
        auto want = testing::b3sum_keyed(session.enc_key.span(), prefix, len);
        if (!want) GTEST_SKIP() << "b3sum is not installed";
        EXPECT_EQ(hex_encode(zeros), *want) << len;
      }
      Bytes ct = {1, 2, 3, 4, 5};
      Bytes mac_input = prefix;
      mac_input.insert(mac_input.end(), ct.begin(), ct.end());
      auto tag = control_tag(session, dir, counter, ct);
      EXPECT_EQ(hex_encode(tag), *testing::b3sum_keyed(session.mac_key.span(), mac_input));
    }
  }
}

TEST(ControlCrypto, EmptyBufferNeedsNoKeystream) {
  Fixture f;
  auto session = control_session_keys(f.secret, f.sn, f.cn);
  Bytes empty;
  control_keystream_xor(session, ControlDirection::ToNode, 0, empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace zev
