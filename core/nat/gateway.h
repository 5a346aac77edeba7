// The default gateway and the node's LAN address, for gateway port mapping.
// On Linux the gateway is read from the kernel's route table file: no child
// process, nothing that blocks on another program.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket_addr.h"

namespace zev {

using Ipv4 = std::array<uint8_t, 4>;

inline constexpr const char* kRouteTablePath = "/proc/net/route";

// The gateway of the first default route (destination 0, gateway flag set)
// in the text of a route table file: a header line, then whitespace-
// separated fields Iface, Destination, Gateway, Flags, ... with addresses
// as 8 hex digits in little-endian byte order. Anything malformed is
// skipped; no default route gives nothing.
std::optional<Ipv4> parse_default_gateway(std::string_view route_table);

// parse_default_gateway of the file at `path`; nothing when it cannot be read.
std::optional<Ipv4> resolve_default_gateway(const std::string& path = kRouteTablePath);

// The source address the system picks toward the gateway (or, without one,
// toward a public address) at port 5351: a UDP socket is connected, nothing
// is sent. Nothing for a failure, an IPv6 or an unspecified address.
std::optional<Ipv4> resolve_lan_ip(std::optional<Ipv4> gateway);

}  // namespace zev
