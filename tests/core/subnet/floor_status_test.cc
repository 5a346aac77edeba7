/*
 * Pins the wire format and the checks of floor status requests and attestations. A request is
 * issued and signed, encoded and decoded; its digest then ties an attestation to it, and verify
 * compares verifier, digest and signature in that order. Decoding judges the layout alone, so the
 * signature and the carried fact need their own calls afterwards. The last test runs both formats
 * against the Python peer in both directions, down to which error each damaged byte gives.
 */
#include "core/subnet/floor_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/subnet/subnet_support.h"
#include "core/zori/subnet_error.h"
#include "platform/hex.h"

namespace zev {
namespace {

using testing::kSubnetNow;
using testing::subnet;
using testing::subnet_key;

// Root key 1 asks verifier 6 about subject 3 in 3.7, epoch 4.
FloorStatusRequest request(Bytes fact = {}) {
  EntityKeypair root = subnet_key(1);
  // issue picks a new nonce each time, so a test that needs one digest twice must keep the request
  // instead of calling this again.
  auto r = FloorStatusRequest::issue(root, root.entity_id(), subnet(3, 7), 4,
                                     subnet_key(3).entity_id(), subnet_key(6).entity_id(),
                                     std::move(fact), kSubnetNow);
  EXPECT_TRUE(r.ok());
  return *r;
}

// The defaults match what request() asks about. Changing the seed or the scope gives a correctly
// signed fact that does not belong in that request.
Bytes subject_floor(uint8_t subject_seed = 3, SubnetId scope = subnet(3, 7)) {
  EntityKeypair root = subnet_key(1);
  return SubnetControlFact{*sign_subject_floor_fact(root, root.entity_id(), scope, 4,
                                                    subnet_key(subject_seed).entity_id(), 1, 9,
                                                    2, kSubnetNow)}
      .encode();
}

// Turns the two steps, decoding and then the signature, into one word in the peer's vocabulary, so
// that verdicts can be compared as strings.
std::string check_request(ByteSpan b) {
  auto r = FloorStatusRequest::decode_signed(b);
  if (!r.ok()) return std::string(subnet_error_name(r.error()));
  return r->signature_verifies() ? "ok" : "invalid_signature";
}

TEST(FloorStatusRequest, LengthsAndRoundTrip) {
  for (bool with_fact : {false, true}) {
    FloorStatusRequest r = with_fact ? request(subject_floor()) : request();
    // 163 bytes are the body without a fact. A subject floor fact adds 191, the largest size
    // allowed, which gives 354.
    const size_t body = with_fact ? 354 : 163;
    EXPECT_EQ(r.encode().size(), body);
    Bytes signed_bytes = r.encode_signed();
    EXPECT_EQ(signed_bytes.size(), body + 64);
    // The signature covers 34 bytes in front of the body as well, so signing the encoded body
    // alone would not verify.
    EXPECT_EQ(r.signing_message().size(), 34 + body);
    EXPECT_EQ(r.requester, subnet_key(1).entity_id());
    auto back = FloorStatusRequest::decode_signed(signed_bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r);
    EXPECT_EQ(back->encode_signed(), signed_bytes);
    EXPECT_TRUE(back->signature_verifies());
    // Walks through every shorter length, from empty to one byte missing from the signature. None
    // may be taken for a valid shorter request.
    for (size_t n = 0; n < signed_bytes.size(); ++n) {
      auto t = FloorStatusRequest::decode_signed(ByteSpan(signed_bytes).first(n));
      ASSERT_FALSE(t.ok()) << n;
      EXPECT_EQ(t.error(), SubnetError::InvalidFormat) << n;
    }
    Bytes longer = signed_bytes;
    longer.push_back(0);
    EXPECT_EQ(FloorStatusRequest::decode_signed(longer).error(), SubnetError::InvalidFormat);
  }
  // Two requests differ in nonce, so in digest.
  EXPECT_NE(request().digest(), request().digest());
}

TEST(FloorStatusRequest, DecodeRefusals) {
  Bytes b = request().encode_signed();
  b[0] = 2;
  EXPECT_EQ(FloorStatusRequest::decode_signed(b).error(), SubnetError::InvalidFormat);
  // n = 192 with 192 fact bytes present.
  Bytes big = request().encode();
  // The fact length starts at offset 161, low byte first. The buffer is sized to agree with it,
  // 163 + 192 + 64 = 419, so the refusal comes from the limit and not from a length mismatch.
  big[161] = 192;
  big.resize(163 + 192 + 64);
  EXPECT_EQ(FloorStatusRequest::decode_signed(big).error(), SubnetError::InvalidFormat);
  // n = 191 fits.
  big[161] = 191;
  // Now 418 bytes. The fact and the signature are zeros, and decoding still succeeds because it
  // looks at neither.
  big.resize(163 + 191 + 64);
  EXPECT_TRUE(FloorStatusRequest::decode_signed(big).ok());
  EntityKeypair root = subnet_key(1);
  // The sending side keeps the same limit, so a request that could not be decoded is not issued.
  EXPECT_EQ(FloorStatusRequest::issue(root, root.entity_id(), subnet(3), 1, root.entity_id(),
                                      root.entity_id(), Bytes(192), kSubnetNow)
                .error(),
            SubnetError::InvalidFormat);
  // Without the secret half nothing can be signed, and issue reports that as InvalidSignature.
  EntityKeypair public_only = EntityKeypair::from_public(root.entity_id());
  EXPECT_EQ(FloorStatusRequest::issue(public_only, root.entity_id(), subnet(3), 1,
                                      root.entity_id(), root.entity_id(), {}, kSubnetNow)
                .error(),
            SubnetError::InvalidSignature);
}

// The check has three results: success without a value when nothing is carried, success with the
// decoded fact, or an error. A caller must test both layers before using the fact.
TEST(FloorStatusRequest, CarriedFactCheck) {
  auto none = check_floor_status_fact(request());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto some = check_floor_status_fact(request(subject_floor()));
  ASSERT_TRUE(some.ok());
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ((*some)->subject, subnet_key(3).entity_id());

  EntityKeypair root = subnet_key(1);
  // Signed by the right root for the right scope, but of another kind. A good signature does not
  // make up for that.
  Bytes revocation = SubnetControlFact{*sign_revocation_floor_fact(root, root.entity_id(),
                                                                   subnet(3, 7), 4, 1, 1, 1)}
                         .encode();
  Bytes bad_rights = subject_floor();
  // Offset 106 holds the rights, 1 before this edit. The fact decoder's own error must come
  // through instead of being turned into InvalidFormat.
  bad_rights[106] = 0;
  const struct {
    const char* name;
    Bytes fact;
    SubnetError want;
  } cases[] = {
      {"revocation floor", revocation, SubnetError::InvalidFormat},
      {"other subject", subject_floor(4), SubnetError::InvalidFormat},
      {"other scope", subject_floor(3, subnet(3, 8)), SubnetError::InvalidFormat},
      {"rights 0 passes through", bad_rights, SubnetError::InvalidRights},
      {"not a fact", Bytes(10, 9), SubnetError::InvalidFormat},
  };
  for (const auto& c : cases) {
    // issue looks at the length of the fact and not at its content, which is how broken facts get
    // as far as this check.
    auto r = check_floor_status_fact(request(c.fact));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

TEST(FloorStatusAttestation, EncodeDecodeVerify) {
  FloorStatusRequest r = request(subject_floor());
  EntityKeypair verifier = subnet_key(6);
  const FloorStatusOutcome outcomes[] = {
      {FloorStatus::Observed}, {FloorStatus::Raised}, {FloorStatus::Unchanged},
      FloorStatusOutcome::refused(SubnetError::StateNotPersisted)};
  for (const auto& o : outcomes) {
    auto a = FloorStatusAttestation::sign(verifier, r.digest(), o, 14, 9, 0, 0, true);
    ASSERT_TRUE(a.ok());
    auto b = a->encode();
    EXPECT_EQ(b[65], static_cast<uint8_t>(o.status));
    // 23 is the code of StateNotPersisted. The other statuses carry no reason and write 255 in its
    // place.
    EXPECT_EQ(b[66], o.status == FloorStatus::Refused ? 23 : 255);
    // The signed part is 88 bytes, so offset 87 is its last byte. 38 more bytes go in front of it
    // for signing.
    EXPECT_EQ(a->signing_message().size(), 38u + 88u);
    auto back = FloorStatusAttestation::decode(b);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *a);
    EXPECT_EQ(back->encode(), b);
    EXPECT_TRUE(back->verify(r).ok());
  }
  auto a = *FloorStatusAttestation::sign(verifier, r.digest(), {FloorStatus::Raised}, 14, 9, 0, 0,
                                         true);
  // Any byte of the signed request changed: its digest differs.
  Bytes signed_bytes = r.encode_signed();
  // Steps of 7 sample 60 of the 418 bytes. Some of them, such as 357, lie in the signature, so the
  // digest must cover that too.
  for (size_t i = 0; i < signed_bytes.size(); i += 7) {
    Bytes m = signed_bytes;
    m[i] ^= 1;
    auto other = FloorStatusRequest::decode_signed(m);
    // Some changes break the layout, and then there is no request to verify against.
    if (!other.ok()) continue;
    // The addressed verifier is compared first.
    const bool verifier_byte = i >= 73 && i < 105;
    EXPECT_EQ(a.verify(*other).error(),
              verifier_byte ? SubnetError::WrongVerifier : SubnetError::WrongChallenge)
        << i;
  }
  // Another node's answer: wrong_verifier before its signature is looked at.
  auto foreign = *FloorStatusAttestation::sign(subnet_key(7), r.digest(), {FloorStatus::Raised},
                                               14, 9, 0, 0, true);
  // With the signature broken too, a verify that looked at it first would report InvalidSignature.
  foreign.signature[0] ^= 1;
  EXPECT_EQ(foreign.verify(r).error(), SubnetError::WrongVerifier);
  // Changed after signing. Verifier and digest still match, so the signature is the check that is
  // left to fail.
  a.revision += 1;
  EXPECT_EQ(a.verify(r).error(), SubnetError::InvalidSignature);
  EXPECT_EQ(FloorStatusAttestation::sign(EntityKeypair::from_public(verifier.entity_id()),
                                         r.digest(), {}, 0, 0, 0, 0, false)
                .error(),
            SubnetError::InvalidSignature);
}

TEST(FloorStatusAttestation, DecodeRefusals) {
  // Kept in a variable because the later verify needs the very request whose digest was signed.
  const FloorStatusRequest request_of_good = request();
  auto a = *FloorStatusAttestation::sign(subnet_key(6), request_of_good.digest(), {}, 0, 0, 0,
                                         0, false);
  const auto good = a.encode();
  // One byte of a good attestation is replaced per case. The status may go up to 3, and the flag
  // at 87 is 0 or 1, so 2 is refused there.
  const struct {
    size_t offset;
    uint8_t value;
    bool ok;
  } cases[] = {
      {0, 2, false},  {65, 4, false}, {87, 2, false}, {87, 1, true},
      {66, 7, true},  // the reason is not read unless refused
  };
  for (const auto& c : cases) {
    auto b = good;
    b[c.offset] = c.value;
    EXPECT_EQ(FloorStatusAttestation::decode(b).ok(), c.ok) << c.offset;
  }
  // An unread reason still counts for the signature.
  auto odd = good;
  odd[66] = 7;
  auto decoded = FloorStatusAttestation::decode(odd);
  ASSERT_TRUE(decoded.ok());
  // The 7 is kept and written back rather than reset to 255. Resetting it would hide the change
  // from the signature check.
  EXPECT_EQ(decoded->encode(), odd);
  EXPECT_EQ(decoded->verify(request_of_good).error(), SubnetError::InvalidSignature);
  auto refused = good;
  // Status 3 is Refused, and from here on the reason is read. 23 is the last valid code and 24 the
  // first refused one; 255, the filler of the other statuses, is no reason either.
  refused[65] = 3;
  for (int reason : {0, 23, 24, 254, 255}) {
    refused[66] = static_cast<uint8_t>(reason);
    auto r = FloorStatusAttestation::decode(refused);
    EXPECT_EQ(r.ok(), reason < 24) << reason;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), SubnetError::InvalidFormat);
    }
  }
  // Goes one byte past the right size as well. The encoding has a fixed length, so neither a cut
  // nor an added zero may pass.
  for (size_t n = 0; n <= good.size() + 1; ++n) {
    if (n == good.size()) continue;
    Bytes b(good.begin(), good.end());
    b.resize(n);
    EXPECT_EQ(FloorStatusAttestation::decode(b).error(), SubnetError::InvalidFormat) << n;
  }
}

TEST(FloorStatus, AgreesWithPythonPeer) {
  if (!testing::have_subnet_peer()) {
    GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing (scripts/setup)";
  }
  FloorStatusRequest r = request(subject_floor());
  const Bytes ours_req = r.encode_signed();
  auto ours_att = *FloorStatusAttestation::sign(subnet_key(6), r.digest(),
                                                FloorStatusOutcome::refused(SubnetError::Revoked),
                                                14, 9, 2, 0, true);
  const auto att_bytes = ours_att.encode();
  // The script prints seven lines, which the checks below take by position: the digest, verdict
  // and flips for our request, verdict and flips for our attestation, then a request and an
  // attestation made by the peer. A new print in between shifts the indices.
  auto lines = testing::run_subnet_peer(
      "req = " + testing::py_bytes(ours_req) + "\n"
      "att = " + testing::py_bytes(att_bytes) + "\n"
      "d = sp.request_digest(req)\n"
      "print(d.hex())\n"
      "print(sp.verdict(sp.check_request, req))\n"
      "print(sp.flips(sp.check_request, req))\n"
      "print(sp.verdict(sp.check_attestation, att, req, d))\n"
      "print(sp.flips(sp.check_attestation, att, req, d))\n"
      "req2 = sp.request(1, sp.pub(1), 0x03070000, 4, sp.pub(3), sp.pub(6), bytes(16), 1000000,"
      " req[163:-64])\n"
      "print(req2.hex())\n"
      "d2 = sp.request_digest(req2)\n"
      "print(sp.attestation(6, d2, 1, 255, 14, 9, 0, 0, 1).hex())\n");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], hex_encode(r.digest()));
  EXPECT_EQ(lines[1], "ok");
  // Both sides change the request byte by byte and must name the same error at each position,
  // which also fixes the order of their checks.
  EXPECT_EQ(lines[2], testing::flip_verdicts(ours_req, check_request));
  EXPECT_EQ(lines[2].find("ok"), std::string::npos);
  EXPECT_EQ(lines[3], "ok");
  std::string our_att_flips;
  for (size_t i = 0; i < att_bytes.size(); ++i) {
    // Flips the top bit, as the peer does. At offset 65, for example, 3 becomes 131, which is no
    // status, so the verdict is invalid_format; a flip in the digest decodes well and fails later
    // in verify.
    auto m = att_bytes;
    m[i] ^= 0x80;
    auto d = FloorStatusAttestation::decode(m);
    std::string v = !d.ok() ? "invalid_format"
                            : (d->verify(r).ok() ? "ok"
                                                  : std::string(subnet_error_name(
                                                        d->verify(r).error())));
    // Single spaces between the words and none at the end, since the line is compared as a whole.
    our_att_flips += (i ? " " : "") + v;
  }
  EXPECT_EQ(lines[4], our_att_flips);
  // This looks for the letters anywhere in the line, so an error name containing them would fail
  // it too.
  EXPECT_EQ(lines[4].find("ok"), std::string::npos);

  auto their_req = hex_decode(lines[5]);
  ASSERT_TRUE(their_req.ok());
  EXPECT_EQ(check_request(*their_req), "ok");
  auto decoded = FloorStatusRequest::decode_signed(*their_req);
  ASSERT_TRUE(decoded.ok());
  // The peer copied the fact out of our request, so it has to fit the peer's request just as well.
  EXPECT_TRUE(check_floor_status_fact(*decoded).ok());
  auto their_att = hex_decode(lines[6]);
  ASSERT_TRUE(their_att.ok());
  auto att = FloorStatusAttestation::decode(*their_att);
  ASSERT_TRUE(att.ok());
  EXPECT_EQ(att->outcome.status, FloorStatus::Raised);
  EXPECT_TRUE(att->verify(*decoded).ok());
  // The peer's request has a fixed nonce and thus another digest than r, so its attestation must
  // not pass as an answer to ours.
  EXPECT_EQ(att->verify(r).error(), SubnetError::WrongChallenge);
}

}  // namespace
}  // namespace zev
