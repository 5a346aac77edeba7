/*
 * Pins the wire format of the five kinds of signed subnet fact and the rules for issuing and
 * decoding them. One helper signs a sample of each kind, and the tests encode the samples, patch
 * bytes at known offsets and decode again. Decoding checks structure and field ranges but not the
 * signature, which is verified in a separate step; the patched cases rely on this to reach the
 * field errors. The last test compares bytes and verdicts with a separate Python implementation.
 */
#include "core/subnet/subnet_control_fact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/subnet/subnet_support.h"
#include "core/zori/subnet_error.h"
#include "platform/hex.h"

namespace zev {
namespace {

using Fact = SubnetControlFact;
using testing::kSubnetNow;
using testing::subnet;
using testing::subnet_key;

// One signed fact of each kind (export policy with two channels), from root
// key 1 for authority 1.
std::vector<Fact> one_of_each(size_t channels = 2) {
  EntityKeypair root = subnet_key(1);
  const EntityId a = root.entity_id();
  std::vector<uint64_t> hashes;
  // Gives each channel a different hash: 0x1111111111111111, then 0x2222222222222222 and so on.
  // The sixteenth wraps past 64 bits to 0x1111111111111110, which is still distinct.
  for (size_t i = 0; i < channels; ++i) hashes.push_back(0x1111111111111111ull * (i + 1));
  std::vector<Fact> out;
  // The push order is the kind order, so index i holds kind i + 1, and the tests index by it. The
  // revisions run from 10 to 14, so a fact mixed up with another would show.
  out.push_back(Fact{*sign_descriptor_fact(root, a, subnet(3, 7), 4, 10, kSubnetNow)});
  out.push_back(Fact{*Fact::GatewayAdvertisement::sign(root, a, subnet(3, 7), 4,
                                                       subnet_key(5).entity_id(), 77, 11,
                                                       kSubnetNow - 60, kSubnetNow + 600)});
  out.push_back(Fact{*sign_export_policy_fact(root, a, subnet(3, 7), 4, hashes, 12,
                                              kSubnetNow - 60, kSubnetNow + 600)});
  out.push_back(Fact{*sign_revocation_floor_fact(root, a, subnet(3, 7), 4, 8, 13, kSubnetNow)});
  out.push_back(Fact{*sign_subject_floor_fact(root, a, subnet(3, 7), 4, subnet_key(3).entity_id(),
                                              7, 9, 14, kSubnetNow)});
  return out;
}

// Gives one word for the outcome, in the same spelling the Python peer prints, so that verdicts
// can be compared as strings. The signature is looked at only when decoding succeeds.
std::string check_fact(ByteSpan b) {
  auto f = Fact::decode(b);
  if (!f.ok()) return std::string(subnet_error_name(f.error()));
  return f->signature_verifies() ? "ok" : "invalid_signature";
}

TEST(SubnetControlFact, SizesTranscriptsAndRoundTrip) {
  // A descriptor's 154 bytes are a 74-byte header, two 8-byte fields and a 64-byte signature. A
  // revocation floor adds a 4-byte floor to that, giving 158. The export policy size holds for the
  // two default channels.
  const size_t sizes[] = {154, 202, 179, 158, 191};
  const size_t transcripts[] = {113, 161, 141, 112, 153};
  const char* names[] = {"descriptor", "gateway_advertisement", "export_policy",
                         "revocation_floor", "subject_floor"};
  auto facts = one_of_each();
  for (size_t i = 0; i < facts.size(); ++i) {
    const Fact& f = facts[i];
    Bytes b = f.encode();
    EXPECT_EQ(f.kind(), i + 1);
    EXPECT_EQ(b[0], i + 1);
    EXPECT_EQ(b.size(), sizes[i]) << names[i];
    EXPECT_EQ(f.signing_message().size(), transcripts[i]) << names[i];
    EXPECT_EQ(f.kind_name(), names[i]);
    EXPECT_EQ(f.header().signer, subnet_key(1).entity_id());
    auto back = Fact::decode(b);
    ASSERT_TRUE(back.ok()) << names[i];
    EXPECT_EQ(*back, f);
    EXPECT_EQ(back->encode(), b);
    EXPECT_EQ(check_fact(b), "ok") << names[i];
    // Every prefix is invalid_format, and so is one more byte.
    for (size_t n = 0; n < b.size(); ++n) {
      auto r = Fact::decode(ByteSpan(b).first(n));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), SubnetError::InvalidFormat) << names[i] << " " << n;
    }
    Bytes longer = b;
    longer.push_back(0);
    EXPECT_EQ(Fact::decode(longer).error(), SubnetError::InvalidFormat);
    // Another kind byte never yields a fact of that kind.
    for (uint8_t k = 0; k < 8; ++k) {
      // Its own kind would decode, so it is left out; 0, 6 and 7 are not kinds at all.
      if (k == b[0]) continue;
      Bytes other = b;
      other[0] = k;
      EXPECT_FALSE(Fact::decode(other).ok()) << names[i] << " as " << int{k};
    }
  }
}

TEST(SubnetControlFact, ExportPolicyCounts) {
  for (size_t n : {size_t{0}, size_t{16}}) {
    Bytes b = one_of_each(n)[2].encode();
    // 163 bytes is the size without channels: 74 of header, 1 for the count, 24 for the revision
    // and window, and 64 of signature. Each hash adds 8, so 16 channels take 291.
    EXPECT_EQ(b.size(), 163 + 8 * n);
    EXPECT_TRUE(Fact::decode(b).ok()) << n;
  }
  Bytes b = one_of_each(16)[2].encode();
  // Byte 74 is the channel count. The buffer is resized to match 17 hashes, so the length agrees
  // with the count and the limit of 16 is what refuses it.
  b[74] = 17;
  b.resize(163 + 8 * 17);
  EXPECT_EQ(Fact::decode(b).error(), SubnetError::InvalidFormat);
  EntityKeypair root = subnet_key(1);
  EXPECT_EQ(sign_export_policy_fact(root, root.entity_id(), subnet(3), 1,
                                    std::vector<uint64_t>(17), 1, 0, 10)
                .error(),
            SubnetError::InvalidFormat);
}

TEST(SubnetControlFact, DecodeRefusals) {
  auto facts = one_of_each();
  struct Case {
    const char* name;
    size_t kind;
    size_t offset;
    std::vector<uint8_t> bytes;
    SubnetError want;
  };
  // Offsets count from the kind byte, and the fields start at 74. The gateway's not_before is at
  // 122, after a 32-byte id and two 8-byte numbers. In the export policy it is at 99, after the
  // count, two hashes and the revision. Writing 0xff bytes there makes the start the largest
  // 64-bit value, later than the end. Rights must be 1 to 7, so 0 and 8 are the nearest values
  // outside.
  const std::vector<Case> cases = {
      {"descriptor version 2", 0, 1, {2}, SubnetError::InvalidFormat},
      {"gateway window reversed", 1, 122, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       SubnetError::InvalidValidityWindow},
      {"gateway version 0 before window", 1, 1, {0}, SubnetError::InvalidFormat},
      {"export window reversed", 2, 83 + 16, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       SubnetError::InvalidValidityWindow},
      {"subject rights 0", 4, 106, {0}, SubnetError::InvalidRights},
      {"subject rights 8", 4, 106, {8}, SubnetError::InvalidRights},
  };
  for (const Case& c : cases) {
    Bytes b = facts[c.kind].encode();
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + static_cast<long>(c.offset));
    auto r = Fact::decode(b);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // Gateway not_before = not_after exactly.
  Bytes g = facts[1].encode();
  // Copies not_after over not_before. A window of zero length is refused just like a reversed one.
  std::copy(g.begin() + 130, g.begin() + 138, g.begin() + 122);
  EXPECT_EQ(Fact::decode(g).error(), SubnetError::InvalidValidityWindow);
}

TEST(SubnetControlFact, IssueRefusalsBeforeSigning) {
  EntityKeypair root = subnet_key(1);
  EntityKeypair public_only = EntityKeypair::from_public(root.entity_id());
  const EntityId a = root.entity_id();
  const EntityId s = subnet_key(3).entity_id();
  EXPECT_EQ(sign_subject_floor_fact(root, a, subnet(3), 1, s, 0, 1, 1, 1).error(),
            SubnetError::InvalidRights);
  // This key cannot sign either, yet the error is about the rights, so the fields are checked
  // before signing is tried.
  EXPECT_EQ(sign_subject_floor_fact(public_only, a, subnet(3), 1, s, 0, 1, 1, 1).error(),
            SubnetError::InvalidRights);
  EXPECT_EQ(Fact::GatewayAdvertisement::sign(root, a, subnet(3), 1, s, 1, 1, 5, 5).error(),
            SubnetError::InvalidValidityWindow);
  EXPECT_EQ(sign_export_policy_fact(root, a, subnet(3), 1, {}, 1, 6, 5).error(),
            SubnetError::InvalidValidityWindow);
  // With valid fields, a key without its private half is reported as InvalidSignature.
  EXPECT_EQ(sign_descriptor_fact(public_only, a, subnet(3), 1, 1, 1).error(),
            SubnetError::InvalidSignature);
  EXPECT_EQ(sign_revocation_floor_fact(public_only, a, subnet(3), 1, 1, 1, 1).error(),
            SubnetError::InvalidSignature);
  EXPECT_EQ(sign_subject_floor_fact(public_only, a, subnet(3), 1, s, 7, 1, 1, 1).error(),
            SubnetError::InvalidSignature);
}

TEST(SubnetControlFact, AgreesWithPythonPeer) {
  if (!testing::have_subnet_peer()) {
    GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing (scripts/setup)";
  }
  auto facts = one_of_each();
  // Rebuilds the same five facts in Python from literal values, packed little-endian. The 1000000
  // stands for kSubnetNow, so 999940 and 1000600 are the window from 60 seconds before to 600
  // after. A change to one_of_each() has to be repeated here.
  std::string calls =
      "import struct\n"
      "a = sp.pub(1)\n"
      "fields = [struct.pack('<QQ', 10, 1000000),\n"
      "  sp.pub(5) + struct.pack('<QQQQ', 77, 11, 999940, 1000600),\n"
      "  bytes([2]) + struct.pack('<QQ', 0x1111111111111111, 0x2222222222222222)"
      " + struct.pack('<QQQ', 12, 999940, 1000600),\n"
      "  struct.pack('<IQQ', 8, 13, 1000000),\n"
      "  sp.pub(3) + struct.pack('<BIQQ', 7, 9, 14, 1000000)]\n"
      "for k in range(5):\n"
      "    print(sp.fact(k + 1, 1, a, 0x03070000, 4, fields[k]).hex())\n";
  // Adds two output lines per fact, the verdict and the flip verdicts, after the five hex lines: 5
  // + 2 * 5 = 15. Fact i therefore has its verdict at 5 + 2i and its flips at 6 + 2i.
  for (const Fact& f : facts) {
    calls += "b = " + testing::py_bytes(f.encode()) +
             "\nprint(sp.verdict(sp.check_fact, b))\nprint(sp.flips(sp.check_fact, b))\n";
  }
  auto lines = testing::run_subnet_peer(calls);
  ASSERT_EQ(lines.size(), 15u);
  for (size_t i = 0; i < 5; ++i) {
    auto theirs = hex_decode(lines[i]);
    ASSERT_TRUE(theirs.ok());
    EXPECT_EQ(check_fact(*theirs), "ok") << i;
    // Signatures are deterministic: the peer's bytes are ours.
    EXPECT_EQ(*theirs, facts[i].encode()) << i;
    Bytes ours = facts[i].encode();
    EXPECT_EQ(lines[5 + 2 * i], "ok") << i;
    // Both sides must refuse each flipped input for the same reason, and the next check makes sure
    // none of them was accepted.
    EXPECT_EQ(lines[6 + 2 * i], testing::flip_verdicts(ours, check_fact)) << i;
    EXPECT_EQ(lines[6 + 2 * i].find("ok"), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace zev
