/*
 * Seals a descriptor for one audience, lays the result out as a signed binary envelope, and
 * converts that to and from the event nodes pass on. Sealing pads, encrypts and then signs,
 * because the signature covers the ciphertext. A receiver decodes first and can then verify the
 * signature or open the ciphertext; each of these steps checks only its own layer. The envelope is
 * written and read back with the same literal offsets in two functions, which have to change
 * together.
 */
#include "core/org/scoped_announcement.h"

#include <algorithm>

#include "platform/ed25519.h"
#include "platform/le_codec.h"
#include "platform/random.h"
#include "platform/xchacha20poly1305.h"

namespace zev {

namespace {

constexpr std::string_view kNonceFatal =
    "FATAL: scoped-announcement nonce getrandom failure ({}); aborting to avoid nonce reuse";

// Rounds the 2-byte length plus n bytes up to whole 256-byte blocks: n = 0 and n = 254 both give
// 256, n = 255 gives 512.
size_t padded_size(size_t n) { return kScopedBlock * ((n + 2 + kScopedBlock - 1) / kScopedBlock); }

// The label in front keeps a provider's signature over other data from passing as one over an
// envelope.
Bytes signing_message(const Bytes& envelope) {
  Bytes m(kScopedSignatureLabel.begin(), kScopedSignatureLabel.end());
  m.insert(m.end(), envelope.begin(), envelope.end());
  return m;
}

}  // namespace

std::string ScopedAnnouncementError::message() const {
  switch (kind) {
    case Kind::DescriptorTooLarge:
      return "scoped-announcement descriptor is " + std::to_string(size) + " bytes, exceeds the " +
             std::to_string(limit) + "-byte maximum";
    case Kind::AeadOpen: return "scoped-announcement AEAD open failed";
    case Kind::Malformed: return "scoped-announcement encoding is malformed";
    case Kind::OuterSignature: return "scoped-announcement outer provider signature did not verify";
    case Kind::ZeroGrantId:
      return "a granted scoped announcement cannot use the reserved zero grant id (owner sentinel)";
    case Kind::PublicOnlyKeypair: return "scoped-announcement provider keypair cannot sign (public-only)";
  }
  return "scoped-announcement error";
}

// Binds these cleartext fields to the ciphertext, so sealing and opening must build identical
// bytes. The nonce enters the cipher as its own argument; provider_cert is left out and is covered
// by the outer signature alone.
ByteArray<144> ScopedAnnouncement::associated_data() const {
  ByteArray<144> ad{};
  std::copy(provider.bytes.begin(), provider.bytes.end(), ad.begin());
  std::copy(org.begin(), org.end(), ad.begin() + 32);
  std::copy(audience_handle.begin(), audience_handle.end(), ad.begin() + 64);
  std::copy(grant_id.begin(), grant_id.end(), ad.begin() + 96);
  le::store64(ad.data() + 128, announcement_version);
  le::store64(ad.data() + 136, expires_at);
  return ad;
}

Bytes ScopedEnvelope::encode(const ScopedAnnouncement& a) {
  Bytes out(kScopedEnvelopeFixed + a.ciphertext.size());
  uint8_t* p = out.data();
  p[0] = kScopedEnvelopeVersion;
  std::copy(a.provider.bytes.begin(), a.provider.bytes.end(), p + 1);
  std::copy(a.org.begin(), a.org.end(), p + 33);
  const auto cert = a.provider_cert.encode();
  std::copy(cert.begin(), cert.end(), p + 65);
  std::copy(a.audience_handle.begin(), a.audience_handle.end(), p + 221);
  std::copy(a.grant_id.begin(), a.grant_id.end(), p + 253);
  le::store64(p + 285, a.announcement_version);
  le::store64(p + 293, a.expires_at);
  std::copy(a.nonce.begin(), a.nonce.end(), p + 301);
  // The cast loses nothing for sealed values: 22 blocks plus the 16-byte tag are 5,648 bytes.
  le::store16(p + 325, static_cast<uint16_t>(a.ciphertext.size()));
  std::copy(a.ciphertext.begin(), a.ciphertext.end(), p + kScopedEnvelopeFixed);
  return out;
}

Bytes ScopedAnnouncement::signed_bytes() const {
  Bytes out = ScopedEnvelope::encode(*this);
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

Result<ScopedAnnouncement, ScopedAnnouncementError> ScopedAnnouncement::seal(
    const EntityKeypair& provider, const OrgId& org, const OrgMembershipCert& provider_cert,
    const ByteArray<32>& audience_handle, const ByteArray<32>& grant_id,
    std::span<const uint8_t, 32> audience_key, uint64_t announcement_version, uint64_t expires_at,
    ByteSpan descriptor) {
  ScopedAnnouncement a;
  a.provider = provider.entity_id();
  a.org = org;
  a.provider_cert = provider_cert;
  a.audience_handle = audience_handle;
  a.grant_id = grant_id;
  a.announcement_version = announcement_version;
  a.expires_at = expires_at;
  random_bytes(a.nonce, kNonceFatal);

  const size_t n = descriptor.size();
  const size_t blocks = (n + 2 + kScopedBlock - 1) / kScopedBlock;
  // The largest descriptor is 5,630 bytes, which with its length fills 22 blocks. One of 5,631
  // needs 23, and the error then reports the padded 5,888 bytes rather than the descriptor's own
  // size.
  if (blocks > kScopedMaxBlocks) {
    return err(ScopedAnnouncementError::too_large(blocks * kScopedBlock, kScopedPaddedLimit));
  }
  if (n > 65535) return err(ScopedAnnouncementError::too_large(n, 65535));

  {
    SecretBuffer padded(padded_size(n));
    // Only the first 2 + n bytes are written here, and open refuses a nonzero byte after them, so
    // the tail must already be zero.
    le::store16(padded.data(), static_cast<uint16_t>(n));
    std::copy(descriptor.begin(), descriptor.end(), padded.data() + 2);
    // The bound fields must all be set by now; one changed later would make open fail.
    const auto ad = a.associated_data();
    a.ciphertext = xchacha20poly1305_seal(audience_key, a.nonce, ad, padded.span());
  }

  // Signing comes last because the encoded envelope includes the nonce and the ciphertext.
  auto signature = provider.try_sign(signing_message(ScopedEnvelope::encode(a)));
  if (!signature.ok()) return err(ScopedAnnouncementError::of(ScopedAnnouncementError::Kind::PublicOnlyKeypair));
  a.signature = *signature;
  return a;
}

Result<Bytes, ScopedAnnouncementError> ScopedAnnouncement::open(
    std::span<const uint8_t, 32> audience_key) const {
  using Kind = ScopedAnnouncementError::Kind;
  // Keeps the tag subtractions below from wrapping around.
  if (ciphertext.size() < kScopedTagSize) return err(ScopedAnnouncementError::of(Kind::Malformed));
  if (ciphertext.size() > kScopedPaddedLimit + kScopedTagSize) {
    return err(ScopedAnnouncementError::too_large(ciphertext.size() - kScopedTagSize,
                                                  kScopedPaddedLimit));
  }
  const auto ad = associated_data();
  SecretBuffer plain(ciphertext.size() - kScopedTagSize);
  if (!xchacha20poly1305_open_into(audience_key, nonce, ad, ciphertext, plain.mutable_span())) {
    return err(ScopedAnnouncementError::of(Kind::AeadOpen));
  }
  const size_t len = plain.size();
  // A ciphertext of just the tag decrypts to nothing, so this also guards the 2-byte length read
  // that follows.
  if (len < kScopedBlock || len % kScopedBlock != 0) {
    return err(ScopedAnnouncementError::of(Kind::Malformed));
  }
  const size_t n = le::load16(plain.data());
  // Each descriptor has one accepted padded form: n = 100 inside 512 bytes is refused, since
  // padded_size(100) is 256.
  if (n + 2 > len || len != padded_size(n)) return err(ScopedAnnouncementError::of(Kind::Malformed));
  if (std::any_of(plain.data() + 2 + n, plain.data() + len, [](uint8_t b) { return b != 0; })) {
    return err(ScopedAnnouncementError::of(Kind::Malformed));
  }
  return Bytes(plain.data() + 2, plain.data() + 2 + n);
}

// Checks the envelope as encoded again from the fields, not the received bytes. The encoder writes
// a fixed version byte, so decoding has to refuse other versions. Expiry and the certificate are
// not looked at.
bool verify_outer_signature(const ScopedAnnouncement& a) {
  return ed25519_verify(a.provider.fixed_span(), signing_message(ScopedEnvelope::encode(a)),
                        a.signature)
      .ok();
}

// The hop byte stays outside the signed part, so a relay can raise it without invalidating the
// signature.
Bytes encode_scoped_event(uint8_t hop, const ScopedAnnouncement& a) {
  Bytes out{kScopedFrameVersion, hop};
  const Bytes signed_announcement = a.signed_bytes();
  out.insert(out.end(), signed_announcement.begin(), signed_announcement.end());
  return out;
}

std::optional<ScopedEvent> decode_scoped_event(ByteSpan event) {
  const size_t len = event.size();
  if (len < 3 || event[0] != kScopedFrameVersion) return std::nullopt;
  if (len < kScopedEventMin || len > kScopedEventMax) return std::nullopt;
  const uint8_t* e = event.data() + 2;
  if (e[0] != kScopedEnvelopeVersion) return std::nullopt;
  const size_t n = le::load16(e + 325);
  // The length field must match the event exactly: an event of 665 bytes needs n = 272, one padded
  // block plus the tag. This bounds the ciphertext copy below and leaves the last 64 bytes to the
  // signature.
  if (n < kScopedTagSize || n != len - kScopedEventMin) return std::nullopt;

  ScopedEvent out;
  // Taken as received; kScopedMaxHop is not applied here.
  out.hop = event[1];
  ScopedAnnouncement& a = out.announcement;
  std::copy_n(e + 1, 32, a.provider.bytes.begin());
  std::copy_n(e + 33, 32, a.org.begin());
  // The certificate is split by its record table, without checks.
  auto cert = OrgMembershipCert::decode(ByteSpan(e + 65, OrgMembershipCert::kSize));
  if (!cert.ok()) return std::nullopt;
  a.provider_cert = *cert;
  std::copy_n(e + 221, 32, a.audience_handle.begin());
  std::copy_n(e + 253, 32, a.grant_id.begin());
  a.announcement_version = le::load64(e + 285);
  a.expires_at = le::load64(e + 293);
  std::copy_n(e + 301, 24, a.nonce.begin());
  a.ciphertext.assign(e + kScopedEnvelopeFixed, e + kScopedEnvelopeFixed + n);
  std::copy_n(event.data() + len - 64, 64, a.signature.begin());
  return out;
}

}  // namespace zev
