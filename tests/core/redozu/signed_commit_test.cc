/*
 * Pins the exact bytes that are signed for admin and ICE commits, the encoding of the signed
 * commits, and the kind and text of the rejections. The layout test spells the bytes out by hand.
 * The signature test then gives the output of the same byte builders to PyNaCl, so its comparison
 * covers the signing step and not the layout.
 */
#include "core/redozu/signed_commit.h"

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "tests/support/python.h"

namespace zev {
namespace {

// Bytes 1 to 32, fixed so that both Ed25519 implementations derive the same key.
const ByteArray<32> kSeed = [] {
  ByteArray<32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i + 1);
  return s;
}();

TEST(SignedCommit, SigningBytesLayout) {
  const Bytes admin = admin_commit_signing_bytes(CordonNode{7}, 0x0102030405060708);
  // The layout is the text tag, a zero byte, the issue time as eight little-endian bytes, then the
  // encoded event, whose last byte is the node 7.
  EXPECT_EQ(hex_encode(admin), hex_encode(as_bytes(std::string_view("zez.redozu.admin.v1"))) + "00" +
                                   "0807060504030201" + "0307");

  ByteArray<32> hash{};
  // Marking the first and last hash bytes lets the checks at offsets 26 and 57 pin both ends of
  // the hash.
  hash[0] = 0xAA;
  hash[31] = 0xBB;
  const Bytes ice = ice_commit_signing_bytes(ThawCluster{}, 1, hash);
  // 17 tag bytes, 1 zero, 8 of time, 32 of hash and 1 for the proposal make 59.
  ASSERT_EQ(ice.size(), 59u);
  EXPECT_EQ(hex_encode(ByteSpan(ice).first(18)), hex_encode(as_bytes(std::string_view("zez.redozu.ice.v1"))) + "00");
  EXPECT_EQ(hex_encode(ByteSpan(ice).subspan(18, 8)), "0100000000000000");
  EXPECT_EQ(ice[26], 0xAA);
  EXPECT_EQ(ice[57], 0xBB);
  // The proposal's own index, not the event's.
  EXPECT_EQ(ice[58], 0x01);
  EXPECT_NE(ice_commit_signing_bytes(ThawCluster{}, 2, hash), ice);
}

TEST(SignedCommit, SignaturesMatchAnIndependentEd25519AndRoundTrip) {
  const EntityKeypair op = EntityKeypair::from_secret(kSeed);
  const SignedAdminCommit admin = sign_admin_commit(op, DropReplicas{3, {1, 2}}, 1'700'000'000'000);
  EXPECT_EQ(admin.operator_id, op.origin_hash());
  ASSERT_EQ(admin.signature.size(), 64u);

  SignedIceCommit ice;
  ice.proposal = ForceCutover{5, 6};
  ice.issued_at_ms = 1'700'000'000'001;
  ice.blast_hash[3] = 9;
  ice.signatures.push_back(sign_ice_commit(op, ice.proposal, ice.issued_at_ms, ice.blast_hash));
  // A three-byte signature must survive the round trip as well, so decoding cannot insist on 64
  // bytes.
  ice.signatures.push_back(OperatorSignature{42, Bytes{1, 2, 3}});

  Bytes encoded;
  CompactWriter w(encoded);
  encode(w, admin);
  encode(w, ice);
  CompactReader r(encoded);
  SignedAdminCommit admin_back;
  SignedIceCommit ice_back;
  ASSERT_TRUE(r.get(admin_back).ok());
  ASSERT_TRUE(r.get(ice_back).ok());
  ASSERT_TRUE(r.finish().ok());
  EXPECT_EQ(admin_back, admin);
  EXPECT_EQ(ice_back, ice);

  // The skip comes after the round-trip checks so that those still run on a machine without
  // PyNaCl.
  if (!testing::have_crypto_peer()) GTEST_SKIP() << "PyNaCl missing";
  const auto lines = testing::run_python_lines(
      "from nacl.signing import SigningKey\n"
      "sk = SigningKey(" + testing::py_bytes(kSeed) + ")\n"
      "print(sk.sign(" + testing::py_bytes(admin_commit_signing_bytes(admin.event, admin.issued_at_ms)) +
      ").signature.hex())\n"
      "print(sk.sign(" + testing::py_bytes(ice_commit_signing_bytes(ice.proposal, ice.issued_at_ms, ice.blast_hash)) +
      ").signature.hex())\n");
  ASSERT_EQ(lines.size(), 2u);
  // Ed25519 signing is deterministic, so the same key and bytes must give identical signatures.
  EXPECT_EQ(hex_encode(admin.signature), lines[0]);
  EXPECT_EQ(hex_encode(ice.signatures[0].signature), lines[1]);
}

TEST(SignedCommit, RejectionKindsAndMessages) {
  struct Case {
    IceRejection rejection;
    std::string_view kind;
    std::string message;
  };
  // The expired envelope is one millisecond over: issued at 10 with a maximum age of 400000 it
  // lasts until 400010, and it is verified at 400011. The two cooldown rows show how a present and
  // an absent target are printed.
  const Case cases[] = {
      {IceRejection::not_authorized(7), "not_authorized",
       "operator 7 is not registered in the cluster's operator policy"},
      {IceRejection::signature_invalid(7, "signature is not 64 bytes (got 3)"), "signature_invalid",
       "operator 7 signature invalid: signature is not 64 bytes (got 3)"},
      {IceRejection::insufficient(1, 2), "insufficient_signatures", "insufficient signatures: got 1, required 2"},
      {IceRejection::expired(10, 400'011, 400'000), "envelope_expired",
       "signed envelope expired \u2014 issued 10 ms, verified at 400011 ms, max age 400000 ms"},
      {IceRejection::from_future(90'000, 10, 60'000), "envelope_from_future",
       "signed envelope is from the future \u2014 issued 90000 ms, verified at 10 ms, future-skew tolerance 60000 ms"},
      {IceRejection::simulation_required(), "simulation_required",
       "ICE commit rejected: simulate() must precede commit() (blast-radius hash is the simulation-required "
       "sentinel)"},
      {IceRejection::cooldown(4, 500, 100), "ice_cooldown_active",
       "ICE cooldown active: target Some(4) blocked until 500 ms (verifier observed 100 ms)"},
      {IceRejection::cooldown(std::nullopt, 500, 100), "ice_cooldown_active",
       "ICE cooldown active: target None blocked until 500 ms (verifier observed 100 ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.rejection.kind_string(), c.kind);
    EXPECT_EQ(c.rejection.message(), c.message);
  }
}

}  // namespace
}  // namespace zev
