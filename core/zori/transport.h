// The node's UDP socket: bound, close-on-exec and non-blocking, with its
// buffer sizes and the address it got. Nothing is sent here: every datagram
// leaves through the egress Transport (core/zori/egress/transport.h), which
// shares this socket. Exposes asio (the socket): include only where needed.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "platform/socket_addr.h"
#include "platform/result.h"

namespace zev {

// An operating-system error as the node's socket texts show it: the system's
// message, then "(os error {code})". Errors of other kinds (a relay tunnel
// closed) are their message alone.
std::string os_error_text(const std::error_code& ec);

class NodeTransport {
 public:
  // Creates a close-on-exec, non-blocking UDP socket of the address's
  // family, requests the buffer sizes, binds it and registers it with `io`.
  // The error is the system's text.
  static Result<std::shared_ptr<NodeTransport>, std::string> bind(asio::io_context& io,
                                                                  const SocketAddr& addr,
                                                                  uint64_t recv_buffer_size,
                                                                  uint64_t send_buffer_size);
  ~NodeTransport();

  // The address the socket actually bound (a requested port 0 is the
  // assigned port).
  const SocketAddr& local_addr() const { return local_; }
  asio::ip::udp::socket& socket() { return socket_; }
  int native_handle();

  // Closes the socket; later sends fail. Receivers waiting on it end.
  void close();

 private:
  NodeTransport(asio::io_context& io, SocketAddr local);

  asio::ip::udp::socket socket_;
  SocketAddr local_;
};

}  // namespace zev
