/*
 * Converts addresses between text, SocketAddr and the system's sockaddr structures. Parsing is
 * strict: parse() splits off brackets, scope and port, leaves the IPv6 digits to inet_pton, and
 * returns nullopt at the first part that does not fit. Port and flow information are kept in host
 * byte order and swapped only at the sockaddr boundary, while the ip bytes stay in network order
 * throughout.
 */
#include "platform/socket_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace zev {

namespace {

// At most ten decimal digits, no sign, not above `max`.
std::optional<uint64_t> decimal(std::string_view s, uint64_t max, bool allow_zero_prefix) {
  // Ten digits can spell the largest 32-bit value and keep v far below the 64-bit limit, so the
  // sum cannot overflow before it is compared with max.
  if (s.empty() || s.size() > 10) return std::nullopt;
  // A single "0" passes, "01" does not.
  if (!allow_zero_prefix && s.size() > 1 && s[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Cuts at the first three dots and takes all the remaining text as the fourth part. In "1.2.3.4.5"
// that part is "4.5", which decimal() rejects at the dot. On failure, out may already hold the
// earlier octets.
bool parse_v4(std::string_view s, uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    size_t dot = s.find('.');
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return false;
    if (part.size() > 3) return false;
    std::optional<uint64_t> v = decimal(part, 255, false);
    if (!v) return false;
    out[i] = static_cast<uint8_t>(*v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

}  // namespace

SocketAddr SocketAddr::v4(std::array<uint8_t, 4> a, uint16_t port) {
  SocketAddr out;
  out.family = Family::V4;
  // The other twelve bytes stay zero, because equality and hashing cover all sixteen.
  std::memcpy(out.ip.data(), a.data(), 4);
  out.port = port;
  return out;
}

SocketAddr SocketAddr::v6(std::array<uint8_t, 16> a, uint16_t port, uint32_t flowinfo,
                          uint32_t scope_id) {
  SocketAddr out;
  out.family = Family::V6;
  out.ip = a;
  out.port = port;
  out.flowinfo = flowinfo;
  out.scope_id = scope_id;
  return out;
}

bool SocketAddr::is_unspecified() const {
  const size_t n = is_v6() ? 16 : 4;
  for (size_t i = 0; i < n; ++i) {
    if (ip[i] != 0) return false;
  }
  return true;
}

bool SocketAddr::is_multicast() const {
  return is_v6() ? ip[0] == 0xff : (ip[0] >= 224 && ip[0] <= 239);
}

bool SocketAddr::is_loopback() const {
  if (!is_v6()) return ip[0] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

bool SocketAddr::is_broadcast() const {
  return !is_v6() && ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255;
}

std::string SocketAddr::ip_string() const {
  char buf[64];
  if (!is_v6()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return buf;
  }
  uint16_t g[8];
  // Joins two bytes, high one first: 0x20 and 0x01 give 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", ip[12], ip[13], ip[14], ip[15]);
    return buf;
  }
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs, so the groups 1:0:0:2:0:0:3:4 print
    // as 1::2:0:0:3:4. A lone zero group stays "0".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i then lands on the first group after the run.
      i += best_len - 1;
      continue;
    }
    // The "::" already ends in a colon, so the group after it gets none.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string SocketAddr::to_string() const {
  if (!is_v6()) return ip_string() + ":" + std::to_string(port);
  std::string out = "[" + ip_string();
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  return out + "]:" + std::to_string(port);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr a;
  std::string_view port_text;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // The size test comes before text[close + 1] is read, and makes the port mandatory.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view inner = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    if (size_t pct = inner.find('%'); pct != std::string_view::npos) {
      // A '%' with nothing after it fails here, since decimal() refuses empty text.
      std::optional<uint64_t> scope = decimal(inner.substr(pct + 1), 0xFFFFFFFFu, true);
      if (!scope) return std::nullopt;
      a.scope_id = static_cast<uint32_t>(*scope);
      inner = inner.substr(0, pct);
    }
    if (inner.empty() || inner.size() > 45) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string host(inner);
    if (inet_pton(AF_INET6, host.c_str(), a.ip.data()) != 1) return std::nullopt;
    a.family = Family::V6;
  } else {
    // IPv6 text without brackets also lands here and fails in parse_v4().
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!parse_v4(text.substr(0, colon), a.ip.data())) return std::nullopt;
    port_text = text.substr(colon + 1);
  }
  // Leading zeros are allowed in a port, so "0080" reads as 80, while an empty port is refused.
  std::optional<uint64_t> port = decimal(port_text, 65535, true);
  if (!port) return std::nullopt;
  a.port = static_cast<uint16_t>(*port);
  return a;
}

unsigned SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  // Clears the padding and the fields that are not assigned below.
  std::memset(&out, 0, sizeof out);
  if (!is_v6()) {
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
  s->sin6_scope_id = scope_id;
  std::memcpy(&s->sin6_addr, ip.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, unsigned len) {
  if (sa == nullptr) return std::nullopt;
  // The length must cover the whole structure before it is copied; copying to a local also avoids
  // relying on the alignment of sa.
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in s;
    std::memcpy(&s, sa, sizeof s);
    SocketAddr out;
    out.family = Family::V4;
    std::memcpy(out.ip.data(), &s.sin_addr, 4);
    out.port = ntohs(s.sin_port);
    return out;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 s;
    std::memcpy(&s, sa, sizeof s);
    SocketAddr out;
    out.family = Family::V6;
    std::memcpy(out.ip.data(), &s.sin6_addr, 16);
    out.port = ntohs(s.sin6_port);
    out.flowinfo = ntohl(s.sin6_flowinfo);
    out.scope_id = s.sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

}  // namespace zev
