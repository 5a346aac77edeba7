#include "core/zori/egress/transport.h"

#include <sys/socket.h>

#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <mutex>

#include "platform/panic.h"
#include "platform/timeout.h"

namespace zev {

std::string peer_addr_display(const PeerAddr& addr) {
  if (const auto* r = addr.relayed_part()) {
    return "relay:" + r->relay.to_string() + "#" + std::to_string(r->channel);
  }
  return addr.socket_addr().to_string();
}

namespace {

class RelayTunnelCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "relay_tunnel"; }
  std::string message(int) const override { return "relay tunnel closed"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::broken_pipe;
  }
};

}  // namespace

std::error_code relay_tunnel_closed_error() {
  static const RelayTunnelCategory kCategory;
  return std::error_code(1, kCategory);
}

// Shared by the copies of a transport. `active` spares the sends of a
// transport without faults (every production one) the lock.
struct Transport::FaultSlot {
  std::atomic<bool> active{false};
  std::mutex mu;
  std::shared_ptr<SendFaults> faults;
};

namespace {

asio::awaitable<void> send_later(std::shared_ptr<asio::ip::udp::socket> socket,
                                 std::shared_ptr<const Bytes> datagram,
                                 asio::ip::udp::endpoint ep, Duration delay) {
  asio::steady_timer t(socket->get_executor(), delay);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_await socket->async_send_to(asio::buffer(*datagram), ep,
                                 asio::experimental::as_tuple(asio::use_awaitable));
}

// An ordinary function, so no callable is built inside a coroutine frame.
void spawn_delayed_send(const std::shared_ptr<asio::ip::udp::socket>& socket, ByteSpan bytes,
                        const asio::ip::udp::endpoint& ep, Duration delay) {
  auto copy = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
  asio::co_spawn(socket->get_executor(), send_later(socket, std::move(copy), ep, delay),
                 asio::detached);
}

}  // namespace

Transport::Transport(std::shared_ptr<asio::ip::udp::socket> socket,
                     std::shared_ptr<RelayTunnels> tunnels, Clock& clock)
    : socket_(std::move(socket)),
      tunnels_(std::move(tunnels)),
      counters_(std::make_shared<TransportCounters>()),
      faults_(std::make_shared<FaultSlot>()),
      clock_(&clock) {
  if (socket_ && socket_->is_open()) {
    std::error_code ec;
    socket_->non_blocking(true, ec);
  }
}

Transport::Transport()
    : tunnels_(std::make_shared<RelayTunnels>()),
      counters_(std::make_shared<TransportCounters>()),
      faults_(std::make_shared<FaultSlot>()),
      clock_(&SystemClock::instance()) {}

void Transport::set_faults(std::shared_ptr<SendFaults> faults) {
  std::lock_guard lock(faults_->mu);
  faults_->active.store(faults != nullptr, std::memory_order_release);
  faults_->faults = std::move(faults);
}

bool Transport::has_faults() const { return faults_->active.load(std::memory_order_acquire); }

SendFaults::Action Transport::fault_for(const SocketAddr& target, ByteSpan bytes) const {
  if (!has_faults()) return {};
  std::lock_guard lock(faults_->mu);
  if (!faults_->faults) return {};
  return faults_->faults->decide(target, bytes);
}

asio::awaitable<SendResult> Transport::udp_core(asio::ip::udp::endpoint ep,
                                                ByteSpan bytes) const {
  // The datagram goes out in the calling task when the socket has room (the
  // common case), so a send costs one system call and no task switch; only
  // a full socket buffer makes the task wait to be writable.
  for (;;) {
    if (!socket_->is_open()) {
      co_return err(TransportError::io(std::make_error_code(std::errc::bad_file_descriptor)));
    }
    const ssize_t n = ::sendto(socket_->native_handle(), bytes.data(), bytes.size(),
                               MSG_DONTWAIT | MSG_NOSIGNAL, ep.data(),
                               static_cast<socklen_t>(ep.size()));
    if (n >= 0) {
      counters_->udp_sent.fetch_add(1, std::memory_order_relaxed);
      co_return static_cast<size_t>(n);
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      co_return err(TransportError::io(std::error_code(e, std::system_category())));
    }
    auto [ec] = co_await socket_->async_wait(asio::ip::udp::socket::wait_write,
                                             asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return err(TransportError::io(ec));
  }
}

asio::awaitable<SendResult> Transport::send_udp(SocketAddr target, ByteSpan bytes) const {
  const SendFaults::Action a = fault_for(target, bytes);
  if (a.kind == SendFaults::Action::Kind::Drop) {
    counters_->fault_dropped.fetch_add(1, std::memory_order_relaxed);
    co_return bytes.size();
  }
  if (a.kind == SendFaults::Action::Kind::Delay) {
    spawn_delayed_send(socket_, bytes, to_udp_endpoint(target), a.delay);
    co_return bytes.size();
  }
  co_return co_await udp_core(to_udp_endpoint(target), bytes);
}

asio::awaitable<SendResult> Transport::send_path(ByteSpan bytes, PeerAddr path) const {
  const auto* relayed = path.relayed_part();
  if (!relayed) co_return co_await send_udp(path.socket_addr(), bytes);
  Bytes frame = wrap_relay_datagram(relayed->channel, bytes);
  if (auto tunnel = tunnels_->get(relayed->relay)) {
    auto sent = co_await tunnel->send(std::move(frame));
    if (!sent.ok()) co_return err(TransportError::io(relay_tunnel_closed_error()));
    counters_->tunnel_sent.fetch_add(1, std::memory_order_relaxed);
    co_return bytes.size();
  }
  auto r = co_await send_udp(relayed->relay, frame);
  if (!r.ok()) co_return r;
  co_return bytes.size();
}

asio::awaitable<SendResult> Transport::send_to_peer(ByteSpan bytes, PeerAddr path) const {
  return send_path(bytes, path);
}

asio::awaitable<SendResult> Transport::send_unblocked(ByteSpan bytes, PeerAddr path) const {
  const auto* relayed = path.relayed_part();
  if (!relayed) co_return co_await send_udp(path.socket_addr(), bytes);
  if (auto tunnel = tunnels_->get(relayed->relay)) {
    auto r = tunnel->try_send(wrap_relay_datagram(relayed->channel, bytes));
    if (!r.ok()) {
      if (r.error().kind == TrySendErrorKind::Closed) {
        co_return err(TransportError::io(relay_tunnel_closed_error()));
      }
      counters_->dropped_full.fetch_add(1, std::memory_order_relaxed);
      co_return err(TransportError::io(std::make_error_code(std::errc::operation_would_block)));
    }
    counters_->tunnel_sent.fetch_add(1, std::memory_order_relaxed);
    co_return bytes.size();
  }
  Bytes frame = wrap_relay_datagram(relayed->channel, bytes);
  auto r = co_await send_udp(relayed->relay, frame);
  if (!r.ok()) co_return r;
  co_return bytes.size();
}

std::optional<SendResult> Transport::send_now(ByteSpan bytes, const PeerAddr& path) const {
  if (has_faults() || path.is_relayed() || !socket_ || !socket_->is_open()) return std::nullopt;
  const asio::ip::udp::endpoint ep = to_udp_endpoint(path.socket_addr());
  const ssize_t n = ::sendto(socket_->native_handle(), bytes.data(), bytes.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL, ep.data(),
                             static_cast<socklen_t>(ep.size()));
  if (n >= 0) {
    counters_->udp_sent.fetch_add(1, std::memory_order_relaxed);
    return SendResult(static_cast<size_t>(n));
  }
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return std::nullopt;
  return SendResult(err(TransportError::io(std::error_code(e, std::system_category()))));
}

SendResult Transport::try_send_to_peer(ByteSpan bytes, const PeerAddr& path) const {
  auto udp_now = [&](const SocketAddr& target, ByteSpan b) -> SendResult {
    if (fault_for(target, b).kind != SendFaults::Action::Kind::Pass) {
      counters_->fault_dropped.fetch_add(1, std::memory_order_relaxed);
      return b.size();
    }
    std::error_code ec;
    size_t n = socket_->send_to(asio::buffer(b.data(), b.size()), to_udp_endpoint(target), 0, ec);
    if (ec) {
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        counters_->dropped_full.fetch_add(1, std::memory_order_relaxed);
      }
      return err(TransportError::io(ec));
    }
    counters_->udp_sent.fetch_add(1, std::memory_order_relaxed);
    return n;
  };
  const auto* relayed = path.relayed_part();
  if (!relayed) return udp_now(path.socket_addr(), bytes);
  Bytes frame = wrap_relay_datagram(relayed->channel, bytes);
  if (auto tunnel = tunnels_->get(relayed->relay)) {
    auto r = tunnel->try_send(std::move(frame));
    if (!r.ok()) {
      if (r.error().kind == TrySendErrorKind::Closed) {
        return err(TransportError::io(relay_tunnel_closed_error()));
      }
      counters_->dropped_full.fetch_add(1, std::memory_order_relaxed);
      return err(TransportError::io(std::make_error_code(std::errc::operation_would_block)));
    }
    counters_->tunnel_sent.fetch_add(1, std::memory_order_relaxed);
    return bytes.size();
  }
  auto r = udp_now(relayed->relay, frame);
  if (!r.ok()) return r;
  return bytes.size();
}

asio::awaitable<Status<TransportError>> Transport::send_with_deadline(SocketAddr target,
                                                                      ByteSpan bytes,
                                                                      PeerAddr path,
                                                                      Duration deadline) const {
  auto r = co_await with_timeout(*clock_, send_udp(target, bytes), deadline);
  if (!r.ok()) co_return err(TransportError::deadline_passed(std::move(path), deadline));
  if (!r->ok()) co_return err(std::move(*r).error());
  co_return Status<TransportError>();
}

asio::awaitable<Status<TransportError>> Transport::send_datagram(ByteSpan packet,
                                                                 PeerAddr path,
                                                                 Duration deadline) const {
  // A socket with room takes the datagram at once: one system call, and no
  // deadline timer or racing tasks to set up and cancel for every packet.
  if (std::optional<SendResult> now = send_now(packet, path)) {
    if (!now->ok()) co_return err(std::move(*now).error());
    co_return Status<TransportError>();
  }
  auto r = co_await with_timeout(*clock_, send_path(packet, path), deadline);
  if (!r.ok()) co_return err(TransportError::deadline_passed(std::move(path), deadline));
  if (!r->ok()) co_return err(std::move(*r).error());
  co_return Status<TransportError>();
}

asio::awaitable<Status<TransportError>> Transport::send_datagram(ByteSpan packet,
                                                                 PeerAddr path) const {
  return send_datagram(packet, path, kDatagramSendDeadline);
}

}  // namespace zev
