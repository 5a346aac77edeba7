// The signature a node presents when it registers with a blind relay, over
// the relay's registration signing message (wire/relay_frame.h).
#pragma once

#include "core/identity/entity.h"
#include "platform/result.h"
#include "platform/socket_addr.h"
#include "wire/relay_frame.h"

namespace zev {

struct RelayRegistration {
  RelayCookie cookie{};
  EntityId client;
  Signature signature{};
};

// Signs for the address the relay reported in its Challenge, with the node's
// full keypair (a public-only keypair aborts, as sign does).
RelayRegistration sign_relay_registration(const EntityKeypair& client, const RelayCookie& cookie,
                                          const SocketAddr& observed);

// The relay's side: rebuilds the signed message for the address it saw.
Status<EntityError> verify_relay_registration(const RelayRegistration& reg,
                                              const SocketAddr& observed);

}  // namespace zev
