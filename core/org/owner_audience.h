// The org's owner audience: the key every member opens, and is found in,
// the org's private announcements with. Stored as `owner-audience.key`.
#pragma once

#include <cstdint>

#include "core/org/node_authority_error.h"
#include "core/org/org_keypair.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"

namespace zev {

// offset size field
//      0    1 format, always 2
//      1   32 org id
//     33   32 audience handle (public)
//     65   32 audience key (secret)
struct OwnerAudienceCredential {
  static constexpr size_t kSize = 97;
  static constexpr uint8_t kFormat = 2;

  OrgId org{};
  ByteArray<32> audience_handle{};
  SecretBytes<32> audience_key;

  // A fresh handle and key from the OS random source; a failing source aborts.
  static OwnerAudienceCredential generate(const OrgId& org);
  // FileCorrupt for a length other than 97, UnsupportedVersion for a format
  // byte other than 2 (both naming "owner-audience.key").
  static Result<OwnerAudienceCredential, NodeAuthorityError> decode(ByteSpan bytes);
  // The 97 file bytes, in wiped memory.
  SecretBytes<kSize> encode() const;

  OwnerAudienceCredential clone() const;
};

}  // namespace zev
