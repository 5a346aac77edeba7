/*
 * Pins down the wire form of SensingFrame: frames are built, encoded, then compared with
 * hand-written bytes or decoded and compared with the original, while damaged or oversized
 * payloads must be refused. The helpers at the top supply filler values and one small provider
 * registration. The golden-byte, malformed-payload and size-bound tests share that registration
 * and rely on its byte offsets or on its 4-byte constraints blob, so changing one of its fields
 * means working those numbers out again.
 */
#include "core/sensing/sensing_frame.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

// Wire form of a 32-byte field: the length byte 0x20 (32) followed by 32 copies of fill, 33 bytes
// in all.
Bytes sized32(uint8_t fill) {
  Bytes b(33, fill);
  b[0] = 0x20;
  return b;
}

Bytes frame_bytes(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Digest256 filled_digest(uint8_t v) {
  Digest256 d;
  d.bytes.fill(v);
  return d;
}

// Each field gets a different value, so an encoder and decoder that disagree on field order cannot
// pass the round trip by accident.
OrgMembershipCert sample_cert() {
  OrgMembershipCert c;
  c.org_id.fill(1);
  c.member_entity_id.fill(2);
  c.not_before = 10;
  c.not_after = 20;
  c.generation = 3;
  c.nonce.fill(4);
  c.signature.fill(5);
  return c;
}

SensingFrame small_provider_registration() {
  SensingFrame f;
  f.form = SensingFrame::Form::ProviderRegistration;
  SensingRegistration& g = f.registration;
  // 300 needs two varint bytes: the low seven bits 0x2C with the continue bit give 0xAC, and the
  // remaining 2 gives 0x02. A value under 128 would leave the multi-byte path untested.
  g.provider = 300;
  g.capability = "t";
  g.constraints = SensingConstraints{}.encode();
  // Both digests are filler, not computed from the constraints or the interest. The frame still
  // decodes, so matching a digest to its content is not the codec's job.
  g.constraints_digest = filled_digest(0xC1);
  g.first_bound = WideDuration{1, 5};
  g.selector = SensingSelector::of_nodes({1, 300});
  g.quorum = {SensingQuorum::Form::Clamped, 3};
  g.audience.fill(0xA1);
  g.interest_digest = filled_digest(0xB1);
  g.interval = WideDuration::from_secs(1);
  g.ttl = WideDuration::from_secs(30);
  return f;
}

TEST(SensingFrameCodec, GoldenBytes) {
  const Digest256 d = filled_digest(0xD4);
  struct Case {
    const char* name;
    SensingFrame frame;
    Bytes want;
  };
  const Case cases[] = {
      {"release without provider", SensingFrame::release_of(d, std::nullopt),
       frame_bytes({{0x02}, sized32(0xD4), {0x00}})},
      {"release with provider 300", SensingFrame::release_of(d, 300),
       frame_bytes({{0x02}, sized32(0xD4), {0x01, 0xAC, 0x02}})},
      {"provider registration", small_provider_registration(),
       frame_bytes({{0x01, 0xAC, 0x02},            // provider 300
               {0x01, 't'},                   // capability
               {0x04, 0x00, 0x00, 0x00, 0x00},  // empty constraints blob
               sized32(0xC1),
               {0x01, 0x01, 0x05},            // first bound 1 s 5 ns
               {0x00},                        // no second bound
               {0x02, 0x02, 0x01, 0xAC, 0x02},  // Nodes [1, 300]
               {0x01, 0x03},                  // quorum form 1, count 3
               {0x00},                        // kind
               sized32(0xA1), sized32(0xB1),
               {0x01, 0x00},                  // interval 1 s
               {0x1E, 0x00}})},               // ttl 30 s
  };
  // Checks both directions, since a round trip alone would also pass if encoder and decoder shared
  // the same mistake.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = c.frame.encode();
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, c.want);
    auto back = SensingFrame::decode(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.frame);
  }
  // 35 is one form byte, 33 bytes of length-prefixed digest and one byte for the absent provider.
  EXPECT_EQ(SensingFrame::release_of(d, std::nullopt).encode()->size(), 35u);
}

TEST(SensingFrameCodec, EveryFormRoundTrips) {
  SensingInterest interest;
  interest.capability = "room.temperature";
  interest.constraints.entries = {{"unit", "C"}};
  interest.second_bound = WideDuration{0, 7};
  // The é takes two bytes in UTF-8, so a tag length counted in characters instead of bytes would
  // break this round trip.
  interest.selector = SensingSelector::of_tags({{"floor", "2"}, {"wing", "é"}});
  interest.quorum = {SensingQuorum::Form::Exact, 2};
  interest.audience = org_audience(sample_cert().org_id).bytes;

  // 1500 ms is 1 s and 500,000,000 ns, which gives the interval a nonzero nanosecond part.
  SensingFrame consumer = SensingFrame::provider_registration(interest, 9, WideDuration::from_millis(1500),
                                                              WideDuration::from_secs(30));
  // There is no builder call for the consumer forms here, so a provider frame is converted: the
  // form changes, provider 9 is cleared and consumer 77 takes its place.
  consumer.form = SensingFrame::Form::CapabilityRegistration;
  consumer.registration.provider = 0;
  consumer.registration.consumer = 77;
  SensingFrame org_consumer = consumer;
  org_consumer.form = SensingFrame::Form::OrgCapabilityRegistration;
  org_consumer.registration.membership = sample_cert();
  SensingFrame keyed = SensingFrame::provider_registration(interest, 9, WideDuration::from_secs(1),
                                                           WideDuration::from_secs(30));
  keyed.registration.selector = SensingSelector::of_key(filled_digest(0x3C).bytes);
  keyed.registration.quorum = {SensingQuorum::Form::All, 0};

  // Four registration forms, plus a key selector with an All quorum. The release form is
  // round-tripped in GoldenBytes instead.
  const SensingFrame frames[] = {
      consumer,
      org_consumer,
      SensingFrame::provider_registration(interest, 9, WideDuration::from_secs(1),
                                          WideDuration::from_secs(30)),
      SensingFrame::provider_org_registration(interest, 9, WideDuration::from_secs(1),
                                              WideDuration::from_secs(30), sample_cert()),
      keyed,
  };
  for (const SensingFrame& f : frames) {
    SCOPED_TRACE(static_cast<int>(f.form));
    auto bytes = f.encode();
    ASSERT_TRUE(bytes.ok());
    auto back = SensingFrame::decode(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, f);
    // Decoding must use up the whole payload; a valid frame followed by a stray zero is refused.
    Bytes extra = *bytes;
    extra.push_back(0);
    EXPECT_FALSE(SensingFrame::decode(extra).ok()) << "one extra byte";
    if (f.is_org_bound()) {
      // The certificate travels last: 0x9C 0x01 then 156 bytes.
      ASSERT_GE(bytes->size(), 158u);
      // The length is a varint: 0x9C holds 28 plus the continue bit and 0x01 adds 128, making 156.
      // With its two length bytes the certificate fills the last 158 bytes.
      EXPECT_EQ((*bytes)[bytes->size() - 158], 0x9C);
      EXPECT_EQ((*bytes)[bytes->size() - 157], 0x01);
    }
  }
}

TEST(SensingFrameCodec, BuilderDigestsMatchTheInterest) {
  SensingInterest interest;
  interest.capability = "cpu";
  interest.constraints.entries = {{"core", "0"}};
  const SensingFrame f = SensingFrame::provider_registration(interest, 4, WideDuration::from_secs(2),
                                                             WideDuration::from_secs(30));
  EXPECT_EQ(f.form, SensingFrame::Form::ProviderRegistration);
  EXPECT_EQ(f.registration.provider, 4u);
  EXPECT_EQ(f.registration.constraints, interest.constraints.encode());
  EXPECT_EQ(f.registration.constraints_digest, interest.constraints.digest());
  EXPECT_EQ(f.registration.interest_digest, interest.digest());
  EXPECT_TRUE(f.is_provider_addressed());
  EXPECT_FALSE(f.is_org_bound());
}

TEST(SensingFrameCodec, RefusesMalformedPayloads) {
  // Base for the single-byte edits below, each of which breaks one field of a frame that is
  // otherwise valid.
  const Bytes registration = *small_provider_registration().encode();
  // Offsets: provider 0..2, capability 3..4, constraints 5..9, digest 10..42,
  // bounds 43..46, selector 47..51, quorum 52..53, kind 54.
  ASSERT_EQ(registration[54], 0x00);
  // Takes the payload by value, so each case edits its own copy and the edits do not add up.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto org = *SensingFrame::provider_org_registration(SensingInterest{}, 1, WideDuration{},
                                                      WideDuration{}, sample_cert())
                  .encode();
  // 155-byte certificate: length 0x9B 0x01 and one byte fewer.
  Bytes short_cert(org.begin(), org.end() - 1);
  short_cert[short_cert.size() - 156] = 0x9B;

  struct Case {
    const char* name;
    Bytes payload;
  };
  const Case cases[] = {
      {"empty", Bytes{}},
      {"form 5", Bytes{0x05}},
      {"kind 1", with(registration, 54, 0x01)},
      {"digest length 31", with(registration, 10, 31)},
      {"digest length 33", with(registration, 10, 33)},
      {"second bound tag 2", with(registration, 46, 0x02)},
      {"selector form 5", with(registration, 47, 0x05)},
      {"quorum form 4", with(registration, 52, 0x04)},
      {"capability not UTF-8", with(registration, 4, 0xFF)},
      {"certificate of 155 bytes", short_cert},
      {"truncated", Bytes(registration.begin(), registration.end() - 1)},
  };
  // Only the refusal is checked, not the error kind, so a case can pass for a reason other than
  // the one it is named after.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(SensingFrame::decode(c.payload).ok());
  }
  EXPECT_TRUE(SensingFrame::decode(org).ok());
}

TEST(SensingFrameCodec, SizeBoundIs4096Bytes) {
  SensingFrame f = small_provider_registration();
  // The base frame is 125 bytes, so the blob below is resized to 4096 - 125 + 4 - 1 = 3974 bytes.
  // Taking out the old 5 bytes and adding 2 + 3974 gives exactly 4096.
  const size_t base = f.encode()->size();
  // The constraints blob grows from 4 bytes (1-byte length) to a 2-byte length.
  f.registration.constraints.resize(4096 - base + 4 - 1);
  auto exact = f.encode();
  ASSERT_TRUE(exact.ok());
  ASSERT_EQ(exact->size(), 4096u);
  EXPECT_TRUE(SensingFrame::decode(*exact).ok());

  // A 3975-byte blob still has a 2-byte length, so the frame grows by exactly one byte. The
  // encoder fails and reports the size the frame would have had.
  f.registration.constraints.push_back(0);
  auto over = f.encode();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().len, 4097u);
  // The extra byte would also be refused as trailing data, so the error kind is checked to show
  // that the size limit is what refuses it.
  Bytes wire = *exact;
  wire.push_back(0);
  auto refused = SensingFrame::decode(wire);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, SensingDecodeError::Kind::TooLarge);
}

}  // namespace
}  // namespace zev
