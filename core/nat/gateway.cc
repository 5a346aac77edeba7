/*
 * Finds the default gateway and the local IPv4 address used to reach it. The gateway comes from
 * route table text, which resolve_default_gateway() reads and parse_default_gateway() scans line
 * by line. resolve_lan_ip() takes that result, or none, and lets the system's own routing choose
 * the source address. Failures come back as an empty optional.
 */
#include "core/nat/gateway.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace zev {

namespace {

constexpr unsigned kRouteGatewayFlag = 0x2;
// Any globally routable address serves: connecting only picks a route.
constexpr Ipv4 kPublicProbe{1, 1, 1, 1};
constexpr uint16_t kNatPmpPort = 5351;

// Exactly eight hex digits fill 32 bits, so the value cannot overflow. The end pointer test
// refuses text with a stray character in it.
std::optional<uint32_t> hex32(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Runs of separators count as one, and a blank line gives no fields. The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::optional<Ipv4> parse_default_gateway(std::string_view text) {
  bool header = true;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The first line is dropped whatever it holds, so a table passed without its header loses its
    // first route.
    if (header) {
      header = false;
      continue;
    }
    const auto f = fields(line);
    if (f.size() < 4) continue;
    auto dest = hex32(f[1]);
    auto gw = hex32(f[2]);
    unsigned flags = 0;
    auto [p, ec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), flags, 16);
    if (!dest || !gw || ec != std::errc() || p != f[3].data() + f[3].size()) continue;
    if (*dest != 0 || (flags & kRouteGatewayFlag) == 0 || *gw == 0) continue;
    // The kernel writes the address as a host-order (little-endian) word.
    return Ipv4{static_cast<uint8_t>(*gw), static_cast<uint8_t>(*gw >> 8),
                static_cast<uint8_t>(*gw >> 16), static_cast<uint8_t>(*gw >> 24)};
  }
  return std::nullopt;
}

std::optional<Ipv4> resolve_default_gateway(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return parse_default_gateway(text.str());
}

std::optional<Ipv4> resolve_lan_ip(std::optional<Ipv4> gateway) {
  const Ipv4 target = gateway.value_or(kPublicProbe);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kNatPmpPort);
  // The array already holds the bytes in network order, so they are copied without swapping.
  std::copy(target.begin(), target.end(), reinterpret_cast<uint8_t*>(&to.sin_addr));
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  // The order matters: connecting a UDP socket makes the system choose a source address, and
  // before that getsockname would report the wildcard from bind. The result is kept in a flag so
  // that the descriptor is closed on success and failure alike.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
                  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  ::close(fd);
  if (!ok || local.sin_family != AF_INET) return std::nullopt;
  Ipv4 out;
  std::copy_n(reinterpret_cast<const uint8_t*>(&local.sin_addr), 4, out.begin());
  if (out == Ipv4{0, 0, 0, 0}) return std::nullopt;
  return out;
}

}  // namespace zev
