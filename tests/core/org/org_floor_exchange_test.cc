/*
 * Tests the exchange in which a requester sends a node a bundle of org floors and the node answers
 * with a signed attestation. The request's digest covers its whole encoding and is copied into the
 * answer, which ties each answer to one request. Decoding checks only the shape of either message;
 * the requester's check then compares node, request and org and verifies the signature. The byte
 * layouts, size limits and error texts are pinned here, and a Python peer confirms both formats.
 */
#include "core/org/org_floor_exchange.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/org/org_floors.h"
#include "core/org/org_support.h"
#include "platform/blake3.h"
#include "platform/hex.h"
#include "platform/le_codec.h"

namespace zev {
namespace {

using testing::kOrgNow;

OrgFloorRequest request(size_t members) {
  std::map<EntityId, uint32_t> floors;
  // Member numbers start at 10, which keeps them apart from the target, number 9.
  for (size_t i = 0; i < members; ++i) floors[testing::org_member(static_cast<uint8_t>(10 + i))] = 3;
  OrgFloorRequest r;
  r.bundle = OrgFloors::issue_at(testing::org_key(1), floors, kOrgNow).value().encode();
  r.target = testing::org_member(9);
  r.nonce.fill(0xA5);
  // Seven seconds after the bundle's own issue time, so confusing the two times would show up in
  // the layout checks.
  r.issued_at = kOrgNow + 7;
  return r;
}

TEST(OrgFloorRequest, LayoutAndRoundTrip) {
  const OrgFloorRequest r = request(2);
  const Bytes b = r.encode();
  const size_t len = r.bundle.size();
  // The 64 bytes around the bundle are a 4-byte tag, a 4-byte length, a 32-byte target, a 16-byte
  // nonce and an 8-byte time. Everything after the bundle moves with its length, hence the offsets
  // 8, 40 and 56 plus len.
  ASSERT_EQ(b.size(), len + 64);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "ROFR");
  EXPECT_EQ(le::load32(b.data() + 4), len);
  EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 8 + len), r.bundle);
  EXPECT_EQ(EntityId::from_span(std::span<const uint8_t, 32>(b.data() + 8 + len, 32)), r.target);
  EXPECT_EQ(b[40 + len], 0xA5);
  EXPECT_EQ(le::load64(b.data() + 56 + len), kOrgNow + 7);
  auto back = OrgFloorRequest::decode(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);
  EXPECT_EQ(r.digest(), blake3_derive_key("zev-edev org floor request v1", b));
}

TEST(OrgFloorRequest, DecodeRefusals) {
  const Bytes good = request(1).encode();
  // Changes only the length field and leaves the bytes as they are, so the claimed length and the
  // real one disagree.
  auto with_len = [&](uint32_t len) {
    Bytes b = good;
    le::store32(b.data() + 4, len);
    return b;
  };
  Bytes wrong_tag = good;
  wrong_tag[3] = 'Q';
  Bytes longer = good;
  longer.push_back(0);
  // The buffer really holds 65,537 bundle bytes plus the 64 fixed ones, so the length field is
  // truthful and only the size limit can refuse it.
  Bytes big_bundle(65'537 + 64, 0);
  std::memcpy(big_bundle.data(), "ROFR", 4);
  le::store32(big_bundle.data() + 4, 65'537);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"seven bytes", Bytes(good.begin(), good.begin() + 7)},
      {"wrong tag", wrong_tag},
      {"bundle over 65,536", big_bundle},
      {"length says more", with_len(static_cast<uint32_t>(good.size() - 63))},
      {"length says less", with_len(static_cast<uint32_t>(good.size() - 65))},
      {"a trailing byte", longer},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = OrgFloorRequest::decode(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "malformed org floor request");
  }
  // The largest bundle the length allows, and an empty one, decode.
  OrgFloorRequest edge;
  // The filler is no real bundle, yet it decodes: the contents are not examined at this stage, and
  // a caller must still verify them.
  edge.bundle.assign(65'536, 7);
  EXPECT_TRUE(OrgFloorRequest::decode(edge.encode()).ok());
  edge.bundle.clear();
  EXPECT_TRUE(OrgFloorRequest::decode(edge.encode()).ok());
}

TEST(OrgFloorAttestation, LayoutAndSigningMessage) {
  OrgFloorAttestation a;
  a.request_digest.fill(1);
  a.node = testing::org_member(9);
  a.status = OrgFloorStatus::Uncertain;
  a.org = testing::org_key(1).org_id();
  a.entries = {{testing::org_member(3), 4}, {testing::org_member(2), 0}};
  a.signature.fill(0xEE);
  const Bytes body = a.encode_body();
  // The fixed part of 105 bytes is the tag, request digest, node, status at 68, org at 69 and
  // entry count at 101. Each entry adds a 32-byte member id and a 4-byte floor, so the first floor
  // sits at 105 + 32 = 137.
  ASSERT_EQ(body.size(), 105u + 36 * 2);
  EXPECT_EQ(std::string(body.begin(), body.begin() + 4), "ROFA");
  EXPECT_EQ(body[4], 1);
  EXPECT_EQ(body[68], 2);
  EXPECT_EQ(Bytes(body.begin() + 69, body.begin() + 101), Bytes(a.org.begin(), a.org.end()));
  EXPECT_EQ(le::load32(body.data() + 101), 2u);
  EXPECT_EQ(le::load32(body.data() + 137), 4u);
  const Bytes m = a.signing_message();
  // The 33-byte context string goes in front of the body with no terminator or length, and the
  // signature covers both. It separates these signatures from those made by the same key for other
  // purposes.
  ASSERT_EQ(m.size(), 33 + body.size());
  EXPECT_EQ(std::string(m.begin(), m.begin() + 33), "zev-edev org floor attestation v1");
  const Bytes wire = a.to_wire();
  ASSERT_EQ(wire.size(), body.size() + 64);
  EXPECT_EQ(wire.back(), 0xEE);
  EXPECT_EQ(to_string(OrgFloorStatus::Applied), "applied");
  EXPECT_EQ(to_string(OrgFloorStatus::NotMember), "not_member");
  EXPECT_EQ(to_string(OrgFloorStatus::Uncertain), "uncertain");
  EXPECT_EQ(to_string(OrgFloorStatus::Refused), "refused");
}

// A signed answer of node `seed` to `r`, as the floor service builds it.
OrgFloorAttestation answer(const OrgFloorRequest& r, uint8_t seed, size_t entries) {
  ByteArray<32> s;
  s.fill(seed);
  const EntityKeypair node = EntityKeypair::from_secret(s);
  OrgFloorAttestation a;
  a.request_digest = r.digest();
  a.node = node.entity_id();
  a.status = OrgFloorStatus::Refused;
  a.org = testing::org_key(1).org_id();
  for (size_t i = 0; i < entries; ++i) {
    // The cast wraps after 255, so with 1,024 entries the member ids repeat: entry 256 has the id
    // of entry 0 but the floor 1792 instead of 0. Decoding keeps such duplicates as they are.
    a.entries.push_back({testing::org_member(static_cast<uint8_t>(i)), static_cast<uint32_t>(i * 7)});
  }
  // Signing has to come last, because the message is built from all the fields set above.
  a.signature = node.sign(a.signing_message());
  return a;
}

TEST(OrgFloorAttestation, DecodeRoundTripAndRefusals) {
  const OrgFloorRequest r = request(1);
  // Covers no entries at all up to 1,024, the largest count that decodes.
  for (size_t n : {0u, 1u, 3u, 1'024u}) {
    SCOPED_TRACE(n);
    const OrgFloorAttestation a = answer(r, 9, n);
    auto back = OrgFloorAttestation::decode(a.to_wire());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, a);
  }
  const Bytes good = answer(r, 9, 2).to_wire();
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  auto with_count = [&](uint32_t n) {
    Bytes b = good;
    le::store32(b.data() + 101, n);
    return b;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  // 1,025 entries, each present: refused for the count, not the length.
  Bytes over = answer(r, 9, 0).to_wire();
  le::store32(over.data() + 101, 1'025);
  // The zeroed entries go in at offset 105, between the count and the signature, so the total
  // length agrees with the claimed count.
  over.insert(over.begin() + 105, 36 * 1'025, 0);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"132 bytes", Bytes(good.begin(), good.begin() + 132)},
      {"wrong tag", with(0, 'X')},
      {"state 4", with(68, 4)},
      {"state 255", with(68, 255)},
      {"1,025 entries", over},
      {"count says more", with_count(3)},
      {"count says less", with_count(1)},
      {"a byte after the signature", trailing},
      {"signature cut short", Bytes(good.begin(), good.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = OrgFloorAttestation::decode(c.bytes);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "malformed org floor attestation");
  }
  // Every state up to 3 decodes.
  for (uint8_t st = 0; st <= 3; ++st) EXPECT_TRUE(OrgFloorAttestation::decode(with(68, st)).ok());
}

TEST(OrgFloorAttestation, RequesterChecksInOrder) {
  const OrgFloorRequest q = request(2);
  OrgFloorRequest other_request = q;
  // One changed nonce bit gives the request another digest, so a correctly signed answer to it
  // must not pass as an answer to q.
  other_request.nonce[0] ^= 1;
  const OrgFloorAttestation good = answer(q, 9, 2);
  const EntityId asked = good.node;

  // Re-signed by the same node, so only the named field is wrong.
  auto resigned = [&](auto change) {
    ByteArray<32> s;
    s.fill(9);
    const EntityKeypair node = EntityKeypair::from_secret(s);
    OrgFloorAttestation a = good;
    change(a);
    a.signature = node.sign(a.signing_message());
    return a.to_wire();
  };
  Bytes flipped_entry = good.to_wire();
  // Byte 140 is the top byte of the first floor, which turns 0 into 16,777,216. The record still
  // decodes, so only the signature can expose the change.
  flipped_entry[140] ^= 1;
  Bytes flipped_signature = good.to_wire();
  flipped_signature.back() ^= 1;
  struct Case {
    const char* name;
    Bytes wire;
    const char* text;
  } cases[] = {
      {"odd length", Bytes(3, 0), "malformed org floor attestation"},
      {"another signer", answer(q, 8, 2).to_wire(), "attested by a different node than the one asked"},
      {"another request", answer(other_request, 9, 2).to_wire(), "attestation is for a different request"},
      {"another org", resigned([](OrgFloorAttestation& a) { a.org = testing::org_key(2).org_id(); }),
       "attestation names a different org"},
      // The node check comes before the signature: a relabelled answer says whose it claims to be.
      {"flipped entry byte", flipped_entry, "attestation signature does not verify"},
      {"flipped signature", flipped_signature, "attestation signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No org is passed in, so the expected one has to come from the request, whose bundle was
    // issued by org 1.
    auto r = check_org_floor_attestation(c.wire, asked, q);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  auto ok = check_org_floor_attestation(good.to_wire(), asked, q);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, good);
}

TEST(OrgFloorRefusal, Texts) {
  using Kind = OrgFloorRefusal::Kind;
  // Most kinds have a fixed text of their own. BundleRejected instead reports the text of the
  // authority error it carries, so that the requester learns why the bundle failed.
  struct Case {
    OrgFloorRefusal refusal;
    const char* text;
  } cases[] = {
      {{Kind::Malformed}, "malformed org floor request"},
      {{Kind::Stale}, "stale org floor request"},
      {{Kind::OtherNode}, "this request names another node"},
      {{Kind::BundleRejected, OrgAuthorityError::InvalidSignature}, "invalid signature"},
      {{Kind::PublicOnly}, "keypair is public-only; signing is not available"},
      {{Kind::SigningFailed}, "signature operation failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.refusal.message(), c.text);
}

TEST(OrgFloorExchange, AgreesWithPythonPeer) {
  if (!testing::have_org_peer()) {
    GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing (scripts/setup)";
  }
  const OrgFloorRequest r = request(2);
  OrgFloorAttestation a;
  a.request_digest = r.digest();
  ByteArray<32> seed;
  seed.fill(9);
  const EntityKeypair node = EntityKeypair::from_secret(seed);
  a.node = node.entity_id();
  a.status = OrgFloorStatus::Applied;
  a.org = testing::org_key(1).org_id();
  a.entries = {{testing::org_member(10), 3}, {testing::org_member(11), 5}};
  a.signature = node.sign(a.signing_message());
  Bytes tampered = a.to_wire();
  // Turns status 0 into 1, which is still a valid status, so the peer must refuse the answer for
  // its signature and not for its format.
  tampered[68] ^= 1;
  // The peer builds the request from its four parts, so the first two lines compare the encoding
  // and the digest. The other two have it check our signed answer and the tampered copy.
  auto lines = testing::run_org_peer(
      "r = op.floor_request(" + testing::py_bytes(r.bundle) + ", " + testing::py_bytes(r.target.span()) +
      ", bytes([0xA5]) * 16, " + std::to_string(kOrgNow + 7) + ")\n"
      "print(r.hex())\n"
      "print(op.floor_request_digest(r).hex())\n"
      "print(op.check_floor_attestation(" + testing::py_bytes(a.to_wire()) + "))\n"
      "print(op.check_floor_attestation(" + testing::py_bytes(tampered) + "))\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], hex_encode(r.encode()));
  EXPECT_EQ(lines[1], hex_encode(r.digest()));
  // On success the peer prints the fields it parsed: request digest, node, status as a number (0
  // is Applied), org, then each member with its floor. This shows that it read the same values and
  // did not merely accept the signature.
  EXPECT_EQ(lines[2], "ok " + hex_encode(a.request_digest) + " " + hex_encode(a.node.span()) +
                          " 0 " + hex_encode(a.org) + " " +
                          hex_encode(testing::org_member(10).span()) + ":3 " +
                          hex_encode(testing::org_member(11).span()) + ":5");
  EXPECT_EQ(lines[3], "bad signature");
}

}  // namespace
}  // namespace zev
