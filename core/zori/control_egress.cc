/*
 * Lets the control-frame sender look up a peer and push datagrams to it through the node's
 * transport. A lookup gives a snapshot of the session and how its path runs; both send calls then
 * share one routine that reads the address from the peer table again, so a path changed since the
 * lookup is followed.
 */
#include "core/zori/control_egress.h"

#include "core/zori/session_tables.h"
#include "core/zori/transport.h"

namespace zev {

NodeControlEgress::NodeControlEgress(uint64_t node_id, std::shared_ptr<SessionLayer> sessions,
                                     std::shared_ptr<NodeTransport> transport)
    : node_id_(node_id), sessions_(std::move(sessions)), transport_(std::move(transport)) {}

std::optional<ControlPeer> NodeControlEgress::find_peer(uint64_t peer) {
  auto entry = sessions_->get_by_node(peer);
  // A retired session counts as no peer at all, so the caller gets nothing instead of a session on
  // its way out.
  if (!entry || entry->session->retired.load(std::memory_order_acquire)) return std::nullopt;
  ControlPeer out;
  out.session = entry->session;
  const auto* f = entry->path.forwarded_part();
  out.routed = f != nullptr && f->routing_header;
  out.relayed = sessions_->relay_addrs->contains(entry->path.addr());
  return out;
}

asio::awaitable<Status<AdapterError>> NodeControlEgress::send_along_path(uint64_t peer,
                                                                         SharedBytes datagram) {
  // The address is copied out of the entry, so the send below awaits without referring to the
  // table.
  auto addr = sessions_->peers->with(peer, [](const PeerEntry& e) { return e.path.addr(); });
  if (!addr) co_return err(AdapterError::connection("unknown peer"));
  auto sent = co_await transport_->send_to_peer(*addr, datagram.span());
  if (!sent.ok()) co_return err(AdapterError::connection("send failed: " + sent.error()));
  co_return Status<AdapterError>();
}

asio::awaitable<Status<AdapterError>> NodeControlEgress::send_datagram(uint64_t peer,
                                                                       SharedBytes datagram) {
  // The datagram moves into the coroutine's own frame, which keeps its bytes alive until the send
  // ends.
  return send_along_path(peer, std::move(datagram));
}

asio::awaitable<Status<AdapterError>> NodeControlEgress::send_relayed(uint64_t peer,
                                                                      SharedBytes datagram) {
  // Relayed addresses go out as relay data frames (send_to_peer frames them).
  return send_along_path(peer, std::move(datagram));
}

}  // namespace zev
