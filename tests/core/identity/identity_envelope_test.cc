/*
 * Seals an entity's secret seed to an X25519 recipient and opens it again, checking the record's
 * exact bytes, every listed refusal and the error texts. Sealing draws a fresh ephemeral key,
 * encrypts the seed under a key derived from the shared secret, and adds the entity's signature
 * over recipient and binding; opening checks that signature, decrypts, and compares the recovered
 * identity with the expected one. The random source is process-wide, so a test that replaces it
 * must put it back or do so in a death test's child process.
 */
#include "core/identity/identity_envelope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/identity/identity_test_support.h"
#include "platform/hex.h"
#include "platform/random.h"
#include "platform/x25519.h"

namespace zev {
namespace identity_envelope_test {
namespace {

using identity_test::hex_array;
using Kind = EnvelopeError::Kind;

// The random source hands out this value (repeated) while installed.
uint8_t g_fixed_random = 0;
// Reports the whole length as filled, as a complete read from the system source would.
long fixed_source(void* buf, size_t len) {
  std::memset(buf, g_fixed_random, len);
  return static_cast<long>(len);
}
// Installs the fixed source for one scope. The destructor resets it even when an ASSERT leaves the
// test early; a source left in place would give later seals identical ephemeral keys.
struct FixedRandom {
  explicit FixedRandom(uint8_t v) {
    g_fixed_random = v;
    set_random_source_for_testing(&fixed_source);
  }
  ~FixedRandom() { set_random_source_for_testing(nullptr); }
};

// The entity's seed and the binding (32 bytes of 0xbb) are fixed, while the target keypair is new
// for each fixture.
struct Fixture {
  EntityKeypair entity = EntityKeypair::from_secret(
      hex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  X25519Keypair target = x25519_generate("FATAL: test ({})");
  EnvelopeBinding binding = hex_array<32>(std::string(64, 'b'));

  // ASSERT cannot be used in a function that returns a value, so a failed seal is recorded with
  // EXPECT and an empty envelope is returned for the caller to go on with.
  IdentityEnvelope seal() {
    auto r = IdentityEnvelope::seal(entity, target.public_key, binding);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : IdentityEnvelope{};
  }
};

// The whole 209-byte record against an independent construction with PyNaCl
// (X25519, XChaCha20-Poly1305, Ed25519) and hashlib's keyed BLAKE2s, and a
// record built in Python opened by us.
TEST(IdentityEnvelope, MatchesPyNaclConstruction) {
  Fixture f;
  ByteArray<32> target_secret = hex_array<32>(std::string(64, '7'));
  auto target_pub = x25519_public_from_secret(target_secret);
  // Declared outside the inner scope so the envelope outlives the fixed random source, which is
  // needed for the seal alone.
  IdentityEnvelope ours;
  {
    FixedRandom fixed(0x42);
    auto r = IdentityEnvelope::seal(f.entity, target_pub, f.binding);
    ASSERT_TRUE(r.ok());
    ours = std::move(r).value();
  }
  // The record is 1 version byte + 32 target key + 32 ephemeral key + 48 ciphertext + 32 signer
  // key + 64 attestation = 209 bytes. The ciphertext is the 32-byte seed plus a 16-byte tag, with
  // the binding as associated data. The nonce is hashed from the two public keys, not drawn at
  // random, so fixing the ephemeral secret to 0x42 bytes fixes the entire record.
  std::string script =
      "import hashlib\n"
      "from nacl import bindings as b\n"
      "from nacl.signing import SigningKey\n"
      "seed = bytes.fromhex('" + hex_encode(f.entity.secret_bytes().span()) + "')\n"
      "tsec = bytes.fromhex('" + hex_encode(target_secret) + "')\n"
      "binding = bytes.fromhex('" + hex_encode(f.binding) + "')\n"
      "tpub = b.crypto_scalarmult_base(tsec)\n"
      "def envelope(esec):\n"
      "    epub = b.crypto_scalarmult_base(esec)\n"
      "    shared = b.crypto_scalarmult(esec, tpub)\n"
      "    key = hashlib.blake2s(shared, key=b'zez-identity-envelope').digest()\n"
      "    nonce = hashlib.blake2s(epub + tpub, key=b'zez-identity-nonce').digest()[:24]\n"
      "    ct = b.crypto_aead_xchacha20poly1305_ietf_encrypt(seed, binding, nonce, key)\n"
      "    sk = SigningKey(seed)\n"
      "    att = sk.sign(tpub + binding).signature\n"
      "    return bytes([1]) + tpub + epub + ct + bytes(sk.verify_key) + att\n"
      "print(envelope(bytes([0x42]) * 32).hex())\n"
      "print(envelope(bytes(range(32))).hex())\n";
  auto lines = testing::run_python_lines(script);
  ASSERT_EQ(lines.size(), 2u);
  auto bytes = ours.to_bytes();
  EXPECT_EQ(bytes.size(), 209u);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(hex_encode(bytes), lines[0]);

  // The second Python record uses ephemeral secret 00 01 .. 1f, so opening it shows that our side
  // reads the ephemeral key from the record.
  auto theirs = IdentityEnvelope::from_bytes(hex_array<209>(lines[1]));
  ASSERT_TRUE(theirs.ok());
  auto opened = open_identity_envelope(*theirs, target_secret, f.binding, f.entity.entity_id());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->entity_id(), f.entity.entity_id());
  EXPECT_TRUE(opened->secret_bytes().equals_ct(f.entity.secret_bytes()));
}

// The attestation covers the target key and binding but not the ephemeral key or ciphertext, which
// is why two seals of the same seed share it while those two fields differ.
TEST(IdentityEnvelope, RoundTripAndFreshEphemeral) {
  Fixture f;
  IdentityEnvelope a = f.seal();
  IdentityEnvelope b = f.seal();
  EXPECT_NE(a.ephemeral_pub, b.ephemeral_pub);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(a.attestation, b.attestation);  // deterministic signature, same binding
  EXPECT_EQ(a.signer_pub, f.entity.entity_id());

  auto parsed = IdentityEnvelope::from_bytes(a.to_bytes());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->to_bytes(), a.to_bytes());
  auto kp = open_identity_envelope(*parsed, f.target.secret.span(), f.binding,
                                   f.entity.entity_id());
  ASSERT_TRUE(kp.ok()) << kp.error().message();
  EXPECT_FALSE(kp->is_read_only());
  EXPECT_EQ(kp->node_id(), f.entity.node_id());
}

// Each refusal of the opener, with the error it must give.
TEST(IdentityEnvelope, OpenRefusals) {
  Fixture f;
  IdentityEnvelope good = f.seal();
  auto other_target = x25519_generate("FATAL: test ({})");
  auto other_entity = EntityKeypair::generate();
  EnvelopeBinding other_binding = f.binding;
  other_binding[31] ^= 1;

  // An envelope of another entity's seed wearing this entity's attestation:
  // it decrypts and the attestation verifies, but the seed is not the signer's.
  IdentityEnvelope swapped;
  {
    // Sealed for the same target and binding as the good envelope, because the borrowed
    // attestation signs exactly those two values and would fail first if either differed.
    auto r = IdentityEnvelope::seal(other_entity, f.target.public_key, f.binding);
    ASSERT_TRUE(r.ok());
    swapped = std::move(r).value();
    swapped.signer_pub = good.signer_pub;
    swapped.attestation = good.attestation;
  }

  struct Case {
    const char* name;
    IdentityEnvelope env;
    // Borrowed from the fixture or from other_target, both of which outlive the table.
    const SecretBytes<32>* secret;
    EnvelopeBinding binding;
    EntityId expected;
    Kind want;
  };
  // Each call edits its own copy of the good envelope, so a row carries its own change and no
  // other row's.
  auto tweak = [&](auto fn) {
    IdentityEnvelope e = good;
    fn(e);
    return e;
  };
  // The wanted kinds also pin the order of the checks. A different binding would spoil the
  // decryption as well, yet AttestationInvalid is expected, so the attestation is checked before
  // the seal is opened. Ciphertext byte 5 lies in the encrypted seed and byte 47 is the last of
  // the tag. The version row sets the field directly, without from_bytes, so the opener has to
  // check the version itself.
  const Case cases[] = {
      {"other target secret", good, &other_target.secret, f.binding, f.entity.entity_id(),
       Kind::SealOpenFailed},
      {"other binding", good, &f.target.secret, other_binding, f.entity.entity_id(),
       Kind::AttestationInvalid},
      {"tampered ciphertext", tweak([](auto& e) { e.ciphertext[5] ^= 0x80; }), &f.target.secret,
       f.binding, f.entity.entity_id(), Kind::SealOpenFailed},
      {"tampered tag", tweak([](auto& e) { e.ciphertext[47] ^= 1; }), &f.target.secret, f.binding,
       f.entity.entity_id(), Kind::SealOpenFailed},
      {"tampered ephemeral", tweak([](auto& e) { e.ephemeral_pub[0] ^= 1; }), &f.target.secret,
       f.binding, f.entity.entity_id(), Kind::SealOpenFailed},
      {"retargeted", tweak([&](auto& e) { e.target_pub = other_target.public_key; }),
       &other_target.secret, f.binding, f.entity.entity_id(), Kind::AttestationInvalid},
      {"signer not a point", tweak([](auto& e) { e.signer_pub.bytes = {2}; }), &f.target.secret,
       f.binding, f.entity.entity_id(), Kind::SignerPubInvalid},
      {"attestation bit", tweak([](auto& e) { e.attestation[0] ^= 1; }), &f.target.secret,
       f.binding, f.entity.entity_id(), Kind::AttestationInvalid},
      {"caller expects another entity", good, &f.target.secret, f.binding,
       other_entity.entity_id(), Kind::OriginHashMismatch},
      {"seed of another entity", swapped, &f.target.secret, f.binding, f.entity.entity_id(),
       Kind::OriginHashMismatch},
      {"version", tweak([](auto& e) { e.version = 2; }), &f.target.secret, f.binding,
       f.entity.entity_id(), Kind::UnknownVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_identity_envelope(c.env, c.secret->span(), c.binding, c.expected);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.want) << r.error().message();
  }
}

// Sealing needs the seed twice, as the content to encrypt and as the key that signs the
// attestation, so a public-only source is refused with an error instead of reaching the aborting
// calls.
TEST(IdentityEnvelope, SealRefusalsAndTexts) {
  Fixture f;
  auto pub = EntityKeypair::from_public(f.entity.entity_id());
  auto r = IdentityEnvelope::seal(pub, f.target.public_key, f.binding);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "identity envelope: source keypair is public-only; cannot attest");

  // A small-order recipient key would make the key derivable by anyone.
  ByteArray<32> small_order{};
  // The value 1 is a point of order 4. X25519 scalars are clamped to multiples of 8, so the shared
  // secret comes out as zero whatever the ephemeral key is.
  small_order[0] = 1;
  r = IdentityEnvelope::seal(f.entity, small_order, f.binding);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::TargetKeyInvalid);

  auto bytes = f.seal().to_bytes();
  // Byte 0 is the version, and from_bytes refuses an unknown one while parsing, printing it as two
  // hex digits.
  bytes[0] = 0x02;
  auto parsed = IdentityEnvelope::from_bytes(bytes);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(),
            "identity envelope: unknown wire version 0x02 (expected 0x01)");

  const std::pair<Kind, const char*> texts[] = {
      {Kind::AttestationInvalid, "identity envelope: attestation signature invalid"},
      {Kind::SealOpenFailed,
       "identity envelope: seal_open failed (wrong target key or tampered ciphertext)"},
      {Kind::OriginHashMismatch,
       "identity envelope: decrypted seed's origin_hash does not match expected"},
      {Kind::SignerPubInvalid, "identity envelope: signer_pub is not a valid ed25519 point"},
  };
  for (const auto& [kind, text] : texts) EXPECT_EQ(EnvelopeError{kind}.message(), text);
}

// Sets EIO, which is 5 on Linux, the number the abort message must show.
long failing_source(void*, size_t) {
  errno = EIO;
  return -1;
}

TEST(IdentityEnvelopeDeathTest, FailingRandomSourceAborts) {
  // Built while the normal source still works, since the fixture generates a target keypair; the
  // abort in the child process then comes from the seal's own draw.
  Fixture f;
  EXPECT_DEATH(
      {
        set_random_source_for_testing(&failing_source);
        (void)IdentityEnvelope::seal(f.entity, f.target.public_key, f.binding);
      },
      "FATAL: IdentityEnvelope::seal getrandom failure \\(5\\); aborting to avoid weak X25519 "
      "ephemeral");
}

}  // namespace
}  // namespace identity_envelope_test
}  // namespace zev
