/*
 * Sends the packets that answer one received frame strictly one after another. spawn_frame_answers
 * seals them before it returns, pairs each datagram with its stream charge and hands the list to a
 * task. In that task send_ordered_packets awaits each send before it starts the next. The two
 * share a success counter, which decides whether the session's touch_send runs.
 */
#include "core/zori/egress/ordered_send.h"

#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/send_packet.h"
#include "core/zori/session_tables.h"
#include "platform/runtime.h"
#include "wire/control_send.h"

#include <cstring>
#include <utility>


namespace zev {

asio::awaitable<void> send_ordered_packets(Transport transport, PeerAddr path,
                                           std::optional<RoutingHeader> route,
                                           std::vector<OrderedPacket> packets,
                                           std::shared_ptr<std::atomic<uint64_t>> sent) {
  for (OrderedPacket& p : packets) {
    // Declared outside the co_await so the buffer outlives the suspended send: `bytes` is only a
    // view, into this buffer or into the packet's own datagram.
    Bytes routed;
    ByteSpan bytes = p.datagram.span();
    if (route) {
      routed.resize(kRoutingHeaderSize + bytes.size());
      route->encode(routed.data());
      if (!bytes.empty()) std::memcpy(routed.data() + kRoutingHeaderSize, bytes.data(), bytes.size());
      bytes = routed;
    }
    SendResult r = co_await transport.send_to_peer(bytes, path);
    if (r.ok()) {
      if (p.credit) p.credit->disarm();
      if (sent) sent->fetch_add(1, std::memory_order_relaxed);
    }
    // Released here: a charge still armed goes back to the stream window.
    p.credit.reset();
    p.datagram = SharedBytes();
  }
}

void spawn_frame_answers(const std::shared_ptr<EgressNode>& node, NodeId peer,
                         SubprotocolId subprotocol, std::vector<Bytes> answers) {
  if (answers.empty() || !node->runtime) return;
  auto path = node->sessions->peers->with(peer, [](const PeerEntry& e) { return e.path.addr(); });
  if (!path || node->partitioned->contains(*path)) return;
  // Sealed here, in order, so the sequence numbers follow the answers.
  NodeControlEgress control(node);
  // Sealing uses up sequence numbers, so the checks that can end the call early without sending
  // come first.
  auto sealed = seal_subprotocol_frames(control, peer, subprotocol, answers);
  if (!sealed.ok()) return;
  std::vector<OrderedPacket> packets;
  packets.reserve(sealed->datagrams.size());
  for (size_t i = 0; i < sealed->datagrams.size(); ++i) {
    // The guard at index i belongs to the datagram at index i. It moves along still armed, so a
    // packet destroyed before its send gives its charge back.
    packets.push_back(OrderedPacket{std::move(sealed->datagrams[i]), std::move(sealed->guards[i])});
  }
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  spawn(*node->runtime, [transport = node->transport, path = *path, session = sealed->session,
                         packets = std::move(packets), sent]() mutable -> asio::awaitable<void> {
    // The awaitable in a named local: g++ 12 mishandles owning arguments
    // built inside a co_await expression.
    auto op = send_ordered_packets(transport, path, std::nullopt, std::move(packets), sent);
    co_await std::move(op);
    // One success is enough: with three answers and two failed sends the counter is 1 and the
    // session is still touched.
    if (sent->load(std::memory_order_relaxed) > 0) session->touch_send();
  });
}

}  // namespace zev
