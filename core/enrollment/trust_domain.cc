/*
 * Derives a 16-byte trust-domain id by hashing the PSK under a fixed context and keeping half of
 * the hash.
 */
#include "core/enrollment/trust_domain.h"

#include <algorithm>

#include "platform/blake3.h"
#include "platform/secure_bytes.h"

namespace zev {

ByteArray<16> bootstrap_trust_domain_digest(std::span<const uint8_t, 32> psk) {
  ByteArray<32> full = blake3_derive_key(kTrustDomainContext, psk);
  ByteArray<16> id{};
  std::copy_n(full.begin(), id.size(), id.begin());
  // The half that is not returned also comes from the PSK, so the whole hash is wiped.
  secure_wipe(full.data(), full.size());
  return id;
}

}  // namespace zev
