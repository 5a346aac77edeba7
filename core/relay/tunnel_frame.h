// The relay's TCP connections: frames of a datagram tunnel, the synthetic
// addresses by which the relay knows tunnel peers, and the small socket
// steps both ends share.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <system_error>

#include "platform/bytes.h"
#include "platform/socket_addr.h"

namespace zev {

// Datagrams a tunnel queues towards its TCP stream, at either end.
inline constexpr size_t kRelayTunnelQueue = 1024;

// Tunnel n's address: IPv6 100::/64 with n big-endian in the low 64 bits,
// port 0. No UDP datagram goes to or comes from such an address.
SocketAddr relay_tunnel_address(uint64_t n);
bool is_relay_tunnel_address(const SocketAddr& addr);

// One frame body, or nothing when the tunnel ended (length 0, end of stream
// before the whole frame, or a read error).
asio::awaitable<std::optional<Bytes>> read_tunnel_frame(asio::ip::tcp::socket& socket);

// Writes the u16 big-endian length and the body in one buffer. An empty body
// or one over 65535 bytes is not written and counts as sent, as a lost UDP
// datagram would.
asio::awaitable<std::error_code> write_tunnel_frame(asio::ip::tcp::socket& socket, ByteSpan body);

// Reads exactly `out.size()` bytes; the error of the read (asio's eof when
// the stream ended first).
asio::awaitable<std::error_code> read_exact(asio::ip::tcp::socket& socket, MutableByteSpan out);
// Writes every byte; a write that accepts nothing is write_zero.
asio::awaitable<std::error_code> write_all(asio::ip::tcp::socket& socket, ByteSpan bytes);

// Shuts down sending and closes, ignoring errors.
void close_tcp(asio::ip::tcp::socket& socket);
// Closes a connection that was never served with a reset: nothing is owed
// to its peer, and no TIME_WAIT is left behind for it.
void reset_tcp(int fd);

asio::ip::tcp::endpoint tcp_endpoint(const SocketAddr& addr);
SocketAddr socket_addr_of(const asio::ip::tcp::endpoint& ep);

}  // namespace zev
