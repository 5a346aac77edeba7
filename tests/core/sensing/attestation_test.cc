/*
 * Checks the signing digest and the byte form of an attestation: the digest against a value
 * computed elsewhere, the encoding against a layout written out by hand, and the decoder against
 * damaged input. Most of this starts from one sample record, and several expectations are tied to
 * its exact values. Changing a signed field there invalidates the fixed digest, and changing the
 * encoded length of an early field moves the offsets used to damage the payload.
 */
#include "core/sensing/attestation.h"

#include <gtest/gtest.h>

#include "platform/hex.h"

namespace zev {
namespace {

SensingAttestation sample_attestation() {
  SensingAttestation a;
  for (size_t k = 0; k < 32; ++k) a.interest_digest.bytes[k] = static_cast<uint8_t>(k);
  a.origin = 7;
  a.incarnation = 1'700'000'000'000'000'000;
  a.capability = "temp";
  a.generation = 2;
  a.status = 0;
  a.kind = {1, 513};
  a.cadence = WideDuration{0, 250'000'000};
  a.seq = 42;
  a.floor = WideDuration::from_secs(2);
  a.root.fill(0xAB);
  a.signature.fill(0x5A);
  return a;
}

// Expected digest from Debian's `b3sum --derive-key` over the transcript
// assembled independently.
TEST(SensingAttestationDigest, MatchesIndependentBlake3DeriveKey) {
  const SensingAttestation a = sample_attestation();
  // The part of the transcript other than the capability text takes 141 bytes, so "temp" gives
  // 145.
  EXPECT_EQ(a.signing_transcript().size(), 141 + a.capability.size());
  EXPECT_EQ(hex_encode(attestation_signing_digest(a).bytes),
            "002989098a2068dec73d5a04593b005e82df723f92ee4393681905198168f227");
  // The signature is not signed over.
  SensingAttestation resigned = a;
  resigned.signature.fill(0);
  EXPECT_EQ(attestation_signing_digest(resigned), attestation_signing_digest(a));
  SensingAttestation later = a;
  later.seq += 1;
  EXPECT_NE(attestation_signing_digest(later), attestation_signing_digest(a));
}

TEST(SensingAttestationCodec, RoundTripsEachKindForm) {
  for (uint16_t form = 0; form <= AttestationKind::kMaxForm; ++form) {
    SCOPED_TRACE(form);
    SensingAttestation a = sample_attestation();
    // Form 1 is tried with a second number, 513, and the others with 0. Cadence is kept for form 0
    // alone, so the loop covers records with and without it.
    a.kind = {form, static_cast<uint16_t>(form == 1 ? 513 : 0)};
    if (form != 0) a.cadence.reset();
    auto bytes = a.encode();
    ASSERT_TRUE(bytes.ok());
    auto back = SensingAttestation::decode(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, a);
  }
}

TEST(SensingAttestationCodec, GoldenLayout) {
  SensingAttestation a;
  a.interest_digest.bytes.fill(0x11);
  a.origin = 300;
  a.capability = "t";
  a.kind = {AttestationKind::kRefusalBeat, 0};
  a.floor = WideDuration{2, 0};
  a.root.fill(0x22);
  a.signature.fill(0x33);
  auto bytes = a.encode();
  ASSERT_TRUE(bytes.ok());
  // Byte strings carry their length first: 0x20 is 32 for the digest and the root, 0x40 is 64 for
  // the signature.
  Bytes want{0x20};
  want.insert(want.end(), 32, 0x11);
  // Integers are varints, low seven bits first. Origin 300 is 2 * 128 + 44, so it becomes 44 |
  // 0x80 = 0xAC, then 0x02. The run ends with the floor, 2 seconds and 0 nanoseconds.
  for (uint8_t b : Bytes{0xAC, 0x02, 0x00, 0x01, 't', 0x00, 0x00, 0x05, 0x00, 0x00, 0x02, 0x00}) {
    want.push_back(b);
  }
  want.push_back(0x20);
  want.insert(want.end(), 32, 0x22);
  want.push_back(0x40);
  want.insert(want.end(), 64, 0x33);
  EXPECT_EQ(*bytes, want);
}

TEST(SensingAttestationCodec, RefusesMalformedPayloads) {
  const Bytes good = *sample_attestation().encode();
  // Offsets into `good`: 33 origin, 34.. incarnation (9 bytes), 43 capability length.
  const size_t status_at = 33 + 1 + 9 + 5 + 1;
  // The neighbours are generation 2 and kind form 1, so an offset wrong by one would not find a
  // zero here.
  ASSERT_EQ(good[status_at], 0);
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes extra = good;
  extra.push_back(0);
  Bytes short_digest = good;
  // Only the length byte changes, so the count no longer fits a 32-byte digest.
  short_digest[0] = 31;
  Bytes long_digest = good;
  long_digest[0] = 33;

  struct Case {
    const char* name;
    Bytes payload;
    SensingDecodeError::Kind kind;
  };
  const Case cases[] = {
      {"empty", Bytes{}, SensingDecodeError::Kind::Empty},
      {"4097 bytes", Bytes(4097, 0), SensingDecodeError::Kind::TooLarge},
      {"status 3", with(status_at, 3), SensingDecodeError::Kind::Malformed},
      {"kind 6", with(status_at + 1, 6), SensingDecodeError::Kind::Malformed},
      {"digest length 31", short_digest, SensingDecodeError::Kind::Malformed},
      {"digest length 33", long_digest, SensingDecodeError::Kind::Malformed},
      {"one extra byte", extra, SensingDecodeError::Kind::Malformed},
      {"cut short", Bytes(good.begin(), good.end() - 1), SensingDecodeError::Kind::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SensingAttestation::decode(c.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
  }
}

TEST(SensingAttestationCodec, EncoderRefusesAbove4096Bytes) {
  SensingAttestation a = sample_attestation();
  const size_t base = a.encode()->size();
  // A capability length up to 127 takes one varint byte, up to 16383 two.
  a.capability = std::string(4096 - base + 4 - 1, 'c');
  auto exact = a.encode();
  ASSERT_TRUE(exact.ok());
  ASSERT_EQ(exact->size(), 4096u);
  EXPECT_TRUE(SensingAttestation::decode(*exact).ok());
  // The length still fits two varint bytes, so one more character adds exactly one byte.
  a.capability.push_back('c');
  auto over = a.encode();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().len, 4097u);
}

}  // namespace
}  // namespace zev
