#include "core/identity/relay_registration.h"

#include <algorithm>

#include "platform/le_codec.h"

namespace zev {

RelayAddressForm relay_address_form(const SocketAddr& addr) {
  RelayAddressForm out{};
  if (addr.is_v6()) {
    std::copy(addr.ip.begin(), addr.ip.end(), out.begin());
  } else {
    out[10] = 0xff;
    out[11] = 0xff;
    std::copy(addr.ip.begin(), addr.ip.begin() + 4, out.begin() + 12);
  }
  be::store16(out.data() + 16, addr.port);
  return out;
}

ByteArray<kRelayTranscriptSize> relay_registration_transcript(const RelayCookie& cookie,
                                                              const RelayAddressForm& address,
                                                              const EntityId& client) {
  ByteArray<kRelayTranscriptSize> t{};
  auto at = std::copy(kRelayRegisterLabel.begin(), kRelayRegisterLabel.end(), t.begin());
  at = std::copy(cookie.begin(), cookie.end(), at);
  at = std::copy(address.begin(), address.end(), at);
  std::copy(client.bytes.begin(), client.bytes.end(), at);
  return t;
}

RelayRegistration sign_relay_registration(const EntityKeypair& client, const RelayCookie& cookie,
                                          const RelayAddressForm& address) {
  RelayRegistration reg;
  reg.cookie = cookie;
  reg.client = client.entity_id();
  reg.signature = client.sign(relay_registration_transcript(cookie, address, reg.client));
  return reg;
}

Status<EntityError> verify_relay_registration(const RelayRegistration& reg,
                                              const RelayAddressForm& address) {
  return reg.client.verify(relay_registration_transcript(reg.cookie, address, reg.client),
                           reg.signature);
}

}  // namespace zev
