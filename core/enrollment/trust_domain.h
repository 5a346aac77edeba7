// The trust-domain id: which mesh (by its PSK) an invite, receipt, bundle or
// bootstrap credential belongs to, without revealing the PSK.
#pragma once

#include <span>
#include <string_view>

#include "platform/bytes.h"

namespace zev {

inline constexpr std::string_view kTrustDomainContext =
    "zev-edev browser bootstrap trust-domain v1";

// The first 16 bytes of BLAKE3 derive-key over the 32-byte PSK.
ByteArray<16> bootstrap_trust_domain_digest(std::span<const uint8_t, 32> psk);

}  // namespace zev
