// Keys and hand-made tokens for the token suites.
#pragma once

#include <cstdint>

#include "core/channels/token_chain.h"
#include "core/identity/entity.h"

namespace zev::testing {

inline constexpr uint64_t kTokenNow = 1'700'000'000;

// A full keypair from a seed of 32 bytes equal to `fill`.
EntityKeypair token_key(uint8_t fill);

// A token from `issuer` to `subject`, valid [kTokenNow - 100, kTokenNow + 3600), signed.
PermissionToken make_token(const EntityKeypair& issuer, const EntityId& subject,
                           ChannelHash channel, uint32_t rights, uint8_t depth);

}  // namespace zev::testing
