/*
 * Checks an endpoint text from the whole length inward: the last colon splits host from port, a
 * leading '[' selects the IPv6 check and everything else the name check, and the port comes last.
 * The first broken rule decides the error, and a text that passes is handed back byte for byte.
 */
#include "core/enrollment/host_port.h"

#include <arpa/inet.h>

#include <array>

namespace zev {
namespace {

bool host_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label means a leading, doubled or trailing dot, so "node.example." is refused.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!host_label_char(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool valid_ipv6_host(std::string_view host) {
  if (host.size() < 2 || host.back() != ']') return false;
  std::string inside(host.substr(1, host.size() - 2));
  std::array<unsigned char, 16> out{};
  return inet_pton(AF_INET6, inside.c_str(), out.data()) == 1;
}

bool valid_port_text(std::string_view port) {
  // Five digits cap the sum at 99999, so it cannot overflow. Leading zeros pass: "00080" counts as
  // 80.
  if (port.empty() || port.size() > 5) return false;
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

std::string_view message(HostPortError e) {
  switch (e) {
    case HostPortError::TooLong:
      return "too long";
    case HostPortError::PortRequired:
      return "port required";
    case HostPortError::InvalidHost:
      return "invalid host";
    case HostPortError::InvalidIpv6Literal:
      return "invalid IPv6 literal";
    case HostPortError::InvalidPort:
      return "invalid port";
  }
  return "invalid host";
}

Result<std::string, HostPortError> parse_host_port(std::string_view text) {
  if (text.size() > kMaxHostPortLen) return err(HostPortError::TooLong);
  // The last colon is taken because an IPv6 literal holds colons of its own. "[::1]" without a
  // port splits into "[:" and "1]", so it is refused as a bad literal, not as a missing port.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return err(HostPortError::PortRequired);
  std::string_view host = text.substr(0, colon);
  if (host.empty()) return err(HostPortError::InvalidHost);
  if (host.front() == '[') {
    if (!valid_ipv6_host(host)) return err(HostPortError::InvalidIpv6Literal);
  } else if (!valid_host_name(host)) {
    return err(HostPortError::InvalidHost);
  }
  if (!valid_port_text(text.substr(colon + 1))) return err(HostPortError::InvalidPort);
  return std::string(text);
}

}  // namespace zev
