#include "core/zori/inbound/pingwave_intake.h"

#include <vector>

#include "core/zori/egress_calls.h"
#include "core/zori/proximity_graph.h"

namespace zev {

void handle_pingwave(ByteSpan wave, NodeId sender, const PeerAddr& source, DispatchContext& node) {
  if (!node.proximity) return;
  const Pingwave p = Pingwave::decode(wave);
  PingwaveIntake r = node.proximity->ingest(p, proximity_id_of(sender), source, node.mono_now(),
                                            node.wall_now_us());
  if (r.outcome != PingwaveOutcome::PassOn && r.outcome != PingwaveOutcome::Accepted) return;
  if (!node.egress) return;
  const NodeId origin = p.origin_node_id();
  node.egress->offer_route_candidate_by_addr(origin, source, static_cast<uint16_t>(p.hop_count + 2));
  if (r.outcome != PingwaveOutcome::PassOn) return;

  const auto bytes = r.pass_on.encode();
  const auto towards_origin = node.egress->next_hop(origin);
  std::vector<PeerAddr> targets;
  node.sessions->peers->for_each(
      [&](const NodeId&, const PeerEntry& e) { targets.push_back(e.path.addr()); });
  for (const PeerAddr& to : targets) {
    // Never back to where it came from, nor towards its origin.
    if (to == source || (towards_origin && to == *towards_origin)) continue;
    if (node.partitioned->contains(to)) continue;
    (void)node.egress->try_send_to_peer(bytes, to);
  }
}

}  // namespace zev
