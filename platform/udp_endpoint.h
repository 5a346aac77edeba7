// Socket addresses as asio's UDP endpoints, for the sockets that send and
// receive datagrams.
#pragma once

#include <asio/ip/udp.hpp>

#include "platform/socket_addr.h"

namespace zev {

asio::ip::udp::endpoint to_udp_endpoint(const SocketAddr& a);
// An endpoint of another family is a programming error.
SocketAddr from_udp_endpoint(const asio::ip::udp::endpoint& e);

}  // namespace zev
