/*
 * Checks Ed25519 identities, and the signature checks built on them, against answers fixed
 * elsewhere: the RFC 8032 vectors, Python's hashlib and byte layouts written out by hand. A
 * keypair signs, its entity id (the 32-byte public key) verifies, and the node id and origin hash
 * are derived from that same key. The later tests pass such signatures to the operator, sensing,
 * relay and org grant checks, then alter an input to see which refusal comes back. The tests share
 * constants and a failing random source that is installed inside a death test's child process, so
 * they do not depend on running order.
 */
#include "core/identity/entity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/identity/identity_test_support.h"
#include "core/identity/org_grant_signature.h"
#include "core/identity/operator_signature.h"
#include "core/identity/relay_registration.h"
#include "core/identity/sensing_attestation.h"
#include "core/identity/subnet_id.h"
#include "platform/hex.h"
#include "platform/random.h"
#include "support/rfc8032_vectors.h"

namespace zev {
namespace {

using identity_test::hex_array;
using identity_test::hex_bytes;

using testing::kRfc8032;

// The encoding of y = 1, x = 0, the curve's neutral element. It decodes as a point, so a check
// that merely decodes the key lets it through; its order is 1, which is what the small-order case
// below relies on.
constexpr const char* kIdentityPoint = "0100000000000000000000000000000000000000000000000000000000000000";
// An encoding of y = 2, for which no x lies on the curve, so decoding fails. Used as a public key
// it must give the key error; used as the R half of a signature it must give the signature error.
constexpr const char* kNotAPoint = "0200000000000000000000000000000000000000000000000000000000000000";

// Ed25519 signing is deterministic, so the signature can be compared byte for byte with the RFC's
// instead of merely being verified. The seed has to come back unchanged from both secret
// accessors, and a clone has to sign exactly like its source.
TEST(EntityKeypair, Rfc8032SignAndVerify) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.seed);
    auto kp = EntityKeypair::from_secret(hex_array<32>(c.seed));
    EXPECT_FALSE(kp.is_read_only());
    EXPECT_EQ(hex_encode(kp.entity_id().bytes), c.public_key);
    Bytes msg = hex_bytes(c.message);
    EXPECT_EQ(hex_encode(kp.sign(msg)), c.signature);
    auto tried = kp.try_sign(msg);
    ASSERT_TRUE(tried.ok());
    EXPECT_EQ(hex_encode(*tried), c.signature);
    EXPECT_TRUE(kp.entity_id().verify(msg, hex_array<64>(c.signature)).ok());
    EXPECT_EQ(hex_encode(kp.secret_bytes().span()), c.seed);
    auto seed = kp.try_secret_bytes();
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ(hex_encode(seed->span()), c.seed);
    auto copy = kp.clone();
    EXPECT_EQ(hex_encode(copy.sign(msg)), c.signature);
  }
}

// NodeId and OriginHash against Python's keyed BLAKE2s, for the RFC keys and
// two edge keys; the full 32-byte digest of derive_id_from_key too.
TEST(EntityKeypair, IdsMatchPythonBlake2s) {
  // The all-zero and all-ff keys go in as raw bytes. The ids are hashes of the key's encoding, so
  // they must come out for these too, without the key being used for any curve arithmetic.
  std::vector<std::string> keys;
  for (const auto& c : kRfc8032) keys.push_back(c.public_key);
  keys.push_back(std::string(64, '0'));
  keys.push_back(std::string(64, 'f'));
  // Python prints one line for each key: node id, origin hash, then the full node digest in hex.
  // Both ids take the first 8 digest bytes as a little-endian integer, so digest bytes 01 00 00 00
  // 00 00 00 00 would read as 1. The two hashes differ in their BLAKE2s key alone, which is what
  // keeps the two ids of one entity apart.
  std::string script =
      "import hashlib\n"
      "for k in [";
  for (const auto& k : keys) script += "'" + k + "',";
  script +=
      "]:\n"
      "    b = bytes.fromhex(k)\n"
      "    n = hashlib.blake2s(b, key=b'nnf-tfeu-nz-u9', digest_size=32).digest()\n"
      "    o = hashlib.blake2s(b, key=b'dgp-adlvtq-i6', digest_size=32).digest()\n"
      "    print(int.from_bytes(n[:8], 'little'), int.from_bytes(o[:8], 'little'), n.hex())\n";
  auto lines = testing::run_python_lines(script);
  // Stops the test here if Python gave fewer lines, since the loop below indexes lines by key
  // position.
  ASSERT_EQ(lines.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EntityId id(hex_array<32>(keys[i]));
    auto kp = EntityKeypair::from_public(id);
    // Rebuilds Python's line with the single spaces that print puts between its arguments and with
    // decimal integers, so one string comparison covers both ids and the digest.
    std::string expected = std::to_string(kp.node_id()) + " " +
                           std::to_string(kp.origin_hash()) + " " +
                           hex_encode(derive_id_from_key(kNodeIdLabel, id.bytes));
    EXPECT_EQ(lines[i], expected);
    EXPECT_EQ(id.node_id(), kp.node_id());
    EXPECT_EQ(id.origin_hash(), kp.origin_hash());
    EXPECT_NE(kp.node_id(), kp.origin_hash());
  }
}

// A public-only keypair carries the same three identifiers as the full one, but the fallible calls
// report the missing seed: try_sign with an error, try_secret_bytes with an empty optional.
// Cloning must not change which sort of keypair it is.
TEST(EntityKeypair, PublicOnlyMatchesFullExceptSigning) {
  auto full = EntityKeypair::generate();
  auto pub = EntityKeypair::from_public(full.entity_id());
  EXPECT_EQ(pub.entity_id(), full.entity_id());
  EXPECT_EQ(pub.node_id(), full.node_id());
  EXPECT_EQ(pub.origin_hash(), full.origin_hash());
  EXPECT_TRUE(pub.is_read_only());
  EXPECT_FALSE(full.is_read_only());
  auto r = pub.try_sign(as_bytes("m"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), EntityError::PublicOnly);
  EXPECT_EQ(message(r.error()), "keypair is public-only; signing is not available");
  EXPECT_FALSE(pub.try_secret_bytes().has_value());
  EXPECT_TRUE(pub.clone().is_read_only());
  // The handle is given a clone so that full stays usable for the comparisons that follow.
  EntityKeypairHandle shared = make_keypair_handle(full.clone());
  EXPECT_EQ(shared->entity_id(), full.entity_id());
  EXPECT_EQ(hex_encode(shared->sign(as_bytes("m"))), hex_encode(full.sign(as_bytes("m"))));
  // Two generated keypairs never share a seed.
  EXPECT_NE(EntityKeypair::generate().entity_id(), full.entity_id());
}

// The infallible calls end the process where their try_ counterparts return an error. The patterns
// are regular expressions matched against the child's stderr, so literal parentheses are escaped,
// and the anchors at both ends refuse extra output before or after the text.
TEST(EntityKeypairDeathTest, AbortsWithExactTexts) {
  auto pub = EntityKeypair::from_public(EntityKeypair::generate().entity_id());
  // The text alone, from the first byte: no prefix of our own.
  EXPECT_DEATH(pub.sign(as_bytes("m")),
               "^EntityKeypair::sign called on public-only keypair — use try_sign or check "
               "is_read_only\\(\\) before signing\n$");
  EXPECT_DEATH(pub.secret_bytes(),
               "^EntityKeypair::secret_bytes called on public-only keypair — use "
               "try_secret_bytes or check is_read_only\\(\\)\n$");
}

// Fails the way getrandom does, with -1 and the cause in errno. EIO is 5 on Linux, which is the
// number expected in the abort message.
long failing_source(void*, size_t) {
  errno = EIO;
  return -1;
}

// The source is replaced inside the death statement, which runs in a child process. The parent
// keeps its working source, so there is nothing to restore for later tests.
TEST(EntityKeypairDeathTest, FailingRandomSourceAbortsGeneration) {
  EXPECT_DEATH(
      {
        set_random_source_for_testing(&failing_source);
        EntityKeypair::generate();
      },
      "FATAL: EntityKeypair::generate getrandom failure \\(5\\); aborting to avoid weak "
      "ed25519 secret");
}

// A key that does not decode and a signature that does not hold are separate errors, and the key
// is judged first. Each row goes through both verify, with its fixed 64 bytes, and verify_bytes,
// with a span of any length, and the two must agree.
TEST(EntityId, VerifySplitsKeyAndSignatureErrors) {
  auto kp = EntityKeypair::from_secret(hex_array<32>(kRfc8032[0].seed));
  Signature good = kp.sign(as_bytes("msg"));
  const std::string zeros(64, '0');
  struct Case {
    const char* name;
    std::string key;
    std::string message;
    std::string signature;
    EntityError expected;
  };
  // In the non-canonical row, s is little-endian and ends in 0x1b, above the top byte 0x10 of the
  // group order L, so s is at least L. In the row where R is not a point, the first 64 hex digits
  // (32 bytes) are replaced and the good s is kept, so R alone is at fault.
  const std::vector<Case> cases = {
      {"key not a point", kNotAPoint, "msg", hex_encode(good), EntityError::InvalidPublicKey},
      // s + L: the same point [s]B, so only the canonical-s rule refuses it.
      {"non-canonical s", kRfc8032[0].public_key, "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf2"
       "9380d25bf5f0595bbe24655141438e7a101b",
       EntityError::InvalidSignature},
      // A = R = identity, s = 0: the cofactorless equation holds for any message.
      {"small-order key and R", kIdentityPoint, "anything", std::string(kIdentityPoint) + zeros,
       EntityError::InvalidSignature},
      {"R not a point", kRfc8032[0].public_key, "msg",
       std::string(kNotAPoint) + hex_encode(good).substr(64), EntityError::InvalidSignature},
      {"wrong message", kRfc8032[0].public_key, "other", hex_encode(good),
       EntityError::InvalidSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntityId id(hex_array<32>(c.key));
    auto r = id.verify(as_bytes(c.message), hex_array<64>(c.signature));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
    Bytes raw = hex_bytes(c.signature);
    auto rb = id.verify_bytes(as_bytes(c.message), raw);
    ASSERT_FALSE(rb.ok());
    EXPECT_EQ(rb.error(), c.expected);
  }
  // A signature of the wrong length is a signature error, unless the key is bad.
  Bytes short_sig(good.begin(), good.end() - 1);
  EXPECT_EQ(kp.entity_id().verify_bytes(as_bytes("msg"), short_sig).error(),
            EntityError::InvalidSignature);
  EXPECT_EQ(EntityId(hex_array<32>(kNotAPoint)).verify_bytes(as_bytes("msg"), short_sig).error(),
            EntityError::InvalidPublicKey);
  EXPECT_EQ(message(EntityError::InvalidPublicKey), "invalid public key");
  EXPECT_EQ(message(EntityError::InvalidSignature), "invalid signature");
}

// The debug form shows the first 8 of the 32 bytes, so b[7] is the last one visible. Node id text
// drops leading zeros but keeps inner ones: 0x00ab0000cd000001 becomes 0xab0000cd000001, and zero
// still prints one digit.
TEST(EntityId, DebugFormAndNodeIdText) {
  ByteArray<32> b{};
  b[0] = 0x0a;
  b[7] = 0xff;
  b[8] = 0x12;  // not shown
  EXPECT_EQ(EntityId(b).debug(), "EntityId(0a000000000000ff...)");
  EXPECT_EQ(node_id_text(0), "0x0");
  EXPECT_EQ(node_id_text(0x0a), "0xa");
  EXPECT_EQ(node_id_text(0x00ab0000cd000001ULL), "0xab0000cd000001");
  EXPECT_EQ(node_id_text(~0ULL), "0xffffffffffffffff");
}

TEST(OperatorSignature, Outcomes) {
  auto op = EntityKeypair::generate();
  // Key id 7 can verify, 9 is registered with bytes that are not a point, and 8 is left out, which
  // gives one id for each path through the check.
  OperatorRegistry reg{{7, op.entity_id()}, {9, EntityId(hex_array<32>(kNotAPoint))}};
  Bytes msg = {1, 2, 3};
  Signature sig = op.sign(msg);
  Bytes good(sig.begin(), sig.end());
  using Kind = OperatorVerification::Kind;

  auto v = verify_operator_signature(reg, {good, 7}, msg);
  EXPECT_TRUE(v.verified());

  // Unregistered is decided before the signature is looked at.
  v = verify_operator_signature(reg, {Bytes(3), 8}, msg);
  EXPECT_EQ(v.kind, Kind::NotRegistered);
  EXPECT_EQ(v.key_id, 8u);

  // The length is checked before any verification, and the reason gives the length received: 64 -
  // 1 = 63.
  v = verify_operator_signature(reg, {Bytes(good.begin(), good.end() - 1), 7}, msg);
  EXPECT_EQ(v.kind, Kind::Rejected);
  EXPECT_EQ(v.reason, "signature is not 64 bytes (got 63)");

  const std::string failed = "signature verification failed against the registered public key";
  v = verify_operator_signature(reg, {good, 7}, Bytes{1, 2, 4});
  EXPECT_EQ(v.kind, Kind::Rejected);
  EXPECT_EQ(v.reason, failed);
  // A registered key that does not decode gives the same reason as a bad signature; the key id is
  // what tells the caller which registration was involved.
  v = verify_operator_signature(reg, {good, 9}, msg);  // registered key is not a point
  EXPECT_EQ(v.kind, Kind::Rejected);
  EXPECT_EQ(v.key_id, 9u);
  EXPECT_EQ(v.reason, failed);
}

TEST(SensingAttestation, OriginThenSignature) {
  auto kp = EntityKeypair::generate();
  Bytes digest(32, 0x5a);
  Signature sig = kp.sign(digest);
  EXPECT_TRUE(verify_sensing_attestation(kp.entity_id(), kp.node_id(), digest, sig).ok());

  // The digest and signature are still good here, so the refusal can come from the origin alone.
  // The message carries both the claimed id and the one derived from the verifying entity.
  auto r = verify_sensing_attestation(kp.entity_id(), 0x1234, digest, sig);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SensingAttestationError::Kind::OriginMismatch);
  EXPECT_EQ(r.error().message(), "attestation origin 0x1234 is not the verifying entity's node id " +
                                  node_id_text(kp.node_id()));

  // One flipped bit with the right origin reaches the signature step. The error text then wraps
  // the entity layer's own "invalid signature".
  digest[0] ^= 1;
  r = verify_sensing_attestation(kp.entity_id(), kp.node_id(), digest, sig);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SensingAttestationError::Kind::Signature);
  EXPECT_EQ(r.error().message(), "attestation signature invalid: invalid signature");
}

TEST(RelayRegistration, SigningMessageLayoutAndVerify) {
  auto kp = EntityKeypair::from_secret(hex_array<32>(kRfc8032[1].seed));
  RelayCookie cookie{};
  for (size_t i = 0; i < cookie.size(); ++i) cookie[i] = static_cast<uint8_t>(0xc0 + i);
  const SocketAddr v4 = SocketAddr::v4({192, 0, 2, 1}, 4000);
  auto t = registration_signing_message(cookie, v4, kp.entity_id().bytes);
  EXPECT_EQ(t.size(), 98u);
  EXPECT_EQ(as_chars(ByteSpan(t).first(32)), "zev-edev blind relay register v1");
  EXPECT_EQ(hex_encode(ByteSpan(t).subspan(32, 16)), hex_encode(cookie));
  EXPECT_EQ(hex_encode(ByteSpan(t).subspan(48, 18)), "00000000000000000000ffffc00002010fa0");
  EXPECT_EQ(hex_encode(ByteSpan(t).subspan(66)), kRfc8032[1].public_key);

  auto reg = sign_relay_registration(kp, cookie, v4);
  EXPECT_EQ(reg.client, kp.entity_id());
  EXPECT_TRUE(verify_relay_registration(reg, v4).ok());
  // The relay saw another address or port: the registration does not carry over.
  EXPECT_FALSE(verify_relay_registration(reg, SocketAddr::v4({192, 0, 2, 1}, 4001)).ok());
  // An IPv6 address fills the same 16 bytes directly: 2001::1, then port 443 as 01bb.
  std::array<uint8_t, 16> v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[15] = 1;
  EXPECT_EQ(hex_encode(encode_relay_address(SocketAddr::v6(v6, 443))), "20010000000000000000000000000001" "01bb");
  // Scope and flow information are not part of what the relay saw.
  EXPECT_EQ(encode_relay_address(SocketAddr::v6(v6, 443, 9, 3)), encode_relay_address(SocketAddr::v6(v6, 443)));
}

// An org key that does not decode has its own code, apart from a signature that fails. The last
// check changes the first transcript byte from 1 to 2 after signing, so a sound key and an old
// signature meet a different message.
TEST(OrgGrantSignature, Codes) {
  auto org = EntityKeypair::generate();
  ByteArray<kOrgGrantTranscriptSize> t{};
  t[0] = 1;
  Signature sig = org.sign(t);
  EXPECT_EQ(verify_org_grant_signature(org.entity_id(), t, sig), OrgGrantSignatureCheck::Valid);
  EXPECT_EQ(verify_org_grant_signature(EntityId(hex_array<32>(kNotAPoint)), t, sig),
            OrgGrantSignatureCheck::InvalidOrgKey);
  t[0] = 2;
  EXPECT_EQ(verify_org_grant_signature(org.entity_id(), t, sig),
            OrgGrantSignatureCheck::BadSignature);
}

// 255 is ff in hex, all letters, so the lower-case and upper-case styles give different texts. The
// alternate style spreads the value over lines, with a four-space indent and a trailing comma.
TEST(SubnetId, DebugForms) {
  EXPECT_EQ(SubnetId{255}.debug(), "SubnetId(255)");
  EXPECT_EQ(SubnetId{255}.debug(DebugStyle::Alternate), "SubnetId(\n    255,\n)");
  EXPECT_EQ(SubnetId{255}.debug(DebugStyle::LowerHex), "SubnetId(ff)");
  EXPECT_EQ(SubnetId{255}.debug(DebugStyle::UpperHex), "SubnetId(FF)");
}

}  // namespace
}  // namespace zev
