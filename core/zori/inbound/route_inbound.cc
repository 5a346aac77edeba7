#include "core/zori/inbound/route_inbound.h"

#include "core/zori/egress_calls.h"
#include "core/zori/inbound/forwarding.h"
#include "core/zori/inbound/handshake_budget.h"
#include "core/zori/inbound/handshake_inbox.h"
#include "core/zori/inbound/keepalive_observers.h"
#include "core/zori/inbound/pingwave_intake.h"
#include "core/zori/inbound/routed_handshake.h"
#include "core/zori/inbound/routed_registration.h"
#include "core/zori/inbound/session_dispatch.h"
#include "core/zori/peer_session.h"
#include "core/zori/proximity_graph.h"
#include "platform/le_codec.h"
#include "wire/route_hop.h"
#include "wire/routing_header.h"

namespace zev {

namespace {

using SessionMatch = std::optional<std::pair<NodeId, std::shared_ptr<PeerSession>>>;

// A session's path is refreshed at most this often from one address: half
// the second under which the failure detector and the route table skip a
// refresh themselves.
constexpr uint64_t kPathRefreshSkipNs = 500'000'000;

SessionMatch find_session(const DispatchContext& node, const PeerAddr& source, SessionId id,
                          SessionHint* hint) {
  if (hint) return hint->find(*node.sessions, source, id);
  return node.sessions->find_session(source, id);
}

// An authenticated packet proved a session at `source`: its message 1s are
// answered from the part of the handshake budget kept for known addresses.
void note_proven_source(DispatchContext& node, const PeerAddr& source) {
  if (node.handshake_budget) node.handshake_budget->note_known(source, node.mono_now());
}

void deliver_session_packet(InboundPacket packet, NodeId peer,
                            const std::shared_ptr<PeerSession>& session, DispatchContext& node) {
  const SessionId id = packet.header.session_id;
  const PeerAddr source = packet.source;
  // A session its peer just ended is retired by then: hearing its last
  // packet must not bring back what the departure removes.
  if (dispatch_session_frame(std::move(packet), peer, session, node) &&
      !session->retired.load(std::memory_order_acquire) &&
      !session->path_refreshed_within(source, node.stamp_now_ns(), kPathRefreshSkipNs)) {
    note_proven_source(node, source);
    refresh_peer_path(node, peer, source, id);
  }
}

// A packet of no installed session may belong to one held aside until it
// proves its peer's entity: only identity-proof frames pass, and nothing of
// the claimed peer's liveness, path or routes is touched.
void deliver_held_packet(InboundPacket packet, DispatchContext& node) {
  if (packet.header.flags & packet_flags::kHeartbeat) return;
  if (packet.header.subprotocol_id != kIdentityProofSubprotocol) return;
  auto held = node.sessions->find_held(packet.header.session_id, node.stamp_now_ns());
  if (!held) return;
  (void)dispatch_session_frame(std::move(packet), held->first, held->second, node);
}

void route_mesh_packet(const SharedBytes& datagram, const PeerAddr& source, DispatchContext& node,
                       bool exclusive, SessionHint* hint, const OpenedAhead* opened) {
  auto packet = parse_inbound_packet(datagram, 0, source, exclusive);
  if (!packet) return;
  // Its bytes are plaintext or wiped now: only the session that opened it
  // may take it.
  if (opened && opened->payload == packet->payload.data()) packet->opened = *opened;
  if (packet->header.flags & packet_flags::kHandshake) {
    deliver_handshake_packet(*node.handshake_inboxes, source, std::move(packet->payload));
    return;
  }
  auto match = find_session(node, source, packet->header.session_id, hint);
  if (!match) {
    if (!packet->opened) deliver_held_packet(std::move(*packet), node);
    return;
  }
  auto& [peer, session] = *match;
  if (packet->header.flags & packet_flags::kHeartbeat) {
    if (verify_heartbeat(*session, *packet, node.stamp_now_ns())) {
      note_proven_source(node, source);
      if (node.egress) node.egress->record_heartbeat(peer, source, session->session_id());
    }
    return;
  }
  deliver_session_packet(std::move(*packet), peer, session, node);
}

void route_routed_packet(const SharedBytes& datagram, const PeerAddr& source, DispatchContext& node,
                         bool exclusive) {
  if (datagram.size() < kMinRoutedDatagram) return;
  auto header = RoutingHeader::read(datagram);
  if (!header) return;
  if (header->destination != node.settings.node_id) {
    relay_legacy_routed_packet(datagram, exclusive, *header, node);
    return;
  }
  auto packet = parse_inbound_packet(datagram, kRoutingHeaderSize, source, exclusive);
  if (!packet) return;
  // A peer reached through another node heartbeats behind a routing header;
  // without it its idle session would be declared failed.
  if (packet->header.flags & packet_flags::kHeartbeat) {
    auto match = session_for_packet(node, packet->header.session_id);
    if (match && verify_heartbeat(*match->second, *packet, node.stamp_now_ns())) {
      note_proven_source(node, source);
      if (node.egress) node.egress->record_heartbeat(match->first, source, match->second->session_id());
    }
    return;
  }
  if (packet->header.flags & packet_flags::kHandshake) {
    routed_handshake_respond(packet->payload, *header, source, node);
    return;
  }
  auto match = session_for_packet(node, packet->header.session_id);
  if (!match) {
    deliver_held_packet(std::move(*packet), node);
    return;
  }
  deliver_session_packet(std::move(*packet), match->first, match->second, node);
}

}  // namespace

bool verify_heartbeat(PeerSession& session, const InboundPacket& packet, uint64_t now) {
  if (packet.payload.size() != kPacketTagSize) return false;
  const auto aad = associated_data(packet.header);
  uint8_t nothing = 0;
  if (!session.rx().open_in_place(session.nonce_prefix(), packet.header.nonce_counter, aad,
                                  MutableByteSpan(&nothing, 0),
                                  std::span<const uint8_t, kPacketTagSize>(packet.payload.data(),
                                                                           kPacketTagSize))) {
    return false;
  }
  if (!AntiReplayWindow::accepted(session.rx().check_replay(packet.header.nonce_counter))) {
    return false;
  }
  session.last_activity_ns.store(now, std::memory_order_relaxed);
  session.last_rx_ns.store(now, std::memory_order_relaxed);
  session.note_authenticated_from(packet.source, now);
  return true;
}

void route_inbound_datagram(SharedBytes datagram, const PeerAddr& source, DispatchContext& node,
                            bool exclusive, SessionHint* hint, const OpenedAhead* opened) {
  if (node.partitioned->contains(source)) return;
  const size_t len = datagram.size();
  const uint16_t tag = len >= 2 ? le::load16(datagram.data()) : 0;

  if (len == Pingwave::kSize && tag != kPacketMagic && datagram[63] <= Pingwave::kMaxByte63) {
    if (datagram[41] > Pingwave::kMaxHops) return;
    if (le::load64(datagram.data()) == node.settings.node_id) return;
    auto sender = node.sessions->addr_owners->get(source);
    if (!sender) return;
    handle_pingwave(datagram, *sender, source, node);
    return;
  }
  if (len == kRendezvousKeepAliveSize && tag == kRendezvousKeepAliveTag) {
    if (auto k = RendezvousKeepAlive::decode(datagram)) node.keepalives->on_keepalive(*k, source);
    return;
  }
  if (len < 2) return;
  switch (tag) {
    case kPacketMagic:
      route_mesh_packet(datagram, source, node, exclusive, hint, opened);
      return;
    case kRoutingMagic:
      route_routed_packet(datagram, source, node, exclusive);
      return;
    case kRouteHopMagic:
      forward_route_hop_envelope(datagram, source, node);
      return;
    default:
      return;
  }
}

}  // namespace zev
