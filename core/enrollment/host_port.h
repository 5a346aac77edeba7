// Endpoint texts ("host:port") as invites, invite creation and the enrollment
// responder carry them. Names are checked for shape only, never resolved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zev {

inline constexpr size_t kMaxHostPortLen = 256;

enum class HostPortError : uint8_t {
  TooLong,
  PortRequired,
  InvalidHost,
  InvalidIpv6Literal,
  InvalidPort,
};

// "too long", "port required", "invalid host", "invalid IPv6 literal",
// "invalid port".
std::string_view message(HostPortError e);

// The text unchanged when it is a bracketed IPv6 literal or a name of
// dot-separated labels (a dotted IPv4 address is one), then ':' and a port
// 1..65535.
Result<std::string, HostPortError> parse_host_port(std::string_view text);

}  // namespace zev
