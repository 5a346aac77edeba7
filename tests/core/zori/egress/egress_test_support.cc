/*
 * Gives the egress tests real UDP sockets on loopback and a blocking receive with a time limit,
 * which polls the native handle and so needs no running coroutine.
 */
#include "egress_test_support.h"

#include <poll.h>

#include <algorithm>
#include <thread>

#include "core/zori/egress/transport.h"
#include "platform/panic.h"
#include "support/own_ports.h"

namespace zev::egress_test {

std::shared_ptr<asio::ip::udp::socket> bind_loopback(Runtime& rt) {
  auto s = std::make_shared<asio::ip::udp::socket>(rt.io_context());
  // Port 0 lets the system pick a free port; local_addr reads it back after the bind.
  asio::ip::udp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  s->open(ep.protocol());
  s->bind(ep);
  return s;
}

SocketAddr local_addr(const asio::ip::udp::socket& s) { return from_udp_endpoint(s.local_endpoint()); }

std::optional<Received> receive(asio::ip::udp::socket& s, std::chrono::milliseconds wait) {
  // Fixed once, so skipped datagrams from foreign ports cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{s.native_handle(), POLLIN, 0};
    // Clamped because a negative timeout would make poll wait for ever; at zero it still reports a
    // datagram already queued.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
      return std::nullopt;
    }
    Bytes buf(65536);
    asio::ip::udp::endpoint from;
    std::error_code ec;
    // The socket may be non-blocking; poll said a datagram waits.
    size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return std::nullopt;
    // Another test process's node may still be sending to this port.
    if (!testing::udp_port_is_ours(from.port())) continue;
    buf.resize(n);
    return Received{std::move(buf), from_udp_endpoint(from)};
  }
}

}  // namespace zev::egress_test
