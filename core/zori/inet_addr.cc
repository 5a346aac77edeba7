/*
 * Converts an IP endpoint between the address value, its text and the socket API's structures. The
 * value keeps address bytes in network order but port and flowinfo as host-order numbers, so only
 * the two sockaddr conversions swap bytes. The text form carries no flowinfo, which is therefore
 * lost between to_string and parse.
 */
#include "core/zori/inet_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace zev {

InetAddr InetAddr::v4(std::array<uint8_t, 4> a, uint16_t port) {
  InetAddr out;
  out.family = Family::V4;
  // An IPv4 address occupies the first four of the 16 bytes; the other conversions read it from
  // there.
  std::memcpy(out.ip.data(), a.data(), 4);
  out.port = port;
  return out;
}

InetAddr InetAddr::v6(std::array<uint8_t, 16> a, uint16_t port, uint32_t flowinfo,
                      uint32_t scope_id) {
  InetAddr out;
  out.family = Family::V6;
  out.ip = a;
  out.port = port;
  out.flowinfo = flowinfo;
  out.scope_id = scope_id;
  return out;
}

std::string InetAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == Family::V4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  std::string out = "[" + std::string(buf);
  // The zone is written as a number, and zero means none: scope 3 gives "[fe80::1%3]:80".
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  return out + "]:" + std::to_string(port);
}

namespace {
std::optional<uint32_t> parse_u32(std::string_view s) {
  uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing characters such as "80x"; a value beyond 32 bits fails through
  // ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<InetAddr> InetAddr::parse(std::string_view text) {
  // The last colon must precede the port, so IPv6 needs brackets: "::1" splits into host ":" and
  // port 1, then fails as IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_u32(text.substr(colon + 1));
  // Checked before the narrowing below, which would turn 65536 into port 0.
  if (!port || *port > 65535) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  InetAddr out;
  out.port = static_cast<uint16_t>(*port);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    auto pct = host.find('%');
    if (pct != std::string_view::npos) {
      // Only numeric zones are accepted; "%eth0" or a bare "%" fails the whole parse.
      auto scope = parse_u32(host.substr(pct + 1));
      if (!scope) return std::nullopt;
      out.scope_id = *scope;
      host = host.substr(0, pct);
    }
    std::string h(host);
    if (inet_pton(AF_INET6, h.c_str(), out.ip.data()) != 1) return std::nullopt;
    out.family = Family::V6;
    return out;
  }
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), out.ip.data()) != 1) return std::nullopt;
  out.family = Family::V4;
  return out;
}

unsigned InetAddr::to_sockaddr(sockaddr_storage& out) const {
  // Clears what is not set below, such as sin_zero.
  std::memset(&out, 0, sizeof out);
  if (family == Family::V4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  s->sin6_flowinfo = htonl(flowinfo);
  // Unlike port and flowinfo, the scope id is in host order in the socket structure too.
  s->sin6_scope_id = scope_id;
  std::memcpy(&s->sin6_addr, ip.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<InetAddr> InetAddr::from_sockaddr(const sockaddr* sa, unsigned len) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    // Copied out, as the caller's buffer need not be aligned for the family's structure.
    sockaddr_in s;
    std::memcpy(&s, sa, sizeof s);
    InetAddr out;
    out.family = Family::V4;
    std::memcpy(out.ip.data(), &s.sin_addr, 4);
    out.port = ntohs(s.sin_port);
    return out;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 s;
    std::memcpy(&s, sa, sizeof s);
    InetAddr out;
    out.family = Family::V6;
    std::memcpy(out.ip.data(), &s.sin6_addr, 16);
    out.port = ntohs(s.sin6_port);
    out.flowinfo = ntohl(s.sin6_flowinfo);
    out.scope_id = s.sin6_scope_id;
    return out;
  }
  // Reached for another family, or a length too short for the family's structure.
  return std::nullopt;
}

}  // namespace zev
