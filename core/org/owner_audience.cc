/*
 * Creates, stores and copies the owner audience credential. encode() and decode() share one fixed
 * layout, so a change to an offset in one must be made in the other.
 */
#include "core/org/owner_audience.h"

#include <cstring>

#include "platform/random.h"

namespace zev {

OwnerAudienceCredential OwnerAudienceCredential::generate(const OrgId& org) {
  // One draw supplies both halves: the first 32 bytes become the public handle, the last 32 the
  // secret key. The buffer is a SecretBytes because it holds the key too.
  SecretBytes<64> drawn;
  random_bytes(drawn.mutable_span(), "FATAL: OwnerAudienceCredential getrandom failure ({}); "
                                     "aborting to avoid predictable audience key");
  OwnerAudienceCredential c;
  c.org = org;
  std::memcpy(c.audience_handle.data(), drawn.data(), 32);
  std::memcpy(c.audience_key.data(), drawn.data() + 32, 32);
  return c;
}

Result<OwnerAudienceCredential, NodeAuthorityError> OwnerAudienceCredential::decode(
    ByteSpan bytes) {
  // The length is checked before anything is read, so the format byte exists and the three copies,
  // which end at byte 97, stay inside the input.
  if (bytes.size() != kSize) {
    return err(NodeAuthorityError::at_path(
        NodeAuthorityError::Kind::FileCorrupt, "owner-audience.key",
        "expected exactly 97 bytes, found " + std::to_string(bytes.size())));
  }
  if (bytes[0] != kFormat) {
    return err(NodeAuthorityError::unsupported_version("owner-audience.key", bytes[0]));
  }
  OwnerAudienceCredential c;
  std::memcpy(c.org.data(), bytes.data() + 1, 32);
  std::memcpy(c.audience_handle.data(), bytes.data() + 33, 32);
  std::memcpy(c.audience_key.data(), bytes.data() + 65, 32);
  return c;
}

SecretBytes<OwnerAudienceCredential::kSize> OwnerAudienceCredential::encode() const {
  SecretBytes<kSize> out;
  out[0] = kFormat;
  std::memcpy(out.data() + 1, org.data(), 32);
  std::memcpy(out.data() + 33, audience_handle.data(), 32);
  std::memcpy(out.data() + 65, audience_key.data(), 32);
  return out;
}

OwnerAudienceCredential OwnerAudienceCredential::clone() const {
  OwnerAudienceCredential c;
  c.org = org;
  c.audience_handle = audience_handle;
  // The secret is duplicated through its own clone(), which keeps each copy of it explicit.
  c.audience_key = audience_key.clone();
  return c;
}

}  // namespace zev
