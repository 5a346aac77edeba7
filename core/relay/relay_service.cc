#include "core/relay/relay_service.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "core/relay/tunnel_frame.h"
#include "platform/abort_latch.h"
#include "platform/as_tuple.h"
#include "platform/random.h"
#include "platform/runtime.h"
#include "platform/timeout.h"
#include "platform/udp_endpoint.h"

namespace zev {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

asio::awaitable<std::error_code> wait_readable(udp::socket& socket) {
  auto [ec] = co_await socket.async_wait(udp::socket::wait_read, kAsTuple);
  co_return ec;
}

// Whether the peer has sent anything yet.
bool has_spoken(int fd) {
  uint8_t byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A connection from `source`, still a bare descriptor: a place in the pool
// and a session task of its own, or refused and reset at once, before
// anything is allocated for it.
void take_relay_connection(const std::shared_ptr<RelayServeState>& state, const asio::any_io_executor& ex,
                           int fd, const SocketAddr& source, const tcp& protocol) {
  const OpeningPool::Arrival arrival =
      has_spoken(fd) ? OpeningPool::Arrival::MaySpeak : OpeningPool::Arrival::Silent;
  std::optional<OpeningPool::Ticket> ticket = state->tcp_pool().admit(source, arrival);
  if (!ticket) {
    RelayCounters::add(state->server().counters().refused);
    reset_tcp(fd);
    return;
  }
  tcp::socket socket(ex);
  std::error_code assigned;
  socket.assign(protocol, fd, assigned);
  if (assigned) {
    reset_tcp(fd);
    return;
  }
  // A connection that gives way to a newcomer is ended with its task.
  auto cut = std::make_shared<AbortLatch>();
  ticket->on_cut([cut] { cut->abort(); });
  cut->arm(spawn(relay_tcp_session(state, std::move(socket), std::move(*ticket))));
}

}  // namespace

Result<RelaySockets, std::string> bind_relay_sockets(asio::any_io_executor ex, const SocketAddr& requested) {
  const int attempts = requested.port == 0 ? kRelayBindAttemptsAnyPort : 1;
  std::string last = "no attempt made";
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    SocketAddr addr = requested;
    if (attempt > 1) {
      ByteArray<2> b;
      Status<int> drawn = try_random_bytes(b);
      if (!drawn.ok()) return err(std::error_code(drawn.error(), std::system_category()).message());
      addr.port = static_cast<uint16_t>(((b[0] | 0xC0) << 8) | b[1]);
    }
    auto u = std::make_shared<udp::socket>(ex);
    std::error_code ec;
    const udp::endpoint uep = to_udp_endpoint(addr);
    u->open(uep.protocol(), ec);
    if (!ec) u->bind(uep, ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    // A relay forwards bursts of many peers: room for them in the kernel.
    const int buffer_bytes = 4 << 20;
    std::error_code sized;
    u->set_option(asio::socket_base::receive_buffer_size(buffer_bytes), sized);
    u->set_option(asio::socket_base::send_buffer_size(buffer_bytes), sized);
    const udp::endpoint bound = u->local_endpoint(ec);
    if (ec) return err(ec.message());
    addr.port = bound.port();
    auto t = std::make_shared<tcp::acceptor>(ex);
    const tcp::endpoint tep = tcp_endpoint(addr);
    t->open(tep.protocol(), ec);
    if (!ec) t->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) t->bind(tep, ec);
    if (!ec) t->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec.message();
      std::error_code ignored;
      u->close(ignored);
      continue;
    }
    return RelaySockets{std::move(u), std::move(t)};
  }
  return err(last);
}

asio::awaitable<void> relay_udp_loop(std::shared_ptr<RelayServeState> state, std::shared_ptr<udp::socket> udp) {
  Bytes buf(65535);
  Clock& clock = state->clock();
  std::error_code ignored;
  udp->non_blocking(true, ignored);
  for (;;) {
    // Take what the socket holds without a wait; only an empty socket is
    // waited on.
    udp::endpoint from_ep;
    std::error_code ec;
    const size_t n = udp->receive_from(asio::buffer(buf), from_ep, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::error_code waited = co_await wait_readable(*udp);
      (void)waited;
      continue;
    }
    if (ec) continue;
    const SocketAddr from = from_udp_endpoint(from_ep);
    if (is_relay_tunnel_address(from)) continue;
    auto reply = state->server().handle_datagram(from, ByteSpan(buf.data(), n), state->unix_secs(), clock.now());
    if (reply) co_await state->send(reply->to, std::move(reply->datagram));
  }
}

asio::awaitable<void> relay_sweep_loop(std::shared_ptr<RelayServeState> state) {
  Clock& clock = state->clock();
  for (;;) {
    co_await clock.sleep(kRelaySweepEvery);
    state->server().sweep(clock.now());
  }
}

asio::awaitable<void> relay_accept_loop(std::shared_ptr<RelayServeState> state, std::shared_ptr<tcp::acceptor> tcp) {
  std::error_code ignored;
  tcp->non_blocking(true, ignored);
  // The kernel holds a connection back until its first bytes arrive (or
  // about the first-byte deadline has passed): one that speaks at once is
  // seen to have spoken when it is taken, and a silent one costs no wake
  // until then. The first-byte deadline still runs from the accept.
  const int defer_secs = static_cast<int>(std::max<int64_t>(
      1, std::chrono::ceil<std::chrono::seconds>(state->server().config().first_byte_deadline).count()));
  (void)::setsockopt(tcp->native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_secs, sizeof defer_secs);
  const asio::ip::tcp protocol = tcp->local_endpoint(ignored).protocol();
  const asio::any_io_executor ex = tcp->get_executor();
  for (;;) {
    // The first connection of a wake comes through the reactor, which never
    // misses one that arrived between two waits; the rest straight from the
    // listen queue until it is empty, each taken or refused before the next.
    auto [ec, first] = co_await tcp->async_accept(kAsTuple);
    if (ec) {
      co_await state->clock().sleep(kRelayAcceptPause);
      continue;
    }
    std::error_code peer_ec;
    const tcp::endpoint peer = first.remote_endpoint(peer_ec);
    const int first_fd = peer_ec ? -1 : first.release(peer_ec);
    if (first_fd < 0) {
      close_tcp(first);
    } else {
      take_relay_connection(state, ex, first_fd, socket_addr_of(peer), protocol);
    }
    for (size_t n = 1; n < kRelayAcceptBatch; ++n) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const int fd = ::accept4(tcp->native_handle(), reinterpret_cast<sockaddr*>(&from), &from_len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Empty, or out of descriptors: the next wake (or the pause after
        // async_accept's error) decides.
        break;
      }
      const std::optional<SocketAddr> source =
          SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&from), from_len);
      if (!source) {
        ::close(fd);
        continue;
      }
      take_relay_connection(state, ex, fd, *source, protocol);
    }
  }
}

asio::awaitable<void> serve_relay(std::shared_ptr<RelayServeState> state, RelaySockets sockets) {
  using namespace asio::experimental::awaitable_operators;
  auto all = relay_udp_loop(state, sockets.udp) && relay_sweep_loop(state) &&
             relay_accept_loop(state, sockets.tcp);
  co_await std::move(all);
}

}  // namespace zev
