#include "core/zori/inbound/relay_unwrap.h"

#include <cstring>

namespace zev {

std::optional<RoutableDatagram> unwrap_relay_datagram(SharedBytes datagram, PeerAddr source,
                                                      const RelayRegistry& relays) {
  if (source.is_relayed()) return RoutableDatagram{std::move(datagram), std::move(source)};
  const SocketAddr& from = source.socket_addr();
  auto inbox = relays.get(from);
  if (!inbox || !*inbox) return RoutableDatagram{std::move(datagram), std::move(source)};

  if (auto channel = relay_data_channel(datagram.span())) {
    return RoutableDatagram{
        datagram.slice(kRelayDataHeaderSize, datagram.size() - kRelayDataHeaderSize),
        PeerAddr::relayed(from, *channel)};
  }
  auto type = classify_blind_relay_message(datagram.span());
  if (!type) return std::nullopt;
  if (*type == BlindRelayType::IncomingOpen) {
    ByteArray<kRelayIncomingOpenIdSize> id;
    std::memcpy(id.data(), datagram.data() + kRelayIncomingOpenIdOffset, id.size());
    (*inbox)->offer_incoming_open(id);
  } else {
    (*inbox)->offer_control(*type, datagram.span());
  }
  return std::nullopt;
}

}  // namespace zev
