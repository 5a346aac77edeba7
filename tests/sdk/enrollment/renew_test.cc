/*
 * Checks the byte layout of a subnet leaf renewal and then how the service judges one. The codec
 * tests fill a message by hand, encode it and look at offsets, signed bytes and the lengths the
 * decoder takes. The judge tests build a ledger and a grant, then follow one path: an invite is
 * minted and recorded, claimed and issued to a device, and carried in a signed request to
 * judge_subnet_renewal. The steps must run in that order, because a renewal rests on an issued
 * claim. Judging time is passed in as a number, so no test waits.
 */
#include "sdk/enrollment/renew.h"

#include <gtest/gtest.h>

#include "core/enrollment/redemption_intent.h"
#include "core/enrollment/trust_domain.h"
#include "support/temp_dir.h"

namespace zev {
namespace subnet_renewal_test {

// Each field gets its own fill byte, and the timestamp eight different bytes, so a field written
// at the wrong offset or in the wrong byte order shows up in the layout checks.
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
  // The fixed 128 bytes are tag 4, length 4, device 32, timestamp 8, nonce 16 and signature 64.
  // The invite sits after the length, so every later offset shifts by its 300 bytes.
  ASSERT_EQ(bytes.size(), 300u + 128);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RMSR");
  // The invite length is little-endian: 300 = 44 + 1 * 256.
  EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 8), (Bytes{44, 1, 0, 0}));
  EXPECT_EQ(bytes[8 + 300], 0x22);
  EXPECT_EQ(bytes[40 + 300], 0x08);  // timestamp, little-endian
  EXPECT_EQ(bytes[48 + 300], 0x33);
  EXPECT_EQ(bytes[64 + 300], 0x44);
  const Bytes signed_bytes = r.signing_message();
  // The signed message opens with a 31-character context string that is not part of the encoded
  // request.
  EXPECT_EQ(std::string(signed_bytes.begin(), signed_bytes.begin() + 31),
            "zev-edev subnet leaf renewal v1");
  // After the context come the encoded bytes up to the signature, 64 + 300 = 364 of them, so tag
  // and length are signed too.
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
    // Overwrites only the length field, bytes 4 to 7, low byte first. The buffer keeps its 228
    // bytes, so the stated and the real length disagree.
    for (int i = 0; i < 4; ++i) b[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(l >> (8 * i));
    return b;
  };
  // The length stays right here, so only the tag can cause the refusal.
  Bytes other_tag = good;
  other_tag[3] = 'J';
  struct Case {
    const char* name;
    Bytes bytes;
    bool decodes;
  };
  // The total must be exactly L + 128. With L = 100 that is 228 bytes; a stated 99 would call for
  // 227 and is refused although the buffer holds more than enough. An empty invite is still well
  // formed for the decoder.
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

ByteArray<32> seed(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

constexpr uint64_t kRenewNow = 1'700'000'000;

// An issuing node with its ledger and delegated subnet grant; devices whose
// claims it issued.
struct RenewalFixture {
  // Members are destroyed in reverse order, so the service lets go of the ledger before the clock
  // and the directory disappear.
  testing::TempDir tmp;
  ManualClock clock{Instant{}, WallTime{std::chrono::seconds(kRenewNow)}};
  EntityKeypair issuer = EntityKeypair::from_secret(seed(0x11));
  EntityKeypair authority = EntityKeypair::from_secret(seed(0x12));
  SubnetRenewalService service;
  // Read through the pointer captured in floor_revokes, so a test can flip it between calls. The
  // fixture must stay where it was constructed for that pointer to hold.
  bool floor = false;

  // By default the grant runs from 1000 s before kRenewNow to 85400 s after it, far longer than a
  // leaf.
  RenewalFixture(uint64_t grant_start = kRenewNow - 1000, uint64_t grant_ttl = 86400) {
    auto ledger = EnrollmentLedger::create(tmp / "ledger", issuer.entity_id(), {});
    // EXPECT, since gtest's ASSERT macros return from the function and cannot be used in a
    // constructor. The same goes for mint, which returns a value.
    EXPECT_TRUE(ledger.ok());
    service.ledger = std::make_shared<InviteService>(std::move(ledger).value(), tmp / "ledger.org", clock);
    // The grant is for 3.7 and the offers in mint name 3.7.2. Authority and the value 4 are the
    // same on both sides; keep them in step when changing either.
    auto ig = SubnetIssuerGrant::issue(authority, authority.entity_id(), SubnetId::parse("3.7").value(), 4,
                                       issuer.entity_id(), 7, 5, grant_start, grant_ttl);
    EXPECT_TRUE(ig.ok());
    // 600 is the leaf lifetime in seconds, seen as kRenewNow + 600 in the window test. The keypair
    // is cloned because mint still signs with the fixture's own.
    service.issuer = std::make_shared<SubnetNodeIssuer>(SubnetNodeIssuer{issuer.clone(), *ig, 600, 11});
    service.floor_revokes = [this](const SubnetOffer&, const EntityId&) { return floor; };
  }

  InviteRecord mint(bool with_subnet = true) {
    InviteTerms t;
    t.trust_domain = "home.lab";
    t.trust_domain_id = bootstrap_trust_domain_digest(seed(0x77));
    t.direct_endpoint = "127.0.0.1:4100";
    t.responder_key = seed(0x44);
    t.issued_at = kRenewNow - 100;
    t.expires_at = kRenewNow + 3600;
    t.relations = {InviteRelation::Zori};
    // Offer and relation are added together, so an invite has both or neither.
    if (with_subnet) {
      t.subnet_offer = SubnetOffer{authority.entity_id(), SubnetId::parse("3.7.2").value(), 4, 1};
      t.relations.push_back(InviteRelation::Subnet);
    }
    InviteRecord invite = InviteRecord::mint(t, issuer).value();
    // Recorded in the ledger at once, so that issue_to can claim it by its nonce.
    EXPECT_TRUE(service.ledger->ledger.record_offer(invite.offer_terms(), kRenewNow).ok());
    return invite;
  }
  // The offer claimed and issued to `device`.
  void issue_to(const InviteRecord& invite, const EntityKeypair& device) {
    // The claim key comes from the invite and the device id together, which is what ties the claim
    // to one device. A failed ASSERT here leaves only this helper, not the calling test.
    const ClaimKey claim = claim_key(RedemptionIntent::for_invite(invite, device.entity_id()).value());
    ASSERT_TRUE(service.ledger->ledger.claim(invite.nonce, claim, kRenewNow).ok());
    ASSERT_TRUE(service.ledger->ledger.issue(invite.nonce, claim, Bytes{1}, kRenewNow).ok());
  }
  // Signer and device are separate, so a request can name one device and be signed by another.
  static Bytes request(const InviteRecord& invite, const EntityKeypair& signer, const EntityId& device,
                       uint64_t timestamp) {
    SubnetLeafRenewal r;
    r.invite = invite.raw;
    r.device = device;
    r.timestamp = timestamp;
    r.nonce.fill(0x5c);
    // Signed last, because the signature covers every field set above.
    r.signature = signer.sign(r.signing_message());
    return r.encode();
  }
};

TEST(SubnetRenewalJudge, RefusalsInTheirOrder) {
  RenewalFixture f;
  const EntityKeypair device = EntityKeypair::from_secret(seed(0x22));
  const EntityKeypair other = EntityKeypair::from_secret(seed(0x23));
  const InviteRecord issued = f.mint();
  f.issue_to(issued, device);
  const InviteRecord to_other = f.mint();
  f.issue_to(to_other, other);
  const InviteRecord unclaimed = f.mint();
  const InviteRecord no_subnet = f.mint(false);
  // Issued to the right device, so the missing subnet offer is the only thing left to refuse.
  f.issue_to(no_subnet, device);
  // Revoked by the operator before it was issued.
  const InviteRecord revoked = f.mint();
  // The offer to revoke is taken as the last view, so it has to be the most recent mint. Another
  // mint placed in between would get revoked instead.
  auto views = f.service.ledger->ledger.offer_views();
  ASSERT_TRUE(views.ok());
  ASSERT_TRUE(f.service.ledger->ledger.revoke(views->back().offer_id, kRenewNow).ok());

  const EntityId dev = device.entity_id();
  // The extra byte is added after signing, so the length is wrong while the signature itself is
  // good.
  Bytes longer = RenewalFixture::request(issued, device, dev, kRenewNow);
  longer.push_back(0);
  struct Case {
    const char* what;
    Bytes body;
    bool floor;
    std::optional<EnrollmentRefusal> refusal;  // none: renewed
  };
  // The time limit is 300 s inclusive on both sides. The revoked offer was never issued either,
  // yet it answers Revoked and not InvalidProof, so revocation is judged before the missing issue.
  const Case cases[] = {
      {"300 s behind", RenewalFixture::request(issued, device, dev, kRenewNow - 300), false, std::nullopt},
      {"300 s ahead", RenewalFixture::request(issued, device, dev, kRenewNow + 300), false, std::nullopt},
      {"301 s behind", RenewalFixture::request(issued, device, dev, kRenewNow - 301), false,
       EnrollmentRefusal::Expired},
      {"301 s ahead", RenewalFixture::request(issued, device, dev, kRenewNow + 301), false,
       EnrollmentRefusal::Expired},
      {"one byte past L + 128", longer, false, EnrollmentRefusal::InvalidProof},
      {"signed by another key", RenewalFixture::request(issued, other, dev, kRenewNow), false,
       EnrollmentRefusal::InvalidProof},
      {"no subnet offer", RenewalFixture::request(no_subnet, device, dev, kRenewNow), false,
       EnrollmentRefusal::InvalidProof},
      {"claim issued to another device", RenewalFixture::request(to_other, device, dev, kRenewNow), false,
       EnrollmentRefusal::BoundToAnotherClaim},
      {"not issued", RenewalFixture::request(unclaimed, device, dev, kRenewNow), false,
       EnrollmentRefusal::InvalidProof},
      {"offer revoked", RenewalFixture::request(revoked, device, dev, kRenewNow), false,
       EnrollmentRefusal::Revoked},
      // The floor is asked first: time and signature do not matter then.
      {"floor over the scope", RenewalFixture::request(issued, other, dev, kRenewNow - 999), true,
       EnrollmentRefusal::Revoked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for every row, since the fixture and its ledger are shared by the whole table.
    f.floor = c.floor;
    auto r = judge_subnet_renewal(f.service, c.body, kRenewNow);
    if (!c.refusal) {
      ASSERT_TRUE(r.ok()) << message(r.error());
      auto set = SubnetCredentialSet::decode(*r);
      ASSERT_TRUE(set.ok());
      EXPECT_EQ(set->leaf().subject, dev);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), *c.refusal) << message(r.error());
  }
  // Renewal changes nothing in the ledger: the same request renews again,
  // with a leaf of its own.
  f.floor = false;
  const Bytes body = RenewalFixture::request(issued, device, dev, kRenewNow);
  auto first = judge_subnet_renewal(f.service, body, kRenewNow);
  auto second = judge_subnet_renewal(f.service, body, kRenewNow);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(SubnetCredentialSet::decode(*first)->leaf().nonce, SubnetCredentialSet::decode(*second)->leaf().nonce);
}

// The leaf's window follows the node's grant: cut at the grant's end, none
// once it has ended, at most 30 days.
TEST(SubnetRenewalJudge, LeafWindowFollowsTheGrant) {
  const EntityKeypair device = EntityKeypair::from_secret(seed(0x22));
  struct Case {
    const char* what;
    uint64_t grant_start;
    uint64_t grant_ttl;
    std::optional<uint64_t> not_after;  // none: refused as unavailable
  };
  // A leaf ends at the earlier of now + 600 and the grant's end. The second grant ends at -1000 +
  // 1300 = now + 300 and cuts the leaf; the third ended at -1000 + 900 = now - 100, so no leaf can
  // be issued.
  const Case cases[] = {
      {"lifetime inside the grant", kRenewNow - 1000, 86400, kRenewNow + 600},
      {"grant ends first", kRenewNow - 1000, 1300, kRenewNow + 300},
      {"grant already ended", kRenewNow - 1000, 900, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each row, because the grant is fixed in the constructor.
    RenewalFixture f(c.grant_start, c.grant_ttl);
    const InviteRecord invite = f.mint();
    f.issue_to(invite, device);
    auto r = judge_subnet_renewal(f.service, RenewalFixture::request(invite, device, device.entity_id(), kRenewNow),
                                  kRenewNow);
    if (!c.not_after) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), EnrollmentRefusal::ServiceUnavailable);
      continue;
    }
    ASSERT_TRUE(r.ok()) << message(r.error());
    EXPECT_EQ(SubnetCredentialSet::decode(*r)->leaf().not_after, *c.not_after);
  }
}

}  // namespace subnet_renewal_test
}  // namespace zev
