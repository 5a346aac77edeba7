/*
 * Carries datagrams over a TCP stream as length-prefixed frames and converts between SocketAddr
 * and asio's TCP endpoints. The frame functions sit on read_exact and write_all, which hand socket
 * failures back as error codes. Nothing here serialises callers: reading a frame takes two reads,
 * and a write may go out in pieces, so a stream needs one reader and one writer at a time.
 */
#include "core/relay/tunnel_frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/as_tuple.h"
#include "platform/le_codec.h"
#include "wire/relay_frame.h"

namespace zev {
// For n = 5 this gives 100::5: byte 0 is 0x01 and bytes 8 to 15 hold n, so distinct tunnels never
// share an address.
SocketAddr relay_tunnel_address(uint64_t n) {
  std::array<uint8_t, 16> ip{};
  ip[0] = 0x01;
  be::store64(ip.data() + 8, n);
  return SocketAddr::v6(ip, 0);
}

// Looks only at the upper eight bytes, so every n matches, and the port plays no part.
bool is_relay_tunnel_address(const SocketAddr& addr) {
  if (!addr.is_v6()) return false;
  return addr.ip[0] == 0x01 && addr.ip[1] == 0 && addr.ip[2] == 0 && addr.ip[3] == 0 &&
         addr.ip[4] == 0 && addr.ip[5] == 0 && addr.ip[6] == 0 && addr.ip[7] == 0;
}

asio::awaitable<std::error_code> read_exact(asio::ip::tcp::socket& socket, MutableByteSpan out) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(out.data(), out.size()), kAsTuple);
  (void)n;
  co_return ec;
}

asio::awaitable<std::error_code> write_all(asio::ip::tcp::socket& socket, ByteSpan bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
  if (!ec && n != bytes.size()) co_return make_error_code(asio::error::broken_pipe);
  co_return ec;
}

asio::awaitable<std::optional<Bytes>> read_tunnel_frame(asio::ip::tcp::socket& socket) {
  ByteArray<2> len;
  std::error_code ec = co_await read_exact(socket, len);
  if (ec) co_return std::nullopt;
  const uint16_t n = be::load16(len.data());
  if (n == 0) co_return std::nullopt;
  // The 16-bit length caps this allocation at 65535 bytes, whatever the peer sends.
  Bytes body(n);
  ec = co_await read_exact(socket, body);
  if (ec) co_return std::nullopt;
  co_return body;
}

asio::awaitable<std::error_code> write_tunnel_frame(asio::ip::tcp::socket& socket, ByteSpan body) {
  if (body.empty() || body.size() > kTunnelFrameMaxBody) co_return std::error_code();
  // A 300-byte body becomes a 302-byte frame starting 0x01 0x2C. The size check above keeps the
  // cast below from truncating.
  Bytes frame(2 + body.size());
  be::store16(frame.data(), static_cast<uint16_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + 2);
  co_return co_await write_all(socket, frame);
}

void close_tcp(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

void reset_tcp(int fd) {
  // Linger switched on with a zero timeout makes close drop unsent data and send a reset instead
  // of a FIN.
  const linger at_once{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
  ::close(fd);
}

asio::ip::tcp::endpoint tcp_endpoint(const SocketAddr& addr) {
  if (addr.is_v6()) {
    asio::ip::address_v6::bytes_type b;
    std::copy(addr.ip.begin(), addr.ip.end(), b.begin());
    // The scope id is carried in both directions, since a link-local address is ambiguous without
    // it.
    return {asio::ip::address_v6(b, addr.scope_id), addr.port};
  }
  asio::ip::address_v4::bytes_type b;
  std::copy(addr.ip.begin(), addr.ip.begin() + 4, b.begin());
  return {asio::ip::address_v4(b), addr.port};
}

SocketAddr socket_addr_of(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) {
    auto v6 = ep.address().to_v6();
    auto b = v6.to_bytes();
    std::array<uint8_t, 16> ip;
    std::copy(b.begin(), b.end(), ip.begin());
    return SocketAddr::v6(ip, ep.port(), 0, v6.scope_id());
  }
  auto b = ep.address().to_v4().to_bytes();
  return SocketAddr::v4({b[0], b[1], b[2], b[3]}, ep.port());
}

}  // namespace zev
