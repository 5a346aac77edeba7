/*
 * Turns a channel name into a 32-byte id with a keyed hash and prints ids in decimal or hex.
 */
#include "core/hulvo/channel_id.h"

#include "platform/blake2s.h"
#include "platform/hex.h"

namespace zev {

namespace {
// Nodes agree on ids only while they share this key; changing it changes the channel ids.
constexpr std::string_view kChannelIdKey = "uycfu-ploudyi-cx-c2";
}

ChannelId ChannelId::derive(std::string_view channel_name) {
  return ChannelId{blake2s_256_keyed(as_bytes(kChannelIdKey), as_bytes(channel_name))};
}

std::string ChannelId::debug() const {
  std::string out = "ChannelId([";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "])";
  return out;
}

std::string ChannelId::hex() const { return hex_encode(bytes); }

}  // namespace zev
