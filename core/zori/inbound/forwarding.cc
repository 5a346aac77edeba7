/*
 * Sends packets meant for other nodes one hop further, along two separate paths. A legacy packet
 * only has its routing header advanced before it goes to the next hop. A route-hop envelope is
 * opened with the ingress session, checked against the admission records of both peers, and sealed
 * again for the egress session. Each test that fails ends the call and the packet is dropped.
 */
#include "core/zori/inbound/forwarding.h"

#include <cstring>

#include "core/zori/egress_calls.h"
#include "core/zori/inbound/log_target.h"
#include "core/zori/inbound/protected_forward.h"
#include "core/zori/peer_session.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "wire/route_hop.h"

namespace zev {

namespace {

// The hop's update of a routing header: ttl and hop count only. The flags
// byte travels as it came (its high nibble is only warned about).
void advance_in_place(uint8_t* header, const RoutingHeader& advanced) {
  // Offsets count from the routing header's first byte, which for a legacy packet is the start of
  // the datagram.
  header[2] = advanced.ttl;
  header[3] = advanced.hop_count;
}

}  // namespace

void relay_legacy_routed_packet(const SharedBytes& datagram, bool exclusive,
                                const RoutingHeader& header, DispatchContext& node) {
  if (node.protected_forwarding->protected_mode()) {
    ZEV_LOG_DEBUG(kZoriLogTarget, "subnet: refusing to relay an untagged legacy route packet in protected mode",
                  log_field("dest", log_hex(header.destination)));
    return;
  }
  // A ttl of zero is refused before forward() updates the header.
  if (header.ttl == 0 || !node.egress) return;
  auto next = node.egress->next_hop(header.destination);
  if (!next || node.partitioned->contains(*next)) return;

  RoutingHeader advanced = header;
  advanced.forward();
  ByteSpan out;
  // Declared outside the branch because `out` may view it until the send has returned.
  Bytes copy;
  if (exclusive) {
    advance_in_place(const_cast<uint8_t*>(datagram.data()), advanced);
    out = datagram.span();
  } else {
    // Other readers may still hold the datagram, so the header is changed in a copy.
    copy.assign(datagram.data(), datagram.data() + datagram.size());
    advance_in_place(copy.data(), advanced);
    out = copy;
  }
  auto sent = node.egress->try_send_to_peer(out, *next);
  if (!sent.ok()) {
    ZEV_LOG_DEBUG(kZoriLogTarget, "legacy relay: dropping forward, egress socket not ready",
                  log_field("dest", log_hex(header.destination)),
                  log_field("reason", sent.error().code().message()));
  }
}

void forward_route_hop_envelope(const SharedBytes& datagram, const PeerAddr& source,
                                DispatchContext& node) {
  (void)source;
  ProtectedForwarding& pf = *node.protected_forwarding;
  auto context = pf.context.load();
  if (!context || !node.egress) return;
  // The size is tested before any fixed offset is read. The inner routing header starts at byte
  // 18, which puts its flags, at offset 4, at byte 22.
  if (datagram.size() < kRouteHopOverhead || le::load16(datagram.data()) != kRouteHopMagic ||
      le::load16(datagram.data() + 18) != kRoutingMagic) {
    return;
  }
  // An inner packet above 8140 bytes could never be wrapped for the next hop.
  if (datagram.size() > kRouteHopBufferSize) return;
  const uint8_t raw_flags = datagram[22];
  (void)RouteFlags::from_u8(raw_flags);  // for its warning
  // This id is not yet verified and serves only to find the session; verify() with that session's
  // key then decides whether the envelope stands.
  const SessionId hop_id = le::load64(datagram.data() + 2);

  auto ingress = node.sessions->find_session(hop_id);
  if (!ingress) return;
  const NodeId ingress_node = ingress->first;
  PeerSession& in_session = *ingress->second;

  auto verified = RouteHopEnvelope::verify(in_session.route_hop(), datagram);
  if (!verified.ok()) {
    ZEV_LOG_DEBUG(kZoriLogTarget, "subnet: dropping route-hop envelope",
                  log_field("from", log_hex(ingress_node)),
                  log_field("reason", route_hop_error_label(verified.error())));
    return;
  }
  if (verified->header.ttl == 0) return;

  // Epochs, generation and time are read once, so the check below judges both records against the
  // same values.
  const uint32_t epoch = pf.authority_epoch.load(std::memory_order_acquire);
  const uint64_t generation = pf.generation_of(context->context_id);
  const uint64_t auth_epoch = pf.floors->subnet_auth_epoch(context->authority_key);
  const uint64_t now_secs = node.wall_now_secs();

  // Admission is looked up by node and session together, here and for the egress side, so the
  // record asked for is that of this session and not just of the node.
  auto in_record = pf.admission_for(ingress_node, hop_id);
  if (!in_record) return;
  auto route = node.egress->next_hop_node(verified->header.destination);
  if (!route) return;
  const auto& [egress_node, route_addr] = *route;

  auto egress_entry = node.sessions->get_by_node(egress_node);
  if (!egress_entry || !egress_entry->session) return;
  // Session id and address are noted now to be compared again before the send.
  const SessionId egress_session_id = egress_entry->session->session_id();
  const PeerAddr egress_addr = egress_entry->path.addr();
  auto out_record = pf.admission_for(egress_node, egress_session_id);
  if (!out_record) return;
  if (node.partitioned->contains(egress_addr)) return;
  if (!context->export_boundaries) return;

  // A returned value is the reason for refusal and is counted; an empty result lets the packet go
  // on.
  if (auto denied = protected_forward_check(*context, *in_record, *out_record,
                                            *context->export_boundaries, epoch, auth_epoch,
                                            generation, now_secs)) {
    pf.counters.count(*denied);
    ZEV_LOG_DEBUG(kZoriLogTarget, "subnet: protected forward denied",
                  log_field("ingress", log_hex(ingress_node)),
                  log_field("egress", log_hex(egress_node)),
                  log_field("reason", denial_name(*denied)));
    return;
  }

  RoutingHeader advanced = verified->header;
  advanced.flags.bits = raw_flags;  // carried on as received
  advanced.forward();

  // The egress peer may have changed between the admission check and now.
  auto again = node.sessions->get_by_node(egress_node);
  // The route's address must also match the session's path, since the envelope is sealed for that
  // session and sent to egress_addr.
  if (!again || !again->session || again->session->session_id() != egress_session_id ||
      !(again->path.addr() == egress_addr) || !(egress_addr == route_addr)) {
    ZEV_LOG_DEBUG(kZoriLogTarget, "subnet: egress incarnation changed mid-admission, dropping",
                  log_field("egress", log_hex(egress_node)));
    return;
  }
  if (verified->inner.size() > kMaxRouteHopInner) return;

  bool delivered = false;
  std::string failure;
  // The send happens inside the callback, while the envelope view is at hand; its outcome comes
  // back through `delivered` and `failure`. If the callback does not run, `delivered` stays false.
  RouteHopEnvelope::wrap(again->session->route_hop(), advanced, verified->inner, [&](ByteSpan env) {
    auto sent = node.egress->try_send_to_peer(env, egress_addr);
    delivered = sent.ok();
    if (!delivered) failure = sent.error().code().message();
  });
  if (delivered) {
    // Counts a hop only once the send has succeeded; a failed send is just logged.
    pf.counters.forwarded_hops.fetch_add(1, std::memory_order_relaxed);
  } else {
    ZEV_LOG_DEBUG(kZoriLogTarget, "subnet: dropping authorized hop, egress socket not ready",
                  log_field("egress", log_hex(egress_node)), log_field("reason", failure));
  }
}

}  // namespace zev
