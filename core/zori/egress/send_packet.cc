/*
 * Sends control frames to a peer through a ControlEgress, which says how the peer is reached and
 * puts datagrams on the transport. NodeControlEgress works from the node's peer table and looks
 * the peer up afresh for each send; SessionControl works from one session and path fixed when it
 * is built. send_packet and send_on_session each build one of them and pass it to
 * send_subprotocol_frame. spawn_control_frame runs send_packet in the background for callers that
 * do not wait for the outcome.
 */
#include "core/zori/egress/send_packet.h"

#include "core/zori/peer_session.h"
#include "platform/runtime.h"

namespace zev {

std::optional<ControlPeer> NodeControlEgress::find_peer(uint64_t peer) {
  // The lookup yields an optional around the lambda's own optional; value_or flattens them, so a
  // missing entry and an entry without a usable session both come back as nothing.
  return node_->sessions->peers
      ->with(peer,
             [](const PeerEntry& e) -> std::optional<ControlPeer> {
               if (!e.session || e.session->retired.load(std::memory_order_acquire)) {
                 return std::nullopt;
               }
               ControlPeer p;
               p.session = e.session;
               const auto* f = e.path.forwarded_part();
               // A forwarded path alone does not make the peer routed: it must also carry a
               // routing header.
               p.routed = f && f->routing_header;
               p.relayed = e.path.addr().is_relayed();
               return p;
             })
      .value_or(std::nullopt);
}

asio::awaitable<Status<AdapterError>> NodeControlEgress::send_datagram(uint64_t peer,
                                                                   SharedBytes datagram) {
  // The lambda returns the address by value, so nothing of the table entry is held while the send
  // is suspended.
  auto path = node_->sessions->peers->with(peer, [](const PeerEntry& e) { return e.path.addr(); });
  if (!path) co_return err(AdapterError::connection("unknown peer"));
  auto sent = co_await node_->transport.send_datagram(datagram.span(), *path);
  if (!sent.ok()) co_return err(sent.error().to_adapter_error());
  co_return Status<AdapterError>();
}

asio::awaitable<DatagramsSent> NodeControlEgress::send_datagrams(uint64_t peer,
                                                                std::vector<SharedBytes> datagrams) {
  DatagramsSent out;
  auto path = node_->sessions->peers->with(peer, [](const PeerEntry& e) { return e.path.addr(); });
  if (!path) {
    out.status = err(AdapterError::connection("unknown peer"));
    co_return out;
  }
  // These are views into the datagrams, which the coroutine owns as a parameter until the batch
  // send has finished.
  std::vector<ByteSpan> packets(datagrams.begin(), datagrams.end());
  BatchSendResult sent = co_await node_->transport.send_datagrams(packets, *path);
  // The count is passed on even when the status is an error, so a caller can see how much of a
  // batch went out.
  out.sent = sent.sent;
  if (!sent.status.ok()) out.status = err(sent.status.error().to_adapter_error());
  co_return out;
}

asio::awaitable<Status<AdapterError>> NodeControlEgress::send_relayed(uint64_t peer,
                                                                  SharedBytes datagram) {
  // The transport wraps for the relay and uses its tunnel when one is open.
  return send_datagram(peer, std::move(datagram));
}

namespace {

// The control send's view of one session that is not in the peer table.
class SessionControl final : public ControlEgress {
 public:
  SessionControl(std::shared_ptr<EgressNode> node, NodeId peer,
                 std::shared_ptr<PeerSession> session, PeerPath path)
      : node_(std::move(node)), peer_(peer), session_(std::move(session)), path_(std::move(path)) {}

  uint64_t local_node_id() const override { return node_->settings.node_id; }
  std::optional<ControlPeer> find_peer(uint64_t peer) override {
    // Answers for its one peer only. The retired flag is read again on each call, while the path
    // stays as given.
    if (peer != peer_ || session_->retired.load(std::memory_order_acquire)) return std::nullopt;
    const auto* f = path_.forwarded_part();
    return ControlPeer{session_, f && f->routing_header, path_.addr().is_relayed()};
  }
  asio::awaitable<Status<AdapterError>> send_datagram(uint64_t, SharedBytes datagram) override {
    // A cut-off address reports success with nothing sent, and the partitioned counter is left
    // alone, unlike in send_packet.
    if (node_->partitioned->contains(path_.addr())) co_return Status<AdapterError>();
    auto sent = co_await node_->transport.send_datagram(datagram.span(), path_.addr());
    if (!sent.ok()) co_return err(sent.error().to_adapter_error());
    co_return Status<AdapterError>();
  }
  asio::awaitable<Status<AdapterError>> send_relayed(uint64_t peer, SharedBytes datagram) override {
    return send_datagram(peer, std::move(datagram));
  }

 private:
  std::shared_ptr<EgressNode> node_;
  NodeId peer_;
  std::shared_ptr<PeerSession> session_;
  PeerPath path_;
};

}  // namespace

asio::awaitable<Status<AdapterError>> send_on_session(std::shared_ptr<EgressNode> node, NodeId peer,
                                                      std::shared_ptr<PeerSession> session,
                                                      PeerPath path, SubprotocolId subprotocol,
                                                      Bytes payload) {
  SessionControl control(std::move(node), peer, std::move(session), std::move(path));
  // Awaited here rather than returned, because the frame's send works through the local control
  // object, which must outlive it.
  co_return co_await send_subprotocol_frame(control, peer, subprotocol, std::move(payload));
}

asio::awaitable<Result<SendOutcome, AdapterError>> send_packet(std::shared_ptr<EgressNode> node,
                                                               NodeId dest,
                                                               SubprotocolId subprotocol,
                                                               Bytes payload) {
  auto path = node->sessions->peers->with(dest, [](const PeerEntry& e) { return e.path.addr(); });
  if (!path) co_return err(AdapterError::connection("unknown peer"));
  // The sends of NodeControlEgress do not look at the partitioned set themselves, so this path
  // checks it here, before a frame is made. The address is looked up again at the send.
  if (node->partitioned->contains(*path)) {
    node->transport.counters().partitioned.fetch_add(1, std::memory_order_relaxed);
    co_return SendOutcome::Partitioned;
  }
  NodeControlEgress control(node);
  auto sent = co_await send_subprotocol_frame(control, dest, subprotocol, std::move(payload));
  if (!sent.ok()) co_return err(std::move(sent).error());
  co_return SendOutcome::Sent;
}

void spawn_control_frame(const std::shared_ptr<EgressNode>& node, NodeId dest,
                         SubprotocolId subprotocol, Bytes payload) {
  // Without a runtime the payload is dropped silently.
  if (!node->runtime) return;
  // The closure owns the node reference and the payload, so the caller need not keep either. The
  // result is discarded: an unknown peer, a partition or a failed send is not reported back.
  spawn(*node->runtime,
        [node, dest, subprotocol, p = std::move(payload)]() mutable -> asio::awaitable<void> {
          (void)co_await send_packet(node, dest, subprotocol, std::move(p));
        });
}

}  // namespace zev
