// A socket address as the reflex and rendezvous messages carry it.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/bytes.h"
#include "platform/socket_addr.h"

namespace zev {

// offset size field
//      0    1 family: 4 or 6
//      1   16 address, network order; IPv4 in bytes 1-4, then 12 zero bytes
//     17    2 port, big-endian
// IPv6 flow information and scope id are not carried.
inline constexpr size_t kReflexAddressSize = 19;

ByteArray<kReflexAddressSize> encode_reflex_address(const SocketAddr& a);
// Family 4 (bytes 5-16 ignored) or 6; any other family byte or another
// length is invalid.
std::optional<SocketAddr> decode_reflex_address(ByteSpan b);

}  // namespace zev
