// IP socket address literals as operators type them: a.b.c.d:port or
// [v6%scope]:port. Host names are never resolved.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zev {

struct SocketAddr {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first four bytes
  uint16_t port = 0;
  uint32_t scope_id = 0;

  bool operator==(const SocketAddr&) const = default;

  bool is_unspecified() const;
  bool is_multicast() const;
  bool is_loopback() const;
  bool is_broadcast() const;  // 255.255.255.255
  std::string to_string() const;
  std::string ip_string() const;
};

// Parses a socket address literal; nullopt when the text is not one.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace zev
