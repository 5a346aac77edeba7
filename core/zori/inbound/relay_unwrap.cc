/*
 * Sorts a datagram by its source address: one from a registered relay is stripped of its wrapper
 * for routing or ends in that relay's inbox, and the rest passes through.
 */
#include "core/zori/inbound/relay_unwrap.h"


namespace zev {

std::optional<RoutableDatagram> unwrap_relay_datagram(SharedBytes datagram, PeerAddr source,
                                                      const RelayRegistry& relays) {
  // An already relayed source skips the registry, so a datagram is unwrapped at most once.
  if (source.is_relayed()) return RoutableDatagram{std::move(datagram), std::move(source)};
  const SocketAddr& from = source.socket_addr();
  auto inbox = relays.get(from);
  if (!inbox || !*inbox) return RoutableDatagram{std::move(datagram), std::move(source)};

  // A 105-byte Data frame becomes a 100-byte slice starting at byte 5.
  if (auto channel = relay_data_channel(datagram.span())) {
    return RoutableDatagram{
        datagram.slice(kRelayDataHeaderSize, datagram.size() - kRelayDataHeaderSize),
        PeerAddr::relayed(from, *channel)};
  }
  auto message = BlindRelayMessage::decode(datagram.span());
  if (!message) return std::nullopt;
  if (const auto* offer = std::get_if<BlindRelayMessage::SpliceOffer>(&message->body)) {
    (*inbox)->offer_splice_token(offer->token);
  } else {
    (*inbox)->offer_message(std::move(*message));
  }
  return std::nullopt;
}

}  // namespace zev
