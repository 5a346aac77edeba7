/*
 * Sends pingwaves to the peers on demand, in tasks of their own so that the requester never waits.
 * Each request first goes through the burst state, whose plan selects an immediate series, one
 * delayed wave or nothing.
 */
#include "core/zori/egress/pingwave_waves.h"

#include <vector>

#include "platform/runtime.h"

namespace zev {

namespace {
constexpr Duration kWaveSpacing = std::chrono::milliseconds(50);
}  // namespace

asio::awaitable<size_t> send_pingwave_wave(std::shared_ptr<EgressNode> node) {
  if (!node->proximity) co_return 0;
  // Built once per wave, so every peer receives the same sequence number; the next wave builds a
  // new one.
  const auto wave =
      build_pingwave(*node->proximity, node->capabilities.get(), node->clock->wall_now());
  std::vector<PeerAddr> targets;
  node->sessions->peers->for_each([&](const NodeId&, const PeerEntry& e) {
    const PeerAddr& a = e.path.addr();
    if (node->partitioned->contains(a)) return;
    targets.push_back(a);
  });
  size_t sent = 0;
  for (const PeerAddr& a : targets) {
    // A full relay tunnel drops this wave's datagram rather than hold the
    // other peers' up.
    auto r = co_await node->transport.send_unblocked(wave, a);
    if (r.ok()) ++sent;
  }
  co_return sent;
}

asio::awaitable<void> pingwave_burst(std::shared_ptr<EgressNode> node, unsigned waves) {
  for (unsigned k = 0; k < waves; ++k) {
    // Only the gaps are slept: three waves start at about 0, 50 and 100 ms, plus the time their
    // sends take.
    if (k > 0) co_await node->clock->sleep(kWaveSpacing);
    co_await send_pingwave_wave(node);
  }
}

asio::awaitable<void> delayed_pingwave_burst(std::shared_ptr<EgressNode> node,
                                             Duration remaining) {
  co_await node->clock->sleep(remaining);
  // Recorded before the sends, so a request arriving while they run is measured from this wave and
  // can schedule another.
  node->burst->delayed_fired(node->clock->now());
  co_await send_pingwave_wave(node);
}

void schedule_pingwave_burst(const std::shared_ptr<EgressNode>& node, uint8_t extra_waves) {
  // This check comes before request(), which may record a pending wave that only a spawned task
  // would clear.
  if (!node->runtime) return;
  auto plan = node->burst->request(node->clock->now(), node->settings.pingwave_min_interval);
  switch (plan.action) {
    case PingwaveBurstState::Action::Nothing:
      return;
    case PingwaveBurstState::Action::Immediate:
      spawn(*node->runtime, pingwave_burst(node, static_cast<unsigned>(extra_waves) + 1));
      return;
    case PingwaveBurstState::Action::Delayed:
      // The extra waves are not carried over: a delayed plan sends a single wave.
      spawn(*node->runtime, delayed_pingwave_burst(node, plan.delay));
      return;
  }
}

void request_pingwave_burst(const std::shared_ptr<EgressNode>& node, uint8_t extra_waves) {
  schedule_pingwave_burst(node, extra_waves);
  if (node->hooks.sensing_wakeup) node->hooks.sensing_wakeup();
}

}  // namespace zev
