// The org membership certificate in its 156-byte form. Decoding checks
// nothing but the length; verification belongs to the org authority.
#pragma once

#include <cstdint>
#include <string>

#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

// offset size field (little-endian)
//      0   32 org id (the org's Ed25519 public key)
//     32   32 member entity id
//     64    8 not_before (Unix seconds)
//     72    8 not_after (Unix seconds)
//     80    4 generation
//     84    8 nonce
//     92   64 signature over "zez-org-cert-v1" || bytes 0..92
struct OrgMembershipCert {
  static constexpr size_t kSize = 156;

  ByteArray<32> org_id{};
  ByteArray<32> member_entity_id{};
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint32_t generation = 0;
  ByteArray<8> nonce{};
  ByteArray<64> signature{};

  ByteArray<kSize> encode() const;
  // "invalid wire format" for any length but 156.
  static Result<OrgMembershipCert, std::string> decode(ByteSpan bytes);

  friend bool operator==(const OrgMembershipCert&, const OrgMembershipCert&) = default;
};

}  // namespace zev
