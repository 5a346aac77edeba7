#include "core/channels/channel_guard.h"

#include "platform/le_codec.h"
#include "platform/xxh3.h"

namespace zev {

GuardProbes guard_probes(uint64_t node, ChannelHash hash) {
  uint8_t buf[17];
  le::store64(buf, node);
  le::store64(buf + 8, hash.value);
  buf[16] = 0x01;
  uint64_t k = xxh3_64(ByteSpan(buf, sizeof buf), 0);
  return GuardProbes{static_cast<uint16_t>(k & 0x7FFF), static_cast<uint16_t>((k >> 15) & 0x7FFF)};
}

}  // namespace zev
