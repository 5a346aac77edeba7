/*
 * Checks both ends of a signed members query: the byte layout of requests and attestations, the
 * node's answer to a request, and the requester's check of that answer. Identities come from small
 * numbers, so a test can rebuild a key or id wherever it needs one. The helpers build and sign
 * requests, which go through the Node fixture to answer_members_request; the attestation that
 * comes back goes on to check_members_attestation with the same request. Where a case changes a
 * signed field and must fail for that field alone, it signs again.
 */
#include "sdk/enrollment/members_observation.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/blake3.h"
#include "platform/le_codec.h"

namespace zev {
namespace members_observation_test {
namespace {

constexpr uint64_t kNow = 1'800'000'000;

// The seed is n repeated 32 times, so the same n gives the same keypair on every call.
EntityKeypair key(uint8_t n) {
  ByteArray<32> seed{};
  seed.fill(n);
  return EntityKeypair::from_secret(seed);
}

EntityId id(uint8_t n) { return key(n).entity_id(); }

// Keys: 1 the subnet authority's root, 2 the authority, 3 the org root,
// 9 the answering node.
MembersRequest subnet_request(SubnetId scope, const EntityKeypair& signer, uint64_t issued_at = kNow) {
  MembersRequest r;
  r.scope = MembersSubnetScope{id(2), scope};
  r.target = id(9);
  r.nonce.fill(0x5A);
  r.issued_at = issued_at;
  // Signed last, because the signature covers the fields set above. The signer is separate from
  // the scope's authority, so a test can get a valid signature from a key that is not a root.
  EXPECT_TRUE(r.sign(signer).ok());
  return r;
}

MembersRequest org_request(size_t members, const EntityKeypair& signer) {
  MembersOrgScope o{id(3), {}};
  // Seeds start at 40 and wrap after 200, which keeps them within a byte (40 to 239). A request
  // with 1024 members therefore repeats ids, and decoding accepts the repeats.
  for (size_t i = 0; i < members; ++i) o.members.push_back(id(static_cast<uint8_t>(40 + i % 200)));
  MembersRequest r;
  r.scope = std::move(o);
  r.target = id(9);
  r.issued_at = kNow;
  EXPECT_TRUE(r.sign(signer).ok());
  return r;
}

SubnetAdmissionRecord admitted(uint8_t subject, uint32_t subnet, uint8_t rights = 1) {
  SubnetAdmissionRecord r;
  r.authority = id(2);
  r.subject = id(subject);
  r.node_id = r.subject.node_id();
  r.subnet = SubnetId{subnet};
  r.rights = rights;
  r.generation = 4;
  r.not_after = kNow + 600;
  return r;
}

TEST(MembersRequest, LayoutSignatureAndDigest) {
  const EntityKeypair root = key(1);
  const MembersRequest r = subnet_request(SubnetId{0x01020000}, root);
  const Bytes body = r.encode_body();
  // 4 tag bytes, the scope kind, a 32-byte id, the subnet at 37, 48 bytes for target and nonce
  // from 41, the issue time at 89 and the signer's 32-byte id at 97 make 129. The signature is not
  // part of the body.
  ASSERT_EQ(body.size(), 129u);
  EXPECT_EQ(std::string(body.begin(), body.begin() + 4), "RMOQ");
  EXPECT_EQ(body[4], 0);
  EXPECT_EQ(le::load32(body.data() + 37), 0x01020000u);
  EXPECT_EQ(le::load64(body.data() + 41 + 48), kNow);
  EXPECT_EQ(std::memcmp(body.data() + 41 + 56, root.entity_id().bytes.data(), 32), 0);
  Bytes message(std::string_view("zev-edev members request v1").begin(),
                std::string_view("zev-edev members request v1").end());
  message.insert(message.end(), body.begin(), body.end());
  EXPECT_TRUE(root.entity_id().verify(message, r.signature).ok());
  // The digest covers the wire form, signature included, while the signature covers a context
  // string followed by the body.
  EXPECT_EQ(r.digest(), blake3_derive_key("zev-edev members request digest v1", r.to_wire()));

  const MembersRequest org = org_request(3, key(3));
  // An org scope puts its member count where a subnet scope has its subnet, so the fixed part
  // stays 129 bytes and each member adds 32.
  EXPECT_EQ(org.encode_body().size(), 129u + 3 * 32);
  for (const MembersRequest* one : {&r, &org}) {
    auto back = MembersRequest::decode(one->to_wire());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *one);
  }
}

TEST(MembersRequest, DecodeRefusals) {
  const Bytes org_max = org_request(1024, key(3)).to_wire();
  Bytes org_over = org_request(1024, key(3)).to_wire();
  le::store32(org_over.data() + 37, 1025);
  // The extra 32 bytes go in where the member list starts, so that the length agrees with the
  // raised count and the limit of 1024 is what is tested.
  org_over.insert(org_over.begin() + 41, 32, 0);
  Bytes trailing = subnet_request(SubnetId{}, key(1)).to_wire();
  trailing.push_back(0);
  Bytes bad_kind = subnet_request(SubnetId{}, key(1)).to_wire();
  bad_kind[4] = 2;
  Bytes short_list = org_request(2, key(3)).to_wire();
  // Nine members need 288 bytes, but after the count come 64 for the two members, 88 for the rest
  // of the body and 64 for the signature, 216 in all.
  le::store32(short_list.data() + 37, 9);
  const Bytes whole = subnet_request(SubnetId{}, key(1)).to_wire();
  struct Case {
    const char* name;
    Bytes wire;
    bool ok;
  } cases[] = {
      {"1024 members", org_max, true},
      {"1025 members", org_over, false},
      {"a trailing byte", trailing, false},
      {"scope kind 2", bad_kind, false},
      {"a count past the end", short_list, false},
      {"no signature", Bytes(whole.begin(), whole.end() - 64), false},
      {"68 bytes", Bytes(whole.begin(), whole.begin() + 68), false},
  };
  for (const Case& c : cases) {
    auto r = MembersRequest::decode(c.wire);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) { EXPECT_EQ(r.error(), "malformed members request") << c.name; }
  }
}

TEST(MembersAttestation, RoundTripAndDecodeRefusals) {
  MembersAttestation a;
  a.request_digest.fill(7);
  a.observer = id(9);
  a.observed_at = kNow;
  a.subnet_entries = {{id(20), SubnetId{0x01000000}, 3, 5, kNow + 10}};
  a.org_entries = {{id(21), 2}, {id(22), 0}};
  a.signature = key(9).sign(a.signing_message());
  const Bytes wire = a.to_wire();
  // The fixed 85 bytes are 4 of tag, 32 of request digest, 32 of observer, 8 of time, the state at
  // 76 and two 4-byte counts, the first at 77. A subnet entry takes 49 bytes (32 + 4 + 1 + 4 + 8)
  // and an org entry 36 (32 + 4).
  ASSERT_EQ(wire.size(), 85u + 49 + 2 * 36 + 64);
  auto back = MembersAttestation::decode(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, a);

  // Changes one byte of a valid encoding and keeps the old signature. Entries start at 81 and the
  // rights byte follows 32 bytes of subject and 4 of subnet, so 81 + 36 is the first entry's
  // rights; 0 and 8 lie just outside the range 1 to 7.
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = wire;
    b[at] = v;
    return b;
  };
  Bytes trailing = wire;
  trailing.push_back(0);
  Bytes many = wire;
  le::store32(many.data() + 77, 1025);
  struct Case {
    const char* name;
    Bytes wire;
  } refused[] = {
      {"state 3", with(76, 3)},
      {"rights 0", with(81 + 36, 0)},
      {"rights 8", with(81 + 36, 8)},
      {"a byte after the signature", trailing},
      {"1025 subnet entries", many},
      {"no signature", Bytes(wire.begin(), wire.end() - 64)},
      {"wrong tag", with(3, 'Q')},
  };
  for (const Case& c : refused) {
    auto r = MembersAttestation::decode(c.wire);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "malformed members observation") << c.name;
  }
}

// A node that verifies authority 2 with root 1 and, until a test sets them, has no admissions, org
// or floors. It owns what the answer input points to, so those pointers stay valid for the whole
// call.
struct Node {
  EntityKeypair identity = key(9);
  std::vector<SubnetAuthorityConfig> authorities{{id(2).bytes, {id(1).bytes}, 3600}};
  std::vector<SubnetAdmissionRecord> live;
  std::optional<OrgId> org;
  FloorMap floors;

  Result<MembersAttestation, std::string> answer(const MembersRequest& r, uint64_t now = kNow) {
    const Bytes wire = r.to_wire();
    MembersAnswerInput in;
    in.request = wire;
    in.identity = &identity;
    in.authorities = &authorities;
    in.admitted = &live;
    in.org = org;
    in.floors = &floors;
    in.now = now;
    return answer_members_request(in);
  }
};

TEST(AnswerMembersRequest, RefusalsInOrder) {
  Node node;
  MembersRequest other_target = subnet_request(SubnetId{}, key(1));
  other_target.target = id(8);
  // Signed again, so the target is the one thing wrong with this request.
  EXPECT_TRUE(other_target.sign(key(1)).ok());
  MembersRequest forged = subnet_request(SubnetId{}, key(1));
  forged.signature[0] ^= 1;
  // Both too old and meant for another node, so the refusal it gets shows which of the two is
  // checked first.
  MembersRequest stale_other = subnet_request(SubnetId{}, key(1), kNow - 301);
  stale_other.target = id(8);
  EXPECT_TRUE(stale_other.sign(key(1)).ok());
  struct Case {
    const char* name;
    MembersRequest request;
    const char* refusal;  // null: answered
  } cases[] = {
      {"300 s old", subnet_request(SubnetId{}, key(1), kNow - 300), nullptr},
      {"300 s ahead", subnet_request(SubnetId{}, key(1), kNow + 300), nullptr},
      {"301 s old", subnet_request(SubnetId{}, key(1), kNow - 301), "stale members request"},
      {"stale before the target", stale_other, "stale members request"},
      {"another node", other_target, "this request names another node"},
      {"a bad signature", forged, "members request signature does not verify"},
      {"not the authority's root", subnet_request(SubnetId{}, key(5)),
       "the signer is not a root of that subnet authority"},
      {"not the org root", org_request(1, key(5)), "the signer is not that org's root"},
  };
  // The age limit of 300 s is inclusive in both directions. The org request signed by key 5 is
  // refused although this node has no org, so the signer is checked before membership.
  for (const Case& c : cases) {
    auto r = node.answer(c.request);
    if (!c.refusal) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.refusal) << c.name;
    }
  }
  const EntityKeypair public_only = EntityKeypair::from_public(id(9));
  const Bytes wire = subnet_request(SubnetId{}, key(1)).to_wire();
  MembersAnswerInput in;
  in.request = wire;
  in.identity = &public_only;
  in.now = kNow;
  // The request itself is valid. Without a secret key the node returns the signing error instead
  // of an unsigned attestation.
  auto unsigned_answer = answer_members_request(in);
  ASSERT_FALSE(unsigned_answer.ok());
  EXPECT_EQ(unsigned_answer.error(), "keypair is public-only; signing is not available");
}

TEST(AnswerMembersRequest, SubnetObservations) {
  Node node;
  // Subnet ids hold one level per byte from the top: 0x01020000 is 1.2 and 0x0C000000 is 12. A
  // scope matches on the levels it sets, so 0x01000000 takes 20 and 21 but not 22.
  node.live = {admitted(20, 0x01000000), admitted(21, 0x01020000, 7), admitted(22, 0x0C000000),
               admitted(23, 0x02000000)};
  node.live[3].authority = id(6);  // another authority's admission
  struct Case {
    uint32_t scope;
    std::vector<uint8_t> subjects;
  } cases[] = {
      {0, {20, 21, 22}},           // the whole authority
      {0x01000000, {20, 21}},      // "1" holds "1" and "1.2", not "12"
      {0x01020000, {21}},
      {0x03000000, {}},
  };
  for (const Case& c : cases) {
    const MembersRequest request = subnet_request(SubnetId{c.scope}, key(1));
    auto a = node.answer(request);
    ASSERT_TRUE(a.ok()) << c.scope;
    // A scope without admissions, such as 0x03000000, is still Observed with an empty list; that
    // differs from NotVerifier, where the node cannot tell.
    EXPECT_EQ(a->state, MembersState::Observed);
    std::vector<uint8_t> got;
    for (const auto& e : a->subnet_entries) {
      for (uint8_t n : {20, 21, 22, 23}) {
        if (e.subject == id(n)) got.push_back(n);
      }
    }
    // Compared as a sequence, so the entries must also keep the order of node.live.
    EXPECT_EQ(got, c.subjects) << c.scope;
    auto checked = check_members_attestation(a->to_wire(), id(9), request);
    EXPECT_TRUE(checked.ok()) << c.scope;
  }
  // An authority not verified here: not_verifier, whoever signed.
  MembersRequest elsewhere = subnet_request(SubnetId{}, key(5));
  std::get<MembersSubnetScope>(elsewhere.scope).authority = id(6);
  EXPECT_TRUE(elsewhere.sign(key(5)).ok());
  auto a = node.answer(elsewhere);
  ASSERT_TRUE(a.ok());
  // Key 5 is no root here, yet this is not a signer refusal: with authority 6 not configured, the
  // node has no roots to compare the signer with.
  EXPECT_EQ(a->state, MembersState::NotVerifier);
  EXPECT_TRUE(a->subnet_entries.empty());
}

TEST(AnswerMembersRequest, OrgFloorsInOrderAskedAndNotMember) {
  Node node;
  const MembersRequest request = org_request(3, key(3));
  auto none = node.answer(request);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->state, MembersState::NotMember);
  EXPECT_TRUE(none->org_entries.empty());

  node.org = id(3).bytes;
  node.floors[{id(3).bytes, id(41)}] = 6;
  node.floors[{id(4).bytes, id(40)}] = 9;  // another org's floor
  auto a = node.answer(request);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->state, MembersState::Observed);
  // One row per member asked, in request order. Member 41 has floor 6 under org 3; 40 and 42 have
  // none there and report 0, since the 9 for member 40 is keyed under org 4.
  const std::vector<OrgMemberFloor> want = {{id(40), 0}, {id(41), 6}, {id(42), 0}};
  EXPECT_EQ(a->org_entries, want);
}

TEST(CheckMembersAttestation, RequesterChecksInOrder) {
  Node node;
  const MembersRequest request = subnet_request(SubnetId{}, key(1));
  const MembersAttestation good = node.answer(request).value();
  MembersAttestation other_request = good;
  other_request.request_digest[0] ^= 1;
  // Signed again over the altered digest, so the signature is good and the digest is what gets
  // refused.
  other_request.signature = key(9).sign(other_request.signing_message());
  MembersAttestation unsigned_copy = good;
  unsigned_copy.signature[5] ^= 1;
  MembersAttestation other_node = good;
  other_node.observer = id(8);  // refused before the signature is looked at
  struct Case {
    const char* name;
    Bytes wire;
    const char* refusal;
  } cases[] = {
      {"garbage", Bytes(10, 1), "malformed members observation"},
      {"another observer", other_node.to_wire(), "observed by a different node than the one asked"},
      {"another request", other_request.to_wire(), "observation is for a different request"},
      {"a bad signature", unsigned_copy.to_wire(), "observation signature does not verify"},
  };
  for (const Case& c : cases) {
    auto r = check_members_attestation(c.wire, id(9), request);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.refusal) << c.name;
  }
}

}  // namespace
}  // namespace members_observation_test
}  // namespace zev
