/*
 * Checks the byte form of a credential bundle, the rules for matching it to an invite, and the
 * issuing of channel chains. Setters fill a bundle, encode writes tag, receipt, PSK, contact and
 * then four optional sections, and decode reads that form back. Decode judges the bytes and the
 * receipt's signature, while check compares the contents with an invite and a redemption intent.
 * BundleFixture supplies keys, terms, invite and bundle that agree with each other, so a test can
 * change one part and compare the reported reason.
 */
#include "core/identity/credential_bundle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/enrollment/enrollment_test_support.h"
#include "core/enrollment/trust_domain.h"
#include "platform/hex.h"
#include "platform/le_codec.h"

namespace zev {
namespace credential_bundle_test {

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
    // EXPECT_LE only records the failure and goes on, so this test is what keeps subspan within
    // the buffer. A short read gives an empty span and leaves the position where it was.
    if (at + n > b.size()) return {};
    auto s = b.subspan(at, n);
    at += n;
    return s;
  }
  uint64_t le(size_t n) {
    auto s = take(n);
    uint64_t v = 0;
    // Goes from the last byte to the first, as the lowest byte is stored first: 2c 01 00 00
    // becomes 0x12c, which is 300. An empty span from a failed take gives 0.
    for (size_t i = s.size(); i > 0; --i) v = (v << 8) | s[i - 1];
    return v;
  }
  std::string text() { return std::string(as_chars(take(le(4)))); }
  // Reads a section that must be present: a flag byte of 1, a four-byte length, then that many
  // bytes. The flag has to be consumed first, or the length would be read one byte too early.
  Bytes section() {
    EXPECT_EQ(le(1), 1u);
    auto s = take(le(4));
    return Bytes(s.begin(), s.end());
  }
};

TEST(CredentialBundle, MinimalBundleExactBytes) {
  ByteArray<32> psk = filled(0x11);
  CredentialBundle bundle(Bytes{'R', 'M', 'P', '1', 0xee}, psk, filled(0x22),
                          0x0102030405060708ULL);
  bundle.with_contact_address(SocketAddr::v4({192, 0, 2, 1}, 4000));
  // The fields in order: tag, receipt length 5 and receipt, PSK, contact flag, text length 14 (0e)
  // and address, the 32 bytes of 0x22, and the node id with its lowest byte first. The "00" after
  // it says there is no relay, and the last four zero bytes are the flags of the four absent
  // sections.
  std::string expected = hex_encode(as_bytes("RMB1")) + "05000000" + "524d5031ee" +
                         std::string(64, '1') + "01" + "0e000000" +
                         hex_encode(as_bytes("192.0.2.1:4000")) + std::string(64, '2') +
                         "0807060504030201" + "00" + "00000000";
  EXPECT_EQ(hex_encode(bundle.encode()), expected);
}

TEST(CredentialBundle, EverySectionInOrderAndLastSetWins) {
  ByteArray<32> psk = filled(1);
  // The receipt here is 300 filler bytes. Neither the constructor nor encode looks inside it; a
  // receipt is parsed when a bundle is decoded or checked.
  CredentialBundle bundle(Bytes(300, 0xaa), psk, filled(2), 77);
  std::array<uint8_t, 16> v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[2] = 0x0d;
  v6[3] = 0xb8;
  v6[15] = 1;
  ByteArray<16> registration;
  registration.fill(0x3c);
  OrgMembershipCert cert;
  cert.org_id.fill(0xce);
  cert.not_after = 9;
  OwnerAudienceCredential audience_old, audience;
  audience_old.org.fill(0x01);
  audience.org.fill(0xad);
  audience.audience_handle.fill(0xae);
  audience.audience_key[0] = 0xaf;
  PermissionToken link;
  link.rights = 3;
  TokenChain chain{{link}};
  // The address, the subnet credentials and the audience are each set twice with different values.
  // The second must replace the first and not add to it, so the walk below expects the IPv6
  // address, 357 bytes of 0x52 and the 0xad audience.
  bundle.with_contact_address(SocketAddr::v4({10, 0, 0, 1}, 1))
      .with_contact_address(SocketAddr::v6(v6, 4000))
      .with_contact_relay({"relay.example:7000", registration})
      .with_subnet_credentials(Bytes(199, 0x51))
      .with_subnet_credentials(Bytes(357, 0x52))
      .with_org_membership_cert(cert)
      .with_org_audience(audience_old)
      .with_org_audience(audience)
      .with_channel_chain(chain);
  Bytes out = bundle.encode();
  // Walk keeps a span and not a copy, so out has to stay alive and unchanged until the last read.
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
  EXPECT_EQ(hex_encode(w.take(16)), hex_encode(registration));
  EXPECT_EQ(w.section(), Bytes(357, 0x52));
  Bytes c = w.section();
  EXPECT_EQ(c.size(), 156u);
  EXPECT_EQ(hex_encode(c), hex_encode(cert.encode()));
  Bytes a = w.section();
  // A fatal check, because the next line indexes the first byte and must not run on an empty
  // section.
  ASSERT_EQ(a.size(), 97u);
  EXPECT_EQ(a[0], 2);
  EXPECT_EQ(hex_encode(a), hex_encode(audience.encode().span()));
  EXPECT_EQ(w.section(), chain.encode());
  // Ending exactly at the size shows that encode wrote nothing after the channel chain.
  EXPECT_EQ(w.at, out.size());
}

// Every issue and check call gets this time as an argument, so the results do not depend on the
// machine's clock.
constexpr uint64_t kNow = 1500;

// A device's invite with org and channel offers, and the bundle its issuer
// answers with.
struct BundleFixture {
  // Members are initialized in the order they are declared, and later ones use earlier ones: the
  // grant needs channel_root and issuer, make_invite reads psk, org and channel_root through
  // terms(), and the intent needs the invite and the device. Moving a member above one it depends
  // on would read an object not yet constructed.
  EntityKeypair issuer = enrollment_test::issuer_keypair();
  EntityKeypair device = enrollment_test::device_keypair();
  EntityKeypair channel_root = EntityKeypair::from_secret(filled(0x44));
  OrgKeypair org = OrgKeypair::from_seed(filled(0x0a));
  ByteArray<32> psk = filled(0x77);
  // The channel root gives the issuer publish, subscribe and delegate rights with a depth of 1.
  // The delegate right and the one spare hop are what let the issuer add a link for the device.
  PermissionToken grant =
      PermissionToken::issue(channel_root, issuer.entity_id(),
                             channel_hash(std::string_view("ops")),
                             kRightPublish | kRightSubscribe | kRightDelegate, 0, 1, 86400, kNow)
          .value();
  InviteRecord invite = make_invite();
  RedemptionIntent intent = RedemptionIntent::for_invite(invite, device.entity_id()).value();

  InviteTerms terms() const {
    InviteTerms t = enrollment_test::sample_terms();
    // The invite carries a digest of the PSK, not the PSK itself. The check can compare the
    // delivered PSK with this digest, so both must come from the same psk member.
    t.trust_domain_id = bootstrap_trust_domain_digest(psk);
    t.org_offer = EntityId(org.org_id());
    t.channel_offer =
        ChannelOffer{ChannelName::create("ops").value(), channel_root.entity_id(), kRightPublish};
    t.approval = ApprovalMode::RequireApproval;
    t.relations = {InviteRelation::Zori, InviteRelation::Org, InviteRelation::Channel};
    return t;
  }
  InviteRecord make_invite() const { return enrollment_test::mint(terms()); }

  OrgMembershipCert cert(uint64_t ttl = 3600) const {
    return OrgMembershipCert::issue_at(org, device.entity_id(), 1, ttl, kNow).value();
  }
  // The org is a parameter so that a test can attach an audience of an org other than the one the
  // invite offers.
  OwnerAudienceCredential audience(const OrgId& of) const {
    OwnerAudienceCredential a;
    a.org = of;
    a.audience_handle.fill(0x61);
    a.audience_key[0] = 0x62;
    return a;
  }
  TokenChain chain(uint8_t rights = kRightPublish) const {
    // Appends a link from the issuer to the device to the grant. The default rights equal those in
    // the channel offer, so a plain chain() passes the check, while chain(3) asks for more than
    // was offered.
    return issue_channel_chain(issuer, grant, device.entity_id(), rights, kNow).value();
  }
  CredentialBundle bundle() const {
    // No subnet credentials are set, since the terms offer none and a bundle that carries them
    // anyway is refused.
    CredentialBundle b(MembershipReceipt::issue(issuer, invite, intent, kNow), psk, filled(0x21),
                       0x1234);
    b.with_contact_address(SocketAddr::v4({192, 0, 2, 9}, 4100))
        .with_org_membership_cert(cert())
        .with_org_audience(audience(org.org_id()))
        .with_channel_chain(chain());
    return b;
  }
};

std::string check_text(const CredentialBundle& b, const BundleFixture& f) {
  // Success and refusal both become one string, so a table row needs a single expected value.
  auto r = b.check(f.invite, f.intent, kNow);
  return r.ok() ? std::string("ok") : r.error().message();
}

TEST(CredentialBundle, DecodedBundlePassesItsCheck) {
  BundleFixture f;
  CredentialBundle built = f.bundle();
  EXPECT_EQ(check_text(built, f), "ok");
  auto decoded = CredentialBundle::decode(built.encode());
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  // Comparing the encoded bytes covers every field at once, including those without a separate
  // check below.
  EXPECT_EQ(decoded->encode(), built.encode());
  EXPECT_EQ(check_text(*decoded, f), "ok");
  EXPECT_EQ(decoded->contact_node_id(), 0x1234u);
  EXPECT_TRUE(decoded->psk().equals_ct(SecretBytes<32>(f.psk)));
  ASSERT_TRUE(decoded->org_audience().has_value());
  EXPECT_EQ(decoded->org_audience()->org, f.org.org_id());
  ASSERT_TRUE(decoded->channel_chain().has_value());
  // The two links are the grant from the channel root to the issuer and the link from the issuer
  // to the device.
  EXPECT_EQ(decoded->channel_chain()->links.size(), 2u);
}

TEST(CredentialBundle, CheckNamesTheFirstFailingItem) {
  BundleFixture f;
  InviteTerms plain = f.terms();
  plain.org_offer.reset();
  plain.channel_offer.reset();
  plain.approval = ApprovalMode::Preauthorized;
  plain.relations = {InviteRelation::Zori};
  // Made from the same terms as f.invite, so a refusal of its receipt turns on which invite it is
  // and not on what was offered.
  InviteRecord other_invite = f.make_invite();
  auto receipt_by = [&](const EntityKeypair& signer, const InviteRecord& invite) {
    return MembershipReceipt::issue(signer, invite, f.intent, kNow);
  };
  // Leaves out the audience on purpose: the last row uses the same helper to show that a bundle
  // without one passes.
  auto with_receipt = [&](Bytes receipt) {
    CredentialBundle b(std::move(receipt), f.psk, filled(0x21), 1);
    b.with_contact_address(SocketAddr::v4({192, 0, 2, 9}, 4100))
        .with_org_membership_cert(f.cert())
        .with_channel_chain(f.chain());
    return b;
  };
  ByteArray<32> other_psk = filled(0x78);
  struct Case {
    const char* name;
    // A function and not a finished bundle, so each bundle is built inside the loop, under the
    // trace that names its row. The lambdas capture locals by reference and must be called before
    // the test returns.
    std::function<CredentialBundle()> make;
    std::string want;
  } cases[] = {
      // Every later item fails too; the issuer is named first.
      {"another issuer",
       [&] {
         CredentialBundle b(receipt_by(enrollment_test::other_keypair(), other_invite), other_psk,
                            filled(0x21), 1);
         b.with_contact_address(SocketAddr::v4({192, 0, 2, 9}, 4100));
         return b;
       },
       "membership receipt does not match the invitation: issuer"},
      {"a receipt of another invite",
       [&] { return with_receipt(receipt_by(f.issuer, other_invite)); },
       "membership receipt does not match the invitation: invite"},
      {"another mesh's PSK",
       [&] {
         // The invite holds the digest of the 0x77 key and this bundle delivers 0x78. It also
         // lacks the certificate and the chain, so the expected text shows that the PSK is judged
         // before either of them.
         CredentialBundle b(receipt_by(f.issuer, f.invite), other_psk, filled(0x21), 1);
         b.with_contact_address(SocketAddr::v4({192, 0, 2, 9}, 4100));
         return b;
       },
       "delivered PSK is not the invitation's trust domain"},
      {"subnet credentials without an offer",
       [&] { return std::move(f.bundle().with_subnet_credentials(Bytes(199, 1))); },
       "membership receipt does not match the invitation: subnet credentials"},
      {"chain with more rights than offered",
       [&] { return std::move(f.bundle().with_channel_chain(f.chain(3))); },
       "membership receipt does not match the invitation: channel chain"},
      {"no chain for a channel offer",
       [&] {
         CredentialBundle b(receipt_by(f.issuer, f.invite), f.psk, filled(0x21), 1);
         // The certificate is supplied so that the missing chain is the only thing left to refuse.
         b.with_contact_address(SocketAddr::v4({192, 0, 2, 9}, 4100))
             .with_org_membership_cert(f.cert());
         return b;
       },
       "membership receipt does not match the invitation: channel chain"},
      {"certificate for two years and a second",
       [&] {
         // The setter returns a reference to the temporary bundle, so the result has to be moved
         // out of it before the temporary is destroyed at the end of the statement.
         return std::move(f.bundle().with_org_membership_cert([&] {
           OrgMembershipCert c = f.cert();
           // Two years of 365 days are 2 * 365 * 86400 = 63072000 seconds, and one more gives the
           // value used here.
           c.not_after = c.not_before + 63072001;
           return c;
         }()));
       },
       "membership receipt does not match the invitation: org membership"},
      {"an expired certificate passes",
       [&] {
         // Issued at 100 for 10 seconds, this certificate ended at 110, long before kNow = 1500.
         // The check accepts it, so whoever needs a certificate that is still current must test
         // that separately.
         return std::move(f.bundle().with_org_membership_cert(
             OrgMembershipCert::issue_at(f.org, f.device.entity_id(), 1, 10, 100).value()));
       },
       "ok"},
      {"certificate of another member",
       [&] {
         // The times are those of the row above, which passes, so the refusal comes from the
         // member alone: the certificate names the issuer instead of the device.
         return std::move(f.bundle().with_org_membership_cert(
             OrgMembershipCert::issue_at(f.org, f.issuer.entity_id(), 1, 10, 100).value()));
       },
       "membership receipt does not match the invitation: org membership"},
      {"audience of another org",
       [&] { return std::move(f.bundle().with_org_audience(f.audience(filled(0x0b)))); },
       "membership receipt does not match the invitation: org audience"},
      {"no audience passes", [&] { return with_receipt(receipt_by(f.issuer, f.invite)); }, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_text(c.make(), f), c.want);
  }
  {
    SCOPED_TRACE("audience without an org offer");
    BundleFixture g;
    InviteRecord invite = enrollment_test::mint(plain);
    RedemptionIntent intent = RedemptionIntent::for_invite(invite, g.device.entity_id()).value();
    CredentialBundle b(MembershipReceipt::issue(g.issuer, invite, intent, kNow), g.psk,
                       filled(0x21), 1);
    b.with_contact_address(SocketAddr::v4({192, 0, 2, 9}, 4100));
    // The bundle passes before the audience is added, which leaves the audience as the only cause
    // of the refusal that follows.
    ASSERT_TRUE(b.check(invite, intent, kNow).ok());
    b.with_org_audience(g.audience(g.org.org_id()));
    EXPECT_EQ(b.check(invite, intent, kNow).error().message(),
              "membership receipt does not match the invitation: org audience");
  }
}

// The bundle's bytes up to the first section: tag, receipt and PSK.
Bytes bundle_head(ByteSpan receipt, uint32_t length_field) {
  // The 8 bytes are the tag and the length field. The buffer starts out full of 0x77, so the 32
  // bytes left after the copies serve as the PSK; a 513-byte receipt gives 8 + 513 + 32 = 553
  // bytes.
  Bytes out(8 + receipt.size() + 32, 0x77);
  std::copy_n("RMB1", 4, out.begin());
  le::store32(out.data() + 4, length_field);
  std::copy(receipt.begin(), receipt.end(), out.begin() + 8);
  return out;
}

Bytes text_section(std::string_view text) { return enrollment_test::flagged_text(text); }

// The left operand is taken by value, so head and the other shared pieces stay unchanged while the
// rows below reuse them.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CredentialBundle, DecodeRefusesWithItsReasons) {
  BundleFixture f;
  Bytes receipt = MembershipReceipt::issue(f.issuer, f.invite, f.intent, kNow);
  Bytes head = bundle_head(receipt, static_cast<uint32_t>(receipt.size()));
  // The 40 filler bytes stand for two fields that are there with or without an address: 32 fixed
  // bytes and the 8-byte node id.
  Bytes contact = text_section("192.0.2.9:4100") + Bytes(40, 0x21);
  Bytes no_relay{0};
  Bytes empty_sections{0, 0, 0, 0};
  // Here n is the length written in the section and have is the number of bytes that follow. With
  // 157 and 156 the data runs out before the wrong size can be judged, so that row expects a
  // truncated bundle and not a bad certificate.
  auto cert_section = [](size_t n, size_t have) {
    Bytes out{1, 0, 0, 0, 0};
    le::store32(out.data() + 1, static_cast<uint32_t>(n));
    out.insert(out.end(), have, 0x5c);
    return out;
  };
  Bytes bad_receipt = receipt;
  // Flipping a bit in the last byte keeps every length intact, so the bundle still parses and the
  // refusal comes from the signature.
  bad_receipt[receipt.size() - 1] ^= 1;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;
  } cases[] = {
      {"smallest", head + contact + no_relay + empty_sections, "ok"},
      {"receipt length 513", bundle_head(Bytes(513, 0), 513) + contact + no_relay + empty_sections,
       "malformed membership bundle: receipt too large"},
      {"ends after the PSK", head, "malformed membership bundle: truncated bundle"},
      {"contact address of 65 bytes",
       head + text_section(enrollment_test::repeated(60, '1', ":4100")) + Bytes(40, 0) + no_relay +
           empty_sections,
       "malformed membership bundle: contact address too long"},
      {"host name as contact address",
       head + text_section("node.example:4100") + Bytes(40, 0) + no_relay + empty_sections,
       "malformed membership bundle: bad contact address"},
      {"contact flag 2", head + Bytes{2} + Bytes(40, 0) + no_relay + empty_sections,
       "malformed membership bundle: bad contact address flag"},
      {"neither address nor relay", head + Bytes{0} + Bytes(40, 0) + no_relay + empty_sections,
       "malformed membership bundle: contact has no address or relay"},
      {"relay only",
       head + Bytes{0} + Bytes(40, 0) + text_section("relay.example:7000") + Bytes(16, 3) +
           empty_sections,
       "ok"},
      {"relay without port",
       head + Bytes{0} + Bytes(40, 0) + text_section("relay.example") + Bytes(16, 3) +
           empty_sections,
       "malformed membership bundle: bad contact relay"},
      {"undecodable subnet credentials",
       head + contact + no_relay + text_section("xx") + Bytes{0, 0, 0},
       "malformed membership bundle: bad subnet credentials"},
      {"subnet flag 2", head + contact + no_relay + Bytes{2, 0, 0, 0},
       "malformed membership bundle: bad subnet flag"},
      {"certificate of 155 bytes",
       head + contact + no_relay + Bytes{0} + cert_section(155, 155) + Bytes{0, 0},
       "malformed membership bundle: bad org membership certificate"},
      {"certificate of 157 bytes",
       head + contact + no_relay + Bytes{0} + cert_section(157, 157) + Bytes{0, 0},
       "malformed membership bundle: bad org membership certificate"},
      {"certificate bytes missing", head + contact + no_relay + Bytes{0} + cert_section(157, 156),
       "malformed membership bundle: truncated bundle"},
      {"org flag 2", head + contact + no_relay + Bytes{0, 2, 0, 0},
       "malformed membership bundle: bad org flag"},
      {"audience of 96 bytes",
       head + contact + no_relay + Bytes{0, 0} + cert_section(96, 96) + Bytes{0},
       "malformed membership bundle: bad org audience"},
      {"audience flag 2", head + contact + no_relay + Bytes{0, 0, 2, 0},
       "malformed membership bundle: bad org audience flag"},
      {"undecodable chain", head + contact + no_relay + Bytes{0, 0, 0} + text_section("\x01"),
       "malformed membership bundle: bad channel chain"},
      {"channel flag 2", head + contact + no_relay + Bytes{0, 0, 0, 2},
       "malformed membership bundle: bad channel flag"},
      {"a byte after a zero channel flag", head + contact + no_relay + empty_sections + Bytes{0},
       "malformed membership bundle: trailing bundle bytes"},
      {"edited receipt signature",
       bundle_head(bad_receipt, static_cast<uint32_t>(receipt.size())) + contact + no_relay +
           empty_sections,
       "membership receipt signature is invalid"},
      {"receipt with a code 5",
       [&] {
         Bytes r = receipt;
         // The expected reason is bad relations and not a bad signature, so the receipt's fields
         // are parsed before its signature is verified.
         r[149] = 5;
         return bundle_head(r, static_cast<uint32_t>(r.size())) + contact + no_relay +
                empty_sections;
       }(),
       "malformed membership bundle: bad relations"},
      {"wrong tag", Bytes{'R', 'M', 'B', '2'},
       "malformed membership bundle: bad bundle magic or version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CredentialBundle::decode(c.bytes);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().message(), c.want);
  }
  // The whole bundle survives decoding unchanged.
  Bytes full = f.bundle().encode();
  // The chain is the last section, so a byte past its stated length belongs to nothing. The table
  // above covers the same rule for a bundle without a chain.
  Bytes chain_trailing = full + Bytes{0};
  EXPECT_EQ(CredentialBundle::decode(chain_trailing).error().message(),
            "malformed membership bundle: trailing bundle bytes");
}

TEST(CredentialBundle, IssueChannelChainRefusals) {
  BundleFixture f;
  auto text = [](const Result<TokenChain, ChannelChainError>& r) {
    return r.ok() ? std::string("ok") : r.error().message();
  };
  // Like the fixture's grant but without the publish right, so a request for more than subscribe
  // exceeds what the issuer holds.
  PermissionToken subscribe_only =
      PermissionToken::issue(f.channel_root, f.issuer.entity_id(),
                             channel_hash(std::string_view("ops")),
                             kRightSubscribe | kRightDelegate, 0, 1, 86400, kNow)
          .value();
  EXPECT_EQ(issue_channel_chain(f.issuer, f.grant, f.device.entity_id(), 4, kNow).error().kind,
            ChannelChainError::Kind::RightsOutOfRange);
  // Rights of 3 are within range, unlike the 4 above, so this refusal depends on what the grant
  // holds.
  EXPECT_EQ(
      issue_channel_chain(f.issuer, subscribe_only, f.device.entity_id(), 3, kNow).error().kind,
      ChannelChainError::Kind::RightsNotGranted);
  // Asking for no rights counts as not granted, not as out of range; a chain that grants nothing
  // is never issued.
  EXPECT_EQ(issue_channel_chain(f.issuer, f.grant, f.device.entity_id(), 0, kNow).error().kind,
            ChannelChainError::Kind::RightsNotGranted);
  // The node must be the grant's subject.
  EXPECT_EQ(text(issue_channel_chain(f.device, f.grant, f.device.entity_id(), 1, kNow)),
            message(TokenError::NotAuthorized));
  auto chain = issue_channel_chain(f.issuer, f.grant, f.device.entity_id(), 2, kNow);
  ASSERT_TRUE(chain.ok());
  ChannelOffer offer{ChannelName::create("ops").value(), f.channel_root.entity_id(), 2};
  // The same links are tested three times: they hold for the offered root and the device, then
  // fail when the holder is the issuer, and fail again when the offer names another token root.
  EXPECT_TRUE(channel_chain_grants(offer, f.device.entity_id(), chain->links, kNow));
  EXPECT_FALSE(channel_chain_grants(offer, f.issuer.entity_id(), chain->links, kNow));
  offer.token_root = f.device.entity_id();
  EXPECT_FALSE(channel_chain_grants(offer, f.device.entity_id(), chain->links, kNow));
}

}  // namespace credential_bundle_test
}  // namespace zev
