/*
 * Checks the exchange by which a device redeems an invitation: the request's byte layout, the
 * issuing node's judgement and the client's reading of the reply. StandaloneFixture sets up a
 * redeem service over a real ledger with subnet, channel and org credentials behind it. Its link()
 * mints an invitation and records the offer, request() signs a body for it, and redeem() passes
 * that body to the judge with the identity the caller has proved. The offer must be in the ledger
 * before redemption, and an org link also needs its stashed certificate and an approval before it
 * yields more than a pending reply.
 */
#include "sdk/enrollment/standalone.h"

#include <gtest/gtest.h>

#include "core/channels/channel_name.h"
#include "core/enrollment/trust_domain.h"
#include "core/org/org_keypair.h"
#include "core/org/owner_audience.h"
#include "support/temp_dir.h"

namespace zev {
namespace standalone_join_test {

// Gives each field its own filler so that a swapped or shifted field shows up by value, and gives
// the two integers eight different bytes so that byte order shows too. The signature is filler as
// well: encode and decode do not verify it.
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
  // 136 is the fixed part: tag 4, length 4, device 32, issuer_node 8, issued_at 8, nonce 16 and
  // signature 64.
  ASSERT_EQ(bytes.size(), 300u + 136);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RMSJ");
  // 300 is 0x012C, so the little-endian length starts with 0x2C = 44, then 1.
  EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 8), (Bytes{44, 1, 0, 0}));
  // The offsets in these lines are those of a request with an empty invitation, moved on by the
  // 300 invitation bytes.
  EXPECT_EQ(bytes[8 + 300], 0x22);
  EXPECT_EQ(bytes[40 + 300], 0x18);  // issuer_node, little-endian
  EXPECT_EQ(bytes[48 + 300], 0x08);  // issued_at
  EXPECT_EQ(bytes[56 + 300], 0x33);
  EXPECT_EQ(bytes[72 + 300], 0x44);
  // The signature covers a 34-byte context string and then the encoded request up to the
  // signature, 72 + 300 = 372 bytes. Tag, length, invitation, addressee, time and nonce are thus
  // bound, and a new field would have to go before the signature to be covered.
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
  // Overwrites the length field alone and leaves the body as it is, so the stated and real lengths
  // disagree.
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
  // good is 100 + 136 = 236 bytes. A length of 99 calls for 235 and is refused, since the total
  // must match exactly. 0xFFFFFFFF + 136 would wrap to 135 in 32 bits, so the length must be
  // checked without such a wrap. 71 bytes is one short of the part before the signature. An empty
  // invitation decodes: judging the invitation is left to a later step.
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

ByteArray<32> seed(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// The fixture's clock, the grants, the links and the judge's time are all set from this one
// moment.
constexpr uint64_t kLinkNow = 1'700'000'000;
// The node id the service answers as. It is part of the signed request, so a request for another
// id is refused.
constexpr NodeId kIssuerNode = 0x51;

// An issuing node's standalone service over a real ledger, with a subnet
// grant, a channel grant and an org stash.
struct StandaloneFixture {
  // Declared first and so destroyed last, after the service whose ledger and stash live in this
  // directory.
  testing::TempDir tmp;
  ManualClock clock{Instant{}, WallTime{std::chrono::seconds(kLinkNow)}};
  EntityKeypair issuer = EntityKeypair::from_secret(seed(0x11));
  EntityKeypair authority = EntityKeypair::from_secret(seed(0x12));
  EntityKeypair root = EntityKeypair::from_secret(seed(0x13));
  EntityKeypair device = EntityKeypair::from_secret(seed(0x22));
  EntityKeypair other = EntityKeypair::from_secret(seed(0x23));
  OrgKeypair org = OrgKeypair::from_seed(std::span<const uint8_t, 32>(seed(0x31)));
  StandaloneRedeemService service;
  // Read through the lambda set in the constructor at the time of each call, so a test can switch
  // the revocation answer between redemptions. That lambda captures this, so the fixture must stay
  // where it was built.
  bool floor = false;

  StandaloneFixture() {
    // The service members below are filled in order: the org stash takes its directory from
    // service.ledger, which must be set by then.
    auto ledger = EnrollmentLedger::create(tmp / "ledger", issuer.entity_id(), {});
    EXPECT_TRUE(ledger.ok());
    service.ledger = std::make_shared<InviteService>(std::move(ledger).value(), tmp / "ledger.org", clock);
    auto ig = SubnetIssuerGrant::issue(authority, authority.entity_id(), SubnetId::parse("3.7").value(), 4,
                                       issuer.entity_id(), 7, 5, kLinkNow - 1000, 86400);
    EXPECT_TRUE(ig.ok());
    service.subnet = std::make_shared<SubnetNodeIssuer>(SubnetNodeIssuer{issuer.clone(), *ig, 600, 11});
    // Rights 2 with delegation: enough for a channel link with the default rights 2, but not for
    // one that offers 3.
    service.channels = {
        PermissionToken::issue(root, issuer.entity_id(), channel_hash("news"), 2 | kRightDelegate, 0, 1, 86400, kLinkNow - 60)
            .value()};
    service.channel_signer = std::make_shared<EntityKeypair>(issuer.clone());
    service.org_stash = std::make_shared<OrgCredentialStash>(service.ledger->certs_dir);
    service.floor_revokes = [this](const SubnetOffer&, const EntityId&) { return floor; };
  }

  // Mints an invitation for one relation with its matching offer; a relation that is neither
  // Subnet nor Channel gets the org offer. channel_rights matters for channel links only.
  InviteRecord link(InviteRelation relation, ApprovalMode approval = ApprovalMode::Preauthorized,
                    uint8_t channel_rights = 2, bool extra_zori = false) {
    InviteTerms t;
    t.trust_domain = "home.lab";
    t.trust_domain_id = bootstrap_trust_domain_digest(seed(0x77));
    t.direct_endpoint = "127.0.0.1:4100";
    t.responder_key = seed(0x44);
    t.issued_at = kLinkNow - 100;
    t.expires_at = kLinkNow + 3600;
    t.approval = approval;
    t.relations = {relation};
    // Adds a second relation without an offer of its own. It gives an invitation that mints and
    // records properly but that the standalone path must turn down.
    if (extra_zori) t.relations.insert(t.relations.begin(), InviteRelation::Zori);
    if (relation == InviteRelation::Subnet) {
      t.subnet_offer = SubnetOffer{authority.entity_id(), SubnetId::parse("3.7.2").value(), 4, 1};
    } else if (relation == InviteRelation::Channel) {
      t.channel_offer = ChannelOffer{ChannelName::create("news").value(), root.entity_id(), channel_rights};
    } else {
      t.org_offer = EntityId(org.org_id());
    }
    InviteRecord invite = InviteRecord::mint(t, issuer).value();
    // Minting alone leaves the ledger untouched. Without this entry, offer_of would find nothing
    // to approve.
    EXPECT_TRUE(service.ledger->ledger.record_offer(invite.offer_terms(), kLinkNow).ok());
    return invite;
  }
  // signer and device are separate so that a request can name one device and be signed by another.
  // `to` defaults to the node that judges it.
  static Bytes request(const InviteRecord& invite, const EntityKeypair& signer, const EntityId& device,
                       uint64_t issued_at, NodeId to = kIssuerNode) {
    StandaloneJoinRequest r;
    r.invite = invite.raw;
    r.device = device;
    r.issuer_node = to;
    r.issued_at = issued_at;
    r.nonce.fill(0x5c);
    // Must come last: the signing message covers the fields set above, so changing one afterwards
    // would break the signature.
    r.signature = signer.sign(r.signing_message());
    return r.encode();
  }
  Result<Bytes, EnrollmentRefusal> redeem(const Bytes& body, std::optional<EntityId> proven) {
    // The judge's time stays at kLinkNow, so a test controls the clock difference through
    // issued_at alone.
    return judge_standalone_redeem(service, body, StandaloneCaller{kIssuerNode, proven}, kLinkNow);
  }
  // Derives the key from the invitation and the entity, and it serves both the stash and the
  // approval. A different device gives a different claim.
  ClaimKey claim_of(const InviteRecord& invite, const EntityKeypair& who) {
    return claim_key(RedemptionIntent::for_invite(invite, who.entity_id()).value());
  }
  // Finds the ledger's entry through the nonce it shares with the invitation. When none matches,
  // the test is marked failed but goes on with an empty id.
  OfferId offer_of(const InviteRecord& invite) {
    for (const LedgerEntry& e : service.ledger->ledger.entries()) {
      if (e.nonce == invite.nonce) return e.offer_id;
    }
    ADD_FAILURE() << "no offer";
    return {};
  }
};

TEST(StandaloneRedeem, RefusalsInTheirOrder) {
  StandaloneFixture f;
  const InviteRecord subnet = f.link(InviteRelation::Subnet);
  const InviteRecord mixed = f.link(InviteRelation::Subnet, ApprovalMode::Preauthorized, 2, /*extra_zori=*/true);
  // Minted and recorded without trouble; what is missing is a grant of rights 3 at the issuer.
  const InviteRecord wide = f.link(InviteRelation::Channel, ApprovalMode::Preauthorized, 3);
  const EntityId dev = f.device.entity_id();
  // Both bodies are spoiled after signing, so they fail on their form.
  Bytes longer = StandaloneFixture::request(subnet, f.device, dev, kLinkNow);
  longer.push_back(0);
  Bytes other_tag = StandaloneFixture::request(subnet, f.device, dev, kLinkNow);
  other_tag[3] = 'R';
  struct Case {
    const char* what;
    Bytes body;
    std::optional<EntityId> proven;
    bool floor;
    EnrollmentRefusal refusal;
  };
  // The floor row is the one that proves precedence: its request is also signed by the wrong key
  // and dated at second 1, yet the answer is Revoked and not Expired or InvalidProof. The other
  // rows each isolate one defect. The request for node 0x52, for example, is correctly signed by
  // the device, and the forwarded one is valid in itself but arrives from a different proven
  // entity.
  const Case cases[] = {
      {"one byte past L + 136", longer, dev, false, EnrollmentRefusal::InvalidProof},
      {"other tag", other_tag, dev, false, EnrollmentRefusal::InvalidProof},
      {"floor over the scope, whatever else", StandaloneFixture::request(subnet, f.other, dev, 1), dev, true,
       EnrollmentRefusal::Revoked},
      {"301 s behind", StandaloneFixture::request(subnet, f.device, dev, kLinkNow - 301), dev, false,
       EnrollmentRefusal::Expired},
      {"301 s ahead", StandaloneFixture::request(subnet, f.device, dev, kLinkNow + 301), dev, false,
       EnrollmentRefusal::Expired},
      {"signed by another key", StandaloneFixture::request(subnet, f.other, dev, kLinkNow), dev, false,
       EnrollmentRefusal::InvalidProof},
      {"addressed to another node", StandaloneFixture::request(subnet, f.device, dev, kLinkNow, 0x52), dev, false,
       EnrollmentRefusal::InvalidProof},
      {"caller proved nothing", StandaloneFixture::request(subnet, f.device, dev, kLinkNow), std::nullopt, false,
       EnrollmentRefusal::ServiceUnavailable},
      {"forwarded by another entity", StandaloneFixture::request(subnet, f.device, dev, kLinkNow),
       f.other.entity_id(), false, EnrollmentRefusal::BoundToAnotherClaim},
      {"Zori and Subnet", StandaloneFixture::request(mixed, f.device, dev, kLinkNow), dev, false,
       EnrollmentRefusal::InvalidProof},
      {"no grant backs the offer", StandaloneFixture::request(wide, f.device, dev, kLinkNow), dev, false,
       EnrollmentRefusal::ServiceUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set on each pass, so the revoked row does not affect those after it.
    f.floor = c.floor;
    auto r = f.redeem(c.body, c.proven);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.refusal) << message(r.error());
  }
  f.floor = false;
  // 300 s either way is still in time.
  for (uint64_t at : {kLinkNow - 300, kLinkNow + 300}) {
    // Together with the 301 s rows this fixes the limit as inclusive: a difference of 300 passes,
    // 301 does not. The same link was used in the refused rows, so those left it redeemable, and
    // its second redemption by the same device succeeds too.
    auto ok = f.redeem(StandaloneFixture::request(subnet, f.device, dev, at), dev);
    ASSERT_TRUE(ok.ok()) << message(ok.error());
    auto outcome = read_standalone_reply(*ok);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->kind, StandaloneOutcome::Kind::Subnet);
    EXPECT_EQ(outcome->subnet->leaf().subject, dev);
  }
}

// A channel link gives back the same chain bytes while its recovery window
// is open; an org link waits for approval, then carries the stashed
// certificate and audience.
TEST(StandaloneRedeem, ChannelRecoveryAndOrgApproval) {
  StandaloneFixture f;
  const EntityId dev = f.device.entity_id();
  const InviteRecord channel = f.link(InviteRelation::Channel);
  auto first = f.redeem(StandaloneFixture::request(channel, f.device, dev, kLinkNow), dev);
  ASSERT_TRUE(first.ok()) << message(first.error());
  // This request has a later issued_at and therefore other signed bytes. The identical reply shows
  // that recovery follows the link and device, not the request, and hands back the earlier chain
  // instead of a new one.
  auto again = f.redeem(StandaloneFixture::request(channel, f.device, dev, kLinkNow + 5), dev);
  ASSERT_TRUE(again.ok()) << message(again.error());
  EXPECT_EQ(*again, *first);
  auto chain = read_standalone_reply(*first);
  ASSERT_TRUE(chain.ok()) << chain.error();
  EXPECT_EQ(chain->kind, StandaloneOutcome::Kind::Channel);

  const InviteRecord org_link = f.link(InviteRelation::Org, ApprovalMode::RequireApproval);
  const Bytes ask = StandaloneFixture::request(org_link, f.device, dev, kLinkNow);
  // Asking twice shows that polling is harmless: the second request gets the same single pending
  // byte and is not refused as a repeat.
  for (int i = 0; i < 2; ++i) {
    auto pending = f.redeem(ask, dev);
    ASSERT_TRUE(pending.ok()) << message(pending.error());
    EXPECT_EQ(*pending, Bytes{1});
  }
  const ClaimKey claim = f.claim_of(org_link, f.device);
  const OrgMembershipCert cert = OrgMembershipCert::issue_at(f.org, dev, 1, 86400, kLinkNow).value();
  // Certificate and audience are both stashed under the claim key before the approval, so the
  // first redemption after approval finds them ready.
  ASSERT_TRUE(stash_org_cert(f.service.ledger->certs_dir, claim, cert).ok());
  const OwnerAudienceCredential audience = OwnerAudienceCredential::generate(f.org.org_id());
  ASSERT_TRUE(stash_org_audience(f.service.ledger->certs_dir, claim, f.org.org_id(), audience).ok());
  ASSERT_TRUE(f.service.ledger->ledger.approve(f.offer_of(org_link), claim, kLinkNow).ok());
  // Sends the very bytes that got the pending reply. Only the ledger and the stash have changed in
  // between.
  auto granted = f.redeem(ask, dev);
  ASSERT_TRUE(granted.ok()) << message(granted.error());
  auto org_outcome = read_standalone_reply(*granted);
  ASSERT_TRUE(org_outcome.ok()) << org_outcome.error();
  EXPECT_EQ(org_outcome->kind, StandaloneOutcome::Kind::Org);
  EXPECT_EQ(org_outcome->cert, cert);
  ASSERT_TRUE(org_outcome->audience.has_value());
  // The encoded audience comes in a secret buffer, so it is copied into plain Bytes to compare
  // with what the reply carried.
  const SecretBytes<OwnerAudienceCredential::kSize> record = audience.encode();
  EXPECT_EQ(*org_outcome->audience, Bytes(record.span().begin(), record.span().end()));
}

TEST(StandaloneReply, ClientReadsEachShape) {
  StandaloneFixture f;
  const OrgMembershipCert cert = OrgMembershipCert::issue_at(f.org, f.device.entity_id(), 1, 86400, kLinkNow).value();
  // Builds kind byte 2, the certificate length N as four little-endian bytes, up to N certificate
  // bytes and then the tail. The tail starts with the audience flag; nullopt ends the reply right
  // after the certificate. N is clamped to the real size when copying, so a large N cannot read
  // past the certificate.
  auto org_reply = [&](uint32_t n, std::optional<Bytes> tail) {
    Bytes b{2};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
    const auto c = cert.encode();
    b.insert(b.end(), c.begin(), c.begin() + std::min<size_t>(n, c.size()));
    if (tail) b.insert(b.end(), tail->begin(), tail->end());
    return b;
  };
  struct Case {
    const char* what;
    Bytes body;
    std::string error;  // empty: read
  };
  // The certificate takes 156 bytes, so the smallest full org reply is 1 + 4 + 156 + 1 = 162. The
  // row with N = 155 and two tail bytes is also 162 long, so it must fail on the certificate and
  // not on the total. The row with flag 0 and one more byte has 163 and fails because nothing may
  // follow that flag. The last org row stops after three of the four length bytes.
  const Case cases[] = {
      {"empty", {}, "malformed standalone subnet reply"},
      {"kind 4", {4}, "malformed standalone subnet reply"},
      {"pending", {1}, ""},
      {"pending with a byte", {1, 0}, "malformed standalone subnet reply"},
      {"subnet garbage", {0, 9, 9}, "subnet credentials: invalid_format"},
      {"org, no audience", org_reply(156, Bytes{0}), ""},
      {"org N = 155", org_reply(155, Bytes{0, 0}), "org membership certificate: invalid wire format"},
      {"org audience flag 2", org_reply(156, Bytes{2}), "malformed org membership reply"},
      {"org ends after the certificate", org_reply(156, std::nullopt), "malformed org membership reply"},
      {"org flag 0 then more", org_reply(156, Bytes{0, 0}), "malformed org membership reply"},
      {"org 4 bytes", {2, 156, 0, 0}, "malformed org membership reply"},
      {"channel garbage", {3, 1}, "channel chain: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_standalone_reply(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok());
    // rfind with position 0 matches at the start only, so a row gives the stable prefix and the
    // underlying reason after it may vary.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
}

}  // namespace standalone_join_test
}  // namespace zev
