// The node's UDP socket: bound, close-on-exec and non-blocking, with its
// buffer sizes and the address it got. Nothing is sent here: every datagram
// leaves through the egress Transport (core/zori/egress/transport.h), which
// shares this socket. Exposes asio (the socket): include only where needed.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "platform/file_ops.h"
#include "platform/socket_addr.h"
#include "platform/result.h"

namespace zev {

// Receive buffer asked for by a node that takes transfers: the reply
// windows of 16 at once (16 x 256,000 bytes) fit in it. The kernel caps it
// at its own maximum (net.core.rmem_max).
inline constexpr int kTransferRecvBuffer = 4 * 1024 * 1024;

// An operating-system error as the node's socket texts show it: the system's
// message, then "(os error {code})". Errors of other kinds (a relay tunnel
// closed) are their message alone.
std::string os_error_text(const std::error_code& ec);

// A bound UDP socket set aside for the node that binds its very address:
// NodeTransport::bind to that address takes this socket instead of binding
// a new one, so that a port chosen by probing stays held from the choice
// to the node's start and no other program can take it in between.
// Dropping the hold closes a socket that no bind took.
class HeldUdpSocket {
 public:
  // Sets `socket` aside under its local address. Refuses (with the system's
  // text) anything but a bound UDP socket, and a second one for an address
  // already set aside.
  static Result<HeldUdpSocket, std::string> set_aside(UniqueFd socket);
  HeldUdpSocket(HeldUdpSocket&& o) noexcept : addr_(o.addr_), held_(o.held_) { o.held_ = false; }
  HeldUdpSocket& operator=(HeldUdpSocket&&) = delete;
  HeldUdpSocket(const HeldUdpSocket&) = delete;
  ~HeldUdpSocket();

  const SocketAddr& addr() const { return addr_; }
  // True until a bind has taken the socket.
  bool waiting() const;

 private:
  explicit HeldUdpSocket(SocketAddr addr) : addr_(addr) {}

  SocketAddr addr_;
  bool held_ = true;
};

class NodeTransport {
 public:
  // Creates a close-on-exec, non-blocking UDP socket of the address's
  // family, requests the buffer sizes, binds it and registers it with `io`;
  // a socket set aside for exactly `addr` (HeldUdpSocket) is taken instead,
  // made close-on-exec and non-blocking. The error is the system's text.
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

  // Raises the socket's receive buffer to `bytes` when it is smaller, and
  // logs what the kernel granted; a buffer already raised this far costs no
  // system call.
  void raise_receive_buffer(int bytes);

 private:
  NodeTransport(asio::io_context& io, SocketAddr local);
  static Result<std::shared_ptr<NodeTransport>, std::string> adopt(asio::io_context& io,
                                                                   UniqueFd socket,
                                                                   uint64_t recv_buffer_size,
                                                                   uint64_t send_buffer_size);
  // Reads back the bound address and hands `fd` to asio; on failure the
  // caller still owns it.
  static Result<std::shared_ptr<NodeTransport>, std::string> registered(asio::io_context& io,
                                                                        int fd);

  asio::ip::udp::socket socket_;
  SocketAddr local_;
  std::atomic<int> raised_to_{0};  // the largest size raise_receive_buffer asked for
};

}  // namespace zev
