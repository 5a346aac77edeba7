// On-demand pingwave waves between liveness passes: after a change of the
// node's own capabilities or a peer's recovery, neighbours should learn
// quickly. Requests are rate-limited; an early one becomes one delayed wave.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "core/zori/egress/egress_node.h"

namespace zev {

// Starts a wave of (extra + 1) pingwaves at once, schedules one delayed
// wave, or does nothing; returns at once.
void schedule_pingwave_burst(const std::shared_ptr<EgressNode>& node, uint8_t extra_waves);

// The capability announce's request: a wave, then a sensing wake-up.
void request_pingwave_burst(const std::shared_ptr<EgressNode>& node, uint8_t extra_waves);

// `waves` pingwaves 50 ms apart, each to every peer that is not cut off.
asio::awaitable<void> pingwave_burst(std::shared_ptr<EgressNode> node, unsigned waves);
// Waits `remaining`, then sends one wave.
asio::awaitable<void> delayed_pingwave_burst(std::shared_ptr<EgressNode> node, Duration remaining);

// One wave: a fresh pingwave to every reachable peer. Returns the sends
// that went out.
asio::awaitable<size_t> send_pingwave_wave(std::shared_ptr<EgressNode> node);

}  // namespace zev
