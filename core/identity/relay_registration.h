// The signed transcript a node presents when it registers with a blind relay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr std::string_view kRelayRegisterLabel = "zev-edev blind relay register v1";
inline constexpr size_t kRelayCookieSize = 16;
inline constexpr size_t kRelayAddressFormSize = 18;
inline constexpr size_t kRelayTranscriptSize =
    32 + kRelayCookieSize + kRelayAddressFormSize + kEntityIdSize;  // 98

using RelayCookie = ByteArray<kRelayCookieSize>;
using RelayAddressForm = ByteArray<kRelayAddressFormSize>;

// 16-byte IPv6 address (an IPv4 address in its IPv4-mapped form) then the
// port big-endian. `ip` is 4 or 16 bytes; another size is a programming error.
RelayAddressForm relay_address_form(ByteSpan ip, uint16_t port);

ByteArray<kRelayTranscriptSize> relay_registration_transcript(const RelayCookie& cookie,
                                                              const RelayAddressForm& address,
                                                              const EntityId& client);

struct RelayRegistration {
  RelayCookie cookie{};
  EntityId client;
  Signature signature{};
};

// Signs with the node's full keypair (a public-only keypair aborts, as sign does).
RelayRegistration sign_relay_registration(const EntityKeypair& client, const RelayCookie& cookie,
                                          const RelayAddressForm& address);

// The relay's side: rebuilds the transcript for the address it saw.
Status<EntityError> verify_relay_registration(const RelayRegistration& reg,
                                              const RelayAddressForm& address);

}  // namespace zev
