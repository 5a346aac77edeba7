/*
 * Checks the byte form of subnet admission legs and of the signed presentation that one of them
 * carries. Sample legs are encoded, decoded, cut short, lengthened and patched at fixed offsets,
 * so the tests depend on the layout as well as on the values. check_presentation then judges a
 * record without any verifier state, and its verdicts are compared with those of a Python peer,
 * for the intact record and for altered copies.
 */
#include "core/subnet/admission_leg.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/subnet/subnet_support.h"
#include "core/zori/subnet_error.h"
#include "platform/hex.h"

namespace zev {
namespace admission_leg_test {
namespace {

using Leg = SubnetAdmissionLeg;
using testing::subnet;
using testing::subnet_key;

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> b;
  b.fill(v);
  return b;
}

// Subject 3 answers verifier 6's challenge (session 0x55, challenge 0xcc..)
// with `set`, asking for attach in 3.7.2 under authority 1.
Leg::Presentation presentation(const SubnetCredentialSet& set, uint64_t request_id = 42) {
  SubnetPresentation p;
  p.credential_digest = credential_set_digest(set);
  p.session = 0x55;
  p.verifier = subnet_key(6).entity_id();
  p.challenge = filled(0xcc);
  p.authority = subnet_key(1).entity_id();
  p.subnet = subnet(3, 7, 2);
  p.rights = kSubnetRightAttach;
  // Signing also fills in the subject, which is not set above. The other fields must be final by
  // now, since the signature covers them.
  EXPECT_TRUE(p.sign(subnet_key(3)).ok());
  return Leg::Presentation{request_id, p, set};
}

// The order matters to the tests: index i holds wire kind i + 1, with requests at even indexes and
// replies at odd ones.
std::vector<Leg> one_of_each() {
  return {
      Leg{Leg::ChallengeRequest{0x0102030405060708}},
      Leg{Leg::AdmissionChallenge{9, subnet_key(6).entity_id(), 0x55, filled(0xcc)}},
      Leg{presentation(testing::delegated_set())},
      Leg{Leg::AdmissionOutcome{10, kAdmitted}},
      Leg{Leg::AdmissionRelease{11, subnet_key(1).entity_id(), subnet(3, 7)}},
      Leg{Leg::ReleaseAck{12, true}},
  };
}

// The checks a verifier makes on the record alone, in its order: shape,
// the attached set's digest, the subject's signature.
std::string check_presentation(ByteSpan b) {
  auto leg = Leg::decode(b);
  if (!leg) return "invalid_format";
  const auto* p = std::get_if<Leg::Presentation>(&leg->value);
  if (p == nullptr) return "invalid_format";
  // Compared before the signature, because the signature covers the digest and not the set: a
  // swapped set leaves it valid.
  if (credential_set_digest(p->credentials) != p->body.credential_digest) return "wrong_challenge";
  return p->body.signature_verifies() ? "ok" : "invalid_signature";
}

TEST(SubnetAdmissionLeg, SizesRoundTripAndTruncations) {
  // Each leg opens with a kind byte and an eight-byte request id, the whole of the 9-byte
  // challenge request. A challenge adds verifier, session and challenge: 9 + 32 + 8 + 32 = 81. A
  // presentation takes 249 bytes up to and including the two-byte set length, then 357 bytes of
  // set.
  const size_t sizes[] = {9, 81, 249 + 357, 10, 45, 10};
  auto legs = one_of_each();
  for (size_t i = 0; i < legs.size(); ++i) {
    Bytes b = legs[i].encode();
    EXPECT_EQ(b.size(), sizes[i]) << i;
    EXPECT_EQ(b[0], i + 1);
    EXPECT_EQ(legs[i].is_request(), i % 2 == 0);
    auto back = Leg::decode(b);
    ASSERT_TRUE(back.has_value()) << i;
    EXPECT_EQ(*back, legs[i]);
    EXPECT_EQ(back->encode(), b);
    EXPECT_EQ(back->request_id(), legs[i].request_id());
    // Every proper prefix must be refused, from the empty span to one byte short.
    for (size_t n = 0; n < b.size(); ++n) {
      EXPECT_FALSE(Leg::decode(ByteSpan(b).first(n)).has_value()) << i << " " << n;
    }
    Bytes longer = b;
    longer.push_back(0);
    EXPECT_FALSE(Leg::decode(longer).has_value()) << i;
  }
  Bytes direct = Leg{presentation(testing::direct_set())}.encode();
  EXPECT_EQ(direct.size(), 249u + 199u);
  EXPECT_TRUE(Leg::decode(direct).has_value());
}

TEST(SubnetAdmissionLeg, Undecodable) {
  auto legs = one_of_each();
  // The first argument is an index into legs, not the wire kind: 2 picks the presentation, whose
  // kind byte is 3.
  auto with = [&](size_t kind, size_t offset, uint8_t v) {
    Bytes b = legs[kind].encode();
    b[offset] = v;
    return b;
  };
  Bytes pres = legs[2].encode();
  Bytes n4097 = pres;
  // The length is little-endian, so 01 10 is 0x1001, or 4097. The resize supplies that many bytes,
  // which keeps the record from being refused as truncated.
  n4097[247] = 0x01;
  n4097[248] = 0x10;
  n4097.resize(249 + 4097);
  Bytes empty_set = pres;
  empty_set[247] = 0;
  empty_set[248] = 0;
  // Cutting at 249 makes the record agree with its zero length, so no trailing bytes are left to
  // blame.
  empty_set.resize(249);
  // Offset 249 is the first byte of the set, right after its length.
  Bytes bad_set = with(2, 249, 7);
  // Offset 9 is the first byte after the request id: version, outcome code or ack flag, depending
  // on the leg. Offset 182 is the rights byte, the last of the 174 body bytes before the signature
  // (9 + 173).
  const struct {
    const char* name;
    Bytes b;
    bool ok;
  } cases[] = {
      {"kind 0", with(0, 0, 0), false},
      {"kind 7", with(0, 0, 7), false},
      {"challenge request of 10", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"presentation version 2", with(2, 9, 2), false},
      {"presentation rights 0", with(2, 182, 0), false},
      {"presentation rights 8", with(2, 182, 8), false},
      {"presentation n 4097", n4097, false},
      {"presentation n 0", empty_set, false},
      {"set does not decode", bad_set, false},
      {"outcome 24", with(3, 9, 24), false},
      {"outcome 254", with(3, 9, 254), false},
      {"outcome 23", with(3, 9, 23), true},
      {"outcome 0", with(3, 9, 0), true},
      {"ack 2", with(5, 9, 2), false},
      {"ack 0", with(5, 9, 0), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Leg::decode(c.b).has_value(), c.ok) << c.name;
}

TEST(SubnetPresentation, TranscriptAndDigest) {
  auto p = presentation(testing::direct_set()).body;
  auto t = p.signing_message();
  // 26 bytes of prefix plus the 174 body bytes that precede the signature.
  EXPECT_EQ(t.size(), 200u);
  EXPECT_EQ(std::string(t.begin(), t.begin() + 26), "zez.subnet.presentation.v1");
  auto body = p.encode();
  EXPECT_TRUE(std::equal(body.begin(), body.begin() + 174, t.begin() + 26));
  EXPECT_TRUE(p.signature_verifies());
  EXPECT_EQ(p.subject, subnet_key(3).entity_id());
  EXPECT_NE(credential_set_digest(testing::direct_set()),
            credential_set_digest(testing::delegated_set()));
  SubnetPresentation ro = p;
  EXPECT_EQ(ro.sign(EntityKeypair::from_public(subnet_key(3).entity_id())).error(),
            SubnetError::InvalidSignature);
  // A valid set other than the one signed for.
  auto swapped = presentation(testing::direct_set());
  // Each call to direct_set() issues with a fresh nonce, so this second set has another digest
  // although it is built the same way.
  swapped.credentials = testing::direct_set();
  EXPECT_EQ(check_presentation(Leg{swapped}.encode()), "wrong_challenge");
}

TEST(SubnetAdmissionLeg, AgreesWithPythonPeer) {
  if (!testing::have_subnet_peer()) {
    GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing (scripts/setup)";
  }
  // Built once and handed to the peer as bytes, so that both sides digest and sign the same set.
  const SubnetCredentialSet set = testing::delegated_set();
  const Bytes set_bytes = set.encode();
  const Bytes ours = Leg{presentation(set)}.encode();
  // The script prints four lines, read below by index. Its 0x03070200 is subnet 3.7.2 with the top
  // level in the high byte.
  auto lines = testing::run_subnet_peer(
      "s = " + testing::py_bytes(set_bytes) + "\n"
      "p = " + testing::py_bytes(ours) + "\n"
      "print(sp.credential_digest(s).hex())\n"
      "print(sp.verdict(sp.check_presentation, p))\n"
      "print(sp.flips(sp.check_presentation, p))\n"
      "print(sp.presentation(3, 42, 0x55, sp.pub(6), bytes([0xcc]) * 32, sp.pub(1), 0x03070200,"
      " 1, s).hex())\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], hex_encode(credential_set_digest(set)));
  EXPECT_EQ(lines[1], "ok");
  // One verdict per byte position, so the two implementations must agree on which check catches
  // each altered byte.
  EXPECT_EQ(lines[2], testing::flip_verdicts(ours, check_presentation));
  // Only the request id (bytes 1..8) is outside what the verifier checks.
  std::istringstream verdicts(lines[2]);
  size_t i = 0;
  for (std::string v; verdicts >> v; ++i) EXPECT_EQ(v == "ok", i >= 1 && i <= 8) << i;
  // Without this count, a short or empty verdict line would pass the loop unnoticed.
  EXPECT_EQ(i, ours.size());
  auto theirs = hex_decode(lines[3]);
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(check_presentation(*theirs), "ok");
  // Deterministic signatures: the same fields give our bytes.
  EXPECT_EQ(*theirs, ours);
}

}  // namespace
}  // namespace admission_leg_test
}  // namespace zev
