// The signed transcript a node presents when it registers with a blind relay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/socket_addr.h"

namespace zev {

inline constexpr std::string_view kRelayRegisterLabel = "zev-edev blind relay register v1";
inline constexpr size_t kRelayCookieSize = 16;
inline constexpr size_t kRelayAddressFormSize = 18;
inline constexpr size_t kRelayTranscriptSize =
    32 + kRelayCookieSize + kRelayAddressFormSize + kEntityIdSize;  // 98

using RelayCookie = ByteArray<kRelayCookieSize>;
using RelayAddressForm = ByteArray<kRelayAddressFormSize>;

// The address as the relay saw it; flow information and scope id are left out.
//   offset  size  field
//   0       16    IPv6 address; an IPv4 address as ::ffff:a.b.c.d
//   16      2     port, big-endian
RelayAddressForm relay_address_form(const SocketAddr& addr);

//   offset  size  field
//   0       32    kRelayRegisterLabel
//   32      16    cookie issued by the relay
//   48      18    relay address form
//   66      32    client EntityId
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
