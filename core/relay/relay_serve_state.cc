#include "core/relay/relay_serve_state.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "core/relay/tunnel_frame.h"
#include "platform/as_tuple.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"
#include "platform/timeout.h"
#include "platform/udp_endpoint.h"

namespace zev {
namespace {

using asio::ip::tcp;

// Refusal on TCP: counted, one status byte, then closed.
asio::awaitable<void> refuse_tcp(RelayServeState& state, tcp::socket& socket, RelayErrorCode code) {
  RelayCounters::add(state.server().counters().refused);
  ByteArray<1> status{static_cast<uint8_t>(code)};
  co_await write_all(socket, status);
  close_tcp(socket);
}

asio::awaitable<std::optional<Bytes>> read_frame_step(tcp::socket& socket) {
  return read_tunnel_frame(socket);
}

// What a reply says of its tunnel's frame. A Registered (a verified
// Register) or an Opened (an Open of a live registration) going back
// through it proves the tunnel; a Registered also names the key that holds
// it. Those and Data forwarded on a channel are work; a Challenge is made
// for anyone, and with a refusal it is a keep-alive at most.
struct TunnelFrameUse {
  bool proof = false;
  bool work = false;
  std::optional<RelayRegistrationId> key;
};

TunnelFrameUse tunnel_frame_use(const RelayReply& reply, const SocketAddr& self) {
  if (reply.to != self) return {false, true, std::nullopt};
  if (reply.datagram.empty()) return {};
  const uint8_t type = reply.datagram[0];
  if (type == static_cast<uint8_t>(BlindRelayType::Opened)) return {true, true, std::nullopt};
  if (type != static_cast<uint8_t>(BlindRelayType::Registered)) return {};
  std::optional<BlindRelayMessage> m = BlindRelayMessage::decode(reply.datagram);
  const auto* registered = m ? std::get_if<BlindRelayMessage::Registered>(&m->body) : nullptr;
  if (!registered) return {};
  return {true, true, registered->id};
}

// Reads frames and hands them to the server until the peer stops, goes
// silent for the idle limit, stays unproven past the proof deadline, or the
// tunnel ends otherwise (its place given to a newcomer among them). Once
// proven, its place gives way only while it carries nothing but keep-alives.
asio::awaitable<void> tunnel_incoming(std::shared_ptr<RelayServeState> state, tcp::socket& socket,
                                      SocketAddr self, OpeningPool::Ticket& ticket) {
  Clock& clock = state->clock();
  const Duration idle = state->server().config().channel_idle_limit;
  const Instant proof_by = saturating_add(clock.now(), state->server().config().tunnel_proof_deadline);
  bool proven = false;
  for (;;) {
    const Instant idle_by = saturating_add(clock.now(), idle);
    const Instant until = proven ? idle_by : std::min(idle_by, proof_by);
    Result<std::optional<Bytes>, TimedOut> frame = co_await with_deadline(clock, until, read_frame_step(socket));
    if (!frame.ok() || !*frame) {
      // A read cut off by the deadline may end either way.
      if (!proven && clock.now() >= proof_by) RelayCounters::add(state->server().counters().unproven_tunnels);
      co_return;
    }
    auto reply = state->server().handle_datagram(self, **frame, state->unix_secs(), clock.now());
    if (!reply) continue;
    const TunnelFrameUse use = tunnel_frame_use(*reply, self);
    if (use.proof && !proven) {
      proven = true;
      ticket.proven();
    }
    if (use.key) ticket.count_in(*use.key);
    if (use.work) ticket.worked();
    co_await state->send(reply->to, std::move(reply->datagram));
  }
}

asio::awaitable<void> tunnel_outgoing(BoundedReceiver<TunnelDatagram> queue, tcp::socket& socket) {
  for (;;) {
    std::optional<TunnelDatagram> next = co_await queue.recv();
    if (!next) co_return;
    std::error_code ec = co_await write_tunnel_frame(socket, next->bytes());
    if (ec) co_return;
  }
}

asio::awaitable<void> serve_tunnel(std::shared_ptr<RelayServeState> state, tcp::socket socket,
                                   ByteSpan argument, OpeningPool::Ticket& ticket) {
  for (uint8_t b : argument) {
    if (b != 0) {
      RelayCounters::add(state->server().counters().dropped);
      close_tcp(socket);
      co_return;
    }
  }
  // Counted once accepted, before the client can see the status byte: a
  // client that reads it and asks for the counters must find its tunnel.
  RelayCounters::add(state->server().counters().tunnels);
  ByteArray<1> ok{0};
  std::error_code ec = co_await write_all(socket, ok);
  if (ec) {
    RelayCounters::add(state->server().counters().dropped);
    close_tcp(socket);
    co_return;
  }
  std::error_code peer_ec;
  const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
  RelayServeState::Tunnel tunnel =
      state->add_tunnel(peer_ec ? std::nullopt : std::optional<SocketAddr>(socket_addr_of(peer)));
  const SocketAddr self = tunnel.addr;
  // Also when the session is cut for a newcomer: its task then ends at an
  // await, unwinding past the removal below. Addresses are never reused.
  struct Listed {
    RelayServeState& state;
    SocketAddr addr;
    ~Listed() { state.remove_tunnel(addr); }
  } listed{*state, self};
  {
    using namespace asio::experimental::awaitable_operators;
    auto either =
        tunnel_incoming(state, socket, self, ticket) || tunnel_outgoing(std::move(tunnel.queue), socket);
    co_await std::move(either);
  }
  // Out of the table before the peer can see the end.
  state->remove_tunnel(self);
  close_tcp(socket);
}

// One direction of a splice: at most `limit` bytes, then the destination's
// sending side is shut. The bytes written, or nothing after an error.
asio::awaitable<std::optional<uint64_t>> splice_copy(tcp::socket& from, tcp::socket& to, uint64_t limit) {
  std::vector<uint8_t> buf(kSpliceCopyBuffer);
  uint64_t total = 0;
  std::optional<uint64_t> result;
  for (;;) {
    if (total >= limit) {
      result = total;
      break;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - total));
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf.data(), want), kAsTuple);
    if (rec == asio::error::eof) {
      result = total;
      break;
    }
    if (rec) break;
    std::error_code wec = co_await write_all(to, ByteSpan(buf.data(), n));
    if (wec) break;
    total += n;
  }
  std::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
  co_return result;
}

asio::awaitable<std::optional<uint64_t>> splice_both(tcp::socket& a, tcp::socket& b, uint64_t limit) {
  using namespace asio::experimental::awaitable_operators;
  auto both = splice_copy(a, b, limit) && splice_copy(b, a, limit);
  auto [ab, ba] = co_await std::move(both);
  co_return ab.value_or(0) + ba.value_or(0);
}

asio::awaitable<void> serve_splice_request(std::shared_ptr<RelayServeState> state, tcp::socket socket,
                                           RelayRegistrationId target) {
  std::optional<SemaphorePermit> permit = state->splice_permits().try_acquire();
  if (!permit) {
    co_await refuse_tcp(*state, socket, RelayErrorCode::Capacity);
    co_return;
  }
  BlindRelayServer& server = state->server();
  Clock& clock = state->clock();
  Result<SpliceBegun, RelayErrorCode> begun = server.begin_splice(target, clock.now());
  if (!begun.ok()) {
    co_await refuse_tcp(*state, socket, begun.error());
    co_return;
  }
  const RelaySpliceToken token = begun->token;
  SocketAddr target_addr = begun->target_addr;
  auto [handover, arrival] = oneshot<tcp::socket>();
  state->put_splice_waiter(token, std::move(handover));

  const Bytes offer = BlindRelayMessage{BlindRelayMessage::SpliceOffer{token}}.encode();
  const Instant deadline = saturating_add(clock.now(), server.config().splice_wait);
  std::optional<tcp::socket> dialled;
  for (;;) {
    co_await state->send(target_addr, offer);
    const Instant wake = std::min(deadline, saturating_add(clock.now(), kSpliceOfferRepeat));
    Result<Result<tcp::socket, OneshotClosed>, TimedOut> got =
        co_await with_deadline(clock, wake, arrival.recv());
    if (got.ok() && got->ok()) {
      dialled.emplace(std::move(**got));
      break;
    }
    if (got.ok()) break;  // the waiter was replaced or removed
    if (clock.now() >= deadline) break;
    std::optional<SocketAddr> now_at = server.live_address(target, clock.now());
    if (!now_at) break;
    target_addr = *now_at;
  }
  (void)state->take_splice_waiter(token);
  server.remove_pending_splice(token);
  if (!dialled) {
    // A connection handed over in the last moment is closed with the receiver.
    co_await refuse_tcp(*state, socket, RelayErrorCode::Unreachable);
    co_return;
  }
  ByteArray<1> ok{0};
  std::error_code e1 = co_await write_all(socket, ok);
  std::error_code e2;
  if (!e1) e2 = co_await write_all(*dialled, ok);
  if (e1 || e2) {
    close_tcp(socket);
    close_tcp(*dialled);
    co_return;
  }
  RelayCounters::add(server.counters().splices);
  const Instant cut_at = saturating_add(clock.now(), server.config().splice_lifetime);
  auto copies = splice_both(socket, *dialled, server.config().splice_byte_limit);
  Result<std::optional<uint64_t>, TimedOut> copied = co_await with_deadline(clock, cut_at, std::move(copies));
  // Copies cut off by the lifetime end with aborted reads, not by the race.
  const bool cut = !copied.ok() || clock.now() >= cut_at;
  if (!cut && *copied) RelayCounters::add(server.counters().splice_bytes, **copied);
  close_tcp(socket);
  close_tcp(*dialled);
}

asio::awaitable<void> serve_dial_back(std::shared_ptr<RelayServeState> state, tcp::socket socket,
                                      RelaySpliceToken token) {
  if (!state->server().remove_pending_splice(token)) {
    co_await refuse_tcp(*state, socket, RelayErrorCode::UnknownRegistration);
    co_return;
  }
  std::optional<OneshotSender<tcp::socket>> waiter = state->take_splice_waiter(token);
  if (!waiter) {
    co_await refuse_tcp(*state, socket, RelayErrorCode::UnknownRegistration);
    co_return;
  }
  // The request's session writes both status bytes; a waiter that stopped
  // waiting drops the connection, which closes it.
  (void)waiter->send(std::move(socket));
}

asio::awaitable<std::error_code> read_opening_part(tcp::socket& socket, MutableByteSpan part) {
  return read_exact(socket, part);
}

// The first byte within `first_byte`, the rest by `deadline`; a time-out is
// operation_aborted.
asio::awaitable<std::error_code> read_opening(RelayServeState& state, tcp::socket& socket,
                                              ByteArray<kRelayOpeningSize>& opening) {
  Clock& clock = state.clock();
  const Instant deadline = saturating_add(clock.now(), kRelayOpeningDeadline);
  const Duration first_byte = std::min(state.server().config().first_byte_deadline, kRelayOpeningDeadline);
  Result<std::error_code, TimedOut> first =
      co_await with_timeout(clock, read_opening_part(socket, MutableByteSpan(opening.data(), 1)), first_byte);
  if (!first.ok()) co_return make_error_code(asio::error::operation_aborted);
  if (*first) co_return *first;
  Result<std::error_code, TimedOut> rest = co_await with_deadline(
      clock, deadline, read_opening_part(socket, MutableByteSpan(opening.data() + 1, opening.size() - 1)));
  if (!rest.ok()) co_return make_error_code(asio::error::operation_aborted);
  co_return *rest;
}

}  // namespace

TunnelQueueBytes::TunnelQueueBytes(uint64_t limit, std::shared_ptr<TunnelQueueBytes> relay)
    : limit_(limit), relay_(std::move(relay)) {}

bool TunnelQueueBytes::take(uint64_t n) {
  if (held_.fetch_add(n, std::memory_order_relaxed) + n > limit_) {
    held_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  if (relay_ && !relay_->take(n)) {
    held_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void TunnelQueueBytes::give_back(uint64_t n) {
  held_.fetch_sub(n, std::memory_order_relaxed);
  if (relay_) relay_->give_back(n);
}

TunnelDatagram::TunnelDatagram(Bytes bytes, std::shared_ptr<TunnelQueueBytes> held)
    : bytes_(std::move(bytes)), size_(bytes_.size()), held_(std::move(held)) {}

TunnelDatagram& TunnelDatagram::operator=(TunnelDatagram&& o) noexcept {
  give_back();
  bytes_ = std::move(o.bytes_);
  size_ = o.size_;
  held_ = std::move(o.held_);
  return *this;
}

void TunnelDatagram::give_back() {
  if (held_) held_->give_back(size_);
  held_.reset();
}

RelayServeState::RelayServeState(std::shared_ptr<asio::ip::udp::socket> udp,
                                 std::unique_ptr<BlindRelayServer> server, Clock& clock)
    : udp_(std::move(udp)),
      server_(std::move(server)),
      clock_(clock),
      splice_permits_(server_->config().splice_permits),
      tcp_pool_(std::make_shared<OpeningPool>(OpeningPoolLimits{
          server_->config().tcp_connection_permits, server_->config().tcp_connections_per_host,
          server_->config().tcp_connections_per_site, server_->config().tcp_connections_per_region,
          server_->config().tcp_kept_for_proven, server_->config().tunnels_per_key})),
      tunnel_bytes_(std::make_shared<TunnelQueueBytes>(server_->config().tunnel_bytes_budget)) {}

uint64_t RelayServeState::unix_secs() const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

asio::awaitable<std::error_code> RelayServeState::send(SocketAddr to, Bytes datagram) {
  if (is_relay_tunnel_address(to)) {
    std::optional<TunnelEntry> tunnel;
    {
      std::lock_guard lock(tunnels_mu_);
      auto it = tunnels_.find(to);
      if (it != tunnels_.end()) tunnel = it->second;
    }
    if (!tunnel) co_return std::error_code();
    if (!tunnel->bytes->take(datagram.size())) {
      count_tunnel_drop(to);
      co_return std::error_code();
    }
    auto queued = tunnel->queue.try_send(TunnelDatagram(std::move(datagram), tunnel->bytes));
    if (!queued.ok() && queued.error().kind == TrySendErrorKind::Full) count_tunnel_drop(to);
    co_return std::error_code();
  }
  const asio::ip::udp::endpoint ep = to_udp_endpoint(to);
  // The UDP loop's socket is non-blocking: most sends complete here at once.
  std::error_code now_ec;
  udp_->send_to(asio::buffer(datagram), ep, 0, now_ec);
  if (now_ec != asio::error::would_block && now_ec != asio::error::try_again) co_return now_ec;
  auto [ec, n] = co_await udp_->async_send_to(asio::buffer(datagram), ep, kAsTuple);
  (void)n;
  co_return ec;
}

void RelayServeState::count_tunnel_drop(const SocketAddr& tunnel) {
  RelayCounters& c = server_->counters();
  RelayCounters::add(c.dropped);
  const uint64_t n = c.tunnel_queue_drops.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!LogPowersOfTwo::hits(n)) return;
  ZEV_LOG_WARN(kLogZoriBlindRelay, "relay: tunnel queue full, datagram dropped",
               log_field("tunnel", tunnel.to_string()), log_field("dropped", n));
}

RelayServeState::Tunnel RelayServeState::add_tunnel(std::optional<SocketAddr> peer) {
  const SocketAddr addr = relay_tunnel_address(tunnel_numbering_.fetch_add(1));
  if (peer) server_->tunnel_opened(addr, *peer);
  auto [sender, receiver] = bounded_channel<TunnelDatagram>(kRelayTunnelQueue);
  auto bytes = std::make_shared<TunnelQueueBytes>(server_->config().tunnel_queue_bytes, tunnel_bytes_);
  std::lock_guard lock(tunnels_mu_);
  tunnels_.insert_or_assign(addr, TunnelEntry{std::move(sender), std::move(bytes)});
  return Tunnel{addr, std::move(receiver)};
}

void RelayServeState::remove_tunnel(const SocketAddr& addr) {
  std::optional<TunnelEntry> gone;
  std::lock_guard lock(tunnels_mu_);
  auto it = tunnels_.find(addr);
  if (it == tunnels_.end()) return;
  gone = std::move(it->second);
  tunnels_.erase(it);
  server_->tunnel_ended(addr);
}

size_t RelayServeState::tunnel_count() const {
  std::lock_guard lock(tunnels_mu_);
  return tunnels_.size();
}

void RelayServeState::put_splice_waiter(const RelaySpliceToken& token,
                                        OneshotSender<asio::ip::tcp::socket> waiter) {
  std::lock_guard lock(waiters_mu_);
  splice_waiters_.insert_or_assign(token, std::move(waiter));
}

std::optional<OneshotSender<asio::ip::tcp::socket>> RelayServeState::take_splice_waiter(
    const RelaySpliceToken& token) {
  std::lock_guard lock(waiters_mu_);
  auto it = splice_waiters_.find(token);
  if (it == splice_waiters_.end()) return std::nullopt;
  std::optional<OneshotSender<asio::ip::tcp::socket>> out(std::move(it->second));
  splice_waiters_.erase(it);
  return out;
}

asio::awaitable<void> relay_tcp_session(std::shared_ptr<RelayServeState> state, tcp::socket socket,
                                        OpeningPool::Ticket ticket) {
  ByteArray<kRelayOpeningSize> opening;
  std::error_code read = co_await read_opening(*state, socket, opening);
  if (read) {
    RelayCounters::add(state->server().counters().dropped);
    close_tcp(socket);
    co_return;
  }
  ByteArray<kRelayIdSize> argument;
  std::copy(opening.begin() + 1, opening.end(), argument.begin());
  // A splice request is answered at once unless it names a live
  // registration, a dial-back unless it carries a pending token: their
  // openings are their proof. A tunnel proves itself later.
  switch (opening[0]) {
    case static_cast<uint8_t>(TcpOpeningKind::Tunnel):
      co_await serve_tunnel(state, std::move(socket), argument, ticket);
      break;
    case static_cast<uint8_t>(TcpOpeningKind::SpliceRequest):
      ticket.opened();
      co_await serve_splice_request(state, std::move(socket), argument);
      break;
    case static_cast<uint8_t>(TcpOpeningKind::DialBack):
      ticket.opened();
      co_await serve_dial_back(state, std::move(socket), argument);
      break;
    default:
      RelayCounters::add(state->server().counters().dropped);
      close_tcp(socket);
  }
  (void)ticket;
}

}  // namespace zev
