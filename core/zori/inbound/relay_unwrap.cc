#include "core/zori/inbound/relay_unwrap.h"

#include <cstring>

namespace zev {

std::optional<BlindRelayType> classify_blind_relay_message(ByteSpan d) {
  if (d.empty()) return std::nullopt;
  size_t want = 0;
  switch (d[0]) {
    case 1: want = 65; break;
    case 2: want = 35; break;
    case 3: want = 113; break;
    case 4: want = 19; break;
    case 5: want = 33; break;
    case 6: want = 21; break;
    case 7: want = 2; break;
    case 8: want = 17; break;
    case 16:
      if (d.size() < kRelayDataPrefixSize) return std::nullopt;
      return BlindRelayType::Data;
    default: return std::nullopt;
  }
  if (d.size() != want) return std::nullopt;
  return static_cast<BlindRelayType>(d[0]);
}

std::optional<RoutableDatagram> unwrap_relay_datagram(SharedBytes datagram, PeerAddr source,
                                                      const RelayRegistry& relays) {
  if (source.is_relayed()) return RoutableDatagram{std::move(datagram), std::move(source)};
  const InetAddr& from = source.socket_addr();
  auto inbox = relays.get(from);
  if (!inbox || !*inbox) return RoutableDatagram{std::move(datagram), std::move(source)};

  if (datagram.size() >= kRelayDataPrefixSize && datagram[0] == 16) {
    const uint8_t* p = datagram.data();
    uint32_t channel = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
    return RoutableDatagram{
        datagram.slice(kRelayDataPrefixSize, datagram.size() - kRelayDataPrefixSize),
        PeerAddr::relayed(from, channel)};
  }
  auto type = classify_blind_relay_message(datagram);
  if (!type) return std::nullopt;
  if (*type == BlindRelayType::IncomingOpen) {
    ByteArray<16> id;
    std::memcpy(id.data(), datagram.data() + 1, 16);
    (*inbox)->offer_incoming_open(id);
  } else {
    (*inbox)->offer_control(*type, datagram);
  }
  return std::nullopt;
}

}  // namespace zev
