// The node's UDP socket and the send of one datagram along a peer address.
// Exposes asio (the socket and coroutine sends): include only where needed.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "core/zori/inet_addr.h"
#include "core/zori/peer_addr.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

// Type byte of a blind-relay data frame: the u32 channel (big-endian), then
// the datagram.
inline constexpr uint8_t kRelayDataFrame = 16;

class NodeTransport {
 public:
  // Creates a close-on-exec, non-blocking UDP socket of the address's
  // family, requests the buffer sizes, binds it and registers it with `io`.
  // The error is the system's text.
  static Result<std::shared_ptr<NodeTransport>, std::string> bind(asio::io_context& io,
                                                                  const InetAddr& addr,
                                                                  uint64_t recv_buffer_size,
                                                                  uint64_t send_buffer_size);
  ~NodeTransport();

  // The address the socket actually bound (a requested port 0 is the
  // assigned port).
  const InetAddr& local_addr() const { return local_; }
  asio::ip::udp::socket& socket() { return socket_; }
  int native_handle();

  // Sends one datagram along `to`: by UDP to a Udp address; to a Relayed
  // address as a relay data frame, by UDP to the relay. The error is the
  // system's text.
  asio::awaitable<Status<std::string>> send_to_peer(const PeerAddr& to, ByteSpan datagram);
  // Sends one datagram to a socket address; waits while the socket's send
  // buffer is full.
  asio::awaitable<Status<std::string>> send_to(const InetAddr& to, ByteSpan datagram);

  // Closes the socket; later sends fail. Receivers waiting on it end.
  void close();

 private:
  NodeTransport(asio::io_context& io, InetAddr local);

  asio::ip::udp::socket socket_;
  InetAddr local_;
};

}  // namespace zev
