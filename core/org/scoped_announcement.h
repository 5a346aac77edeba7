// Org-scoped announcements: a capability set sealed for one audience (the
// node's own org, or the consumer org of a discoverable grant) inside an
// envelope the providing node signs. Any node can check who sent one and
// relay it; only holders of the audience key learn what it offers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/capabilities/org_membership_cert.h"
#include "core/identity/entity.h"
#include "core/org/org_keypair.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr std::string_view kScopedSignatureLabel = "mzn-qwx-bgwcpo-rjd-i5";
inline constexpr uint8_t kScopedEnvelopeVersion = 1;
inline constexpr uint8_t kScopedFrameVersion = 1;
inline constexpr size_t kScopedBlock = 256;
inline constexpr size_t kScopedMaxBlocks = 22;
// The padded plaintext's limit: with the envelope, the tag and the
// signature a signed announcement stays within 6,144 bytes.
inline constexpr size_t kScopedPaddedLimit = 5737;
inline constexpr size_t kScopedTagSize = 16;
inline constexpr size_t kScopedEnvelopeFixed = 327;  // the envelope without its ciphertext
inline constexpr size_t kScopedEventMin = 2 + kScopedEnvelopeFixed + 64;  // 393
inline constexpr size_t kScopedEventMax = 6146;
// The hop count a relayed event may carry before it is no longer passed on.
inline constexpr uint8_t kScopedMaxHop = 15;

struct ScopedAnnouncementError {
  enum class Kind : uint8_t {
    DescriptorTooLarge = 0,
    AeadOpen = 1,
    Malformed = 2,
    OuterSignature = 3,
    ZeroGrantId = 4,
    PublicOnlyKeypair = 5,
  };
  Kind kind = Kind::Malformed;
  uint64_t size = 0;   // DescriptorTooLarge
  uint64_t limit = 0;  // DescriptorTooLarge

  static ScopedAnnouncementError of(Kind k) { return {k, 0, 0}; }
  static ScopedAnnouncementError too_large(uint64_t size, uint64_t limit) {
    return {Kind::DescriptorTooLarge, size, limit};
  }
  std::string message() const;
  friend bool operator==(const ScopedAnnouncementError&, const ScopedAnnouncementError&) = default;
};

// The sealed value. Envelope (ScopedEnvelope::encode), little-endian:
// offset size field
//      0    1 envelope version, always 1
//      1   32 provider: the sending node's entity key
//     33   32 org: the provider's org id
//     65  156 provider_cert (OrgMembershipCert record)
//    221   32 audience_handle
//    253   32 grant_id (all zero for the owner audience)
//    285    8 announcement_version
//    293    8 expires_at (unix seconds)
//    301   24 nonce
//    325    2 ciphertext length n
//    327    n ciphertext: XChaCha20-Poly1305 of the padded descriptor
// The signed announcement is the envelope followed by the 64-byte Ed25519
// signature of the provider over the label and the envelope.
struct ScopedAnnouncement {
  EntityId provider;
  OrgId org{};
  OrgMembershipCert provider_cert;
  ByteArray<32> audience_handle{};
  ByteArray<32> grant_id{};
  uint64_t announcement_version = 0;
  uint64_t expires_at = 0;
  ByteArray<24> nonce{};
  Bytes ciphertext;
  ByteArray<64> signature{};

  // Pads the descriptor (u16 length, bytes, zeros up to whole 256-byte
  // blocks), encrypts it under the audience key with a fresh nonce (a
  // failing random source aborts the process) and signs the envelope.
  static Result<ScopedAnnouncement, ScopedAnnouncementError> seal(
      const EntityKeypair& provider, const OrgId& org, const OrgMembershipCert& provider_cert,
      const ByteArray<32>& audience_handle, const ByteArray<32>& grant_id,
      std::span<const uint8_t, 32> audience_key, uint64_t announcement_version,
      uint64_t expires_at, ByteSpan descriptor);

  // The descriptor, or AeadOpen for a wrong key or any changed bound field,
  // Malformed for padding that is not the least, all-zero one.
  Result<Bytes, ScopedAnnouncementError> open(std::span<const uint8_t, 32> audience_key) const;

  // offset size field: provider 32, org 32, audience_handle 32, grant_id
  // 32, announcement_version 8, expires_at 8 (144 bytes, little-endian).
  ByteArray<144> associated_data() const;
  // The envelope followed by the signature.
  Bytes signed_bytes() const;
  bool owner_audience() const { return grant_id == ByteArray<32>{}; }
};

struct ScopedEnvelope {
  // The 327 + n envelope bytes, without the signature.
  static Bytes encode(const ScopedAnnouncement& a);
};

// Ed25519 over the label and the envelope, with the provider as the key
// (which must be a valid point).
bool verify_outer_signature(const ScopedAnnouncement& a);

// One 0x0C04 event:
// offset size field
//      0    1 frame version, always 1
//      1    1 hop count: 0 from the provider, +1 at each relay (not signed)
//      2  391+n signed announcement
struct ScopedEvent {
  uint8_t hop = 0;
  ScopedAnnouncement announcement;
};
Bytes encode_scoped_event(uint8_t hop, const ScopedAnnouncement& a);
// The event's shape: 393 to 6,146 bytes, both versions 1, a ciphertext
// length of at least 16 that accounts for every byte. The signature is not
// checked here.
std::optional<ScopedEvent> decode_scoped_event(ByteSpan event);

}  // namespace zev
