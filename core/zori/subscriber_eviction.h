// The subscriber eviction task: on a timer, every subscriber of a gated
// channel whose stored token chain no longer holds (expired, floor raised,
// subject revoked, or none stored) leaves the guard, the roster and the
// token store, even on channels that rarely publish.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/clock.h"
#include "platform/duration.h"
#include "platform/shutdown_signal.h"

namespace zev {

class ChannelState;
struct SessionLayer;

// One pass over the peers that proved an entity on their current session;
// `now` is wall-clock Unix seconds. A no-op without both a token cache and a
// registry. Returns how many subscriptions it evicted.
size_t evict_lapsed_subscribers(ChannelState& channels, const SessionLayer& sessions,
                                uint64_t now);

// Sweeps every `period` until shutdown, the first at once. A zero period
// counts as one second; the largest duration disables the sweeps.
asio::awaitable<void> subscriber_eviction_task(WideDuration period,
                                               std::shared_ptr<ShutdownSignal> shutdown,
                                               Clock& clock, std::shared_ptr<ChannelState> channels,
                                               std::shared_ptr<SessionLayer> sessions);

}  // namespace zev
