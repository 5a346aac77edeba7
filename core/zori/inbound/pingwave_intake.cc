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

// The first of the `count` consecutive eligible peers (of `eligible`) a wave
// goes to. The window moves on by `count` with every sequence of an origin,
// so ceil(eligible / count) consecutive waves of it reach every peer; the
// origin's id spreads the windows of different origins around the table.
size_t pass_on_window_start(NodeId origin, uint64_t sequence, size_t eligible, size_t count) {
  const uint64_t spread = origin * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>((spread + sequence * count) % eligible);
}

// How many of the `eligible` peers one wave goes to: all of them without a
// bound, else the bound, raised where needed so that `cover_waves`
// consecutive waves reach every one.
size_t pass_on_count(size_t eligible, size_t bound, size_t cover_waves) {
  if (bound == 0 || bound >= eligible) return eligible;
  if (cover_waves == 0) return bound;
  return std::max(bound, (eligible + cover_waves - 1) / cover_waves);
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
  const auto all = node.sessions->peer_path_addrs();
  // Never back to where it came from, nor towards its origin.
  auto eligible = [&](const PeerAddr& to) {
    return !(to == source || (towards_origin && to == *towards_origin) || node.partitioned->contains(to));
  };
  const size_t n = static_cast<size_t>(std::count_if(all->begin(), all->end(), eligible));
  if (n == 0) return;
  // A hub passing every wave to all its peers would send the square of
  // their number each round; beyond the bound a wave goes to a window of
  // them (the eligible peers from `start` on, wrapping round), wide enough
  // that the window comes round to each peer within a route's lifetime.
  const ProximitySettings& settings = node.proximity->settings();
  const size_t count = pass_on_count(n, settings.pass_on_peers, settings.pass_on_cover_waves);
  const size_t start = count == n ? 0 : pass_on_window_start(origin, p.sequence, n, count);
  size_t j = 0;  // the eligible peer's place
  for (const PeerAddr& to : *all) {
    if (!eligible(to)) continue;
    if ((j + n - start) % n < count) (void)node.egress->try_send_to_peer(bytes, to);
    ++j;
  }
}

}  // namespace zev
