/*
 * Converts socket addresses to and from asio's UDP endpoints by way of the raw sockaddr bytes.
 */
#include "platform/udp_endpoint.h"

#include <sys/socket.h>

#include <cstring>

#include "platform/panic.h"

namespace zev {

asio::ip::udp::endpoint to_udp_endpoint(const SocketAddr& a) {
  sockaddr_storage ss{};
  // ss is larger than one address, so only the len bytes reported here are copied.
  const unsigned len = a.to_sockaddr(ss);
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}

SocketAddr from_udp_endpoint(const asio::ip::udp::endpoint& e) {
  auto a = SocketAddr::from_sockaddr(e.data(), static_cast<unsigned>(e.size()));
  if (!a) bug("from_udp_endpoint: socket address of an unknown family");
  return *a;
}

}  // namespace zev
