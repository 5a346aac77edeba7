/*
 * Checks the signed invite record from two sides: terms are minted into bytes and decoded again,
 * and RawInvite bodies laid out by hand are signed and decoded to see which reason refuses them.
 * The field tables change a body before signing it, so the signature holds and the refusal comes
 * from the changed field; the length and byte-flip tests damage finished bytes instead. full_terms
 * and full_raw describe the same invite and have to be changed together. The layout test keeps a
 * FixedNonce alive, since the nonce is not part of the terms and would otherwise differ from the
 * expected bytes.
 */
#include "core/enrollment/invite_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/enrollment/enrollment_test_support.h"
#include "core/node_state/b3sum_support.h"
#include "platform/hex.h"
#include "support/python.h"

namespace zev {
namespace invite_record_test {

using namespace enrollment_test;
using Kind = InviteError::Kind;

// Unwraps the result directly, so it takes valid names only. Tests that need a bad channel name
// write the section bytes through RawInvite::channel_section instead.
ChannelName channel(std::string_view name) { return ChannelName::create(name).value(); }

// Every optional section present: the layout of each is checked at once.
InviteTerms full_terms() {
  InviteTerms t = sample_terms();
  t.relay = InviteRelay{"relay.example:7000", RawInvite::filled16(0x3c)};
  t.subnet_offer = SubnetOffer{EntityId(RawInvite::filled32(0xa1)), SubnetId{0x03090000}, 7, 5};
  t.org_offer = EntityId(RawInvite::filled32(0x0a));
  t.channel_offer = ChannelOffer{channel("ops.alerts"), EntityId(RawInvite::filled32(0xc1)), 3};
  // The org offer above makes this necessary: mint refuses an org relation on a preauthorized
  // invite.
  t.approval = ApprovalMode::RequireApproval;
  t.intended_subject = device_keypair().entity_id();
  // Ascending order matters, and each relation after Zori needs its offer above. Dropping an offer
  // or swapping two entries makes mint refuse the terms.
  t.relations = {InviteRelation::Zori, InviteRelation::Subnet, InviteRelation::Org,
                 InviteRelation::Channel};
  return t;
}

// The byte-level twin of full_terms. It repeats the same values in wire form without calling the
// encoder, so a layout mistake in mint cannot hide in both sides of the comparison.
RawInvite full_raw() {
  RawInvite raw;
  // A relay section is the flagged endpoint text with 16 further bytes directly behind it, here
  // the 0x3c bytes that full_terms sets.
  Bytes relay = flagged_text("relay.example:7000");
  relay.insert(relay.end(), 16, 0x3c);
  raw.relay = relay;
  raw.subnet = RawInvite::subnet_section(5);
  raw.org = RawInvite::org_section();
  // The hash has to be computed from the same name, because decode recomputes it and refuses a
  // section whose hash belongs to another name.
  raw.channel = RawInvite::channel_section("ops.alerts",
                                           channel_hash(std::string_view("ops.alerts")).value, 3);
  raw.approval = 1;
  // Flag byte 1 for "present", then the 32 bytes of the device's id: 33 bytes in all. An absent
  // subject is the single byte 0.
  raw.subject = {1};
  auto device = device_keypair().entity_id();
  raw.subject.insert(raw.subject.end(), device.bytes.begin(), device.bytes.end());
  // The first byte is the count and the rest are the codes: four relations, with Zori as 1, Subnet
  // as 2, Org as 3 and Channel as 4.
  raw.relations = {4, 1, 2, 3, 4};
  return raw;
}

// Turns success and failure into one string, so a table can list accepted and refused inputs side
// by side.
std::string describe(const Result<InviteRecord, InviteError>& r) {
  return r.ok() ? std::string("ok") : r.error().message();
}

TEST(InviteRecord, MintWritesTheLayoutAndDecodesBack) {
  // Has to outlive the mint calls in the loop. The expected bytes carry a constant nonce, so a
  // random one would break both the body comparison and the signature over it.
  FixedNonce fixed;
  struct Case {
    const char* name;
    InviteTerms terms;
    RawInvite raw;
  } cases[] = {
      {"minimal", sample_terms(), RawInvite{}},
      {"every section", full_terms(), full_raw()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InviteRecord minted = mint(c.terms);
    // The signature bytes can be compared as well, because Ed25519 gives the same signature for
    // the same key and message. Hex keeps a mismatch readable.
    EXPECT_EQ(hex_encode(minted.raw), hex_encode(c.raw.signed_by(issuer_keypair())));
    auto decoded = InviteRecord::decode(minted.raw);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->issuer, issuer_keypair().entity_id());
    EXPECT_EQ(decoded->trust_domain, c.terms.trust_domain);
    EXPECT_EQ(decoded->direct_endpoint, c.terms.direct_endpoint);
    EXPECT_EQ(decoded->relay, c.terms.relay);
    EXPECT_EQ(decoded->subnet_offer, c.terms.subnet_offer);
    EXPECT_EQ(decoded->org_offer, c.terms.org_offer);
    EXPECT_EQ(decoded->channel_offer, c.terms.channel_offer);
    // The terms have no nonce to compare with, so the expected value is the byte that FixedNonce
    // supplies.
    EXPECT_EQ(decoded->nonce, RawInvite::filled16(kNonceByte));
    EXPECT_EQ(decoded->approval, c.terms.approval);
    EXPECT_EQ(decoded->intended_subject, c.terms.intended_subject);
    EXPECT_EQ(decoded->relations, c.terms.relations);
    EXPECT_EQ(decoded->raw, minted.raw);
  }
}

TEST(InviteRecord, MintRefusesInOrder) {
  // Three labels of 63 bytes with their dots make 192 bytes, plus 57 makes 249. With ":65535"
  // appended an endpoint is 255 bytes long.
  std::string long_host = repeated(63, 'a', ".") + repeated(63, 'b', ".") + repeated(63, 'c', ".") +
                          repeated(57, 'd');  // 249 bytes
  struct Case {
    const char* name;
    // Each change starts from valid sample terms. Where a row plants two faults, the expected
    // error shows which check runs first.
    std::function<void(InviteTerms&)> change;
    InviteError want;
  } cases[] = {
      {"name of 65 bytes before an empty set",
       [](InviteTerms& t) {
         // Both the name and the relation set are wrong here; the answer names the trust domain,
         // so the name is checked before the set.
         t.trust_domain = std::string(65, 'a');
         t.relations.clear();
       },
       InviteError::of(Kind::InvalidTrustDomain)},
      {"name with a space", [](InviteTerms& t) { t.trust_domain = "home lab"; },
       InviteError::of(Kind::InvalidTrustDomain)},
      {"non-ASCII letter", [](InviteTerms& t) { t.trust_domain = "h\xc3\xa9me"; },
       InviteError::of(Kind::InvalidTrustDomain)},
      {"empty set before missing endpoints",
       [](InviteTerms& t) {
         // The set is judged before the endpoints: with both missing, the error is about
         // relations.
         t.relations.clear();
         t.direct_endpoint.reset();
       },
       InviteError::relations("empty")},
      {"nine relations", [](InviteTerms& t) { t.relations.assign(9, InviteRelation::Zori); },
       InviteError::relations("too many")},
      {"subnet before zori",
       [](InviteTerms& t) {
         t.relations = {InviteRelation::Subnet, InviteRelation::Zori};
       },
       InviteError::relations("unordered or duplicate")},
      {"no endpoint", [](InviteTerms& t) { t.direct_endpoint.reset(); },
       InviteError::endpoint("no direct endpoint or relay")},
      {"subnet relation without offer",
       [](InviteTerms& t) {
         t.relations = {InviteRelation::Zori, InviteRelation::Subnet};
       },
       InviteError::relations("subnet relation and offer disagree")},
      {"org offer without relation",
       [](InviteTerms& t) { t.org_offer = EntityId(RawInvite::filled32(1)); },
       InviteError::relations("org relation and offer disagree")},
      {"org preauthorized",
       [](InviteTerms& t) {
         // Offer and relation agree in this row, which leaves the sample's approval mode as the
         // only thing to refuse.
         t.org_offer = EntityId(RawInvite::filled32(1));
         t.relations = {InviteRelation::Zori, InviteRelation::Org};
       },
       InviteError::relations("an org relation requires operator approval")},
      {"subnet with channel",
       [](InviteTerms& t) {
         // Taking out the org offer together with its relation keeps the offers and the set in
         // agreement. What remains is a channel next to a subnet without Zori, the combination
         // under test.
         t = full_terms();
         t.org_offer.reset();
         t.relations = {InviteRelation::Subnet, InviteRelation::Channel};
       },
       InviteError::relations("a channel relation rides with mesh membership or stands alone")},
      {"channel rights 4",
       [](InviteTerms& t) {
         t.channel_offer = full_terms().channel_offer;
         // Rights 1 to 3 are the combinations of two bits, so 4 is the smallest value with a bit
         // outside them.
         t.channel_offer->rights = 4;
         t.relations = {InviteRelation::Channel};
       },
       InviteError::relations("channel rights are publish and/or subscribe")},
      // Left to the caller by the checks; refused by the decode of the result.
      {"endpoint without port", [](InviteTerms& t) { t.direct_endpoint = "node.example"; },
       InviteError::endpoint("port required")},
      {"equal times", [](InviteTerms& t) { t.expires_at = t.issued_at; },
       InviteError::of(Kind::InvalidPolicy)},
      {"too large",
       [&](InviteTerms& t) {
         // Each text keeps a length that is accepted by itself, so only the total can fail. The
         // four texts add up to 64 + 255 + 255 + 255 = 829 bytes, and the keys, ids, flags,
         // lengths and signature carry the record past the limit.
         t = full_terms();
         t.trust_domain = std::string(64, 't');
         t.direct_endpoint = long_host + ":65535";
         t.relay->endpoint = long_host + ":65534";
         t.channel_offer->name = channel(std::string(255, 'n'));
       },
       InviteError::of(Kind::TooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that one row's edits cannot cause the refusal of the next.
    InviteTerms t = sample_terms();
    c.change(t);
    auto r = InviteRecord::mint(t, issuer_keypair());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want) << r.error().message();
  }
  {
    SCOPED_TRACE("random source fails");
    // Stays in force until the end of this block. The terms are valid, so the missing nonce is the
    // only reason to fail, and mint has to report it instead of issuing an invite.
    FailingRandom failing;
    auto r = InviteRecord::mint(sample_terms(), issuer_keypair());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "CSPRNG unavailable");
  }
}

TEST(InviteRecord, DecodeRefusesEachFieldWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(RawInvite&)> change;
    std::string want;  // "ok" or the error's text
  } cases[] = {
      {"name of 64 bytes", [](RawInvite& r) { r.trust_domain = std::string(64, 'x'); }, "ok"},
      {"name of 65 bytes", [](RawInvite& r) { r.trust_domain = std::string(65, 'x'); },
       "invalid trust-domain name"},
      {"empty name", [](RawInvite& r) { r.trust_domain.clear(); }, "invalid trust-domain name"},
      {"name with a space", [](RawInvite& r) { r.trust_domain = "a b"; },
       "invalid trust-domain name"},
      {"non-ASCII name", [](RawInvite& r) { r.trust_domain = "h\xc3\xa9me"; },
       "invalid trust-domain name"},
      {"non-UTF-8 name", [](RawInvite& r) { r.trust_domain = "h\xffme"; },
       "malformed membership invite: bad trust-domain name"},
      {"endpoint flag 2", [](RawInvite& r) { r.direct = {2}; },
       "malformed membership invite: bad endpoint flag"},
      {"endpoint not UTF-8", [](RawInvite& r) { r.direct = flagged_text("\xff:1"); },
       "malformed membership invite: bad endpoint"},
      {"endpoint without port", [](RawInvite& r) { r.direct = flagged_text("node"); },
       "invalid redemption endpoint: port required"},
      {"relay endpoint of port 0",
       [](RawInvite& r) {
         r.relay = flagged_text("relay.example:0");
         // Completes the relay section with its 16 bytes, so that port 0 is its only fault.
         r.relay.insert(r.relay.end(), 16, 1);
       },
       "invalid redemption endpoint: invalid port"},
      {"relay only",
       [](RawInvite& r) {
         // Flag 0 marks the direct endpoint as absent. A relay is enough to reach the issuer, and
         // a bracketed IPv6 host with a port is a valid endpoint.
         r.direct = {0};
         r.relay = flagged_text("[2001:db8::1]:7000");
         r.relay.insert(r.relay.end(), 16, 1);
       },
       "ok"},
      {"no endpoint", [](RawInvite& r) { r.direct = {0}; },
       "invalid redemption endpoint: no direct endpoint or relay"},
      {"subnet flag 2", [](RawInvite& r) { r.subnet = {2}; },
       "malformed membership invite: bad subnet offer flag"},
      {"subnet rights 0",
       [](RawInvite& r) {
         // Rights 0 has no bit set, and 8 in the next row is the first value above the low three
         // bits. The relation list names the subnet in both rows, so set and offer agree.
         r.subnet = RawInvite::subnet_section(0);
         r.relations = {2, 1, 2};
       },
       "malformed membership invite: bad subnet rights"},
      {"subnet rights 8",
       [](RawInvite& r) {
         r.subnet = RawInvite::subnet_section(8);
         r.relations = {2, 1, 2};
       },
       "malformed membership invite: bad subnet rights"},
      {"org flag 2", [](RawInvite& r) { r.org = {2}; },
       "malformed membership invite: bad org offer flag"},
      {"channel flag 2", [](RawInvite& r) { r.channel = {2}; },
       "malformed membership invite: bad channel offer flag"},
      {"channel name upper case",
       [](RawInvite& r) {
         // The hash is the correct one for "Ops", so the refusal can only be about the upper-case
         // letter in the name.
         r.channel =
             RawInvite::channel_section("Ops", channel_hash(std::string_view("Ops")).value, 1);
         r.relations = {2, 1, 4};
       },
       "malformed membership invite: bad channel name"},
      {"stale channel hash",
       [](RawInvite& r) {
         // Both names are well formed and differ in one letter. Only recomputing the hash from
         // "ops" shows that the stored one belongs to "opx".
         r.channel =
             RawInvite::channel_section("ops", channel_hash(std::string_view("opx")).value, 1);
         r.relations = {2, 1, 4};
       },
       "malformed membership invite: channel hash is not the name's"},
      {"channel rights 4",
       [](RawInvite& r) {
         r.channel =
             RawInvite::channel_section("ops", channel_hash(std::string_view("ops")).value, 4);
         r.relations = {2, 1, 4};
       },
       "malformed membership invite: bad channel rights"},
      {"zori and channel",
       [](RawInvite& r) {
         r.channel =
             RawInvite::channel_section("ops", channel_hash(std::string_view("ops")).value, 3);
         r.relations = {2, 1, 4};
       },
       "ok"},
      {"channel alone",
       [](RawInvite& r) {
         r.channel =
             RawInvite::channel_section("ops", channel_hash(std::string_view("ops")).value, 2);
         r.relations = {1, 4};
       },
       "ok"},
      {"subnet and channel",
       [](RawInvite& r) {
         // The sections are valid one by one. The set fails because code 4 stands beside code 2
         // without code 1; the two rows above show the accepted forms, Zori with a channel and a
         // channel alone.
         r.subnet = RawInvite::subnet_section(1);
         r.channel =
             RawInvite::channel_section("ops", channel_hash(std::string_view("ops")).value, 2);
         r.relations = {2, 2, 4};
       },
       "invalid relation set: a channel relation rides with mesh membership or stands alone"},
      {"channel offer without relation",
       [](RawInvite& r) {
         r.channel =
             RawInvite::channel_section("ops", channel_hash(std::string_view("ops")).value, 2);
       },
       "invalid relation set: channel relation and offer disagree"},
      {"approval 2", [](RawInvite& r) { r.approval = 2; },
       "malformed membership invite: bad approval mode"},
      {"equal times", [](RawInvite& r) { r.expires_at = r.issued_at; },
       "invalid invitation policy"},
      {"subject flag 2", [](RawInvite& r) { r.subject = {2}; },
       "malformed membership invite: bad intended-subject flag"},
      {"nine relations", [](RawInvite& r) { r.relations = {9, 1, 2, 3, 4, 5, 6, 7, 8, 9}; },
       "invalid relation set: too many"},
      {"no relation", [](RawInvite& r) { r.relations = {0}; }, "invalid relation set: empty"},
      {"code 0",
       [](RawInvite& r) {
         // Count 1 followed by code 0, just below the known codes 1 to 4; code 5 in the next row
         // is just above them. The nine-relation row holds unknown codes too but is answered "too
         // many", so the count is judged before the codes.
         r.relations = {1, 0};
       },
       "invalid relation set: unknown relation"},
      {"code 5",
       [](RawInvite& r) {
         r.relations = {1, 5};
       },
       "invalid relation set: unknown relation"},
      {"subnet before zori",
       [](RawInvite& r) {
         r.subnet = RawInvite::subnet_section(1);
         r.relations = {2, 2, 1};
       },
       "invalid relation set: unordered or duplicate"},
      {"count beyond the body",
       [](RawInvite& r) {
         // The count promises two codes and the body ends after one. Decode must stop there and
         // not read the missing code from the signature that follows.
         r.relations = {2, 1};
       },
       "malformed membership invite: truncated"},
      {"subnet relation without offer",
       [](RawInvite& r) {
         r.relations = {2, 1, 2};
       },
       "invalid relation set: subnet relation and offer disagree"},
      {"org preauthorized",
       [](RawInvite& r) {
         r.org = RawInvite::org_section();
         r.relations = {2, 1, 3};
       },
       "invalid relation set: an org relation requires operator approval"},
      {"org with approval",
       [](RawInvite& r) {
         // The same offer and set as the row above; approval 1 alone turns the refusal into a
         // success.
         r.org = RawInvite::org_section();
         r.approval = 1;
         r.relations = {2, 1, 3};
       },
       "ok"},
      {"a byte before the signature", [](RawInvite& r) { r.extra = {0}; },
       "malformed membership invite: trailing bytes"},
      {"wrong magic", [](RawInvite& r) { r.magic = "RMM2"; },
       "malformed membership invite: bad magic or version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawInvite raw;
    c.change(raw);
    // Signing comes after the change, so the signature covers the altered body and cannot be what
    // decode objects to.
    EXPECT_EQ(describe(InviteRecord::decode(raw.signed_by(issuer_keypair()))), c.want);
  }
}

TEST(InviteRecord, DecodeRefusesLengthsAndForeignSignatures) {
  // The short rows are prefixes of this valid record. Decode takes the last 64 bytes as the
  // signature, so a prefix of n bytes leaves a body of n - 64.
  Bytes good = RawInvite{}.signed_by(issuer_keypair());
  struct Case {
    // 63 bytes cannot hold a signature. 67 leave a body of 3, short of the 4-byte magic. 99 leave
    // 35, one byte short of magic and issuer. 103 leave 39, so the name's 4-byte length is cut.
    // The 1025 zero bytes have a wrong magic as well, yet the size is reported, so it is checked
    // first.
    const char* name;
    Bytes bytes;
    std::string want;
  } cases[] = {
      {"63 bytes", Bytes(good.begin(), good.begin() + 63),
       "malformed membership invite: truncated"},
      {"67 bytes", Bytes(good.begin(), good.begin() + 67),
       "malformed membership invite: bad magic or version"},
      {"99 bytes", Bytes(good.begin(), good.begin() + 99),
       "malformed membership invite: truncated"},
      {"103 bytes", Bytes(good.begin(), good.begin() + 103),
       "malformed membership invite: bad trust-domain name"},
      {"1025 bytes", Bytes(1025, 0), "membership invite is too large"},
      {"signed by another key", RawInvite{}.signed_by(other_keypair()),
       "membership invite signature is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(InviteRecord::decode(c.bytes)), c.want);
  }
}

// No single-byte change is accepted; a change to bytes no earlier check reads
// for meaning (issuer, trust-domain id, responder key, nonce, signature) is
// the signature's refusal.
TEST(InviteRecord, EverySingleByteFlipIsRefused) {
  // The full form is used so that the bytes of each optional section get their turn.
  RawInvite raw = full_raw();
  Bytes good = raw.signed_by(issuer_keypair());
  // Without this baseline the loop would prove nothing, as a record that is already broken is
  // refused whatever is flipped.
  ASSERT_TRUE(InviteRecord::decode(good).ok());
  // Magic, issuer, the name's length field and the name itself come before the trust-domain id.
  size_t domain_id_at = 4 + 32 + 4 + raw.trust_domain.size();
  // Counted from the end, because the optional sections in front vary in length: signature 64,
  // relations 5, subject 33, approval 1, two times of 8, nonce 16 and responder key 32 put it 167
  // bytes before the end.
  size_t responder_at =
      good.size() - 64 - raw.relations.size() - raw.subject.size() - 1 - 8 - 8 - 16 - 32;
  // Covers the signature, the issuer at 4 to 35, the 16-byte trust-domain id, and 48 bytes for the
  // responder key with the nonce behind it.
  auto signature_only = [&](size_t i) {
    return i >= good.size() - 64 || (i >= 4 && i < 36) ||
           (i >= domain_id_at && i < domain_id_at + 16) ||
           (i >= responder_at && i < responder_at + 48);
  };
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes b = good;
    b[i] ^= 0x80;
    auto r = InviteRecord::decode(b);
    ASSERT_FALSE(r.ok()) << "byte " << i;
    // Elsewhere a flip may hit a flag, a length or a text and be refused earlier for its own
    // reason, so only the refusal is required there.
    if (signature_only(i)) {
      EXPECT_EQ(r.error().kind, Kind::BadSignature) << "byte " << i;
    }
  }
}

// Digests against b3sum; the signature against PyNaCl both ways, the channel
// hash against python3-xxhash in a record written by Python.
TEST(InviteRecord, DigestsAndSignaturesMatchIndependentTools) {
  FixedNonce fixed;
  InviteRecord record = mint(full_terms());
  auto digest = testing::b3sum({"--derive-key", std::string(kInviteDigestContext)}, record.raw);
  // Skipping ends the whole test, so the Python comparison below does not run either. It also
  // allows the second b3sum call to be dereferenced without a check.
  if (!digest) GTEST_SKIP() << "b3sum missing";
  EXPECT_EQ(hex_encode(invite_digest(record)), *digest);
  // The scope is derived from the issuer's 32 bytes behind the magic, then the trust-domain id,
  // then the relation list with its count byte.
  Bytes scope_material(record.raw.begin() + 4, record.raw.begin() + 36);
  scope_material.insert(scope_material.end(), record.trust_domain_id.begin(),
                        record.trust_domain_id.end());
  scope_material.insert(scope_material.end(), {4, 1, 2, 3, 4});
  EXPECT_EQ(hex_encode(invite_scope(record)),
            *testing::b3sum({"--derive-key", std::string(kInviteScopeContext)}, scope_material));
  OfferTerms terms = record.offer_terms();
  EXPECT_EQ(terms.invite_digest, invite_digest(record));
  EXPECT_EQ(terms.invite_scope, invite_scope(record));
  EXPECT_EQ(terms.nonce, record.nonce);
  EXPECT_EQ(terms.intended_subject, record.intended_subject);

  // Python re-signs our body, and signs a body of its own with a channel
  // offer whose hash it computes.
  RawInvite theirs;
  // Differs from the fixed nonce of our own record, so the last check shows that the decoded
  // invite is the one Python built.
  theirs.nonce = RawInvite::filled16(0x99);
  // Names the channel relation while the body still has no channel offer. The body only becomes
  // consistent when the script splices the offer in.
  theirs.relations = {2, 1, 4};
  std::string script =
      "import struct, xxhash\n"
      "from nacl.signing import SigningKey\n"
      "sk = SigningKey(bytes([0x11]) * 32)\n"
      "label = b'zev-edev membership invite v1'\n"
      "ours = bytes.fromhex('" +
      hex_encode(record.raw) +
      "')\n"
      "sk.verify_key.verify(label + ours[:-64], ours[-64:])\n"
      "print(sk.sign(label + ours[:-64]).signature.hex())\n"
      "body = bytes.fromhex('" +
      hex_encode(theirs.body()) +
      "')\n"
      "name = b'ops/alerts'\n"
      "chan = b'\\x01' + struct.pack('<I', len(name)) + name + "
      "struct.pack('<Q', xxhash.xxh3_64_intdigest(name)) + bytes([0xc1]) * 32 + b'\\x03'\n"
      // The channel flag is the 0 byte right after the org flag: splice the offer in.
      "at = " +
      std::to_string(theirs.body().size() - 3 - 1 - 1 - 8 - 8 - 16 - 32 - 1) +
      "\n"
      "body = body[:at] + chan + body[at + 1:]\n"
      "print((body + sk.sign(label + body).signature).hex())\n";
  auto lines = testing::run_python_lines(script);
  // Guards the indexing below. If the script's verify call rejects our signature it raises before
  // anything is printed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], hex_encode(record.signature));
  auto decoded = InviteRecord::decode(hex_decode(lines[1]).value());
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  ASSERT_TRUE(decoded->channel_offer.has_value());
  EXPECT_EQ(decoded->channel_offer->name.text(), "ops/alerts");
  EXPECT_EQ(decoded->nonce, RawInvite::filled16(0x99));
}

// Two invites of one issuer for one trust domain and relation set share a
// scope whatever else differs; another relation set does not.
TEST(InviteRecord, ScopeCoversIssuerDomainAndRelationsOnly) {
  InviteRecord a = mint(sample_terms());
  InviteTerms t = sample_terms();
  // None of these three fields enters the scope, while the digest covers the whole record and
  // changes with them.
  t.direct_endpoint = "node.example:9";
  t.expires_at = 99999;
  t.intended_subject = device_keypair().entity_id();
  InviteRecord b = mint(t);
  EXPECT_NE(invite_digest(a), invite_digest(b));
  EXPECT_EQ(invite_scope(a), invite_scope(b));
  // The offer has to come along with the relation, or mint would refuse the terms before there is
  // a scope to compare.
  t.channel_offer = ChannelOffer{channel("ops"), EntityId(RawInvite::filled32(1)), 1};
  t.relations = {InviteRelation::Zori, InviteRelation::Channel};
  EXPECT_NE(invite_scope(a), invite_scope(mint(t)));
}

}  // namespace invite_record_test
}  // namespace zev
