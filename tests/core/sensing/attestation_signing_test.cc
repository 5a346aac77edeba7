/*
 * Signs one fixed attestation with a key made from a fixed seed, then checks the result against
 * PyNaCl, against the signer's own refusals and against altered copies. The tests share one
 * unsigned record whose origin is passed in, because signing and verifying both compare that
 * origin with the node id of the key in use. A mismatch there is reported before the signature is
 * looked at, so a test that wants a signature error must keep the origin right.
 */
#include "core/sensing/attestation_signing.h"

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "tests/support/python.h"

namespace zev {
namespace {

constexpr ByteArray<32> kSigningSeed = [] {
  ByteArray<32> s{};
  for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<uint8_t>(0x40 + k);
  return s;
}();

// Status and signature keep their defaults. The alteration test later sets status to 2 and expects
// verification to fail, so the default has to stay different from 2.
SensingAttestation unsigned_attestation(NodeId origin) {
  SensingAttestation a;
  a.interest_digest.bytes.fill(0x21);
  a.origin = origin;
  a.incarnation = 1'765'000'000'123'456'789;
  a.capability = "rtt";
  a.generation = 0;
  a.kind = {0, 0};
  a.cadence = WideDuration{1, 500'000'000};
  a.seq = 9;
  a.floor = WideDuration::from_secs(2);
  a.root.fill(0x33);
  return a;
}

// Ed25519 is deterministic: PyNaCl signing the same digest with the same seed
// must give the same bytes, and must accept what we signed.
TEST(AttestationSigning, MatchesPyNaClOverTheSigningDigest) {
  const EntityKeypair kp = EntityKeypair::from_secret(kSigningSeed);
  auto signed_a = sign_attestation(kp, unsigned_attestation(kp.node_id()));
  ASSERT_TRUE(signed_a.ok()) << signed_a.error().message();
  EXPECT_TRUE(verify_attestation(*signed_a, kp.entity_id()).ok());

  // The skip stands after the local sign and verify, so those two are still checked on a machine
  // without PyNaCl.
  if (!testing::have_crypto_peer()) GTEST_SKIP() << "PyNaCl missing";
  // The digest leaves the signature out, so taking it from the signed record gives the same bytes
  // that were signed.
  const Digest256 digest = attestation_signing_digest(*signed_a);
  // The script prints the signature, then the public key. The verify call between them prints
  // nothing but raises on a bad signature, so the second line appears only after PyNaCl has
  // accepted ours.
  const auto lines = testing::run_python_lines(
      "from nacl.signing import SigningKey, VerifyKey\n"
      "sk = SigningKey(" + testing::py_bytes(kSigningSeed) + ")\n"
      "d = " + testing::py_bytes(digest.bytes) + "\n"
      "print(sk.sign(d).signature.hex())\n"
      "VerifyKey(" + testing::py_bytes(kp.entity_id().bytes) + ").verify(d, " +
      testing::py_bytes(signed_a->signature) + ")\n"
      "print(bytes(sk.verify_key).hex())\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(hex_encode(signed_a->signature), lines[0]);
  EXPECT_EQ(hex_encode(kp.entity_id().bytes), lines[1]);
}

TEST(AttestationSigning, RefusalsAndTheirTexts) {
  const EntityKeypair kp = EntityKeypair::from_secret(kSigningSeed);
  const EntityKeypair public_only = EntityKeypair::from_public(kp.entity_id());

  // XOR with 1 flips the lowest bit, so this origin differs from the key's node id whatever that
  // id is.
  auto mismatch = sign_attestation(kp, unsigned_attestation(kp.node_id() ^ 1));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind, SensingAttestationError::Kind::OriginMismatch);
  EXPECT_EQ(mismatch.error().message(),
            "attestation origin " + node_id_text(kp.node_id() ^ 1) +
                " is not the verifying entity's node id " + node_id_text(kp.node_id()));

  // The origin matches here, which leaves the absent secret key as the ground for refusal.
  auto unsignable = sign_attestation(public_only, unsigned_attestation(kp.node_id()));
  ASSERT_FALSE(unsignable.ok());
  EXPECT_EQ(unsignable.error().message(),
            "attestation signature invalid: keypair is public-only; signing is not available");

  // A public-only keypair with another origin is refused for the origin first.
  auto both = sign_attestation(public_only, unsigned_attestation(7));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().kind, SensingAttestationError::Kind::OriginMismatch);
}

TEST(AttestationSigning, VerifyRefusesEveryAlteration) {
  const EntityKeypair kp = EntityKeypair::from_secret(kSigningSeed);
  const EntityKeypair other = EntityKeypair::from_secret(ByteArray<32>{});
  auto good = sign_attestation(kp, unsigned_attestation(kp.node_id()));
  ASSERT_TRUE(good.ok());

  struct Case {
    const char* name;
    void (*alter)(SensingAttestation&);
    std::string expected;
  };
  const Case cases[] = {
      {"seq", [](SensingAttestation& a) { a.seq += 1; }, "attestation signature invalid: invalid signature"},
      {"status", [](SensingAttestation& a) { a.status = 2; }, "attestation signature invalid: invalid signature"},
      {"root", [](SensingAttestation& a) { a.root[0] ^= 1; }, "attestation signature invalid: invalid signature"},
      {"signature", [](SensingAttestation& a) { a.signature[63] ^= 0x80; },
       "attestation signature invalid: invalid signature"},
      {"untouched", [](SensingAttestation&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case alters its own copy; otherwise the untouched case at the end would carry the
    // earlier changes.
    SensingAttestation a = *good;
    c.alter(a);
    auto r = verify_attestation(a, kp.entity_id());
    if (c.expected.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.expected);
    }
  }

  // A valid signature under another pin fails on the origin, before any
  // signature work.
  auto wrong_pin = verify_attestation(*good, other.entity_id());
  ASSERT_FALSE(wrong_pin.ok());
  EXPECT_EQ(wrong_pin.error().kind, SensingAttestationError::Kind::OriginMismatch);
}

}  // namespace
}  // namespace zev
