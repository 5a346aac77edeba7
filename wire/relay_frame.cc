#include "wire/relay_frame.h"

#include "platform/le_codec.h"

namespace zev {

Bytes wrap_relay_datagram(uint32_t channel, ByteSpan datagram) {
  Bytes out;
  out.reserve(kRelayDataHeaderSize + datagram.size());
  LeWriter w(out);
  w.write_u8(static_cast<uint8_t>(BlindRelayType::Data));
  w.write_u32_be(channel);
  w.write_fixed(datagram);
  return out;
}

std::optional<uint32_t> relay_data_channel(ByteSpan frame) {
  LeReader r(frame);
  auto type = r.read_u8("type");
  if (!type.ok() || *type != static_cast<uint8_t>(BlindRelayType::Data)) return std::nullopt;
  auto channel = r.read_u32_be("channel");
  if (!channel.ok()) return std::nullopt;
  return *channel;
}

std::optional<BlindRelayType> classify_blind_relay_message(ByteSpan d) {
  if (d.empty()) return std::nullopt;
  size_t want = 0;
  switch (static_cast<BlindRelayType>(d[0])) {
    case BlindRelayType::Hello: want = kRelayHelloSize; break;
    case BlindRelayType::Challenge: want = kRelayChallengeSize; break;
    case BlindRelayType::Register: want = kRelayRegisterSize; break;
    case BlindRelayType::Registered: want = kRelayRegisteredSize; break;
    case BlindRelayType::Open: want = kRelayOpenSize; break;
    case BlindRelayType::Opened: want = kRelayOpenedSize; break;
    case BlindRelayType::Error: want = kRelayErrorSize; break;
    case BlindRelayType::IncomingOpen: want = kRelayIncomingOpenSize; break;
    case BlindRelayType::Data:
      if (d.size() < kRelayDataHeaderSize) return std::nullopt;
      return BlindRelayType::Data;
    default: return std::nullopt;
  }
  if (d.size() != want) return std::nullopt;
  return static_cast<BlindRelayType>(d[0]);
}

}  // namespace zev
