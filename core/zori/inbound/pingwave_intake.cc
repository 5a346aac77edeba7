#include "core/zori/inbound/pingwave_intake.h"

#include <algorithm>
#include <vector>

#include "core/zori/egress_calls.h"
#include "core/zori/proximity_graph.h"

namespace zev {

namespace {

// Pingwaves are unsealed, so the UDP source is all that names the sender:
// it must be the peer's current address and one its session lately heard
// authenticated traffic from. A sender on the path can still spoof one.
bool source_vouched(NodeId sender, const PeerAddr& source, DispatchContext& node) {
  const auto timeout = static_cast<uint64_t>(
      std::max<int64_t>(0, node.settings.session_timeout.to_runtime().count()));
  const uint64_t window = timeout > UINT64_MAX / 3 ? UINT64_MAX : 3 * timeout;
  const uint64_t now = node.stamp_now_ns();
  return node.sessions->peers
      ->with(sender,
             [&](const PeerEntry& e) {
               return e.session && e.path.addr() == source &&
                      e.session->authenticated_from_within(source, now, window);
             })
      .value_or(false);
}

}  // namespace

void handle_pingwave(ByteSpan wave, NodeId sender, const PeerAddr& source, DispatchContext& node) {
  if (!node.proximity) return;
  if (!source_vouched(sender, source, node)) {
    node.proximity->pingwaves_unvouched.fetch_add(1, std::memory_order_relaxed);
    return;
  }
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
