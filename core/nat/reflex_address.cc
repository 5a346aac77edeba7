/*
 * Converts a socket address to and from its fixed 19-byte wire form.
 */
#include "core/nat/reflex_address.h"

#include <algorithm>

#include "platform/le_codec.h"

namespace zev {

ByteArray<kReflexAddressSize> encode_reflex_address(const SocketAddr& a) {
  // Zeroed first, so the bytes after an IPv4 address go out as 0: address 1, 2, 3, 4 with port
  // 4660 becomes 4, 1, 2, 3, 4, twelve zeros, 0x12, 0x34.
  ByteArray<kReflexAddressSize> out{};
  if (a.is_v6()) {
    out[0] = 6;
    std::copy(a.ip.begin(), a.ip.end(), out.begin() + 1);
  } else {
    out[0] = 4;
    std::copy(a.ip.begin(), a.ip.begin() + 4, out.begin() + 1);
  }
  be::store16(out.data() + 17, a.port);
  return out;
}

std::optional<SocketAddr> decode_reflex_address(ByteSpan b) {
  if (b.size() != kReflexAddressSize) return std::nullopt;
  const uint16_t port = be::load16(b.data() + 17);
  if (b[0] == 4) return SocketAddr::v4({b[1], b[2], b[3], b[4]}, port);
  if (b[0] == 6) {
    std::array<uint8_t, 16> ip{};
    std::copy(b.begin() + 1, b.begin() + 17, ip.begin());
    return SocketAddr::v6(ip, port);
  }
  return std::nullopt;
}

}  // namespace zev
