/*
 * Signs and checks relay registrations; signer and verifier each rebuild the message from cookie,
 * observed address and client id.
 */
#include "core/identity/relay_registration.h"

namespace zev {

RelayRegistration sign_relay_registration(const EntityKeypair& client, const RelayCookie& cookie,
                                          const SocketAddr& observed) {
  RelayRegistration reg;
  reg.cookie = cookie;
  reg.client = client.entity_id();
  // reg.client must be set before this line, because its bytes go into the signed message.
  reg.signature = client.sign(registration_signing_message(cookie, observed, reg.client.bytes));
  return reg;
}

Status<EntityError> verify_relay_registration(const RelayRegistration& reg,
                                              const SocketAddr& observed) {
  return reg.client.verify(registration_signing_message(reg.cookie, observed, reg.client.bytes),
                           reg.signature);
}

}  // namespace zev
