/*
 * Turns address literals into SocketAddr values, classifies them and prints them back. The parser
 * cuts off the port, after the bracket for IPv6 or at the last colon for IPv4, then hands the rest
 * to inet_pton or to a strict dotted-quad reader. Ports, scopes and IPv4 parts share one bounded
 * decimal reader. Printing rebuilds the text from the bytes, so different spellings of one address
 * come out the same.
 */
#include "cli/socket_addr.h"

#include <arpa/inet.h>

#include <cstdio>

namespace zev {

namespace {

// Ten digits hold 4294967295, the largest max passed here, and cannot overflow v, so the range is
// checked once after the loop. Without allow_zero_prefix "0" passes but "01" does not.
std::optional<uint64_t> decimal(std::string_view s, uint64_t max, bool allow_zero_prefix) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  if (!allow_zero_prefix && s.size() > 1 && s[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// The first three parts end at a dot and the fourth takes all that is left, so "1.2.3.4.5" fails
// on the dot inside "4.5". On failure out may be partly written.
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

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  SocketAddr a;
  std::string_view port_text;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view inner = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    if (size_t pct = inner.find('%'); pct != std::string_view::npos) {
      std::optional<uint64_t> scope = decimal(inner.substr(pct + 1), 0xFFFFFFFFu, true);
      if (!scope) return std::nullopt;
      a.scope_id = static_cast<uint32_t>(*scope);
      inner = inner.substr(0, pct);
    }
    // 45 characters is the longest IPv6 text, one with a dotted IPv4 tail. The copy below gives
    // inet_pton the terminating NUL a string_view lacks.
    if (inner.empty() || inner.size() > 45) return std::nullopt;
    std::string ip(inner);
    if (inet_pton(AF_INET6, ip.c_str(), a.ip.data()) != 1) return std::nullopt;
    a.v6 = true;
  } else {
    // An unbracketed "::1:80" splits into "::1" and "80" and then fails as IPv4, so IPv6 needs its
    // brackets.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!parse_v4(text.substr(0, colon), a.ip.data())) return std::nullopt;
    port_text = text.substr(colon + 1);
  }
  std::optional<uint64_t> port = decimal(port_text, 65535, true);
  if (!port) return std::nullopt;
  a.port = static_cast<uint16_t>(*port);
  return a;
}

bool SocketAddr::is_unspecified() const {
  const size_t n = v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i) {
    if (ip[i] != 0) return false;
  }
  return true;
}

bool SocketAddr::is_multicast() const {
  return v6 ? ip[0] == 0xff : (ip[0] >= 224 && ip[0] <= 239);
}

bool SocketAddr::is_loopback() const {
  if (!v6) return ip[0] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

bool SocketAddr::is_broadcast() const {
  return !v6 && ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255;
}

std::string SocketAddr::ip_string() const {
  char buf[64];
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return buf;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // IPv4-mapped addresses keep the dotted form.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", ip[12], ip[13], ip[14], ip[15]);
    return buf;
  }
  // RFC 5952: the first longest run of two or more zero groups becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 keeps the run at
    // group 2 and prints 2001:db8::1:0:0:1.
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
      // The loop's own ++i steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string SocketAddr::to_string() const {
  if (!v6) return ip_string() + ":" + std::to_string(port);
  std::string out = "[" + ip_string();
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  return out + "]:" + std::to_string(port);
}

}  // namespace zev
