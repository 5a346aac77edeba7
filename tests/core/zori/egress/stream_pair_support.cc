/*
 * Wires two endpoints by hand and moves packets between them only when a test asks. A send leaves
 * through one socket, and pumping the other endpoint opens the datagram, then either calls the
 * matching control handler or books the data and queues a grant. The cycle calls work on the state
 * this leaves behind. Sends and cycles block the calling thread on the shared runtime.
 */
#include "stream_pair_support.h"

#include <mutex>

#include "core/zori/egress/peer_route.h"
#include "core/zori/egress/stream_send.h"
#include "core/zori/egress/stream_tasks.h"
#include "core/zori/zori_test_support.h"
#include "egress_test_support.h"
#include "wire/stream.h"

namespace zev::egress_test {

namespace {

// The context shares the endpoint's layer and socket but holds the clock and runtime as raw
// pointers. StreamPair declares those two before its endpoints, so they are destroyed after them.
void setup(Endpoint& e, NodeId id, Runtime& rt, Clock& clock) {
  e.id = id;
  e.socket = bind_loopback(rt);
  // The address is read back from the socket, so binding has to come first.
  e.addr = PeerAddr::udp(local_addr(*e.socket));
  e.layer = zori_test::make_layer(clock, id, id);
  e.ctx = std::make_shared<StreamControlContext>();
  e.ctx->sessions = e.layer;
  e.ctx->transport = Transport(e.socket, std::make_shared<RelayTunnels>(), clock);
  e.ctx->partitioned = std::make_shared<PartitionedPeers>();
  e.ctx->stats = std::make_shared<StreamControlStats>();
  e.ctx->ack_ranges = std::make_shared<AckRangeSupport>([](NodeId) { return true; }, clock);
  e.ctx->node_id = id;
  e.ctx->clock = &clock;
  e.ctx->runtime = &rt;
}

// Sets up one direction only: the session, peer entry, session index and address owner that `from`
// needs to reach and recognise `to`. The caller runs it once each way, with the two halves of one
// handshake.
void connect(Endpoint& from, Endpoint& to, const SessionKeys& keys) {
  from.session = PeerSession::create(keys, to.addr, 4, false, *from.layer->clock);
  from.session->streams().set_upkeep_wake(from.layer->stream_upkeep);
  PeerEntry entry{PeerPath::direct(to.addr), from.session, to.id, {}, std::nullopt};
  from.layer->peers->insert(to.id, entry);
  from.layer->session_index->insert(keys.session_id, to.id);
  from.layer->addr_owners->insert(to.addr, to.id);
}

}  // namespace

// Both setups come before either connect, because connect copies the other endpoint's id and
// address.
StreamPair::StreamPair() : rt(make_runtime()) {
  setup(a, 1, *rt, clock);
  setup(b, 2, *rt, clock);
  auto keys = zori_test::handshake_keys(1, 2);
  connect(a, b, keys.initiator);
  connect(b, a, keys.responder);
}

StreamPair::~StreamPair() = default;

StreamId StreamPair::open_reliable(StreamId id) {
  a.session->streams().open_stream(id, 1, 1, kControlStreamWindow);
  b.session->streams().open_stream(id, 1, 1, kControlStreamWindow);
  return id;
}

// Sends the payload as one event and returns its sequence, or UINT64_MAX if either the blocking
// run or the send itself failed. The event only views the payload, which stays alive because
// block_on returns after the send has finished.
uint64_t StreamPair::send(Endpoint& from, StreamId id, size_t bytes, uint8_t fill) {
  Bytes payload(bytes, fill);
  const ByteSpan events[] = {payload};
  const PeerRoute route = route_to_peer(*from.layer->peers->get(peer_of(from).id), from.ctx->routing_id());
  auto r = rt->block_on(send_stream_packet({from.ctx->transport, route, from.session, id, &clock},
                                           std::span<const ByteSpan>(events)));
  if (!r.ok() || !r->ok()) return UINT64_MAX;
  return **r;
}

std::vector<SeenPacket> StreamPair::pump(Endpoint& at, std::chrono::milliseconds first_wait) {
  std::vector<SeenPacket> seen;
  auto wait = first_wait;
  while (auto got = receive(*at.socket, wait)) {
    // Only the first datagram gets the long wait. After it, 50 ms of silence ends the loop, so
    // pumping an idle socket with the default costs the full ten seconds.
    wait = std::chrono::milliseconds(50);
    Bytes d = std::move(got->bytes);
    auto opened = at.session->receive_sealed(d);
    // A datagram the session cannot open is skipped and does not appear in the returned list.
    if (!opened.ok()) continue;
    SeenPacket p;
    p.header = opened->header;
    p.datagram_size = d.size();
    std::vector<ByteSpan> events = split_events(opened->plaintext, opened->header.event_count);
    // The handlers below read views, but the returned packet needs its own copies, since the
    // plaintext is gone after this iteration.
    for (ByteSpan e : events) p.events.emplace_back(e.begin(), e.end());
    const PeerAddr source = PeerAddr::udp(got->from);
    const NodeId from_node = peer_of(at).id;
    switch (p.header.subprotocol_id) {
      case 0x0B00: on_stream_window(*at.ctx, *at.session, events); break;
      case 0x0B01: on_stream_nack(*at.ctx, at.session, events, from_node); break;
      case 0x0B02: on_stream_reset(*at.ctx, *at.session, events); break;
      case 0x0B03: on_stream_ack_ranges(*at.ctx, *at.session, events); break;
      case 0x0000: {
        // What the receive gate does for reliable data: the reliability
        // accepts the sequence, the bytes count as consumed, a grant is queued.
        StreamRef s = at.session->streams().peer_stream(p.header.stream_id, true);
        bool accepted = false;
        {
          std::lock_guard lock(s->lock);
          accepted = s->reliability->on_receive(p.header.stream_seq);
        }
        // A sequence the reliability refuses, such as a duplicate, adds nothing to the books.
        if (accepted) {
          at.accepted[p.header.stream_id].push_back(p.header.stream_seq);
          at.consumed[p.header.stream_id] += encoded_events_size(events);
        }
        // The grant carries the running total, not the increment: two 100-byte sends, each 104
        // bytes once framed, queue 104 and then 208. It is queued even when the packet was
        // refused, repeating the old total.
        at.grants->queue(at.session, p.header.stream_id, at.consumed[p.header.stream_id], source,
                         s->rx_window);
        break;
      }
      default: break;
    }
    seen.push_back(std::move(p));
  }
  return seen;
}

// The result is dropped, so a failed cycle shows only in what the other endpoint then pumps.
void StreamPair::grant_cycle(Endpoint& e) {
  auto r = rt->block_on(run_grant_cycle(e.ctx, e.grants));
  (void)r;
}

void StreamPair::ack_cycle(Endpoint& e) {
  auto r = rt->block_on(run_ack_cycle(e.ctx));
  (void)r;
}

}  // namespace zev::egress_test
