// An IP socket address: IPv4 (address and port) or IPv6 (address, port, flow
// information and scope id). Address tables key on it as a whole; its text
// is "a.b.c.d:port", "[v6]:port" or "[v6%scope]:port" with the IPv6 address
// in RFC 5952 form. Host names are never resolved.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace zev {

struct SocketAddr {
  enum class Family : uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first four bytes, the rest stays zero
  uint16_t port = 0;
  uint32_t flowinfo = 0;  // IPv6 only
  uint32_t scope_id = 0;  // IPv6 only

  static SocketAddr v4(std::array<uint8_t, 4> a, uint16_t port);
  static SocketAddr v4_loopback(uint16_t port) { return v4({127, 0, 0, 1}, port); }
  static SocketAddr v6(std::array<uint8_t, 16> a, uint16_t port, uint32_t flowinfo = 0,
                       uint32_t scope_id = 0);

  bool is_v6() const { return family == Family::V6; }
  bool is_unspecified() const;  // 0.0.0.0 or ::
  bool is_multicast() const;    // 224.0.0.0/4 or ff00::/8
  bool is_loopback() const;     // 127.0.0.0/8 or ::1
  bool is_broadcast() const;    // 255.255.255.255

  // The address alone: dotted decimal, or RFC 5952 (lowercase, leading zeros
  // dropped, the first longest run of two or more zero groups as "::",
  // IPv4-mapped addresses as ::ffff:a.b.c.d).
  std::string ip_string() const;
  // "a.b.c.d:port", "[v6]:port", or "[v6%scope]:port" when the scope id is set.
  std::string to_string() const;

  // A literal as an operator types it: four decimal octets without leading
  // zeros and a port, or a bracketed IPv6 address with an optional numeric
  // scope and a port. Flow information is not written and parses as 0.
  static std::optional<SocketAddr> parse(std::string_view text);

  // The system's socket address structures.
  unsigned to_sockaddr(sockaddr_storage& out) const;  // returns the length used
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, unsigned len);

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

template <class H>
void hash_append(H& h, const SocketAddr& a) {
  h.write_u64(static_cast<uint64_t>(a.family) | (uint64_t{a.port} << 8));
  h.write(a.ip.data(), a.ip.size());
  h.write_u64((uint64_t{a.flowinfo} << 32) | a.scope_id);
}

}  // namespace zev
