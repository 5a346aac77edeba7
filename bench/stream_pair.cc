/*
 * Runs both ends of a reliable stream in one process over loopback UDP. Construction binds the two
 * sockets, `start` builds mirrored sessions and spawns four tasks, and `transfer` then pushes
 * chunks from `a`. Data reaches `b`'s receive loop, which advances `delivered_seq` and queues
 * credit; the control frames sent back reach `a`'s loop, which hands them to the stream-control
 * handlers and wakes `transfer` through `acked_`. `start` must come before `transfer`, and the
 * destructor stops and joins the tasks, since they use the pair's members.
 */
#include "bench/stream_pair.h"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>

#include "bench/bench_support.h"
#include "core/relay/tunnel_frame.h"
#include "core/zori/egress/peer_route.h"
#include "core/zori/egress/stream_send.h"
#include "core/zori/egress/stream_tasks.h"
#include "core/zori/egress/transport.h"
#include "platform/random.h"
#include "platform/timeout.h"
#include "platform/udp_endpoint.h"
#include "wire/relay_frame.h"

namespace zev {
namespace {

// Both sides' keys from one seed: a fixed key schedule, no handshake.
SessionKeys pair_keys(bool initiator_side, const ByteArray<32>& seed) {
  // The tags cross over so that one side's sending key is the other's receiving key. With
  // `seed[0]` = 0x10, the initiator sends under a key starting 0x11 and receives under 0x12; the
  // other side has these swapped. Tags 3 and 4 do the same for the route-hop keys.
  SessionKeys k;
  auto derive = [&](uint8_t tag) {
    ByteArray<32> b = seed;
    b[0] ^= tag;
    return SecretBytes<32>(std::span<const uint8_t, 32>(b));
  };
  k.tx_key = derive(initiator_side ? 1 : 2);
  k.rx_key = derive(initiator_side ? 2 : 1);
  k.route_hop_tx_key = derive(initiator_side ? 3 : 4);
  k.route_hop_rx_key = derive(initiator_side ? 4 : 3);
  k.session_id = 0x1122334455667788;
  return k;
}

}  // namespace

std::shared_ptr<asio::ip::udp::socket> bench_udp_socket(Runtime& rt) {
  auto s = std::make_shared<asio::ip::udp::socket>(rt.io_context());
  // Port 0 lets the kernel pick a free port, so the real address is known only after `bind`.
  asio::ip::udp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  s->open(ep.protocol());
  int size = 4 << 20;
  ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(s->native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  s->bind(ep);
  return s;
}

StreamPair::StreamPair() : rt(bench_runtime(4)) {
  for (StreamSide* s : {&a, &b}) {
    s->socket = bench_udp_socket(*rt);
    s->addr = PeerAddr::udp(from_udp_endpoint(s->socket->local_endpoint()));
  }
  // Needs both sockets bound, hence a step after the loop. `setup` reads `peer_addr` later, so a
  // caller may still replace it before `start`.
  a.peer_addr = b.addr;
  b.peer_addr = a.addr;
}

StreamPair::~StreamPair() {
  // Set before the wake: a loop woken first could find the flag unset and go back to waiting.
  stop->set();
  for (StreamSide* s : {&a, &b}) wake_udp(*s->socket);
  for (StreamSide* s : {&a, &b}) {
    // `ctx` is null if `start` was never called.
    if (s->ctx && tunnel_relay) s->ctx->transport.tunnels()->remove(*tunnel_relay);
  }
  for (auto& t : tasks) (void)t.blocking_join();
  a.socket->close();
  b.socket->close();
}

void StreamPair::start(const std::function<void()>& before_tasks) {
  ByteArray<32> seed;
  random_bytes(seed, "FATAL: bench keys");
  setup(a, 1, pair_keys(true, seed));
  setup(b, 2, pair_keys(false, seed));
  if (before_tasks) before_tasks();
  // In flight at most what the receiving socket can hold.
  const uint32_t window = 2u << 20;
  // Both ends open the stream, because `handle` drops data for a stream its own session does not
  // have. The window of 2,097,152 bytes is half the buffer size requested for each socket.
  a.session->streams().open_stream(kPairStream, 1, 1, window);
  b.session->streams().open_stream(kPairStream, 1, 1, window);
  tasks.push_back(spawn(*rt, stream_window_grant_task(b.ctx, b.grants, stop)));
  tasks.push_back(spawn(*rt, stream_ack_maintenance_task(a.ctx, stop)));
  tasks.push_back(spawn(*rt, receive_loop(&b, /*data=*/true)));
  tasks.push_back(spawn(*rt, receive_loop(&a, /*data=*/false)));
}

void StreamPair::setup(StreamSide& s, NodeId id, const SessionKeys& k) {
  s.session = PeerSession::create(k, s.peer_addr, 64, false, SystemClock::instance());
  auto layer = std::make_shared<SessionLayer>(SystemClock::instance());
  layer->node_id = id;
  s.session->streams().set_upkeep_wake(layer->stream_upkeep);
  // The ids are 1 and 2, so 3 - 1 = 2 and 3 - 2 = 1.
  const NodeId other_id = 3 - id;
  layer->peers->insert(other_id, PeerEntry{PeerPath::direct(s.peer_addr), s.session, other_id, {}, std::nullopt});
  layer->session_index->insert(k.session_id, other_id);
  s.ctx = std::make_shared<StreamControlContext>();
  s.ctx->sessions = layer;
  s.ctx->transport = Transport(s.socket, std::make_shared<RelayTunnels>(), SystemClock::instance());
  s.ctx->partitioned = std::make_shared<PartitionedPeers>();
  s.ctx->stats = std::make_shared<StreamControlStats>();
  s.ctx->ack_ranges = std::make_shared<AckRangeSupport>([](NodeId) { return true; }, SystemClock::instance());
  s.ctx->node_id = id;
  s.ctx->clock = &SystemClock::instance();
  s.ctx->runtime = rt.get();
}

// The receiving end of one side: data is accepted and granted, control
// frames go to their handlers.
asio::awaitable<void> StreamPair::receive_loop(StreamSide* s, bool data) {
  // Larger than any UDP payload, so `recv` cannot cut a datagram short.
  Bytes buf(65536);
  // Lives as long as the loop: a running total over all accepted data, not a count per datagram.
  uint64_t consumed = 0;
  if (s->tunnel_in) {
    for (;;) {
      std::optional<InboundDatagram> d = co_await s->tunnel_in->recv();
      if (!d) co_return;
      handle(s, data, d->data.data(), d->data.size(), consumed);
    }
  }
  for (;;) {
    if (stop->is_set()) co_return;
    // Drain what the socket holds, then wait for it to be readable.
    const ssize_t got = ::recv(s->socket->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    // Zero is an empty datagram, not an end of stream, so only negative results are treated apart.
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
      auto [ec] = co_await s->socket->async_wait(asio::ip::udp::socket::wait_read,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      continue;
    }
    handle(s, data, buf.data(), static_cast<size_t>(got), consumed);
  }
}

void StreamPair::handle(StreamSide* s, bool data, uint8_t* start, size_t n, uint64_t& consumed) {
  // A Data message from a relay: the packet follows its 5 bytes.
  if (n >= kRelayDataHeaderSize && start[0] == static_cast<uint8_t>(BlindRelayType::Data)) {
    start += kRelayDataHeaderSize;
    n -= kRelayDataHeaderSize;
  }
  MutableByteSpan d(start, n);
  auto opened = s->session->receive_sealed(d);
  if (!opened.ok()) return;
  std::vector<ByteSpan> events = split_events(opened->plaintext, opened->header.event_count);
  const SubprotocolId sp = opened->header.subprotocol_id;
  if (data && sp == 0) {
    StreamRef st = s->session->streams().get(opened->header.stream_id);
    if (!st) return;
    bool accepted;
    uint64_t next;
    {
      // Both calls share one lock, so `next` reflects this packet's outcome with no other change
      // in between.
      std::lock_guard lock(st->lock);
      accepted = st->reliability->on_receive(opened->header.stream_seq);
      next = st->reliability->next_expected();
    }
    // A refused packet, such as a duplicate, adds nothing to `consumed`, but the unchanged total
    // is still queued as a grant below.
    if (accepted) {
      consumed += encoded_events_size(events);
      if (on_accepted) on_accepted(opened->header.stream_seq);
    }
    // Pairs with the acquire load in `transfer`.
    delivered_seq.store(next, std::memory_order_release);
    s->grants->queue(s->session, opened->header.stream_id, consumed, s->peer_addr, st->rx_window);
  } else if (sp == 0x0B00) {
    on_stream_window(*s->ctx, *s->session, events);
    acked_.notify_waiters();
  } else if (sp == 0x0B01) {
    on_stream_nack(*s->ctx, s->session, events, 2);
  } else if (sp == 0x0B03) {
    on_stream_ack_ranges(*s->ctx, *s->session, events);
    acked_.notify_waiters();
  }
}

asio::awaitable<void> StreamPair::transfer(uint64_t count) {
  using namespace std::chrono_literals;
  const SharedBytes payload = SharedBytes::copy_of(Bytes(kPairChunk, 0xC3));
  const PeerRoute route{false, 0, 1, a.peer_addr};
  uint64_t sent = 0;
  while (sent < count) {
    // Read before the send, so a notification that lands between a refused send and the wait still
    // ends that wait.
    const uint64_t epoch = acked_.epoch();
    std::vector<SharedBytes> ev;
    ev.push_back(payload);
    // Built before the await: g++ 12 destroys a braced temporary of a
    // co_await expression twice, and this one owns the transport's state.
    StreamPacketSend how{a.ctx->transport, route, a.session, kPairStream, &SystemClock::instance()};
    auto r = co_await send_stream_packet(std::move(how), std::move(ev));
    // Only a successful send counts. Otherwise the same chunk is tried again after a notification
    // or 1 ms, whichever is first.
    if (r.ok()) {
      ++sent;
      continue;
    }
    (void)co_await with_timeout(SystemClock::instance(), acked_.wait_since(epoch), 1ms);
  }
  // `b`'s loop stores `delivered_seq` without notifying `acked_`, so the 1 ms limit ensures the
  // value is looked at again even if no control frame follows.
  while (delivered_seq.load(std::memory_order_acquire) < count) {
    const uint64_t epoch = acked_.epoch();
    (void)co_await with_timeout(SystemClock::instance(), acked_.wait_since(epoch), 1ms);
  }
}

}  // namespace zev
