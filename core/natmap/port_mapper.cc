/*
 * Renders mappings and errors as text, converts lifetimes to the 32-bit seconds that requests
 * carry, and supplies the mapper whose probe, install and renew fail with Unavailable.
 */
#include "core/natmap/port_mapper.h"

#include <limits>

namespace zev {

std::string_view to_string(PortMapProtocol p) {
  return p == PortMapProtocol::NatPmp ? "NatPmp" : "Upnp";
}

std::string PortMapping::debug() const {
  return "PortMapping { ttl: " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ttl).count()) +
         "s, external: " + external.to_string() + ", internal_port: " + std::to_string(internal_port) +
         ", protocol: " + std::string(to_string(protocol)) + " }";
}

std::string PortMapError::message() const {
  switch (kind) {
    case Kind::Unavailable:
      return "unavailable";
    case Kind::Timeout:
      return "timeout";
    case Kind::Transport:
      return "transport: " + text;
    case Kind::Refused:
      return "refused: " + text;
  }
  // Reached only if kind holds a value outside the enum, since each named kind returns above.
  return "unavailable";
}

uint32_t whole_seconds_u32(Duration ttl) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  // Negative lifetimes and those under one second, such as 900 ms, become 0.
  if (secs <= 0) return 0;
  constexpr auto kMax = std::numeric_limits<uint32_t>::max();
  // Compared in 64 bits before narrowing, so a long lifetime is capped instead of wrapping:
  // 5000000000 s gives 4294967295, where a plain cast would give 705032704.
  return secs >= static_cast<int64_t>(kMax) ? kMax : static_cast<uint32_t>(secs);
}

asio::awaitable<Status<PortMapError>> NullPortMapper::probe() {
  co_return err(PortMapError::unavailable());
}

asio::awaitable<PortMapResult> NullPortMapper::install(uint16_t, Duration) {
  co_return err(PortMapError::unavailable());
}

asio::awaitable<PortMapResult> NullPortMapper::renew(PortMapping) {
  co_return err(PortMapError::unavailable());
}

asio::awaitable<void> NullPortMapper::remove(PortMapping) { co_return; }

}  // namespace zev
