/*
 * Seals capability descriptors into scoped announcements and checks their byte layout, size
 * limits, tamper detection and agreement with a Python peer. The helpers build fixed keys, a
 * certificate and a descriptor, and sealing, event encoding, decoding, signature check and opening
 * then run in that order. Two separate checks guard an announcement: the AEAD, which needs the
 * audience key, and the outer signature, which does not. The tests alter bytes or fields between
 * these steps to show which check notices.
 */
#include "core/org/scoped_announcement.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/capabilities/capability_set.h"
#include "core/org/org_support.h"
#include "platform/hex.h"
#include "platform/le_codec.h"
#include "platform/xchacha20poly1305.h"

namespace zev {
namespace scoped_announcement_test {
namespace {

using testing::kOrgNow;
using Kind = ScopedAnnouncementError::Kind;

// Both seeds also go as numbers into the Python script of the last test, so a change here changes
// the peer's input too.
constexpr uint8_t kOrgSeed = 1;
constexpr uint8_t kProviderSeed = 5;

EntityKeypair provider_key(uint8_t seed = kProviderSeed) {
  ByteArray<32> s;
  s.fill(seed);
  return EntityKeypair::from_secret(s);
}

OrgMembershipCert provider_cert() {
  auto c = OrgMembershipCert::issue_at(testing::org_key(kOrgSeed), provider_key().entity_id(), 3,
                                       86400, kOrgNow);
  EXPECT_TRUE(c.ok());
  return *c;
}

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> b;
  b.fill(v);
  return b;
}

const ByteArray<32> kKey = filled(0x42);
const ByteArray<32> kHandle = filled(0x21);
const ByteArray<32> kGrant = filled(0x31);

Bytes descriptor_of(std::string_view tag) {
  CapabilitySet set;
  set.add_tag(tag);
  return set.encode_compact();
}

// Version 77 and expiry kOrgNow + 300 are read back at fixed offsets by the size test. Each call
// draws a fresh nonce, so two results for the same descriptor differ and must not be compared
// whole.
ScopedAnnouncement sealed(ByteSpan descriptor, const ByteArray<32>& grant = kGrant) {
  auto a = ScopedAnnouncement::seal(provider_key(), testing::org_key(kOrgSeed).org_id(),
                                    provider_cert(), kHandle, grant, kKey, 77, kOrgNow + 300,
                                    descriptor);
  EXPECT_TRUE(a.ok()) << a.error().message();
  return *a;
}

// What a receiver makes of an event: drop (shape), signature, or what
// opening gives (ok:<hex>, aead, malformed) — the peer's verdicts.
std::string verdict(ByteSpan event) {
  auto decoded = decode_scoped_event(event);
  if (!decoded) return "drop";
  // The signature is checked before opening, so a damaged ciphertext byte, which would break both,
  // is reported as "signature" and not "aead". The peer must use the same order for its verdicts
  // to match.
  if (!verify_outer_signature(decoded->announcement)) return "signature";
  auto opened = decoded->announcement.open(kKey);
  if (opened.ok()) return "ok:" + hex_encode(*opened);
  switch (opened.error().kind) {
    case Kind::AeadOpen: return "aead";
    case Kind::Malformed: return "malformed";
    case Kind::DescriptorTooLarge: return "too-large";
    default: return "?";
  }
}

TEST(ScopedAnnouncement, AnEmptyDescriptorSealsToTheTableSizes) {
  const ScopedAnnouncement a = sealed({});
  // The plaintext is a 2-byte length, the descriptor and zero padding up to a multiple of 256. An
  // empty descriptor therefore gives 256 bytes, and the 16-byte AEAD tag makes 272.
  EXPECT_EQ(a.ciphertext.size(), 272u);
  const Bytes envelope = ScopedEnvelope::encode(a);
  // The two-byte ciphertext length sits at offset 325, so the ciphertext starts at 327 and 327 +
  // 272 gives 599. Version and expiry are little-endian at 285 and 293, and the 24-byte nonce fits
  // between the expiry's end at 301 and the length.
  ASSERT_EQ(envelope.size(), 599u);
  EXPECT_EQ(envelope[0], 1);
  EXPECT_EQ(Bytes(envelope.begin() + 1, envelope.begin() + 33), Bytes(a.provider.bytes.begin(), a.provider.bytes.end()));
  EXPECT_EQ(le::load64(envelope.data() + 285), 77u);
  EXPECT_EQ(le::load64(envelope.data() + 293), kOrgNow + 300);
  EXPECT_EQ(le::load16(envelope.data() + 325), 272u);
  // The 64-byte signature follows the envelope: 599 + 64 = 663. The event then puts a frame
  // version and a hop count in front, giving 665.
  EXPECT_EQ(a.signed_bytes().size(), 663u);
  const Bytes event = encode_scoped_event(0, a);
  ASSERT_EQ(event.size(), 665u);

  auto decoded = decode_scoped_event(event);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->hop, 0);
  EXPECT_EQ(encode_scoped_event(0, decoded->announcement), event);
  EXPECT_TRUE(verify_outer_signature(decoded->announcement));
  auto opened = decoded->announcement.open(kKey);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
}

TEST(ScopedAnnouncement, DescriptorSizesUpToTwentyTwoBlocks) {
  struct Case {
    size_t size;
    bool seals;
    size_t ciphertext;
  };
  // The two length bytes count towards the blocks: 254 + 2 fills one block exactly, while 255 + 2
  // = 257 needs two, or 512 + 16 = 528 bytes. 5630 + 2 = 5632 is 22 full blocks. 70000 does not
  // fit a 16-bit length; cut to 16 bits it would read as 4464 and seem to fit, so the size has to
  // be refused before it is narrowed.
  const Case cases[] = {{0, true, 272}, {254, true, 272}, {255, true, 528}, {5630, true, 5648},
                        {5631, false, 0}, {70000, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes descriptor(c.size, 0xAB);
    auto a = ScopedAnnouncement::seal(provider_key(), testing::org_key(kOrgSeed).org_id(),
                                      provider_cert(), kHandle, kGrant, kKey, 1, 2, descriptor);
    ASSERT_EQ(a.ok(), c.seals);
    if (c.seals) {
      EXPECT_EQ(a->ciphertext.size(), c.ciphertext);
      EXPECT_EQ(*a->open(kKey), descriptor);
      EXPECT_LE(a->signed_bytes().size(), 6144u);
      continue;
    }
    EXPECT_EQ(a.error().kind, Kind::DescriptorTooLarge);
    // Out of 6144 signed bytes, 327 go to the envelope before the ciphertext, 64 to the signature
    // and 16 to the tag, which leaves 5737 for plaintext. 22 blocks (5632) fit, 23 (5888) do not.
    EXPECT_EQ(a.error().limit, 5737u);
  }
  auto too_large = ScopedAnnouncement::seal(provider_key(), OrgId{}, provider_cert(), kHandle, kGrant,
                                            kKey, 1, 2, Bytes(5631, 0));
  EXPECT_EQ(too_large.error().message(),
            "scoped-announcement descriptor is 5888 bytes, exceeds the 5737-byte maximum");
}

TEST(ScopedAnnouncement, SealRefusesAPublicOnlyKeypairAndNeverRepeatsANonce) {
  auto refused = ScopedAnnouncement::seal(EntityKeypair::from_public(provider_key().entity_id()),
                                          OrgId{}, provider_cert(), kHandle, kGrant, kKey, 1, 2, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::PublicOnlyKeypair);
  EXPECT_EQ(refused.error().message(), "scoped-announcement provider keypair cannot sign (public-only)");

  const Bytes d = descriptor_of("zrpc:echo");
  const ScopedAnnouncement a = sealed(d);
  const ScopedAnnouncement b = sealed(d);
  // Reusing a nonce under one key would make XChaCha20 produce the same keystream twice and reveal
  // the XOR of two descriptors, so identical input must still give a new nonce.
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
}

TEST(ScopedAnnouncement, EveryBoundFieldAndThePaddingAreChecked) {
  const Bytes d = descriptor_of("zrpc:echo");
  struct Case {
    const char* name;
    void (*mutate)(ScopedAnnouncement&);
    bool opens;
    bool signature_holds;
  };
  // The first eight changes alter the AEAD's associated data, nonce or ciphertext, so opening
  // fails. The certificate and signature lie outside the AEAD: opening still succeeds and only the
  // outer signature shows the change. A successful open therefore says nothing about the
  // certificate.
  const Case cases[] = {
      {"provider", [](ScopedAnnouncement& a) { a.provider.bytes[3] ^= 1; }, false, false},
      {"org", [](ScopedAnnouncement& a) { a.org[0] ^= 1; }, false, false},
      {"handle", [](ScopedAnnouncement& a) { a.audience_handle[31] ^= 1; }, false, false},
      {"grant id", [](ScopedAnnouncement& a) { a.grant_id[7] ^= 1; }, false, false},
      {"version", [](ScopedAnnouncement& a) { a.announcement_version += 1; }, false, false},
      {"expiry", [](ScopedAnnouncement& a) { a.expires_at -= 1; }, false, false},
      {"nonce", [](ScopedAnnouncement& a) { a.nonce[0] ^= 1; }, false, false},
      {"ciphertext", [](ScopedAnnouncement& a) { a.ciphertext[100] ^= 1; }, false, false},
      {"certificate", [](ScopedAnnouncement& a) { a.provider_cert.generation += 1; }, true, false},
      {"signature", [](ScopedAnnouncement& a) { a.signature[0] ^= 1; }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAnnouncement a = sealed(d);
    c.mutate(a);
    auto opened = a.open(kKey);
    EXPECT_EQ(opened.ok(), c.opens);
    if (!c.opens) {
      EXPECT_EQ(opened.error().kind, Kind::AeadOpen);
    }
    EXPECT_EQ(verify_outer_signature(a), c.signature_holds);
  }
  ScopedAnnouncement a = sealed(d);
  EXPECT_EQ(a.open(filled(0x43)).error().kind, Kind::AeadOpen);
  EXPECT_EQ(a.open(filled(0x43)).error().message(), "scoped-announcement AEAD open failed");

  // Plaintexts the sealer never makes, sealed with the right key and data.
  auto with_plain = [&](Bytes plain) {
    ScopedAnnouncement m = a;
    // Reusing the nonce and associated data of the original makes the AEAD pass, so what refuses
    // these plaintexts is the check of their contents. The signature no longer matches, but open
    // does not look at it.
    m.ciphertext = xchacha20poly1305_seal(kKey, m.nonce, m.associated_data(), plain);
    return m.open(kKey);
  };
  Bytes good(256, 0);
  le::store16(good.data(), static_cast<uint16_t>(d.size()));
  std::copy(d.begin(), d.end(), good.begin() + 2);
  EXPECT_TRUE(with_plain(good).ok());
  Bytes dirty = good;
  dirty[255] = 1;
  // 512 zero-padded bytes hold the same descriptor, yet one block would do; refusing this leaves a
  // descriptor just one valid padded form.
  Bytes extra = good;
  extra.resize(512, 0);
  Bytes overlong = good;
  // A length of 255 plus its own two bytes ends at 257, one past the 256-byte block.
  le::store16(overlong.data(), 255);
  struct Refusal {
    const char* name;
    Bytes plain;
    Kind kind;
  };
  const Refusal refusals[] = {
      {"non-zero padding", dirty, Kind::Malformed},
      {"a block too many", extra, Kind::Malformed},
      {"length beyond the block", overlong, Kind::Malformed},
      {"not a whole block", Bytes(good.begin(), good.begin() + 255), Kind::Malformed},
      {"twenty-three blocks", Bytes(23 * 256, 0), Kind::DescriptorTooLarge},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto opened = with_plain(r.plain);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind, r.kind);
  }
  // An all-zero plaintext this long would also count as having too many blocks, so the
  // DescriptorTooLarge result shows that the size limit is tested first.
  EXPECT_EQ(with_plain(Bytes(23 * 256, 0)).error().size, 23u * 256);
  ScopedAnnouncement short_ct = a;
  // 15 bytes cannot even hold the 16-byte tag, so this is a shape error and not a failed AEAD
  // open.
  short_ct.ciphertext.resize(15);
  EXPECT_EQ(short_ct.open(kKey).error().kind, Kind::Malformed);
}

TEST(ScopedAnnouncement, EventShapeTable) {
  const Bytes event = encode_scoped_event(3, sealed({}));
  struct Case {
    const char* name;
    Bytes bytes;
    bool decodes;
  };
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = event;
    b[at] = v;
    return b;
  };
  Bytes longer = event;
  longer.push_back(0);
  Bytes n15 = event;
  // Event offset 327 is envelope offset 325 behind the two frame bytes. The value 15 is one less
  // than the tag needs.
  le::store16(n15.data() + 327, 15);
  // The fixed parts alone take 2 + 327 + 64 = 393 bytes, and the largest event takes 2 + 6144 =
  // 6146, so these two sizes lie one byte outside either end.
  Bytes tiny(392, 1);
  Bytes huge(6147, 1);
  const Case cases[] = {
      {"as sealed", event, true},
      {"frame version 2", with(0, 2), false},
      {"envelope version 0", with(2, 0), false},
      {"a byte more than n accounts for", longer, false},
      {"a byte less", Bytes(event.begin(), event.end() - 1), false},
      {"n = 15", n15, false},
      {"392 bytes", tiny, false},
      {"6,147 bytes", huge, false},
      {"two bytes", Bytes{1, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_scoped_event(c.bytes).has_value(), c.decodes);
  }
  EXPECT_EQ(decode_scoped_event(event)->hop, 3);
}

TEST(ScopedAnnouncement, AgreesWithPythonPeer) {
  if (!testing::have_org_peer()) {
    GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing (scripts/setup)";
  }
  const Bytes d = descriptor_of("zrpc:echo");
  const Bytes ours = encode_scoped_event(0, sealed(d));
  // The nonce is handed to the peer instead of being drawn there, so it can be compared after
  // decoding.
  const ByteArray<24> nonce = [] {
    ByteArray<24> n;
    n.fill(0x5A);
    return n;
  }();
  auto lines = testing::run_org_peer(
      "import scoped_peer as sp\n"
      "key = " + testing::py_bytes(kKey) + "\n"
      "ours = " + testing::py_bytes(ours) + "\n"
      "print(sp.verdict(ours, key))\n"
      "print(sp.flip_verdicts(ours, key))\n"
      "cert = ours[2 + 65:2 + 221]\n"
      "print(sp.seal(" + std::to_string(kProviderSeed) + ", op.pub(" + std::to_string(kOrgSeed) +
      "), cert, " + testing::py_bytes(kHandle) + ", bytes(32), key, 9, " +
      std::to_string(kOrgNow + 60) + ", " + testing::py_bytes(d) + ", " + testing::py_bytes(nonce) +
      ", 4).hex())\n"
      "print(len(sp.seal(1, bytes(32), cert, bytes(32), bytes(32), key, 0, 0, b'', bytes(24))))\n");
  // One line for each print in the script, in order: verdict, flip verdicts, the peer's event in
  // hex, and the length of its empty-descriptor event.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ok:" + hex_encode(d));

  // Every flipped byte gives the same verdict on both sides: only the hop
  // count is outside the signature.
  std::string mine;
  Bytes m = ours;
  for (size_t i = 0; i < m.size(); ++i) {
    // Flipping the top bit and flipping it again below restores the byte, so each round differs
    // from the sealed event in one place.
    m[i] ^= 0x80;
    if (i) mine += ' ';
    mine += verdict(m);
    m[i] ^= 0x80;
  }
  EXPECT_EQ(lines[1], mine);
  std::istringstream verdicts(lines[1]);
  size_t i = 0;
  for (std::string v; verdicts >> v; ++i) {
    // Byte 1 is the hop count: 0 becomes 128, which still decodes, and neither signature nor AEAD
    // covers it, so relays can change it without the provider's key.
    if (i == 1) {
      EXPECT_EQ(v, "ok:" + hex_encode(d));
    } else {
      EXPECT_TRUE(v == "drop" || v == "signature") << "byte " << i << ": " << v;
    }
  }
  EXPECT_EQ(i, ours.size());

  // The peer's own event: decoded, verified and opened here, and re-encoded
  // to the same bytes.
  auto theirs = hex_decode(lines[2]);
  ASSERT_TRUE(theirs.ok());
  auto decoded = decode_scoped_event(*theirs);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->hop, 4);
  // The script passes 32 zero bytes as grant id, and that is what marks the owner audience.
  EXPECT_TRUE(decoded->announcement.owner_audience());
  EXPECT_EQ(decoded->announcement.nonce, nonce);
  EXPECT_EQ(decoded->announcement.announcement_version, 9u);
  EXPECT_TRUE(verify_outer_signature(decoded->announcement));
  EXPECT_EQ(*decoded->announcement.open(kKey), d);
  EXPECT_EQ(encode_scoped_event(4, decoded->announcement), *theirs);
  // The peer's empty descriptor must give the same 665 bytes as the size test above.
  EXPECT_EQ(lines[3], "665");
}

}  // namespace
}  // namespace scoped_announcement_test
}  // namespace zev
