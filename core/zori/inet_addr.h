// An IP socket address as the node keys its tables with it: IPv4 (address
// and port) or IPv6 (address, port, flow information and scope id).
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

struct InetAddr {
  enum class Family : uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first four bytes, the rest stays zero
  uint16_t port = 0;
  uint32_t flowinfo = 0;  // IPv6 only
  uint32_t scope_id = 0;  // IPv6 only

  static InetAddr v4(std::array<uint8_t, 4> a, uint16_t port);
  static InetAddr v4_loopback(uint16_t port) { return v4({127, 0, 0, 1}, port); }
  static InetAddr v6(std::array<uint8_t, 16> a, uint16_t port, uint32_t flowinfo = 0,
                     uint32_t scope_id = 0);

  bool is_v6() const { return family == Family::V6; }

  // "a.b.c.d:port", "[v6]:port" or "[v6%scope]:port".
  std::string to_string() const;
  // Parses the forms to_string writes; host names are never resolved.
  static std::optional<InetAddr> parse(std::string_view text);

  // Conversions to and from the system's socket address structures.
  unsigned to_sockaddr(sockaddr_storage& out) const;  // returns the length used
  static std::optional<InetAddr> from_sockaddr(const sockaddr* sa, unsigned len);

  friend bool operator==(const InetAddr&, const InetAddr&) = default;
  friend auto operator<=>(const InetAddr&, const InetAddr&) = default;
};

template <class H>
void hash_append(H& h, const InetAddr& a) {
  h.write_u64(static_cast<uint64_t>(a.family) | (uint64_t{a.port} << 8));
  h.write(a.ip.data(), a.ip.size());
  h.write_u64((uint64_t{a.flowinfo} << 32) | a.scope_id);
}

}  // namespace zev
