/*
 * Runs a node's request and reply exchanges with a relay over UDP or a TCP tunnel, and answers
 * splice offers by dialling back. A request leaves through round_trip, which then waits on an
 * inbox that offer_message fills. register_node and open both pass through exchange, which admits
 * one request at a time and picks the route. Silence on UDP leads to connect, whose tunnel serves
 * later exchanges until relay_tunnel_task removes it. Splice tokens take a separate path, from
 * offer_splice_token to the listener, so listen_for_splices must run before an offer can be taken.
 */
#include "core/relay/relay_client.h"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

#include "core/identity/relay_registration.h"
#include "core/relay/tunnel_frame.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/node.h"
#include "platform/as_tuple.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "platform/timeout.h"

// g++ 12 pairs asio's aligned coroutine-frame new with the sized delete
// wrongly once inlining reaches this frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

using asio::ip::tcp;

// Decides whether a message answers the pending request. Registered and Opened must carry the
// wanted id, so a late Opened for another target is passed over. A Challenge is matched by type
// alone and `want` is ignored for it.
bool accepts(const BlindRelayMessage& m, BlindRelayClient::Expect expect, const RelayRegistrationId& want) {
  switch (expect) {
    case BlindRelayClient::Expect::Challenge:
      return std::holds_alternative<BlindRelayMessage::Challenge>(m.body);
    case BlindRelayClient::Expect::Registered: {
      const auto* r = std::get_if<BlindRelayMessage::Registered>(&m.body);
      return r && r->id == want;
    }
    case BlindRelayClient::Expect::Opened: {
      const auto* o = std::get_if<BlindRelayMessage::Opened>(&m.body);
      return o && o->target == want;
    }
  }
  return false;
}

// A UDP send the host itself refused, as a local firewall that rejects UDP
// does: no reply can come, and the relay's TCP side may still be open.
bool host_refused(std::error_code ec) {
  // Error numbers mean errno values only in these two categories; a number from another one, such
  // as asio's own, could equal EPERM by chance.
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return false;
  switch (ec.value()) {
    case EPERM:
    case EACCES:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

asio::awaitable<std::optional<BlindRelayMessage>> next_message(BoundedReceiver<BlindRelayMessage>& inbox) {
  return inbox.recv();
}

// Connect, opening, status byte; no deadline of its own.
asio::awaitable<Result<tcp::socket, RelayClientError>> open_relay_stream(SocketAddr relay, TcpOpeningKind kind,
                                                                         ByteArray<kRelayIdSize> argument,
                                                                         bool eof_is_io) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  const tcp::endpoint ep = tcp_endpoint(relay);
  auto [cec] = co_await socket.async_connect(ep, kAsTuple);
  if (cec) co_return err(RelayClientError::from_io(cec));
  const auto opening = encode_relay_opening(kind, argument);
  std::error_code wec = co_await write_all(socket, opening);
  if (wec) co_return err(RelayClientError::from_io(wec));
  ByteArray<1> status;
  std::error_code rec = co_await read_exact(socket, status);
  // A close before the status byte is reported in two ways: as an Io error for a tunnel opening,
  // as StreamClosed for the other handshakes.
  if (rec == asio::error::eof) {
    if (eof_is_io) co_return err(RelayClientError::from_io(make_error_code(asio::error::eof)));
    co_return err(RelayClientError::of(RelayClientError::Kind::StreamClosed));
  }
  if (rec) co_return err(RelayClientError::from_io(rec));
  // Zero is the only accepting status; any other byte becomes a refusal with the code it maps to,
  // and the socket closes as this frame ends.
  if (status[0] != 0) co_return err(RelayClientError::refused(relay_status_code(status[0])));
  co_return std::move(socket);
}

// A socket step cancelled by its deadline ends with operation_aborted
// rather than by the race's timeout.
bool deadline_cut(const Result<tcp::socket, RelayClientError>& r) {
  return !r.ok() && r.error().kind == RelayClientError::Kind::Io && r.error().io == asio::error::operation_aborted;
}

// Each frame is labelled as a datagram from the relay's UDP address, so the node handles tunnelled
// and plain datagrams through one queue. The send is awaited, so no further frame is read until
// the node's queue has taken this one. Returns when the stream yields no frame or the queue is
// closed.
asio::awaitable<void> tunnel_in(SocketAddr relay, tcp::socket& socket, BoundedSender<InboundDatagram> inbound) {
  for (;;) {
    std::optional<Bytes> frame = co_await read_tunnel_frame(socket);
    if (!frame) co_return;
    InboundDatagram d{std::move(*frame), PeerAddr::udp(relay)};
    auto sent = co_await inbound.send(std::move(d));
    if (!sent.ok()) co_return;
  }
}

// Writes one queued datagram at a time, in queue order. A closed queue or a failed write ends it,
// and with it the whole tunnel.
asio::awaitable<void> tunnel_out(BoundedReceiver<Bytes>& outgoing, tcp::socket& socket) {
  for (;;) {
    std::optional<Bytes> next = co_await outgoing.recv();
    if (!next) co_return;
    std::error_code ec = co_await write_tunnel_frame(socket, *next);
    if (ec) co_return;
  }
}

// The permit is a parameter so that it lives as long as this coroutine, handshake included; its
// release at the end lets the listener start another dial-back.
asio::awaitable<void> splice_dial_back(SocketAddr relay, RelaySpliceToken token, SemaphorePermit permit,
                                       BoundedSender<tcp::socket> accepted, Clock* clock) {
  auto r = co_await relay_tcp_handshake(relay, TcpOpeningKind::DialBack, token, *clock);
  if (r.ok()) {
    // Never waits: if the accepted queue is full or its receiver gone, the socket comes back
    // inside the error and is closed here.
    auto handed = accepted.try_send(std::move(*r));
    if (!handed.ok()) close_tcp(handed.error().value);
  } else {
    ZEV_LOG_DEBUG(kLogZoriBlindRelay, "blind relay splice dial-back failed", log_field("relay", relay.to_string()),
                  log_field("error", r.error().message()));
  }
  (void)permit;
}

asio::awaitable<void> splice_offer_listener(BoundedReceiver<RelaySpliceToken> offers, SocketAddr relay,
                                            std::shared_ptr<AsyncSemaphore> permits,
                                            BoundedSender<tcp::socket> accepted, Clock* clock) {
  std::deque<RelaySpliceToken> recent;
  for (;;) {
    std::optional<RelaySpliceToken> token = co_await offers.recv();
    if (!token) co_return;
    // A token offered twice is dialled once while it is among the remembered ones. With 64 held, a
    // new token pushes out the oldest before it is added, so the list never exceeds 64.
    if (std::find(recent.begin(), recent.end(), *token) != recent.end()) continue;
    if (recent.size() >= kSpliceRecentTokens) recent.pop_front();
    // Recorded before a permit is sought, so a repeat of an offer skipped for want of a permit is
    // skipped as well.
    recent.push_back(*token);
    // Taken without waiting: with 8 dial-backs running, a further offer is dropped rather than
    // left to hold up the queue.
    std::optional<SemaphorePermit> permit = permits->try_acquire();
    if (!permit) continue;
    spawn(splice_dial_back(relay, *token, std::move(*permit), accepted, clock));
  }
}

}  // namespace

std::string RelayClientError::message() const {
  switch (kind) {
    case Kind::Io:
      return "relay transport: " + (io == asio::error::eof ? std::string("early eof") : io.message());
    case Kind::NoAnswer: return "relay did not answer";
    case Kind::StreamClosed: return "relay closed the stream";
    case Kind::Refused: return "relay refused: " + std::string(::zev::message(code));
    case Kind::ClientClosed: return "relay client closed";
  }
  return "relay did not answer";
}

// The clock and runtime are kept as plain pointers, so both must outlive every client and task
// that holds a copy of this environment.
RelayClientEnv RelayClientEnv::of_node(const ZoriNode& node, Runtime& runtime) {
  RelayClientEnv env;
  env.runtime = &runtime;
  env.transport = node.egress()->transport;
  env.inbound = node.datagram_queue();
  env.relay_addrs = node.sessions().relay_addrs;
  env.clock = &node.clock();
  return env;
}

BlindRelayClient::BlindRelayClient(SocketAddr relay, RelayClientEnv env)
    : relay_(relay), env_(std::move(env)) {
  auto [in, out] = bounded_channel<BlindRelayMessage>(kRelayInboxCapacity);
  inbox_in_ = std::move(in);
  inbox_out_ = std::move(out);
}

// Returns false at once when the inbox cannot take the message; the waiting exchange then relies
// on its resend to get another reply.
bool BlindRelayClient::offer_message(BlindRelayMessage message) {
  return inbox_in_.try_send(std::move(message)).ok();
}

bool BlindRelayClient::offer_splice_token(const RelaySpliceToken& token) {
  std::optional<BoundedSender<RelaySpliceToken>> slot;
  {
    std::lock_guard lock(slot_mu_);
    // The sender is copied under the lock and used after it is released, so a listener being
    // replaced is not held up by the send. Without a listener the slot is empty and the result is
    // false.
    slot = splice_slot_;
  }
  return slot && slot->try_send(token).ok();
}

asio::awaitable<Result<RelayTunnels::Sender, RelayClientError>> BlindRelayClient::connect() {
  // Held across the whole opening, so a second caller waits and then finds the first one's tunnel
  // instead of opening another.
  AsyncMutexGuard guard = co_await tunnel_lock_.lock();
  const std::shared_ptr<RelayTunnels>& tunnels = env_.transport.tunnels();
  if (auto live = tunnels->get(relay_); live && !live->is_closed()) co_return std::move(*live);
  const ByteArray<kRelayIdSize> zeros{};
  auto opening = open_relay_stream(relay_, TcpOpeningKind::Tunnel, zeros, /*eof_is_io=*/true);
  auto opened = co_await with_timeout(*env_.clock, std::move(opening), kRelayTunnelOpeningDeadline);
  // The deadline can show up as the race's timeout or as an aborted socket step; both become
  // NoAnswer.
  if (!opened.ok() || deadline_cut(*opened)) co_return err(RelayClientError::of(RelayClientError::Kind::NoAnswer));
  if (!opened->ok()) co_return err(std::move(*opened).error());
  auto [sender, receiver] = bounded_channel<Bytes>(kRelayTunnelQueue);
  // The entry and the relay address go in before the task is spawned, because the task removes
  // them when it ends. Were it started first, a tunnel that died at once could leave both behind.
  tunnels->insert(relay_, sender);
  env_.relay_addrs->insert(PeerAddr::udp(relay_), Unit{});
  spawn(*env_.runtime, relay_tunnel_task(relay_, std::move(**opened), std::move(receiver), env_));
  ZEV_LOG_INFO(kLogZoriBlindRelay, "blind relay: UDP unanswered, using the TCP tunnel", log_field("relay", relay_.to_string()));
  co_return sender;
}

asio::awaitable<Result<BlindRelayMessage, RelayClientError>> BlindRelayClient::round_trip(
    Bytes request, int attempts, std::optional<RelayTunnels::Sender> tunnel, Expect expect,
    RelayRegistrationId want) {
  if (attempts <= 0) co_return err(RelayClientError::of(RelayClientError::Kind::NoAnswer));
  for (int k = 1; k <= attempts; ++k) {
    if (tunnel) {
      // The request is copied because later attempts send the same bytes again.
      Bytes copy = request;
      auto sent = co_await tunnel->send(std::move(copy));
      if (!sent.ok()) co_return err(RelayClientError::of(RelayClientError::Kind::ClientClosed));
    } else {
      SendResult sent = co_await env_.transport.send_udp(relay_, request);
      if (!sent.ok()) {
        const std::error_code ec = sent.error().code();
        // Asked again, the host refuses again: unanswered at once.
        if (host_refused(ec)) co_return err(RelayClientError::of(RelayClientError::Kind::NoAnswer));
        co_return err(RelayClientError::from_io(ec));
      }
    }
    // Fixed once per attempt, so unrelated messages that arrive meanwhile cannot lengthen the
    // wait. Two UDP attempts of 1.5 s give up after about 3 s.
    const Instant deadline = saturating_add(env_.clock->now(), kRelayReplyDeadline);
    for (;;) {
      Result<std::optional<BlindRelayMessage>, TimedOut> got =
          co_await with_deadline(*env_.clock, deadline, next_message(inbox_out_));
      if (!got.ok()) break;
      if (!*got) co_return err(RelayClientError::of(RelayClientError::Kind::ClientClosed));
      BlindRelayMessage& m = **got;
      if (accepts(m, expect, want)) co_return std::move(m);
      // An Error is not tied to any particular request, so whichever arrives during the wait ends
      // the exchange without a retry. Other messages that don't match are discarded and the wait
      // goes on.
      if (const auto* e = std::get_if<BlindRelayMessage::Error>(&m.body)) {
        co_return err(RelayClientError::refused(e->code));
      }
    }
  }
  co_return err(RelayClientError::of(RelayClientError::Kind::NoAnswer));
}

asio::awaitable<Result<BlindRelayMessage, RelayClientError>> BlindRelayClient::exchange(
    Bytes request, Expect expect, RelayRegistrationId want) {
  // All exchanges read the same inbox; two at once would consume each other's replies.
  AsyncMutexGuard guard = co_await exchange_lock_.lock();
  // Empties replies left over from earlier exchanges. A late Challenge, for one, would otherwise
  // be accepted as the answer to a new Hello.
  while (inbox_out_.try_recv().ok()) {
  }
  // With a tunnel in place UDP is not tried, and a failure through it goes straight to the caller.
  if (auto tunnel = env_.transport.tunnels()->get(relay_)) {
    auto through = co_await round_trip(std::move(request), kRelayTunnelAttempts, std::move(tunnel), expect, want);
    co_return through;
  }
  std::optional<RelayTunnels::Sender> no_tunnel;
  auto udp = co_await round_trip(request, kRelayUdpAttempts, std::move(no_tunnel), expect, want);
  // Only silence, which includes a send the host refused, leads to the tunnel. A refusal by the
  // relay or another transport error is final.
  if (udp.ok() || udp.error().kind != RelayClientError::Kind::NoAnswer) co_return udp;
  auto tunnel = co_await connect();
  if (!tunnel.ok()) co_return err(std::move(tunnel).error());
  std::optional<RelayTunnels::Sender> opened(std::move(*tunnel));
  auto through = co_await round_trip(std::move(request), kRelayTunnelAttempts, std::move(opened), expect, want);
  co_return through;
}

asio::awaitable<Result<Duration, RelayClientError>> BlindRelayClient::register_node(const EntityKeypair& keypair) {
  const RelayPublicKey key = keypair.entity_id().bytes;
  Bytes hello = BlindRelayMessage{BlindRelayMessage::Hello{key}}.encode();
  // A placeholder, since a Challenge is accepted without comparing ids.
  const RelayRegistrationId none{};
  auto challenge = co_await exchange(std::move(hello), Expect::Challenge, none);
  if (!challenge.ok()) co_return err(std::move(challenge).error());
  const auto& c = std::get<BlindRelayMessage::Challenge>(challenge->body);
  const RelayRegistrationId id = registration_id(key);
  // The signature covers the cookie and the address the relay reported in its Challenge, so each
  // registration needs a fresh Hello first. The exchange lock is free between the two steps, and
  // another request may run there.
  RelayRegistration reg = sign_relay_registration(keypair, c.cookie, c.observed);
  Bytes request = BlindRelayMessage{BlindRelayMessage::Register{key, c.cookie, reg.signature}}.encode();
  auto registered = co_await exchange(std::move(request), Expect::Registered, id);
  if (!registered.ok()) co_return err(std::move(registered).error());
  co_return std::chrono::seconds(std::get<BlindRelayMessage::Registered>(registered->body).lifetime_secs);
}

asio::awaitable<Result<uint32_t, RelayClientError>> BlindRelayClient::open(const RelayRegistrationId& target) {
  Bytes request = BlindRelayMessage{BlindRelayMessage::Open{target}}.encode();
  auto opened = co_await exchange(std::move(request), Expect::Opened, target);
  if (!opened.ok()) co_return err(std::move(opened).error());
  co_return std::get<BlindRelayMessage::Opened>(opened->body).channel;
}

BoundedReceiver<tcp::socket> BlindRelayClient::listen_for_splices() {
  auto [offer_in, offer_out] = bounded_channel<RelaySpliceToken>(kSpliceOfferQueue);
  auto [accepted_in, accepted_out] = bounded_channel<tcp::socket>(kSpliceAcceptedQueue);
  auto permits = std::make_shared<AsyncSemaphore>(kSpliceDialBackPermits);
  {
    // Declared ahead of the lock guard so that it is destroyed after it: the replaced sender is
    // dropped once the mutex is free.
    std::optional<BoundedSender<RelaySpliceToken>> previous;
    std::lock_guard lock(slot_mu_);
    previous = std::move(splice_slot_);
    splice_slot_ = std::move(offer_in);
  }
  spawn(*env_.runtime, splice_offer_listener(std::move(offer_out), relay_, std::move(permits),
                                             std::move(accepted_in), env_.clock));
  return std::move(accepted_out);
}

RelayClients RelayClients::of_node(const ZoriNode& node, Runtime& runtime) {
  return RelayClients(node.dispatch_context().relays, RelayClientEnv::of_node(node, runtime));
}

std::shared_ptr<BlindRelayClient> RelayClients::get_or_create(const SocketAddr& relay) {
  // One lock spans the lookup and both insertions, so concurrent callers get the same client and
  // the registry holds that same object.
  std::lock_guard lock(mu_);
  auto it = clients_.find(relay);
  if (it != clients_.end()) return it->second;
  auto client = std::make_shared<BlindRelayClient>(relay, env_);
  clients_.emplace(relay, client);
  registry_->insert(relay, client);
  return client;
}

asio::awaitable<Result<tcp::socket, RelayClientError>> relay_tcp_handshake(SocketAddr relay, TcpOpeningKind kind,
                                                                           ByteArray<kRelayIdSize> argument,
                                                                           Clock& clock) {
  auto opening = open_relay_stream(relay, kind, argument, /*eof_is_io=*/false);
  auto r = co_await with_timeout(clock, std::move(opening), kRelayHandshakeDeadline);
  if (!r.ok() || deadline_cut(*r)) co_return err(RelayClientError::of(RelayClientError::Kind::NoAnswer));
  co_return std::move(*r);
}

asio::awaitable<void> relay_tunnel_task(SocketAddr relay, tcp::socket socket, BoundedReceiver<Bytes> outgoing,
                                        RelayClientEnv env) {
  {
    using namespace asio::experimental::awaitable_operators;
    // Whichever direction ends first cancels the other, and the wait lasts until both have
    // stopped. Both borrow the socket, which lives in this frame, so it must not be closed or
    // moved before then.
    auto either = tunnel_in(relay, socket, env.inbound) || tunnel_out(outgoing, socket);
    co_await std::move(either);
  }
  // Closing the queue marks this tunnel's own entry as closed, which is what remove_closed goes
  // by. Done the other way round, the entry would stay.
  outgoing.close();
  env.transport.tunnels()->remove_closed(relay);
  // The address stays listed if another tunnel to the same relay has taken the place meanwhile.
  if (!env.transport.tunnels()->get(relay)) env.relay_addrs->remove(PeerAddr::udp(relay));
  ZEV_LOG_DEBUG(kLogZoriBlindRelay, "blind relay tunnel ended", log_field("relay", relay.to_string()));
  close_tcp(socket);
}

Duration relay_refresh_interval(Duration lifetime) {
  // A lifetime of 90 s gives 30 s; one of 12 s would give 4 s and is raised to 5 s.
  return std::max<Duration>(lifetime / 3, std::chrono::seconds(5));
}

asio::awaitable<void> relay_refresh_task(std::shared_ptr<BlindRelayClient> client, EntityKeypairHandle keypair,
                                         Duration interval) {
  for (;;) {
    // Sleeps before the first registration, so the caller must already have registered once. The
    // interval stays fixed, whatever lifetime later replies state. After a failure the next try
    // comes one interval later: with 90 s and 30 s, a miss at 30 s still leaves the try at 60 s.
    co_await client->clock().sleep(interval);
    auto r = co_await client->register_node(*keypair);
    if (!r.ok()) {
      ZEV_LOG_WARN(kLogZoriBlindRelay, "blind relay registration refresh failed",
                   log_field("relay", client->relay().to_string()), log_field("error", r.error().message()));
    }
  }
}

}  // namespace zev
