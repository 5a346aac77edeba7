/*
 * Resolves a destination to an address, then the address to the neighbour that owns it, and seals
 * the payload with that neighbour's session, so a relayed frame is sealed for the next hop rather
 * than for the destination. A sequence number is taken before sealing and held by a guard until a
 * send succeeds; a failure on the way gives it back.
 */
#include "core/zori/egress/frame_send.h"

#include "platform/runtime.h"
#include "wire/builder_pool.h"

namespace zev {

std::optional<BuiltPacket> build_sensing_packet(const EgressNode& node, NodeId dest,
                                                StreamId stream, SubprotocolId subprotocol,
                                                ByteSpan payload) {
  // The payload is the packet's single event; the builder cannot seal more.
  if (payload.size() > kMaxChunk) return std::nullopt;
  const SessionLayer& layer = *node.sessions;
  std::optional<PeerAddr> path =
      layer.peers->with(dest, [](const PeerEntry& e) { return e.path.addr(); });
  // The peer's own path wins and the route table is asked only without one, so a direct path found
  // cut off below is not replaced by a route.
  if (!path) path = node.routes->next_hop(dest);
  if (!path) return std::nullopt;
  if (node.partitioned->contains(*path)) return std::nullopt;
  // Sessions are found by node, so the address must lead back to one. For a destination D routed
  // through H this yields H, and H's session seals the packet.
  const std::optional<NodeId> hop = layer.addr_owners->get(*path);
  if (!hop || *hop == node.settings.node_id) return std::nullopt;
  std::shared_ptr<PeerSession> session =
      layer.peers->with(*hop, [](const PeerEntry& e) { return e.session; }).value_or(nullptr);
  if (!session || session->retired.load(std::memory_order_acquire)) return std::nullopt;

  StreamRef s = session->streams().control_stream(stream);
  s->last_activity_ns.store(session->streams().mono_ns(), std::memory_order_relaxed);
  const uint64_t seq = s->next_send_seq.fetch_add(1, std::memory_order_acq_rel);
  BuiltPacket out;
  // Guards the number as soon as it is taken, so leaving before a successful send does not use it
  // up.
  out.reservation.emplace(session->streams_handle(), stream, s->serial, seq, 0);
  {
    PooledBuilder builder = PooledBuilder::checkout(session->pool());
    const ByteSpan events[] = {payload};
    out.datagram = builder->build_subprotocol(stream, seq, std::span<const ByteSpan>(events), 0,
                                              subprotocol);
  }
  out.path = *path;
  out.session = std::move(session);
  out.stream = stream;
  out.seq = seq;
  return out;
}

asio::awaitable<void> detached_peer_send(Transport transport, SharedBytes datagram, PeerAddr path,
                                         std::optional<StreamCreditGuard> reservation) {
  auto r = co_await transport.send_to_peer(datagram.span(), path);
  if (r.ok() && reservation) reservation->disarm();
  // A failed send drops the armed reservation, which rolls the sequence back.
}

void spawn_frame_send(const std::shared_ptr<EgressNode>& node, NodeId dest, StreamId stream,
                      SubprotocolId subprotocol, ByteSpan payload) {
  std::optional<BuiltPacket> built = build_sensing_packet(*node, dest, stream, subprotocol, payload);
  if (!built || !node->runtime) return;
  built->session->touch_send();
  // Most sends find room in the socket at once: sent here, they cost no task
  // switch, which on a relay would come on every hop.
  if (std::optional<SendResult> now = node->transport.send_now(built->datagram.span(), built->path)) {
    // A result, even a failed one, is final: after a failure the guard is still armed and is
    // released as built goes out of scope. Only an empty optional leads to the detached task.
    if (now->ok() && built->reservation) built->reservation->disarm();
    return;
  }
  spawn(*node->runtime, detached_peer_send(node->transport, std::move(built->datagram),
                                           std::move(built->path), std::move(built->reservation)));
}

}  // namespace zev
